// SPDX-License-Identifier: MIT
#include "file/logfilesystem.h"

#include "file/keptfile.h"
#include "file/writeall.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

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

// The file in which a short write (a full disk) left a record unfinished.
// Guarded by semaphoreLogFileWriting.
struct TornFile
{
    bool torn = false;
    dev_t device = 0;
    ino_t inode = 0;

    bool is(const struct stat &st) const { return torn && st.st_dev == device && st.st_ino == inode; }
    void set(const struct stat &st)
    {
        torn = true;
        device = st.st_dev;
        inode = st.st_ino;
    }
};
TornFile tornFile;

} // namespace

bool appendTo(int fd, int mode, const char *data, qint64 size, FileKind kind)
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

bool writeToFile(const QByteArray &path, int mode, const char *data, qint64 size, FileKind kind)
{
    const int fd = openNonBlocking(path, O_WRONLY | O_CREAT | mode);
    if (fd < 0)
        return false;
    const bool written = appendTo(fd, mode, data, size, kind);
    ::close(fd); // not retried on EINTR: Linux has closed the descriptor already
    return written;
}

int openForRecords(const QByteArray &path)
{
    return openNonBlocking(path, O_WRONLY | O_CREAT | O_APPEND);
}

namespace {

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

void finishLastLine(const QByteArray &path)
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

QByteArray headerBytes(const QString &header)
{
    if (header.isEmpty())
        return QByteArray();
    QByteArray bytes = header.toUtf8();
    bytes.append('\n');
    return bytes;
}

QByteArray folderOf(const QString &fileName)
{
    return nativeName(QFileInfo(fileName).path());
}

namespace {

bool writeHeader(const QString &fileName, int mode, const QString &header)
{
    const QByteArray bytes = headerBytes(header);
    return writeToFile(nativeName(fileName), mode, bytes.constData(), bytes.size(), RegularFileOnly);
}

// A new current file, written in full under a hidden name beside it before it
// takes its place, so that no record of another process can come before its
// header. The name is the same for every process: it is made only under the
// folder lock, and an empty path (no lock) makes no file. Neither the purge's
// "*.*.log" nor the mail's listing (no hidden files) matches it.
class ScratchFile
{
public:
    ScratchFile(const QString &current, bool folderLocked, const QByteArray &content)
    {
        if (!folderLocked)
            return;
        QFileInfo info(current);
        path = nativeName(info.path() + QStringLiteral("/.") + info.fileName() + QStringLiteral(".new"));
        // A leftover (its maker was killed) may still be linked to a file in
        // use: never write into it, make a new one.
        if (writeToFile(path, O_EXCL, content.constData(), content.size(), RegularFileOnly))
            return;
        if (errno != EEXIST || ::unlink(path.constData()) != 0
            || !writeToFile(path, O_EXCL, content.constData(), content.size(), RegularFileOnly))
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

// Makes the missing current file with its header, never over a file that has
// appeared meanwhile (another process's record: that file then has no header).
void createFile(const QByteArray &path, const QByteArray &header, const ScratchFile &fresh)
{
    if (fresh.linkTo(path) || (fresh.ready() && errno == EEXIST))
        return;
    // O_APPEND too: a record appended between the open and the write must not
    // be overwritten by the header.
    writeToFile(path, O_EXCL | O_APPEND, header.constData(), header.size(), RegularFileOnly);
}

} // namespace

void createCurrentFile(const QString &current, const QByteArray &header, bool folderLocked)
{
    // Descriptors kept open on a file removed meanwhile open the new one.
    const RotationBump bump(folderOf(current));
    createFile(nativeName(current), header, ScratchFile(current, folderLocked, header));
}

// Steps 8 and 9 of the rotation: the current file becomes rotated file 1 and a
// new one with the header takes its name. Under the folder lock the new file
// is made whole as rotated file 1 and then trades names with the current file
// in one step: the current name never goes missing, so no other process's
// record can start a file without its header. A process killed in between
// leaves a rotated file 1 with the header only. (A rename over the current
// name would be atomic too, but ext4 then writes the new file out at once: a
// quarter of a millisecond more per rotation.)
namespace {

// Folders whose file system refused the exchange (EINVAL: a FUSE mount, FAT):
// their next rotations skip the attempt, which costs a file made and removed
// again, each step a round trip to the daemon on a FUSE mount.
struct RefusingFolders
{
    std::mutex mutex;
    QSet<QByteArray> folders;
};
RefusingFolders refusingFolders;

bool exchangeRefusedIn(const QByteArray &folder)
{
    const std::lock_guard<std::mutex> lock(refusingFolders.mutex);
    return refusingFolders.folders.contains(folder);
}

void noteExchangeRefused(const QByteArray &folder)
{
    const std::lock_guard<std::mutex> lock(refusingFolders.mutex);
    refusingFolders.folders.insert(folder);
}

} // namespace

void swapCurrentFile(const QString &current, const QString &first, const QString &headerText, bool folderLocked)
{
    const QByteArray path = nativeName(current);
    const QByteArray rotated = nativeName(first);
    const QByteArray header = headerBytes(headerText);
    const QByteArray folder = folderOf(current);
    bool firstExists = false;
    if (folderLocked && namesCanBeExchanged() && !exchangeRefusedIn(folder)) {
        if (writeToFile(rotated, O_EXCL, header.constData(), header.size(), RegularFileOnly)) {
            if (exchangeNames(rotated, path))
                return;
            if (errno == EINVAL)
                noteExchangeRefused(folder);
            ::unlink(rotated.constData()); // no exchange here (or no current file)
        } else {
            firstExists = errno == EEXIST;
        }
    }
    // Without the exchange the current name is missing for a moment: a record
    // of another process may start the new file, which then has no header.
    const ScratchFile fresh(current, folderLocked && !firstExists, header);
    if (firstExists || (!moveNoReplace(path, rotated) && errno == EEXIST)) {
        // Rotated file 1 is still there: logging goes on in the current file,
        // which gets the header at its end.
        writeHeader(current, O_APPEND, headerText);
        return;
    }
    createFile(path, header, fresh);
}

// Header first, then the cut behind it: a record that another process appends
// meanwhile is cut away with the old lines or comes after the header, never
// before it. False when the file cannot be opened.
bool rewriteWithHeader(const QString &fileName, const QString &headerText)
{
    const QByteArray path = nativeName(fileName);
    const QByteArray header = headerBytes(headerText);
    if (!writeToFile(path, 0, header.constData(), header.size(), RegularFileOnly))
        return false;
    while (::truncate(path.constData(), header.size()) != 0 && errno == EINTR) { }
    return true;
}

bool sameFile(const QString &path, const QString &otherPath)
{
    if (QDir::cleanPath(QFileInfo(path).absoluteFilePath()) == QDir::cleanPath(QFileInfo(otherPath).absoluteFilePath()))
        return true;
    struct stat a, b;
    return ::stat(nativeName(path).constData(), &a) == 0 && ::stat(nativeName(otherPath).constData(), &b) == 0
        && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// renameat2 (Linux 3.15) is called directly, but not on Android: API 23's
// bionic has no wrapper for it, and the app sandbox (seccomp) of later
// versions may kill a process for a system call that its bionic does not know.

namespace {

// Guards of this thread that hold the lock (see FolderLock).
thread_local int lockDepth = 0;

// A rotation of 99 files takes milliseconds; a holder that keeps the lock far
// longer is stopped (a debugger, SIGSTOP) or stuck, and must not stop this
// process's own rotations for good.
constexpr std::chrono::seconds lockWaitLimit(2);

bool lockWithin(int fd, std::chrono::steady_clock::duration limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    std::chrono::microseconds pause(50);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= until)
            return false; // no locks on this file system, or the holder is stuck
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(5000));
    }
}

} // namespace

FolderLock::FolderLock(const QByteArray &folder)
{
    if (lockDepth > 0) {
        nested = true;
        ++lockDepth;
        return;
    }
    int opened;
    do
        opened = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (opened < 0 && errno == EINTR);
    if (opened < 0)
        return;
    if (!lockWithin(opened, lockWaitLimit)) {
        ::close(opened);
        return;
    }
    fd = opened;
    ++lockDepth;
}

FolderLock::~FolderLock()
{
    if (held())
        --lockDepth;
    if (fd >= 0)
        ::close(fd); // drops the lock
}

bool moveNoReplace(const QByteArray &from, const QByteArray &to)
{
#if defined(SYS_renameat2) && !defined(__ANDROID__)
    if (::syscall(SYS_renameat2, AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != ENOSYS && errno != EINVAL) // EINVAL: the file system lacks the flag
        return false;
#endif
    // A new link fails when its name exists; then the old name goes.
    if (::link(from.constData(), to.constData()) == 0) {
        if (::unlink(from.constData()) == 0)
            return true;
        const int error = errno;
        ::unlink(to.constData());
        errno = error;
        return false;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK)
        return false; // EEXIST, ENOENT, EACCES ...
    // No hard links on this file system (FAT, some FUSE storage). Only a
    // rotation makes rotated names, under the folder lock, so nothing can
    // appear between the test and the rename.
    struct stat target;
    if (::lstat(to.constData(), &target) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.constData(), to.constData()) == 0;
}

namespace {

#ifndef __ANDROID__
// Closes descriptors of removed files on a thread of its own, started with
// the first one. Never destroyed: its thread may still wait on it while the
// process exits.
class LateCloser
{
public:
    static LateCloser &instance()
    {
        static LateCloser *const closer = new LateCloser;
        return *closer;
    }

    // False when the caller must close fd itself: no thread could be started,
    // or this is a child of the process that started it (fork), where that
    // thread does not run.
    bool take(int fd)
    {
        const std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
        if (!lock.owns_lock())
            return false; // never waits: a fork may have copied it locked
        if (!started && !start())
            return false;
        if (owner != ::getpid() || count == capacity)
            return false;
        waiting[count++] = fd;
        wake.notify_one();
        return true;
    }

private:
    LateCloser() = default;

    bool start()
    {
        // Its thread takes no signal meant for the application's own threads.
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        try {
            std::thread(&LateCloser::run, this).detach();
            started = true;
            owner = ::getpid();
        } catch (const std::system_error &) { }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return started;
    }

    void run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return count > 0; });
            int closing[capacity];
            const int closingCount = count;
            std::copy(waiting, waiting + count, closing);
            count = 0;
            lock.unlock();
            for (int k = 0; k < closingCount; ++k)
                ::close(closing[k]);
            lock.lock();
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    // A fixed few (a rotation hands over one): no container code, which would
    // be exported with the library's symbols.
    static constexpr int capacity = 16;
    int waiting[capacity];
    int count = 0;
    bool started = false;
    pid_t owner = 0;
};
#endif

} // namespace

bool removeFile(const QByteArray &path, bool freeLater)
{
#ifndef __ANDROID__
    if (freeLater) {
        // Held open across the unlink, the file's blocks stay until the close.
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd >= 0) {
            const bool removed = ::unlink(path.constData()) == 0;
            if (!removed || !LateCloser::instance().take(fd))
                ::close(fd);
            return removed;
        }
    }
#else
    (void)freeLater;
#endif
    return ::unlink(path.constData()) == 0;
}

#if defined(SYS_renameat2) && !defined(__ANDROID__)
namespace {
std::atomic<bool> kernelExchanges(true); // until a call says ENOSYS
}

bool namesCanBeExchanged()
{
    return kernelExchanges.load(std::memory_order_relaxed);
}

bool exchangeNames(const QByteArray &path, const QByteArray &otherPath)
{
    if (::syscall(SYS_renameat2, AT_FDCWD, path.constData(), AT_FDCWD, otherPath.constData(), RENAME_EXCHANGE) == 0)
        return true;
    if (errno == ENOSYS)
        kernelExchanges = false;
    return false;
}
#else
bool namesCanBeExchanged()
{
    return false;
}

bool exchangeNames(const QByteArray &, const QByteArray &)
{
    errno = ENOSYS;
    return false;
}
#endif

} // namespace detail
} // namespace logs
} // namespace utility
