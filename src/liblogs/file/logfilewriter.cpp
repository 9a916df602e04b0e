// SPDX-License-Identifier: MIT
#include "file/logfilewriter.h"

#include "file/filenames.h"
#include "file/sharedfolder.h"

#include <QFileInfo>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace utility {
namespace logs {
namespace detail {

namespace {

// Opens a log file without ever waiting: O_NONBLOCK makes a FIFO without a
// reader fail at once (ENXIO) where a plain open would wait for one for good,
// with the file token held; a folder fails with EISDIR. -1 when it failed.
int openNonBlocking(const QByteArray &path, int flags)
{
    flags |= O_CLOEXEC | O_NONBLOCK;
#ifdef O_LARGEFILE
    flags |= O_LARGEFILE; // 32-bit Android: appends past 2 GiB
#endif
    int fd;
    do
        fd = ::open(path.constData(), flags, 0666);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// The end of the file once no write into it is under way: where the file
// system serialises SEEK_HOLE with writes (ext4, tmpfs: the inode's lock), an
// append of another process that is half copied is finished first. Elsewhere
// the size as it stands. -1 when unknown.
off_t settledEnd(int fd, const struct stat &st)
{
#ifdef SEEK_HOLE
    const off_t end = ::lseek(fd, 0, SEEK_HOLE);
    if (end >= 0)
        return end;
#endif
    return st.st_size;
}

} // namespace

int openForRecords(const QByteArray &path)
{
    return openNonBlocking(path, O_WRONLY | O_CREAT | O_APPEND);
}

QByteArray headerBytes(const QString &header)
{
    if (header.isEmpty())
        return QByteArray();
    QByteArray bytes = header.toUtf8();
    bytes.append('\n');
    return bytes;
}

bool LogFileWriter::TornFile::is(const struct stat &st) const
{
    return torn && st.st_dev == device && st.st_ino == inode;
}

void LogFileWriter::TornFile::set(const struct stat &st)
{
    torn = true;
    device = st.st_dev;
    inode = st.st_ino;
}

bool LogFileWriter::writeTo(int fd, int mode, const char *data, qint64 size, FileKind kind)
{
    // The file's identity is looked up only where it is needed.
    struct stat st;
    bool known = false;
    if (kind == RegularFileOnly || tornFile.torn) {
        known = ::fstat(fd, &st) == 0;
        if (kind == RegularFileOnly && !(known && S_ISREG(st.st_mode)))
            return false;
    }
    // Whether the file ends inside a line: before the write, then after it.
    // A short write leaves it so; the line feed that ends the cut line goes
    // first, and the record only when that got in. Only an append continues
    // the file's last line; other writes start at its beginning.
    bool torn = known && tornFile.is(st) && (mode & O_APPEND) && st.st_size > 0;
    if (size > 0 && (!torn || writeAll(fd, "\n", 1) == 1)) {
        const qint64 written = writeAll(fd, data, size);
        torn = written > 0 && written < size;
    }
    if (torn) {
        if (known || ::fstat(fd, &st) == 0)
            tornFile.set(st);
    } else if (known && tornFile.is(st)) {
        tornFile.torn = false;
    }
    return true;
}

bool LogFileWriter::write(const QByteArray &path, int mode, const char *data, qint64 size, FileKind kind)
{
    const int fd = openNonBlocking(path, O_WRONLY | O_CREAT | mode);
    if (fd < 0)
        return false;
    const bool written = writeTo(fd, mode, data, size, kind);
    ::close(fd); // not retried on EINTR: Linux has closed the descriptor already
    return written;
}

bool LogFileWriter::appendRecord(const QByteArray &path, const char *data, qint64 size)
{
    const int fd = openNonBlocking(path, O_WRONLY | O_CREAT | O_APPEND);
    if (fd < 0)
        return false;
    appendRecordTo(fd, data, size);
    ::close(fd); // not retried on EINTR: Linux has closed the descriptor already
    return true;
}

void LogFileWriter::noteTorn(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) == 0)
        tornFile.set(st);
}

void LogFileWriter::finishLastLine(const QByteArray &path)
{
    const int fd = openNonBlocking(path, O_RDWR | O_APPEND);
    if (fd < 0)
        return;
    // Another process's append that is being copied shows a half line for a
    // moment (the size grows page by page); its line feed is on its way, and
    // one more would make an empty line. So the end is read once it is done.
    struct stat st;
    char last;
    const off_t end = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? settledEnd(fd, st) : -1;
    if (end > 0 && ::pread(fd, &last, 1, end - 1) == 1 && last != '\n') {
        if (writeAll(fd, "\n", 1) == 1) {
            if (tornFile.is(st))
                tornFile.torn = false;
        } else {
            tornFile.set(st); // the next record that gets in starts the line
        }
    }
    ::close(fd);
}

// A new current file, written in full under a hidden name beside it before it
// takes its place, so that no record of another process can come before its
// header. The name is the same for every process: it is made only under the
// folder lock, and an empty path (no lock) makes no file. Neither the purge's
// "*.*.log" nor the mail's listing (no hidden files) matches it.
class LogFileWriter::ScratchFile
{
public:
    ScratchFile(LogFileWriter &writer, const QString &current, bool folderLocked, const QByteArray &content)
    {
        if (!folderLocked)
            return;
        QFileInfo info(current);
        path = nativeName(info.path() + QStringLiteral("/.") + info.fileName() + QStringLiteral(".new"));
        // A leftover (its maker was killed) may still be linked to a file in
        // use: never write into it, make a new one.
        if (writer.write(path, O_EXCL, content.constData(), content.size(), RegularFileOnly))
            return;
        if (errno != EEXIST || ::unlink(path.constData()) != 0
            || !writer.write(path, O_EXCL, content.constData(), content.size(), RegularFileOnly))
            path.clear();
    }
    ~ScratchFile()
    {
        if (!path.isEmpty())
            ::unlink(path.constData());
    }
    ScratchFile(const ScratchFile &) = delete;
    ScratchFile &operator=(const ScratchFile &) = delete;

    bool ready() const { return !path.isEmpty(); }
    // Fails when the target exists.
    bool linkTo(const QByteArray &target) const { return ready() && ::link(path.constData(), target.constData()) == 0; }

private:
    QByteArray path;
};

// Never over a file that has appeared meanwhile (another process's record:
// that file then has no header).
void LogFileWriter::createFile(const QByteArray &path, const QByteArray &header, const ScratchFile &fresh)
{
    if (fresh.linkTo(path) || (fresh.ready() && errno == EEXIST))
        return;
    // O_APPEND too: a record appended between the open and the write must not
    // be overwritten by the header.
    write(path, O_EXCL | O_APPEND, header.constData(), header.size(), RegularFileOnly);
}

void LogFileWriter::createCurrentFile(const QString &current, const QByteArray &header, bool folderLocked)
{
    createFile(nativeName(current), header, ScratchFile(*this, current, folderLocked, header));
}

// Steps 8 and 9 of the rotation: the current file becomes rotated file 1 and a
// new one with the header takes its name. Under the folder lock the new file
// is made whole as rotated file 1 and then trades names with the current file
// in one step: the current name never goes missing, so no other process's
// record can start a file without its header. A process killed in between
// leaves a rotated file 1 with the header only. (A rename over the current
// name would be atomic too, but ext4 then writes the new file out at once: a
// quarter of a millisecond more per rotation.)
void LogFileWriter::swapCurrentFile(const QString &current, const QString &first, const QString &headerText,
                                    bool folderLocked)
{
    const QByteArray path = nativeName(current);
    const QByteArray rotated = nativeName(first);
    const QByteArray header = headerBytes(headerText);
    const QByteArray folder = folderOf(path);
    bool firstExists = false;
    if (folderLocked && namesCanBeExchanged() && kernelExchanges && !refusingFolders.contains(folder)) {
        if (write(rotated, O_EXCL, header.constData(), header.size(), RegularFileOnly)) {
            if (exchangeNames(rotated, path))
                return;
            if (errno == ENOSYS)
                kernelExchanges = false;
            else if (errno == EINVAL)
                refusingFolders.insert(folder);
            ::unlink(rotated.constData()); // no exchange here (or no current file)
        } else {
            firstExists = errno == EEXIST;
        }
    }
    // Without the exchange the current name is missing for a moment: a record
    // of another process may start the new file, which then has no header.
    const ScratchFile fresh(*this, current, folderLocked && !firstExists, header);
    if (firstExists || (!moveNoReplace(path, rotated) && errno == EEXIST)) {
        // Rotated file 1 is still there: logging goes on in the current file,
        // which gets the header at its end.
        write(path, O_APPEND, header.constData(), header.size(), RegularFileOnly);
        return;
    }
    createFile(path, header, fresh);
}

// Header first, then the cut behind it: a record that another process appends
// meanwhile is cut away with the old lines or comes after the header, never
// before it.
bool LogFileWriter::rewriteWithHeader(const QString &fileName, const QString &headerText)
{
    const QByteArray path = nativeName(fileName);
    const QByteArray header = headerBytes(headerText);
    if (!write(path, 0, header.constData(), header.size(), RegularFileOnly))
        return false;
    while (::truncate(path.constData(), header.size()) != 0 && errno == EINTR) { }
    return true;
}

} // namespace detail
} // namespace logs
} // namespace utility
