// SPDX-License-Identifier: MIT
#pragma once

// The pieces of a log mail's text: one MIME multipart/mixed message with a
// plain text part and Base64 attachments, already in the form SMTP sends
// after DATA (CR LF line ends, RFC 5321 4.5.2 dot-stuffing). Values in, values
// out; MessageStream (mailstream.h) puts them together from the files.

#include "mail/mailheaders.h"

#include <QByteArray>
#include <QString>

namespace utility {
namespace logs {
namespace mailtext {

// Appends text, which starts a line, with every LF that does not follow a CR
// and every CR that no LF follows made CR LF, and one more "." in front of
// every line that begins with ".". CR LF stays CR LF.
void appendSmtpText(QString &out, const QString &text);
QString smtpText(const QString &text);
// The same line ends, without the dots: for text that is encoded before it is sent.
QString crlfText(const QString &text);

// True when text holds a CR or an LF, which would start a line of its own in
// a header or an SMTP command.
bool hasLineBreak(const QString &text);

// True when an address holds what would end or extend it in "MAIL FROM:<"
// and "RCPT TO:<": a "<", a ">", a blank or a control character.
bool unfitForAddress(const QString &address);

// Name announced for an attachment: the last component of path, without any
// CR or LF.
QString attachmentName(const QString &path);
// What follows "Content-Disposition: attachment;" for the file at path, in
// sent form: " filename=" and the name as it is when it is an RFC 2045
// token, otherwise a quoted string (RFC 2183), so ";" cannot add parameters.
// A non-ASCII name: in RFC 2231 form alone (a filename= beside it is what
// Python's parser and others read first, and a duplicate), folded or in
// continuations where a line would grow beyond 78 characters
// (rfc2231Parameter).
QString dispositionParameter(const QString &path);

// The MIME boundary of a message with this body: "frontier", unless a line
// of the body begins with "--frontier"; then one that occurs nowhere in it.
QString mimeBoundary(const QString &body);

// Header section and text part: everything up to the first attachment, with
// the boundary mimeBoundary(body), or with boundary when the caller has
// already chosen it for the rest of the message. Date and Message-ID follow
// the other head lines.
QString messageHead(const QString &to, const QString &from, const QString &subject, const QString &body,
                    const HeadStamp &stamp);
QString messageHead(const QString &to, const QString &from, const QString &subject, const QString &body,
                    const QString &boundary, const HeadStamp &stamp);
// Characters of Base64 per line in an attachment part.
constexpr int base64LineLength = 76;

// The lines of an attachment part before its Base64 text, in sent form.
QString attachmentHead(const QString &boundary, const QString &path);
// The closing boundary, in sent form.
QString messageEnd(const QString &boundary);

// Bytes of content that one Base64 line of an attachment carries.
constexpr int base64LineBytes = base64LineLength / 4 * 3;
// Length of the Base64 lines, CR LF included, of content of this size.
qint64 base64TextLength(qint64 contentSize);
// Appends size bytes of content as Base64 lines, each ended by CR LF: whole
// lines of base64LineBytes, and a last, shorter one (padded with "=") for the
// rest; one empty line when size is 0. Content cut into pieces of whole
// lines gives the same text as in one piece.
void appendBase64Lines(QByteArray &out, const char *data, qint64 size);
} // namespace mailtext
} // namespace logs
} // namespace utility
