// SPDX-License-Identifier: MIT
#include "mail/mailstream.h"

#include <QDateTime>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace utility {
namespace logs {
namespace mailtext {

// Opens attachment files without blocking and turns them, together with the message head and the
// closing boundary, into text that readNext hands out piece by piece. The attach calls come first:
// each queues a part with its own head and adds its encoded length to the total. readNext then
// steps through head, parts and end, keeping its position in the object, so a message can be read
// once. Content bytes short of a full Base64 line wait in one buffer that the parts share; each
// part empties it before the next begins.
std::unique_ptr<QFile> openAttachment(const QString &name)
{
    // O_NONBLOCK: opening a FIFO that has no writer would wait for one.
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
#ifdef O_LARGEFILE
    flags |= O_LARGEFILE;
#endif
    const int fd = ::open(QFile::encodeName(name).constData(), flags);
    if (fd < 0)
        return nullptr;
    // Only regular files: a FIFO or a device could block or never end. A
    // 32-bit stat cannot hold the size of a file above 2 GiB (EOVERFLOW);
    // only a regular file has such a size.
    struct stat info;
    const bool regular = ::fstat(fd, &info) == 0 ? S_ISREG(info.st_mode) : errno == EOVERFLOW;
    auto file = std::make_unique<QFile>(name);
    // O_NONBLOCK was needed for the open alone, so it is cleared before reading. Until the QFile
    // has taken the descriptor over, closing it is up to this function.
    if (!regular || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0
        || !file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return nullptr;
    }
    return file;
}

// The total counts the UTF-8 member, not the parameter of the same name: "ü" is one character
// there but two bytes here.
MessageStream::MessageStream(const QString &head, const QString &boundary) :
    head(head.toUtf8()), boundary(boundary), total(this->head.size() + messageEnd(boundary).size())
{ }

// contentSize is the length of what gets encoded: for a gzip part the compressed size, not the
// file's.
void MessageStream::addPart(Part part, qint64 contentSize)
{
    total += part.head.size() + base64TextLength(contentSize);
    parts.push_back(std::move(part));
}

void MessageStream::attach(std::unique_ptr<QFile> file, const QString &path)
{
    // Read before the file is moved into the part.
    const qint64 size = file->size();
    addPart(Part{std::move(file), attachmentHead(boundary, path).toUtf8(), size}, size);
}

void MessageStream::attach(std::unique_ptr<QFile> file, const QString &path, const QString &mediaType)
{
    const qint64 size = file->size();
    addPart(Part{std::move(file), attachmentHead(boundary, path, mediaType).toUtf8(), size}, size);
}

// Returns what read gave, so 0 or a negative value at the end or on an error; into then is empty.
qint64 MessageStream::readChunk(QFile &file, QByteArray &into, qint64 left)
{
    into.resize(int(qMin<qint64>(left, chunkBytes)));
    const qint64 got = into.isEmpty() ? 0 : file.read(into.data(), into.size());
    into.resize(int(qMax<qint64>(got, 0)));
    return got;
}

void MessageStream::attachCompressed(std::unique_ptr<QFile> file, const QString &path)
{
    const qint64 size = file->size();
    const quint32 mtime = quint32(file->fileTime(QFileDevice::FileModificationTime).toSecsSinceEpoch());
    // The same input in the same pieces gives the same stream: counted now,
    // made again while it is sent.
    qint64 compressed = 0;
    {
        detail::Encoder counting(detail::Codec::Gzip, nullptr, mtime);
        QByteArray plain, out;
        for (qint64 left = size; left > 0;) {
            const qint64 got = readChunk(*file, plain, left);
            left = got > 0 ? left - got : 0;
            counting.feed(plain.constData(), plain.size(), out);
            compressed += out.size();
            out.clear();
        }
        counting.finish(out);
        compressed += out.size();
    }
    // The counting pass has read the file; sending starts again from its beginning.
    file->seek(0);
    Part part{std::move(file),
              attachmentHead(boundary, path + detail::codecSuffix(detail::Codec::Gzip),
                             detail::codecMediaType(detail::Codec::Gzip))
                  .toUtf8(),
              size};
    part.gzip = std::make_unique<detail::Encoder>(detail::Codec::Gzip, nullptr, mtime);
    addPart(std::move(part), compressed);
}

void MessageStream::readNext(QByteArray &out)
{
    if (done)
        return;
    if (!headSent) {
        headSent = true;
        out.append(head);
        head = QByteArray();
        return;
    }
    if (next == parts.size()) {
        out.append(messageEnd(boundary).toLatin1());
        out.append(dataEnd);
        done = true;
        return;
    }
    Part &part = parts[next];
    if (!part.started) {
        part.started = true;
        out.append(part.head);
        return;
    }

    if (part.gzip) {
        QByteArray plain;
        const qint64 got = part.left > 0 ? readChunk(*part.file, plain, part.left) : 0;
        part.left = got > 0 ? part.left - got : 0;
        part.gzip->feed(plain.constData(), plain.size(), buffer);
        if (part.left == 0)
            part.gzip->finish(buffer);
    } else {
        const int carried = buffer.size();
        // Tops the buffer up to one chunk. A file of 2.5 chunks takes three reads: full, full,
        // half.
        const qint64 wanted = qMin<qint64>(part.left, chunkBytes - carried);
        buffer.resize(int(carried + wanted));
        const qint64 got = wanted > 0 ? part.file->read(buffer.data() + carried, wanted) : 0;
        buffer.resize(int(carried + qMax<qint64>(got, 0)));
        part.left = got > 0 ? part.left - got : 0; // end of file or a read error ends the part
    }
    const bool last = part.left == 0;
    // Before the part's end only full lines are encoded, as padding may stand only at the end: two
    // lines and 5 bytes give two lines now and carry the 5.
    const int whole = last ? buffer.size() : buffer.size() / base64LineBytes * base64LineBytes;
    // An empty part still passes here once. A gzip step may yield less than a line and append
    // nothing, so an empty piece does not mean the end; atEnd does.
    if (whole > 0 || (last && !part.anyLine)) {
        appendBase64Lines(out, buffer.constData(), whole);
        part.anyLine = true;
    }
    buffer.remove(0, whole);
    if (last) {
        part.file.reset();
        ++next;
    }
}

} // namespace mailtext
} // namespace logs
} // namespace utility
