// SPDX-License-Identifier: MIT
#pragma once

// The SMTP dialogue of SmtpMailer as values: the states, the one table that
// maps (state, reply code) to (command, next state), the gathering of whole
// replies from buffered bytes and the command texts. SmtpMailer does the I/O.

#include <QByteArray>
#include <QString>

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
    Closing = 11,
    // SmtpMailer::StartTls starts at WaitGreetingBeforeTls: greeting, EHLO and
    // STARTTLS in plain text, the TLS handshake, then the dialogue above from
    // EHLO on (RFC 3207), so nothing of the login goes out before TLS stands.
    WaitGreetingBeforeTls = 12,
    WaitEhloReplyBeforeTls = 13,
    WaitStartTlsReply = 14,
    WaitHandshake = 15
};

enum class Command {
    None,
    Ehlo,
    AuthLogin,
    User,
    Password,
    MailFrom,
    RcptTo,
    Data,
    Message,
    Quit,
    StartTls,
    AuthPlain
};

// How the dialogue logs in after EHLO (SmtpMailer::Authentication).
enum class Login {
    Login,
    Plain,
    Offered,
    None
};

enum class Outcome {
    Proceed,    // awaited code: write the command, go on
    Sent,       // message accepted: write QUIT, then report "Message sent"
    Failed,     // unexpected code: report the reply, then write QUIT
    Close,      // any reply while closing: drop the connection
    NotOffered, // the EHLO reply lacks the extension the mail needs (Step::missing): report it, then write QUIT
    Handshake   // STARTTLS accepted: start the TLS handshake, write nothing
};

struct Step
{
    Command command;
    State next;
    Outcome outcome;
    const char *missing = nullptr; // NotOffered: the extension ("STARTTLS", "SMTPUTF8")
};

// What to do on a reply with this code (first three characters of its final
// line) in this state; reply is the whole reply, for the rows that need an
// extension offered in it. An empty code is awaited nowhere: a reply that is
// no reply at all fails in every state but Closing.
// login: how the row after the EHLO reply logs in (Login: AUTH LOGIN, as
// the table reads; Plain: AUTH PLAIN with the credentials; Offered: PLAIN
// when the reply offers it and not LOGIN, LOGIN otherwise; None: MAIL FROM
// at once). smtpUtf8: the addresses need SMTPUTF8 (needsSmtpUtf8), which the
// EHLO reply must then offer (RFC 6531 3.4).
Step nextStep(int state, const QByteArray &code, const QByteArray &reply = QByteArray(), Login login = Login::Login,
              bool smtpUtf8 = false);

// The code SmtpMailer hands to nextStep when the TLS handshake of STARTTLS
// has completed; longer than any reply code, so no reply can pass for it.
constexpr char handshakeDone[] = "handshake done";

// True when a line of the EHLO reply after the first names this extension
// (RFC 5321 4.1.1.1: keyword first, case does not matter).
bool offersExtension(const QByteArray &reply, const QByteArray &keyword);
// True when the EHLO reply's AUTH line names this mechanism.
bool offersAuthMechanism(const QByteArray &reply, const QByteArray &mechanism);

// Gathers whole replies from the bytes of a connection as they arrive. Every
// byte is looked at once however the bytes are split, and a server cannot
// make it hold more than one reply within the limits.
class ReplyReader
{
public:
    enum Result {
        Incomplete, // nothing taken: the reply has not arrived whole
        Reply,      // a reply up to and including its final line
        Malformed,  // the lines up to one that is no reply line (RFC 5321 4.2)
        TooLong     // what arrived of a reply over the limits, cut there
    };
    // RFC 5321 4.5.3.1.5 allows 512 octets per reply line; servers that
    // exceed it a little still get through.
    static constexpr int maxLineLength = 4096;
    // Far above the longest EHLO reply of real servers.
    static constexpr int maxLines = 256;

    void append(const QByteArray &bytes);
    // Takes the next reply (or failure) off the buffer into reply.
    Result take(QByteArray &reply);
    void clear();
    int buffered() const { return buffer.size() - replyStart; }

private:
    Result cut(int end, Result result, QByteArray &reply);

    QByteArray buffer;
    int replyStart = 0; // the reply being gathered
    int lineStart = 0;  // its line being gathered
    int scanned = 0;    // how far that line has been searched for its LF
    int lines = 0;      // complete lines of the reply so far
};

// First three characters of the last line of a reply (the whole line when it
// is shorter), without its line end.
QByteArray replyCode(const QByteArray &reply);

// A status is one line: the lines of text (ended by CR LF, CR or LF) joined
// by " / ", the line end after the last one dropped.
QString statusLine(const QString &text);

// What the commands are made of.
struct CommandData
{
    const QString &user;
    const QString &password;
    const QString &from;
    const QString &rcpt;
    const QString &ehloName; // empty: "localhost"
};

// The text with every credential the dialogue sends in it replaced by "***":
// the password, its Base64, the user's Base64 (AUTH LOGIN) and the Base64 of
// AUTH PLAIN. hidden tells whether there was one.
QString hideCredentials(const QString &text, const CommandData &data, bool *hidden = nullptr);

// True when the sender or the recipient goes out with bytes beyond ASCII:
// only with SMTPUTF8 (RFC 6531), which MAIL FROM then names.
bool needsSmtpUtf8(const CommandData &data);

// Writes the text of one command, line end included, without flushing.
// Nothing for Message, which the mailer streams (mailstream.h).
void writeCommand(QTextStream &out, Command command, const CommandData &data);

// Limit of the wait for the end of a dialogue in SmtpMailer::sendMail: two
// minutes (a member of the mailer's private state, which tests lower).
constexpr int defaultDialogueWaitMsecs = 120000;

} // namespace smtp
} // namespace logs
} // namespace utility
