// SPDX-License-Identifier: MIT
#include "mail/mailtext.h"

#include <QFileInfo>
#include <QSet>

#include <algorithm>

namespace utility {
namespace logs {
namespace mailtext {

namespace {

void appendConverted(QString &out, const QString &text, bool stuffDots)
{
    const QChar *const begin = text.constData();
    const QChar *const end = begin + text.size();
    const QChar *run = begin; // start of what is still to be copied
    bool lineStart = true;
    for (const QChar *p = begin; p != end; ++p) {
        const char16_t c = p->unicode();
        if (stuffDots && lineStart && c == u'.') {
            // RFC 5321 4.5.2: the server strips this dot again.
            out.append(run, int(p - run));
            out.append(QLatin1Char('.'));
            run = p;
        }
        lineStart = c == u'\n';
        if (lineStart && (p == begin || p[-1] != QLatin1Char('\r'))) {
            out.append(run, int(p - run));
            out.append(QLatin1Char('\r'));
            run = p;
        }
        // RFC 5321 2.3.8: CR only with LF. A receiver that took a bare CR
        // for a line end could be led to end the data early.
        if (c == u'\r' && (p + 1 == end || p[1] != QLatin1Char('\n'))) {
            out.append(run, int(p + 1 - run));
            out.append(QLatin1Char('\n'));
            run = p + 1;
            lineStart = true;
        }
    }
    out.append(run, int(end - run));
}

} // namespace

void appendSmtpText(QString &out, const QString &text)
{
    appendConverted(out, text, true);
}

QString crlfText(const QString &text)
{
    QString out;
    out.reserve(text.size() + text.size() / 8 + 2);
    appendConverted(out, text, false);
    return out;
}

QString smtpText(const QString &text)
{
    QString out;
    out.reserve(text.size() + text.size() / 8 + 2);
    appendSmtpText(out, text);
    return out;
}

bool hasLineBreak(const QString &text)
{
    return text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r'));
}

bool unfitForAddress(const QString &address)
{
    for (const QChar c : address) {
        const char16_t u = c.unicode();
        if (u == u'<' || u == u'>' || c.isSpace() || u < 0x20 || (u >= 0x7f && u < 0xa0))
            return true;
    }
    return false;
}

QString attachmentName(const QString &path)
{
    QString name = QFileInfo(path).fileName();
    name.remove(QLatin1Char('\r'));
    name.remove(QLatin1Char('\n'));
    return name;
}

namespace {

// The name as it is when it is an RFC 2045 token, otherwise a quoted string.
QString tokenOrQuoted(const QString &name)
{
    // RFC 2045 5.1: a token is printable ASCII without blanks and tspecials.
    const auto plain = [](QChar c) {
        const char16_t u = c.unicode();
        return u > 0x20 && u < 0x7f && !QByteArrayLiteral("()<>@,;:\\\"/[]?=").contains(char(u));
    };
    if (!name.isEmpty() && std::all_of(name.begin(), name.end(), plain))
        return name;
    QString quoted(QLatin1Char('"'));
    for (const QChar c : name) {
        if (c == QLatin1Char('"') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    return quoted + QLatin1Char('"');
}

} // namespace

QString dispositionParameter(const QString &path)
{
    const QString name = attachmentName(path);
    if (isAscii(name))
        return QLatin1String(" filename=") + tokenOrQuoted(name);
    // RFC 2231 alone: the form mail readers and parsers decode. An RFC 2047
    // word in filename= is forbidden there (RFC 2047 5), and Python reads it
    // only with a defect. A long name (about 95 bytes that are no UTF-8 made
    // a line over 998 octets) goes onto lines of its own.
    static const int lineStart = int(qstrlen("Content-Disposition: attachment;"));
    return crlfText(rfc2231Parameter(QStringLiteral("filename"), name, lineStart));
}

namespace {

bool lineBeginsWith(const QString &text, const QString &start)
{
    return text.startsWith(start) || text.contains(QLatin1Char('\n') + start)
        || text.contains(QLatin1Char('\r') + start);
}

} // namespace

QString mimeBoundary(const QString &body)
{
    const QString plain = QStringLiteral("frontier");
    if (!lineBeginsWith(body, QStringLiteral("--frontier")))
        return plain;
    // "frontier-<n>." for the least n that the body does not hold. The dot
    // ends the number, so the numbers the body holds are found in one pass
    // and at most one candidate more is tried than the body holds.
    const QString stem = QStringLiteral("frontier-");
    QSet<int> held;
    for (int at = body.indexOf(stem); at >= 0; at = body.indexOf(stem, at + 1)) {
        int end = at + stem.size();
        int number = 0;
        while (end < body.size() && body[end].unicode() >= u'0' && body[end].unicode() <= u'9' && number < 100000000)
            number = number * 10 + (body[end++].unicode() - u'0');
        if (end < body.size() && body[end] == QLatin1Char('.'))
            held.insert(number);
    }
    int n = 1;
    while (held.contains(n))
        ++n;
    return stem + QString::number(n) + QLatin1Char('.');
}

QString messageHead(const QString &to, const QString &from, const QString &subject, const QString &body,
                    const HeadStamp &stamp)
{
    return messageHead(to, from, subject, body, mimeBoundary(body), stamp);
}

QString messageHead(const QString &to, const QString &from, const QString &subject, const QString &body,
                    const QString &boundary, const HeadStamp &stamp)
{
    const QString raw = QLatin1String("To: ") + to + QLatin1String("\nFrom: ") + from + QLatin1String("\nSubject: ")
        + subjectText(subject)
        + QLatin1String("\nMIME-Version: 1.0\n"
                        "Content-Type: multipart/mixed; boundary=")
        + boundary + QLatin1String("\nDate: ") + stamp.date + QLatin1String("\nMessage-ID: ") + stamp.messageId
        + QLatin1String("\n\n--") + boundary + QLatin1Char('\n') + textPartHead(body);
    if (isAscii(body)) {
        // Converted as one text: a CR that ends the body pairs with the LF after it.
        return smtpText(raw + body + QLatin1String("\n\n"));
    }
    // The body in its sent line ends, as the reader of an ASCII one sees it;
    // no dot-stuffing: Base64 holds no dot.
    const QByteArray text = crlfText(body + QLatin1Char('\n')).toUtf8();
    QByteArray lines;
    appendBase64Lines(lines, text.constData(), text.size());
    return smtpText(raw) + QString::fromLatin1(lines);
}

namespace {

const QLatin1String partHead("\r\n"
                             "Content-Type: application/octet-stream\r\n"
                             "Content-Disposition: attachment;");
const QLatin1String partTail(";\r\nContent-Transfer-Encoding: base64\r\n\r\n");

qint64 base64Length(qint64 contentSize)
{
    return (contentSize + 2) / 3 * 4;
}

// The Base64 text and a CR LF after every line of it; an empty file gives one
// empty line.
qint64 base64LinesLength(qint64 base64Size)
{
    return base64Size + 2 * qMax<qint64>(1, (base64Size + base64LineLength - 1) / base64LineLength);
}

} // namespace

QString attachmentHead(const QString &boundary, const QString &path)
{
    return QLatin1String("--") + boundary + partHead + dispositionParameter(path) + partTail;
}

QString messageEnd(const QString &boundary)
{
    return QLatin1String("--") + boundary + QLatin1String("--\r\n");
}

qint64 base64TextLength(qint64 contentSize)
{
    return base64LinesLength(base64Length(contentSize));
}

// RFC 2045 6.8 lines of 76 characters: SMTP servers refuse lines above 1000
// octets (RFC 5321 4.5.3.1.6).
void appendBase64Lines(QByteArray &out, const char *data, qint64 size)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const qint64 start = out.size();
    out.resize(int(start + base64TextLength(size)));
    char *o = out.data() + start;
    const auto *in = reinterpret_cast<const unsigned char *>(data);
    const unsigned char *const end = in + size;
    do {
        const unsigned char *const lineEnd = in + qMin<qint64>(base64LineBytes, end - in);
        for (; lineEnd - in >= 3; in += 3) {
            const unsigned int group = unsigned(in[0]) << 16 | unsigned(in[1]) << 8 | in[2];
            o[0] = alphabet[group >> 18];
            o[1] = alphabet[group >> 12 & 63];
            o[2] = alphabet[group >> 6 & 63];
            o[3] = alphabet[group & 63];
            o += 4;
        }
        if (in != lineEnd) { // one or two bytes at the very end
            const bool two = lineEnd - in == 2;
            const unsigned int group = unsigned(in[0]) << 16 | (two ? unsigned(in[1]) << 8 : 0u);
            o[0] = alphabet[group >> 18];
            o[1] = alphabet[group >> 12 & 63];
            o[2] = two ? alphabet[group >> 6 & 63] : '=';
            o[3] = '=';
            o += 4;
            in = lineEnd;
        }
        *o++ = '\r';
        *o++ = '\n';
    } while (in != end);
}

} // namespace mailtext
} // namespace logs
} // namespace utility
