// SPDX-License-Identifier: MIT
#include "mail/mailstream.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace utility {
namespace logs {
namespace mailtext {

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
    if (!regular || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0
        || !file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return nullptr;
    }
    return file;
}

MessageStream::MessageStream(const QString &head, const QString &boundary) :
    head(head.toUtf8()), boundary(boundary), total(this->head.size() + messageEnd(boundary).size())
{ }

void MessageStream::attach(std::unique_ptr<QFile> file, const QString &path)
{
    const qint64 size = file->size();
    Part part{std::move(file), attachmentHead(boundary, path).toUtf8(), size};
    total += part.head.size() + base64TextLength(size);
    parts.push_back(std::move(part));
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

    const int carried = buffer.size();
    const qint64 wanted = qMin<qint64>(part.left, chunkBytes - carried);
    buffer.resize(int(carried + wanted));
    const qint64 got = wanted > 0 ? part.file->read(buffer.data() + carried, wanted) : 0;
    buffer.resize(int(carried + qMax<qint64>(got, 0)));
    part.left = got > 0 ? part.left - got : 0; // end of file or a read error ends the part
    const bool last = part.left == 0;
    const int whole = last ? buffer.size() : buffer.size() / base64LineBytes * base64LineBytes;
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
