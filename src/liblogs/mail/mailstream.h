// SPDX-License-Identifier: MIT
#pragma once

// The message a mailer sends after DATA, produced piece by piece from its
// attachments' files while it is sent, so that the memory a mail takes does
// not grow with the size of its log files: the head and the parts' heads of
// mailtext, the files' content in Base64 lines, the closing boundary and the
// line of one "." that ends the data. The files are opened before the mail
// connects and read here, chunk by chunk. Private: not installed, not
// exported (the tests and the benchmark link the library's objects).

#include "mail/mailtext.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <memory>
#include <vector>

namespace utility {
namespace logs {
namespace mailtext {

// Opens name for reading without ever waiting: a FIFO without a writer, a
// device or a folder is refused like a file that cannot be opened. Null then.
std::unique_ptr<QFile> openAttachment(const QString &name);

class MessageStream
{
public:
    // Content bytes read per piece: whole Base64 lines, about 300 KiB sent.
    static constexpr int chunkBytes = base64LineBytes * 4096;

    // head: the message up to its first attachment, made with boundary
    // (mailtext::messageHead), which the parts and the end then share.
    MessageStream(const QString &head, const QString &boundary);

    // Adds an attachment part for a file opened under path. Its size now
    // bounds what is sent of it: bytes appended later are left out, and a
    // file cut short is sent as far as it can still be read, so the part is
    // whole Base64 either way.
    void attach(std::unique_ptr<QFile> file, const QString &path);

    // What ends the data after the closing boundary (RFC 5321 4.1.1.4).
    static constexpr char dataEnd[] = "\r\n.\r\n";

    // Bytes of the message up to its closing boundary (not dataEnd) by the
    // attachments' sizes when attached.
    qint64 totalBytes() const { return total; }
    bool atEnd() const { return done; }
    // Appends the next piece of the message to out: the head, a part's head,
    // a chunk of Base64 lines or, last, the closing boundary and dataEnd.
    void readNext(QByteArray &out);

private:
    struct Part
    {
        std::unique_ptr<QFile> file;
        QByteArray head;
        qint64 left; // content bytes still to read
        bool started = false;
        bool anyLine = false;
    };

    QByteArray head;
    QString boundary;
    std::vector<Part> parts;
    size_t next = 0; // the part being sent
    bool headSent = false;
    bool done = false;
    qint64 total;
    QByteArray buffer; // content read but not yet encoded: less than a line
};

} // namespace mailtext
} // namespace logs
} // namespace utility
