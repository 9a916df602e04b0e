// SPDX-License-Identifier: MIT
#include "file/keptfile.h"

#include "file/filenames.h"
#include "file/sharedfolder.h"
#include "file/writeall.h"

#include <QFile>
#include <QVector>

#include <cerrno>
#include <ctime>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace utility {
namespace logs {
namespace detail {

namespace {

static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "the counter is shared between processes");

constexpr size_t counterSize = sizeof(std::uint32_t);

// Where a folder's counter may be: beside the folder, hidden
// ("<parent>/.<folder>.liblogs-rotation"), so that nothing is added to the
// folder itself; inside it when the parent cannot take it (or the folder has
// no name of its own there, like "." or "/").
QVector<QByteArray> counterPaths(const QByteArray &folder)
{
    QVector<QByteArray> paths;
    QByteArray trimmed = folder;
    while (trimmed.size() > 1 && trimmed.endsWith('/'))
        trimmed.chop(1);
    const int slash = trimmed.lastIndexOf('/');
    const QByteArray name = trimmed.mid(slash + 1);
    if (!name.isEmpty() && name != "." && name != "..") {
        const QByteArray parent
            = slash < 0 ? QByteArrayLiteral(".") : (slash == 0 ? QByteArray() : trimmed.left(slash));
        paths << parent + "/." + name + ".liblogs-rotation";
    }
    paths << trimmed + (trimmed.endsWith('/') ? "" : "/") + ".liblogs-rotation";
    return paths;
}

// The Warning is logged once per process, whichever logger finds the trouble.
std::atomic<bool> warned{false};

QString errorText(int error)
{
    return qt_error_string(error);
}

bool sameFile(const struct stat &a, dev_t device, ino_t inode)
{
    return a.st_dev == device && a.st_ino == inode;
}

// A counter file at a path, open for reading and writing, or why not.
struct OpenedCounter
{
    int fd = -1;
    struct stat st;
    // Why the file there is no counter; empty when there is no file (error
    // says why the place could not take one).
    QString problem;
    int error = 0;
};

// What the open file must be to be used: a regular file of this user that
// nobody else can write (a group- or world-writable one of its own, left by an
// older version that made it 0666 less the umask, is made owner-only first),
// of exactly the counter's size. Empty when it is one.
QString counterProblem(int fd, struct stat &st)
{
    if (::fstat(fd, &st) != 0)
        return QStringLiteral("cannot be looked at (%1)").arg(errorText(errno));
    if (!S_ISREG(st.st_mode))
        return QStringLiteral("is no regular file");
    if (st.st_uid != ::geteuid())
        return QStringLiteral("belongs to another user");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && ::fchmod(fd, st.st_mode & 0755) != 0)
        return QStringLiteral("can be written by others");
    if (st.st_size != off_t(counterSize))
        return QStringLiteral("is not a counter (%1 bytes)").arg(qint64(st.st_size));
    return QString();
}

// Never follows a symbolic link, never waits (a FIFO in its place), never
// takes a terminal.
OpenedCounter openCounter(const QByteArray &path)
{
    OpenedCounter counter;
    do
        counter.fd = ::open(path.constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    while (counter.fd < 0 && errno == EINTR);
    if (counter.fd < 0) {
        counter.error = errno;
        if (counter.error == ELOOP)
            counter.problem = QStringLiteral("is a symbolic link");
        else if (counter.error != ENOENT && counter.error != ENOTDIR)
            counter.problem = QStringLiteral("cannot be opened (%1)").arg(errorText(counter.error));
        return counter;
    }
    counter.problem = counterProblem(counter.fd, counter.st);
    if (!counter.problem.isEmpty()) {
        ::close(counter.fd);
        counter.fd = -1;
    }
    return counter;
}

// Made whole under a name of this process's own, then put in place where
// nothing is, so no process ever finds it shorter than a counter; when
// another process put one there first, that one.
OpenedCounter makeCounter(const QByteArray &path)
{
    const QByteArray scratch = path + '.' + QByteArray::number(qint64(::getpid()));
    OpenedCounter counter;
    for (int attempt = 0; attempt < 2 && counter.fd < 0; ++attempt) {
        do
            counter.fd = ::open(scratch.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        while (counter.fd < 0 && errno == EINTR);
        // A leftover of a killed process of the same number is removed.
        if (counter.fd < 0 && (errno != EEXIST || ::unlink(scratch.constData()) != 0))
            break;
    }
    if (counter.fd < 0) {
        counter.error = errno;
        return counter;
    }
    const std::uint32_t zero = 0;
    bool placed
        = writeAll(counter.fd, reinterpret_cast<const char *>(&zero), qint64(counterSize)) == qint64(counterSize);
    placed = placed && moveNoReplace(scratch, path);
    counter.error = errno;
    if (placed) {
        counter.problem = counterProblem(counter.fd, counter.st);
        if (counter.problem.isEmpty())
            return counter;
    } else {
        ::unlink(scratch.constData());
    }
    ::close(counter.fd);
    counter.fd = -1;
    return !placed && counter.error == EEXIST ? openCounter(path) : counter;
}

// What a bump writes over value: never value, never 0 (a counter just made,
// or a page cut short, reads 0), and, with a bump of another process between
// this one's read and write (no folder lock: a file system without locks),
// in all likelihood no value a process may have read before: value + 1 could
// be that, written late over the other's, and hide the other's rotation.
std::uint32_t nextGeneration(std::uint32_t value, std::uint32_t sequence)
{
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::uint32_t x
        = value ^ (std::uint32_t(::getpid()) * 2654435761u) ^ std::uint32_t(now.tv_nsec) ^ (sequence * 0x9e3779b9u);
    // MurmurHash3's finaliser: every input bit moves every output bit.
    x ^= x >> 16;
    x *= 0x85ebca6bu;
    x ^= x >> 13;
    x *= 0xc2b2ae35u;
    x ^= x >> 16;
    if (x == value || x == 0)
        x = value + 1 == 0 ? 1 : value + 1;
    return x;
}

long long monotonicMs()
{
    struct timespec now;
#ifdef CLOCK_MONOTONIC_COARSE
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now); // no system call: the vDSO's last tick
#else
    ::clock_gettime(CLOCK_MONOTONIC, &now);
#endif
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// The file at path is still the one of device and inode. On a FUSE mount the
// kernel's own entry for the name answers (a change made through the mount
// shows at once, one behind its back once the mount's cache time has passed),
// so no round trip to the daemon is made for it.
bool pathStillLeadsTo(const QByteArray &path, dev_t device, ino_t inode)
{
#if defined(__GLIBC__) && defined(SYS_statx) && defined(STATX_INO)
    // Called directly, as renameat2 is: not on Android, whose app sandbox of
    // some versions kills a process for a system call its bionic lacks.
    struct statx sx;
    if (::syscall(SYS_statx, AT_FDCWD, path.constData(), AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO, &sx) == 0)
        return makedev(sx.stx_dev_major, sx.stx_dev_minor) == device && sx.stx_ino == inode;
    if (errno != ENOSYS)
        return false;
#endif
    struct stat st;
    return ::stat(path.constData(), &st) == 0 && sameFile(st, device, inode);
}

} // namespace

void CounterTrouble::note(const QByteArray &path, const QString &reason)
{
    const QString noted = QStringLiteral("Rotation counter %1 %2: log files kept open find rotations by looking at "
                                         "the file")
                              .arg(QFile::decodeName(path), reason);
    const std::lock_guard<std::mutex> lock(mutex);
    lastText = noted;
    if (warned.load(std::memory_order_relaxed) || waiting.load(std::memory_order_relaxed))
        return;
    text = noted;
    waiting.store(true, std::memory_order_relaxed);
}

QString CounterTrouble::take()
{
    const std::lock_guard<std::mutex> lock(mutex);
    waiting.store(false, std::memory_order_relaxed);
    if (text.isEmpty() || warned.exchange(true))
        return QString();
    return std::exchange(text, QString());
}

QString CounterTrouble::last() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return lastText;
}

void RotationGeneration::use(const QByteArray &folder)
{
    if (word && folder == attachedFolder && stillWhole())
        return;
    detach();
    attach(folder);
}

bool RotationGeneration::stillWhole()
{
    if (watched.faulted()) {
        trouble.note(attachedPath, QStringLiteral("was cut short"));
        return false;
    }
    struct stat st;
    if (::lstat(attachedPath.constData(), &st) != 0 || !sameFile(st, device, inode)) {
        trouble.note(attachedPath, QStringLiteral("was removed or replaced"));
        return false;
    }
    // Cut short and made longer again since the last read.
    if (st.st_size != off_t(counterSize)) {
        trouble.note(attachedPath, QStringLiteral("is not a counter (%1 bytes)").arg(qint64(st.st_size)));
        return false;
    }
    return true;
}

void RotationGeneration::attach(const QByteArray &folder)
{
    attachedFolder = folder;
    QByteArray failedPath;
    int error = 0;
    for (const QByteArray &path : counterPaths(folder)) {
        OpenedCounter counter = openCounter(path);
        if (counter.fd < 0 && counter.error == ENOENT)
            counter = makeCounter(path);
        if (!counter.problem.isEmpty()) {
            trouble.note(path, counter.problem);
            return;
        }
        if (counter.fd < 0) {
            // This place cannot take it (no folder there, no permission): the next.
            failedPath = path;
            error = counter.error;
            continue;
        }
        void *const memory = ::mmap(nullptr, counterSize, PROT_READ | PROT_WRITE, MAP_SHARED, counter.fd, 0);
        const int mapError = errno;
        ::close(counter.fd); // the mapping stays
        if (memory == MAP_FAILED) {
            trouble.note(path, QStringLiteral("cannot be mapped (%1)").arg(errorText(mapError)));
            return;
        }
        // Watched before its first read: a cut made since its size was
        // looked at reads zeros.
        if (!watched.watch(memory)) {
            ::munmap(memory, counterSize);
            trouble.note(path, QStringLiteral("cannot be watched"));
            return;
        }
        word = static_cast<std::atomic<std::uint32_t> *>(memory);
        attachedPath = path;
        device = counter.st.st_dev;
        inode = counter.st.st_ino;
        return;
    }
    // No folder there yet: the log file cannot be opened either, and the next
    // opening tries again. Otherwise the counter cannot be made at all.
    if (!failedPath.isEmpty() && error != ENOENT && error != ENOTDIR)
        trouble.note(failedPath, QStringLiteral("cannot be made (%1)").arg(errorText(error)));
}

void RotationGeneration::detach()
{
    watched.unwatch();
    if (word)
        ::munmap(static_cast<void *>(word), counterSize);
    word = nullptr;
    attachedFolder.clear();
    attachedPath.clear();
}

void RotationBumper::bump(const QByteArray &folder)
{
    const std::lock_guard<std::mutex> lock(mutex);
    const QVector<QByteArray> paths = counterPaths(folder);
    for (int i = 0; i < paths.size() && i < 2; ++i) {
        const QByteArray &path = paths[i];
        Bumped &before = bumped[i];
        const bool bumpedHere = before.path == path;
        const OpenedCounter counter = openCounter(path);
        if (counter.fd < 0) {
            if (!counter.problem.isEmpty())
                trouble.note(path, counter.problem);
            else if (bumpedHere)
                trouble.note(path, QStringLiteral("was removed or replaced"));
            before = Bumped();
            continue;
        }
        if (bumpedHere && !sameFile(counter.st, before.device, before.inode))
            trouble.note(path, QStringLiteral("was removed or replaced"));
        std::uint32_t value = 0;
        if (::pread(counter.fd, &value, counterSize, 0) != ssize_t(counterSize)) {
            trouble.note(path, QStringLiteral("cannot be read (%1)").arg(errorText(errno)));
        } else {
            value = nextGeneration(value, ++bumps);
            if (writeAll(counter.fd, reinterpret_cast<const char *>(&value), qint64(counterSize))
                != qint64(counterSize))
                trouble.note(path, QStringLiteral("cannot be written (%1)").arg(errorText(errno)));
        }
        ::close(counter.fd);
        before.path = path;
        before.device = counter.st.st_dev;
        before.inode = counter.st.st_ino;
    }
}

bool KeptFile::stillCurrent()
{
    if (shared.read() != generation)
        return false;
    const long long now = monotonicMs();
    if (++sinceCheck < checkEvery && now - lastCheckMs < checkAfterMs)
        return true;
    sinceCheck = 0;
    lastCheckMs = now;
    // A counter cut short reads zeros (it may read as before); a counter
    // removed or replaced is found when the descriptor is opened again. A
    // rotation missed meanwhile shows here, as another file.
    return !shared.faulted() && pathStillLeadsTo(openedPath, device, inode);
}

qint64 KeptFile::endOf(const QByteArray &path) const
{
    if (fd < 0 || path != openedPath || shared.read() != generation)
        return -1;
    return qint64(::lseek(fd, 0, SEEK_CUR)); // after an O_APPEND write: the end of the file then
}

int KeptFile::descriptorFor(const QByteArray &path, int (*open)(const QByteArray &))
{
    // The sink passes its cached name, whose data the kept copy shares.
    if (fd >= 0 && (path.isSharedWith(openedPath) || path == openedPath) && stillCurrent())
        return fd;
    close();
    shared.use(folderOf(path));
    // Read before the open: a rotation after it moves the counter on, and the
    // next record opens again.
    generation = shared.read();
    fd = open(path);
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        close();
        return -1;
    }
    openedPath = path;
    device = st.st_dev;
    inode = st.st_ino;
    sinceCheck = 0;
    lastCheckMs = monotonicMs();
    return fd;
}

void KeptFile::close()
{
    if (fd >= 0)
        ::close(fd); // not retried on EINTR: Linux has closed the descriptor already
    fd = -1;
    openedPath.clear();
}

} // namespace detail
} // namespace logs
} // namespace utility
