#pragma once

// The text of a log mail: one MIME multipart/mixed message with a plain text
// part and Base64 attachments, already in the form SMTP sends after DATA
// (CR LF line ends, RFC 5321 4.5.2 dot-stuffing). Values in, values out; the
// mailer reads the files and talks to the server.

#include "mailheaders.h"

#include <liblogs/liblogs_export.h>

#include <QByteArray>
#include <QString>
#include <QVector>

namespace utility {
namespace logs {
namespace mailtext {

// Appends text, which starts a line, with every LF that does not follow a CR
// and every CR that no LF follows made CR LF, and one more "." in front of
// every line that begins with ".". CR LF stays CR LF.
LIBLOGS_EXPORT void appendSmtpText(QString &out, const QString &text);
LIBLOGS_EXPORT QString smtpText(const QString &text);
// The same line ends, without the dots: for text that is encoded before it is sent.
LIBLOGS_EXPORT QString crlfText(const QString &text);

// True when text holds a CR or an LF, which would start a line of its own in
// a header or an SMTP command.
LIBLOGS_EXPORT bool hasLineBreak(const QString &text);

// True when an address holds what would end or extend it in "MAIL FROM:<"
// and "RCPT TO:<": a "<", a ">", a blank or a control character.
LIBLOGS_EXPORT bool unfitForAddress(const QString &address);

// Name announced for an attachment: the last component of path, without any
// CR or LF.
LIBLOGS_EXPORT QString attachmentName(const QString &path);
// The value after "filename=": the name as it is when it is an RFC 2045
// token, otherwise a quoted string (RFC 2183), so ";" cannot add parameters.
// A non-ASCII name: an ASCII stand-in, then "; filename*=" and the name in
// RFC 2231 form.
LIBLOGS_EXPORT QString dispositionFileName(const QString &path);

// The MIME boundary of a message with this body: "frontier", unless a line
// of the body begins with "--frontier"; then one that occurs nowhere in it.
LIBLOGS_EXPORT QString mimeBoundary(const QString &body);

// Header section and text part: everything up to the first attachment, with
// the boundary mimeBoundary(body), or with boundary when the caller has
// already chosen it for the rest of the message. Date and Message-ID follow
// the other head lines.
LIBLOGS_EXPORT QString messageHead(const QString &to, const QString &from, const QString &subject,
                                   const QString &body, const HeadStamp &stamp);
LIBLOGS_EXPORT QString messageHead(const QString &to, const QString &from, const QString &subject,
                                   const QString &body, const QString &boundary, const HeadStamp &stamp);
// Characters of Base64 per line in an attachment part.
constexpr int base64LineLength = 76;

// Characters that the attachment part of a file of this size opened under path
// takes in the message, and that the closing boundary takes: for reserving
// the message once.
LIBLOGS_EXPORT int attachmentPartLength(const QString &boundary, const QString &path, qint64 contentSize);
LIBLOGS_EXPORT int messageEndLength(const QString &boundary);

// One attachment part for the file opened under path, content in Base64 lines.
LIBLOGS_EXPORT void appendAttachment(QString &message, const QString &boundary, const QString &path,
                                     const QByteArray &content);

// The lines of an attachment part before its Base64 text, in sent form.
LIBLOGS_EXPORT QString attachmentHead(const QString &boundary, const QString &path);
// The closing boundary, in sent form.
LIBLOGS_EXPORT QString messageEnd(const QString &boundary);

// Bytes of content that one Base64 line of an attachment carries.
constexpr int base64LineBytes = base64LineLength / 4 * 3;
// Length of the Base64 lines, CR LF included, of content of this size.
LIBLOGS_EXPORT qint64 base64TextLength(qint64 contentSize);
// Appends size bytes of content as Base64 lines, each ended by CR LF: whole
// lines of base64LineBytes, and a last, shorter one (padded with "=") for the
// rest; one empty line when size is 0. Content cut into pieces of whole
// lines gives the same text as in one piece.
LIBLOGS_EXPORT void appendBase64Lines(QByteArray &out, const char *data, qint64 size);
// Appends messageEnd(boundary).
LIBLOGS_EXPORT void appendMessageEnd(QString &message, const QString &boundary);

struct Attachment
{
    QString path;
    QByteArray content;
};

// The whole message, as SmtpMailer::sendMail composes it from files.
LIBLOGS_EXPORT QString composeMessage(const QString &to, const QString &from, const QString &subject,
                                      const QString &body, const QVector<Attachment> &attachments,
                                      const HeadStamp &stamp);

} // namespace mailtext
} // namespace logs
} // namespace utility
