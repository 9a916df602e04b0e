#pragma once

// The SMTP dialogue of SmtpMailer as values: the states, the one table that
// maps (state, reply code) to (command, next state), the gathering of whole
// replies from buffered bytes and the command texts. SmtpMailer does the I/O.

#include <liblogs/liblogs_export.h>

#include <QByteArray>
#include <QString>

#include <atomic>

class QTextStream;

namespace utility {
namespace logs {
namespace smtp {

// Values kept in SmtpMailer::state.
enum State {
    WaitEhloReply = 2,
    WaitUserPrompt = 3,
    WaitPasswordPrompt = 4,
    WaitSenderReply = 5,
    WaitAuthResult = 6,
    WaitRecipientReply = 7,
    WaitGreeting = 8,
    WaitDataReply = 9,
    WaitMessageReply = 10,
    Closing = 11
};

enum class Command { None, Ehlo, AuthLogin, User, Password, MailFrom, RcptTo, Data, Message, Quit };

enum class Outcome {
    Proceed, // awaited code: write the command, go on
    Sent,    // message accepted: write QUIT, then report "Message sent"
    Failed,  // unexpected code: report the reply, then write QUIT
    Close    // any reply while closing: drop the connection
};

struct Step
{
    Command command;
    State next;
    Outcome outcome;
};

// What to do on a reply with this code (first three characters of its final
// line) in this state.
LIBLOGS_EXPORT Step nextStep(int state, const QByteArray &code);

// Length of the first complete reply at the start of buffered: up to and
// including the line feed of its final line (a line whose fourth character
// is a blank, or a code alone). 0 while no final line has arrived whole.
LIBLOGS_EXPORT int replyEnd(const QByteArray &buffered);

// First three characters of the last line of a reply (the whole line when it
// is shorter), without its line end.
LIBLOGS_EXPORT QByteArray replyCode(const QByteArray &reply);

// What the commands are made of; the message is written as it stands.
struct CommandData
{
    const QString &user;
    const QString &password;
    const QString &from;
    const QString &rcpt;
    const QString &message;
};

// Writes the text of one command, line end included, without flushing.
LIBLOGS_EXPORT void writeCommand(QTextStream &out, Command command, const CommandData &data);

// Limit of the wait for the end of a dialogue in SmtpMailer::sendMail. Fixed
// at two minutes for the library's users; tests lower it to reach the
// time-out path.
constexpr int defaultDialogueWaitMsecs = 120000;
LIBLOGS_EXPORT extern std::atomic<int> dialogueWaitMsecs;

} // namespace smtp
} // namespace logs
} // namespace utility
