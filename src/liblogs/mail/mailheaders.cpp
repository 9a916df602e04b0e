// SPDX-License-Identifier: MIT
#include "mail/mailheaders.h"

#include <QByteArray>
#include <QRandomGenerator>

#include <algorithm>

namespace utility {
namespace logs {
namespace mailtext {

// Turns a mail's values into header text: the date and message id, the subject, the text part's
// content type and non-ASCII parameter values. The functions work on their arguments alone, except
// newHeadStamp, which reads the clock and the random generator and passes both on to the others.
// Line breaks are a bare "\n", and a folded line starts with one blank.
HeadStamp headStamp(const QDateTime &instant, const QString &unique, const QString &from)
{
    return {dateTimeText(instant), messageIdText(unique, from)};
}

// One clock reading serves both the date and the id; the 64 random bits keep ids from the same
// millisecond apart.
HeadStamp newHeadStamp(const QString &from)
{
    const QDateTime now = QDateTime::currentDateTime();
    return headStamp(now, messageIdUnique(now, QRandomGenerator::system()->generate64()), from);
}

bool isAscii(const QString &text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; });
}

// Needs a valid instant, since both tables are indexed with the date's number less one. Tuesday 5
// March 2024, 09:07:02 at UTC+5:30 gives "Tue, 5 Mar 2024 09:07:02 +0530".
QString dateTimeText(const QDateTime &instant)
{
    // Names by hand: the locale's would not be RFC 5322's.
    static const char *const days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char *const months[]
        = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const QDate date = instant.date();
    const QTime time = instant.time();
    const int offset = instant.offsetFromUtc() / 60;
    // Sign and size are split so that the division yields no second minus: -210 minutes becomes
    // "-", 03 and 30.
    const int magnitude = qAbs(offset);
    return QStringLiteral("%1, %2 %3 %4 %5:%6:%7 %8%9%10")
        .arg(QLatin1String(days[date.dayOfWeek() - 1]))
        .arg(date.day())
        .arg(QLatin1String(months[date.month() - 1]))
        .arg(date.year(), 4, 10, QLatin1Char('0'))
        .arg(time.hour(), 2, 10, QLatin1Char('0'))
        .arg(time.minute(), 2, 10, QLatin1Char('0'))
        .arg(time.second(), 2, 10, QLatin1Char('0'))
        .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
        .arg(magnitude / 60, 2, 10, QLatin1Char('0'))
        .arg(magnitude % 60, 2, 10, QLatin1Char('0'));
}

QString messageIdText(const QString &unique, const QString &from)
{
    QString domain = from.mid(from.lastIndexOf(QLatin1Char('@')) + 1);
    // A dot-atom of letters, digits, "-" and ".": anything else (an address
    // literal, no "@" at all) would make no valid msg-id.
    const bool usable = from.contains(QLatin1Char('@')) && !domain.isEmpty() && !domain.startsWith(QLatin1Char('.'))
        && !domain.endsWith(QLatin1Char('.')) && !domain.contains(QLatin1String(".."))
        && std::all_of(domain.begin(), domain.end(), [](QChar c) {
                            const char16_t u = c.unicode();
                            return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9')
                                || u == u'-' || u == u'.';
                        });
    if (!usable)
        domain = QStringLiteral("localhost");
    return QLatin1Char('<') + unique + QLatin1Char('@') + domain + QLatin1Char('>');
}

// Base 36 yields only digits and lower-case letters, which an id may hold unquoted: 1000 ms with
// random 35 gives "rs.z".
QString messageIdUnique(const QDateTime &instant, quint64 random)
{
    return QString::number(instant.toMSecsSinceEpoch(), 36) + QLatin1Char('.') + QString::number(random, 36);
}

QString subjectText(const QString &subject)
{
    if (isAscii(subject))
        return subject;
    // 36 bytes give 48 Base64 characters: a word of 60, a line of 61 with its blank.
    constexpr int wordBytes = 36;
    const QByteArray utf8 = subject.toUtf8();
    QString text;
    for (int at = 0; at < utf8.size();) {
        // A cut before a continuation byte moves back to the character's start. "a" and twenty "é"
        // are 41 bytes: byte 36 is the second half of an "é", so the words hold 35 and 6 bytes.
        // Stopping at at + 1 keeps the loop advancing.
        int end = qMin(at + wordBytes, int(utf8.size()));
        // RFC 2047 5: each word holds whole characters.
        while (end < utf8.size() && end > at + 1 && (uchar(utf8[end]) & 0xc0) == 0x80)
            --end;
        // Decoders drop the blank between two encoded words, so folding adds no space to the
        // subject.
        if (!text.isEmpty())
            text += QLatin1String("\n ");
        text += QLatin1String("=?utf-8?B?") + QString::fromLatin1(utf8.mid(at, end - at).toBase64())
            + QLatin1String("?=");
        at = end;
    }
    return text;
}

// The blank line at the end closes the head. One character from 0x80 up declares the body Base64,
// so the body must then be written that way.
QString textPartHead(const QString &body)
{
    if (isAscii(body))
        return QStringLiteral("Content-Type: text/plain\n\n");
    // Base64 needs no 8BITMIME of the server and keeps every byte.
    return QStringLiteral("Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n\n");
}

namespace {

void appendRfc2231Byte(QString &out, uchar b)
{
    static const char hex[] = "0123456789ABCDEF";
    // RFC 2231 7 attribute-char: a token character but "*", "'" and "%".
    const bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')
        || QByteArrayLiteral("!#$&+-.^_`|~").contains(char(b));
    if (plain) {
        out += QLatin1Char(char(b));
    } else {
        out += QLatin1Char('%');
        out += QLatin1Char(hex[b >> 4]);
        out += QLatin1Char(hex[b & 15]);
    }
}

} // namespace

// The two quotes enclose an empty language tag: "é.txt" gives "utf-8''%C3%A9.txt".
QString rfc2231Value(const QString &name)
{
    QString value = QStringLiteral("utf-8''");
    for (const char byte : name.toUtf8())
        appendRfc2231Byte(value, uchar(byte));
    return value;
}

// Tries three layouts in turn: on the current line, which already holds lineStart characters, on a
// line of its own, then split into numbered segments.
QString rfc2231Parameter(const QString &attribute, const QString &value, int lineStart)
{
    const QString whole = rfc2231Value(value);
    // " attribute*=" and the ";" after the value.
    const int wholeLength = 1 + int(attribute.size()) + 2 + int(whole.size()) + 1;
    if (lineStart + wholeLength <= maxHeaderLineLength)
        return QLatin1Char(' ') + attribute + QLatin1String("*=") + whole;
    if (wholeLength <= maxHeaderLineLength)
        return QLatin1String("\n ") + attribute + QLatin1String("*=") + whole;

    // RFC 2231 3: numbered segments, each extended (its own %XX), the charset
    // in the first. A UTF-8 character stays within one segment, so that a
    // reader that decodes segment by segment sees whole characters.
    const QByteArray utf8 = value.toUtf8();
    QString parameter;
    QString segment = QStringLiteral("utf-8''");
    int number = 0;
    // The ";" goes before each segment but the first, so the result ends without one, as in the
    // short layouts.
    const auto flush = [&] {
        if (number > 0)
            parameter += QLatin1Char(';');
        parameter += QLatin1String("\n ") + attribute + QLatin1Char('*') + QString::number(number++)
            + QLatin1String("*=") + segment;
        segment.clear();
    };
    for (int at = 0; at < utf8.size();) {
        QString character;
        // Takes the lead byte, then its continuation bytes, so a four-byte character adds twelve
        // output characters at once.
        do
            appendRfc2231Byte(character, uchar(utf8[at++]));
        while (at < utf8.size() && (uchar(utf8[at]) & 0xc0) == 0x80);
        // Counted anew each time because the number grows a digit at 10; " filename*0*=" is 13.
        const int head = 1 + int(attribute.size()) + 1 + int(QString::number(number).size()) + 2;
        // A segment with no character yet is not flushed, even if the next one exceeds the limit;
        // otherwise empty segments would be written.
        if (!segment.isEmpty() && segment != QLatin1String("utf-8''")
            && head + segment.size() + character.size() + 1 > maxHeaderLineLength)
            flush();
        segment += character;
    }
    // The loop flushes only when a further character does not fit, so the last segment is still
    // pending here.
    flush();
    return parameter;
}

} // namespace mailtext
} // namespace logs
} // namespace utility
