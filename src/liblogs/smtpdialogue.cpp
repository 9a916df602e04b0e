#include "smtpdialogue.h"

#include <QTextStream>

namespace utility {
namespace logs {
namespace smtp {

std::atomic<int> dialogueWaitMsecs(defaultDialogueWaitMsecs);

namespace {

struct Row
{
    State state;
    const char *awaited;
    Command command;
    State next;
};

// Read down, the transcript of one successful mail.
constexpr Row dialogue[] = {
    {WaitGreeting, "220", Command::Ehlo, WaitEhloReply},
    {WaitEhloReply, "250", Command::AuthLogin, WaitUserPrompt},
    {WaitUserPrompt, "334", Command::User, WaitPasswordPrompt},
    {WaitPasswordPrompt, "334", Command::Password, WaitAuthResult},
    {WaitAuthResult, "235", Command::MailFrom, WaitSenderReply},
    {WaitSenderReply, "250", Command::RcptTo, WaitRecipientReply},
    {WaitRecipientReply, "250", Command::Data, WaitDataReply},
    {WaitDataReply, "354", Command::Message, WaitMessageReply},
    {WaitMessageReply, "250", Command::Quit, Closing},
};

// RFC 5321 4.2.1: the last line of a reply has a blank after its code, or
// nothing at all ("250" CR LF).
bool isFinalLine(const char *line, int length)
{
    if (length < 4)
        return false;
    if (line[3] == ' ')
        return true;
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return (line[3] == '\r' || line[3] == '\n') && digit(line[0]) && digit(line[1]) && digit(line[2]);
}

QString base64Line(const QString &text)
{
    return QString::fromLatin1(text.toUtf8().toBase64()) + QLatin1String("\r\n");
}

// The text as the stream must see it to write the same bytes under Qt 5 and
// Qt 6: Qt 5's stream, like QString::toUtf8 in both, writes a lone surrogate
// as '?', Qt 6's stream as U+FFFD.
QString wireText(const QString &text)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    for (const QChar c : text) {
        if (c.isSurrogate())
            return QString::fromUtf8(text.toUtf8());
    }
#endif
    return text;
}

} // namespace

Step nextStep(int state, const QByteArray &code)
{
    if (state == Closing)
        return {Command::None, Closing, Outcome::Close};
    for (const Row &row : dialogue) {
        if (row.state != state)
            continue;
        if (code != row.awaited)
            break;
        return {row.command, row.next, row.next == Closing ? Outcome::Sent : Outcome::Proceed};
    }
    // QUIT makes the server close, so the caller's wait ends at once.
    return {Command::Quit, Closing, Outcome::Failed};
}

int replyEnd(const QByteArray &buffered)
{
    const char *data = buffered.constData();
    int lineStart = 0;
    for (;;) {
        const int lineFeed = buffered.indexOf('\n', lineStart);
        if (lineFeed < 0)
            return 0; // a line still arriving decides nothing
        if (isFinalLine(data + lineStart, lineFeed + 1 - lineStart))
            return lineFeed + 1;
        lineStart = lineFeed + 1;
    }
}

QByteArray replyCode(const QByteArray &reply)
{
    int end = reply.size();
    if (end > 0 && reply.at(end - 1) == '\n')
        --end;
    if (end > 0 && reply.at(end - 1) == '\r')
        --end;
    const int lineStart = reply.lastIndexOf('\n', end - 1) + 1;
    return reply.mid(lineStart, qMin(3, end - lineStart));
}

void writeCommand(QTextStream &out, Command command, const CommandData &data)
{
    switch (command) {
    case Command::None:
        break;
    case Command::Ehlo:
        out << QLatin1String("EHLO localhost\r\n");
        break;
    case Command::AuthLogin:
        out << QLatin1String("AUTH LOGIN\r\n");
        break;
    case Command::User:
        out << base64Line(data.user);
        break;
    case Command::Password:
        out << base64Line(data.password);
        break;
    case Command::MailFrom:
        out << QLatin1String("MAIL FROM:<") << wireText(data.from) << QLatin1String(">\r\n");
        break;
    case Command::RcptTo:
        out << QLatin1String("RCPT TO:<") << wireText(data.rcpt) << QLatin1String(">\r\n");
        break;
    case Command::Data:
        out << QLatin1String("DATA\r\n");
        break;
    case Command::Message:
        // The message ends with CR LF already; a line of one "." ends the data.
        out << wireText(data.message) << QLatin1String("\r\n.\r\n");
        break;
    case Command::Quit:
        out << QLatin1String("QUIT\r\n");
        break;
    }
}

} // namespace smtp
} // namespace logs
} // namespace utility
