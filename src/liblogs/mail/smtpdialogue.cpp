// SPDX-License-Identifier: MIT
#include "mail/smtpdialogue.h"

#include <QList>
#include <QStringList>
#include <QTextStream>

#include <algorithm>

namespace utility {
namespace logs {
namespace smtp {

namespace {

struct Row
{
    State state;
    const char *awaited;
    Command command;
    State next;
    const char *offered = nullptr; // an extension the reply must offer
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
    // STARTTLS: never AUTH without TLS, never a fall back to plain text.
    {WaitGreetingBeforeTls, "220", Command::Ehlo, WaitEhloReplyBeforeTls},
    {WaitEhloReplyBeforeTls, "250", Command::StartTls, WaitStartTlsReply, "STARTTLS"},
    {WaitStartTlsReply, "220", Command::None, WaitHandshake},
    // RFC 3207 4.2: the client forgets what it learnt before TLS and says EHLO again.
    {WaitHandshake, handshakeDone, Command::Ehlo, WaitEhloReply},
};

enum class Line {
    Final,
    Continuation,
    Malformed
};

// RFC 5321 4.2: three digits, then a blank (the last line), a hyphen (more
// lines follow) or the line end (the last line, without text).
Line lineKind(const char *line, int length)
{
    int text = length - 1; // without the LF
    if (text > 0 && line[text - 1] == '\r')
        --text;
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // RFC 5321 2.3.8: a CR only before the LF. A line with one inside is
    // two lines run together ("220-b\r220 c"), which would otherwise
    // continue the reply forever.
    for (int i = 0; i < text; ++i) {
        if (line[i] == '\r')
            return Line::Malformed;
    }
    if (text < 3 || !digit(line[0]) || !digit(line[1]) || !digit(line[2]))
        return Line::Malformed;
    if (text == 3 || line[3] == ' ')
        return Line::Final;
    return line[3] == '-' ? Line::Continuation : Line::Malformed;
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

Step nextStep(int state, const QByteArray &code, const QByteArray &reply, Login login, bool smtpUtf8)
{
    if (state == Closing)
        return {Command::None, Closing, Outcome::Close};
    for (const Row &row : dialogue) {
        if (row.state != state)
            continue;
        if (code.isEmpty() || code != row.awaited)
            break;
        if (row.offered && !offersExtension(reply, row.offered))
            return {Command::Quit, Closing, Outcome::NotOffered, row.offered};
        if (row.next == WaitHandshake)
            return {row.command, row.next, Outcome::Handshake};
        if (row.command == Command::AuthLogin) {
            // A non-ASCII address without SMTPUTF8 would go out raw: servers
            // store it as bytes of no known charset.
            if (smtpUtf8 && !offersExtension(reply, "SMTPUTF8"))
                return {Command::Quit, Closing, Outcome::NotOffered, "SMTPUTF8"};
            if (login == Login::Offered)
                login = offersAuthMechanism(reply, "PLAIN") && !offersAuthMechanism(reply, "LOGIN") ? Login::Plain
                                                                                                    : Login::Login;
            // AUTH PLAIN carries the credentials at once (RFC 4616); a relay
            // that needs no login gets none.
            if (login == Login::Plain)
                return {Command::AuthPlain, WaitAuthResult, Outcome::Proceed};
            if (login == Login::None)
                return {Command::MailFrom, WaitSenderReply, Outcome::Proceed};
        }
        return {row.command, row.next, row.next == Closing ? Outcome::Sent : Outcome::Proceed};
    }
    // QUIT makes the server close, so the caller's wait ends at once.
    return {Command::Quit, Closing, Outcome::Failed};
}

bool offersAuthMechanism(const QByteArray &reply, const QByteArray &mechanism)
{
    const QList<QByteArray> lines = reply.split('\n');
    for (int i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> words = lines[i].mid(4).trimmed().split(' ');
        if (words.first().compare("AUTH", Qt::CaseInsensitive) != 0)
            continue;
        for (int w = 1; w < words.size(); ++w) {
            if (words[w].compare(mechanism, Qt::CaseInsensitive) == 0)
                return true;
        }
    }
    return false;
}

bool offersExtension(const QByteArray &reply, const QByteArray &keyword)
{
    const QList<QByteArray> lines = reply.split('\n');
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray text = lines[i].mid(4).trimmed();
        const int blank = text.indexOf(' ');
        if ((blank < 0 ? text : text.left(blank)).compare(keyword, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

void ReplyReader::append(const QByteArray &bytes)
{
    buffer.append(bytes);
}

ReplyReader::Result ReplyReader::take(QByteArray &reply)
{
    for (;;) {
        const int lineFeed = buffer.indexOf('\n', scanned);
        if (lineFeed < 0) {
            scanned = buffer.size();
            if (scanned - lineStart > maxLineLength)
                return cut(scanned, TooLong, reply);
            return Incomplete; // a line still arriving decides nothing
        }
        const int lineEnd = lineFeed + 1;
        if (lineEnd - lineStart > maxLineLength)
            return cut(lineEnd, TooLong, reply);
        const Line kind = lineKind(buffer.constData() + lineStart, lineEnd - lineStart);
        lineStart = scanned = lineEnd;
        ++lines;
        if (kind == Line::Final)
            return cut(lineEnd, Reply, reply);
        if (kind == Line::Malformed)
            return cut(lineEnd, Malformed, reply);
        if (lines >= maxLines)
            return cut(lineEnd, TooLong, reply);
    }
}

ReplyReader::Result ReplyReader::cut(int end, Result result, QByteArray &reply)
{
    reply = buffer.mid(replyStart, end - replyStart);
    replyStart = lineStart = scanned = end;
    lines = 0;
    // What is left is normally empty or one more short reply; moving it to
    // the front only when it is the smaller half keeps the copying linear.
    if (replyStart == buffer.size()) {
        clear();
    } else if (replyStart >= buffer.size() - replyStart) {
        buffer.remove(0, replyStart);
        replyStart = lineStart = scanned = 0;
    }
    return result;
}

void ReplyReader::clear()
{
    buffer.clear();
    replyStart = lineStart = scanned = lines = 0;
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

namespace {

QByteArray plainCredentials(const CommandData &data)
{
    // RFC 4616: no authorization identity, the user, the password.
    return '\0' + data.user.toUtf8() + '\0' + data.password.toUtf8();
}

} // namespace

QString hideCredentials(const QString &text, const CommandData &data, bool *hidden)
{
    QStringList secrets{data.password, QString::fromLatin1(data.password.toUtf8().toBase64()),
                        QString::fromLatin1(data.user.toUtf8().toBase64()),
                        QString::fromLatin1(plainCredentials(data).toBase64())};
    // The longest first: a shorter one inside it would leave the rest of it.
    std::sort(secrets.begin(), secrets.end(), [](const QString &a, const QString &b) { return a.size() > b.size(); });
    QString shown = text;
    bool found = false;
    for (const QString &secret : qAsConst(secrets)) {
        if (!secret.isEmpty() && shown.contains(secret)) {
            shown.replace(secret, QStringLiteral("***"));
            found = true;
        }
    }
    if (hidden)
        *hidden = found;
    return shown;
}

bool needsSmtpUtf8(const CommandData &data)
{
    const auto beyondAscii = [](const QString &text) {
        const QByteArray bytes = wireText(text).toUtf8();
        return std::any_of(bytes.begin(), bytes.end(), [](char c) { return uchar(c) >= 0x80; });
    };
    return beyondAscii(data.from) || beyondAscii(data.rcpt);
}

QString statusLine(const QString &text)
{
    QString line;
    line.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c != QLatin1Char('\r') && c != QLatin1Char('\n')) {
            line += c;
            continue;
        }
        if (c == QLatin1Char('\r') && i + 1 < text.size() && text[i + 1] == QLatin1Char('\n'))
            ++i;
        if (i + 1 < text.size())
            line += QLatin1String(" / ");
    }
    return line;
}

void writeCommand(QTextStream &out, Command command, const CommandData &data)
{
    switch (command) {
    case Command::None:
    case Command::Message: // streamed by the mailer
        break;
    case Command::Ehlo:
        out << QLatin1String("EHLO ") << (data.ehloName.isEmpty() ? QStringLiteral("localhost") : data.ehloName)
            << QLatin1String("\r\n");
        break;
    case Command::AuthPlain:
        out << QLatin1String("AUTH PLAIN ") << QString::fromLatin1(plainCredentials(data).toBase64())
            << QLatin1String("\r\n");
        break;
    case Command::AuthLogin: out << QLatin1String("AUTH LOGIN\r\n"); break;
    case Command::User: out << base64Line(data.user); break;
    case Command::Password: out << base64Line(data.password); break;
    case Command::MailFrom:
        out << QLatin1String("MAIL FROM:<") << wireText(data.from)
            << (needsSmtpUtf8(data) ? QLatin1String("> SMTPUTF8\r\n") : QLatin1String(">\r\n"));
        break;
    case Command::RcptTo: out << QLatin1String("RCPT TO:<") << wireText(data.rcpt) << QLatin1String(">\r\n"); break;
    case Command::Data: out << QLatin1String("DATA\r\n"); break;
    case Command::Quit: out << QLatin1String("QUIT\r\n"); break;
    case Command::StartTls: out << QLatin1String("STARTTLS\r\n"); break;
    }
}

} // namespace smtp
} // namespace logs
} // namespace utility
