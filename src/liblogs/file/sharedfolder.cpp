// SPDX-License-Identifier: MIT
#include "file/sharedfolder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include <fcntl.h>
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

// renameat2 (Linux 3.15) is called directly, but not on Android: API 23's
// bionic has no wrapper for it, and the app sandbox (seccomp) of later
// versions may kill a process for a system call that its bionic does not know.
#if defined(SYS_renameat2) && !defined(__ANDROID__)
#define LIBLOGS_RENAMEAT2 1
#endif

namespace utility {
namespace logs {
namespace detail {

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
#ifdef LIBLOGS_RENAMEAT2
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

#ifdef LIBLOGS_RENAMEAT2
bool namesCanBeExchanged()
{
    return true;
}

bool exchangeNames(const QByteArray &path, const QByteArray &otherPath)
{
    return ::syscall(SYS_renameat2, AT_FDCWD, path.constData(), AT_FDCWD, otherPath.constData(), RENAME_EXCHANGE) == 0;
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
