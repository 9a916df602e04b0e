// SPDX-License-Identifier: MIT
#include "file/keptfile.h"

#include "file/filenames.h"

#include <QVector>

#include <cerrno>
#include <ctime>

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

int openCounter(const QByteArray &path, int flags)
{
    int fd;
    do
        fd = ::open(path.constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | flags, 0666);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// The counter of an open counter file; null when it cannot be mapped. The
// file only ever grows to its size, so no process maps past its end.
std::atomic<std::uint32_t> *mapCounter(int fd, struct stat &st)
{
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return nullptr;
    if (st.st_size < off_t(counterSize) && ::ftruncate(fd, off_t(counterSize)) != 0)
        return nullptr;
    void *const memory = ::mmap(nullptr, counterSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return memory == MAP_FAILED ? nullptr : static_cast<std::atomic<std::uint32_t> *>(memory);
}

bool sameFile(const struct stat &a, dev_t device, ino_t inode)
{
    return a.st_dev == device && a.st_ino == inode;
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

bool RotationGeneration::attach(const QByteArray &folder)
{
    detach();
    attachedFolder = folder;
    for (const QByteArray &path : counterPaths(folder)) {
        const int fd = openCounter(path, O_CREAT);
        if (fd < 0)
            continue;
        struct stat st;
        word = mapCounter(fd, st);
        ::close(fd); // the mapping stays
        if (!word)
            continue;
        attachedPath = path;
        device = st.st_dev;
        inode = st.st_ino;
        return true;
    }
    return false;
}

void RotationGeneration::detach()
{
    if (word)
        ::munmap(static_cast<void *>(word), counterSize);
    word = nullptr;
    attachedFolder.clear();
    attachedPath.clear();
}

bool RotationGeneration::current() const
{
    struct stat st;
    return word && ::stat(attachedPath.constData(), &st) == 0 && sameFile(st, device, inode);
}

RotationBumper::~RotationBumper()
{
    if (word)
        ::munmap(static_cast<void *>(word), counterSize);
}

void RotationBumper::bump(const QByteArray &folder)
{
    const std::lock_guard<std::mutex> lock(mutex);
    for (const QByteArray &counter : counterPaths(folder)) {
        struct stat st;
        if (counter == path && word) {
            if (::stat(counter.constData(), &st) != 0)
                continue;
            if (sameFile(st, device, inode)) {
                word->fetch_add(1, std::memory_order_acq_rel);
                continue;
            }
        }
        const int fd = openCounter(counter, 0);
        if (fd < 0)
            continue;
        std::atomic<std::uint32_t> *const mapped = mapCounter(fd, st);
        ::close(fd);
        if (!mapped)
            continue;
        mapped->fetch_add(1, std::memory_order_acq_rel);
        if (word)
            ::munmap(static_cast<void *>(word), counterSize);
        path = counter;
        word = mapped;
        device = st.st_dev;
        inode = st.st_ino;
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
    // A counter file removed by hand is found when the descriptor is opened
    // again; a rotation it misses meanwhile shows here, as another file.
    return pathStillLeadsTo(openedPath, device, inode);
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
    const QByteArray folder = folderOf(path);
    if (shared.folder() != folder || !shared.current())
        shared.attach(folder);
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
