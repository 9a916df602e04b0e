// SPDX-License-Identifier: MIT
#pragma once

// What several processes that log into one folder need beyond O_APPEND
// writes: a lock that serialises their rotations, purges and emptyings, and
// renames that never overwrite. Paths are the bytes the system sees
// (nativeName). Private: not installed.

#include <QByteArray>

namespace utility {
namespace logs {
namespace detail {

// An advisory lock (flock) on the log folder itself, held for the guard's
// lifetime. Every process of the same user that logs into the folder takes the
// same lock, whatever path it names the folder by; the kernel drops it with its
// process, so a killed holder blocks nobody. No file is made for it, so the
// folder's listing (the purge, the mail) never sees it.
//
// Taken after semaphoreLogRotation and before semaphoreLogFileWriting. A guard
// inside another one of the same thread is a no-op, so a record logged while
// the lock is held can call back into the library without waiting for its own
// thread. When the folder cannot be locked (it is missing, the file system has
// no locks) or another holder keeps it for longer than a rotation could take,
// held() is false and the caller goes on as a lone process would.
class FolderLock
{
public:
    explicit FolderLock(const QByteArray &folder);
    ~FolderLock();
    FolderLock(const FolderLock &) = delete;
    FolderLock &operator=(const FolderLock &) = delete;

    bool held() const { return nested || fd >= 0; }

private:
    int fd = -1;
    bool nested = false;
};

// Renames from to to unless to exists (errno EEXIST then), in one step where
// the system allows it; never copies. False with errno set on failure.
bool moveNoReplace(const QByteArray &from, const QByteArray &to);

// Swaps the two names in one step (RENAME_EXCHANGE). False with errno set on
// failure: ENOSYS or EINVAL where the kernel or the file system cannot.
bool exchangeNames(const QByteArray &path, const QByteArray &otherPath);
// False where this build never exchanges names (Android).
bool namesCanBeExchanged();

} // namespace detail
} // namespace logs
} // namespace utility
