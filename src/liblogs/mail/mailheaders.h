// SPDX-License-Identifier: MIT
#pragma once

// Header values of a log mail that RFC 5322 and MIME ask for beyond the
// fixed head: Date and Message-ID, non-ASCII subjects as RFC 2047 encoded
// words, non-ASCII text parts in UTF-8 and Base64, non-ASCII file names as
// RFC 2231 parameters. Values in, values out; ASCII stays as it is.

#include <QDateTime>
#include <QString>

namespace utility {
namespace logs {
namespace mailtext {

// The values of the Date and Message-ID head lines of one message.
struct HeadStamp
{
    QString date;
    QString messageId;
};

HeadStamp headStamp(const QDateTime &instant, const QString &unique, const QString &from);
// Of a message this sender composes now: the clock and a random unique part.
HeadStamp newHeadStamp(const QString &from);

// True when every character of text is ASCII (below 0x80).
bool isAscii(const QString &text);

// RFC 5322 3.3 date-time of instant in its own offset from UTC, in English:
// "Fri, 25 Dec 2026 19:29:36 +0100".
QString dateTimeText(const QDateTime &instant);

// "<" unique "@" the domain of the sender's address ">" (RFC 5322 3.6.4); a
// sender without a usable domain gives "localhost".
QString messageIdText(const QString &unique, const QString &from);

// A unique part for messageIdText from the instant and a random number.
QString messageIdUnique(const QDateTime &instant, quint64 random);

// The subject as it goes after "Subject: ": unchanged when ASCII, otherwise
// RFC 2047 encoded words ("=?utf-8?B?...?=") of whole characters, each within
// 75 characters, folded onto lines of their own (LF and a blank between them).
QString subjectText(const QString &subject);

// The head lines of the text part, ended by the empty line: "Content-Type:
// text/plain" for an ASCII body, otherwise with charset=utf-8 and Base64.
QString textPartHead(const QString &body);

// RFC 2231 value of a file name: utf-8'' and every byte of its UTF-8 but
// the attribute characters as %XX.
QString rfc2231Value(const QString &name);

// RFC 5322 2.1.1: header lines of at most 78 characters (998 at most).
constexpr int maxHeaderLineLength = 78;

// The parameter attribute with value in RFC 2231 form, to follow a ";" that
// ends a header line of lineStart characters, with a ";" after it: on that
// line (" attribute*=" and rfc2231Value) when it fits within
// maxHeaderLineLength, else folded onto a line of its own (LF and a blank
// first), else in RFC 2231 continuations (" attribute*0*=utf-8''...",
// " attribute*1*=..."), one per line and ";" between them, each line within
// the limit and each segment of whole characters.
QString rfc2231Parameter(const QString &attribute, const QString &value, int lineStart);

} // namespace mailtext
} // namespace logs
} // namespace utility
