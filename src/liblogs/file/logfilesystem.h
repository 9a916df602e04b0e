// SPDX-License-Identifier: MIT
#pragma once

// The POSIX side of the log files, without the logger: appends that never
// wait, the line feed that finishes a torn line, the new current file that
// takes its place with its header in one step, and what several processes that
// log into one folder need beyond O_APPEND writes: a lock that serialises their
// rotations, purges and emptyings, and renames that never overwrite. Paths are
// the bytes the system sees (nativeName). Private: not installed.

#include <QByteArray>
#include <QFile>
#include <QString>

namespace utility {
namespace logs {
namespace detail {

// Path bytes as QFile hands them to the system, so that the sink opens the
// very file that Qt's own calls (rename, remove, exists) see.
inline QByteArray nativeName(const QString &name)
{
    return QFile::encodeName(name);
}

// The folder a file is in, as nativeName bytes.
QByteArray folderOf(const QString &fileName);

enum FileKind {
    AnyFile,
    RegularFileOnly
};

// Opens for writing with the flags QFile uses (O_CREAT with 0666 less the
// umask) and never waits (a FIFO without a reader fails at once), writes the
// bytes (a whole number of lines) and closes. mode adds O_APPEND, O_EXCL or
// nothing (write from the start). False when the open failed; nothing is
// written then, and nothing is reported: a report from the sink would be a
// record for the same sink.
//
// RegularFileOnly refuses what is no regular file (a FIFO with a reader, a
// device) once it is open, like a file that cannot be opened. The record path
// takes AnyFile: the check (fstat) would add a third to the sink's time, so a
// FIFO with a reader or a device takes the record there, without waiting, as
// O_NONBLOCK writes do (a full pipe loses it).
//
// A write cut short (a full disk) leaves the file torn: the next append that
// reaches that file starts with a line feed, so that the half line is not
// glued to a whole one. Callers serialise their calls (semaphoreLogFileWriting).
bool writeToFile(const QByteArray &path, int mode, const char *data, qint64 size, FileKind kind);

// writeToFile's write and torn-line keeping on a descriptor the caller keeps
// open (setKeepLogFileOpen), opened by openForRecords as writeToFile opens for
// an append; -1 when that failed.
bool appendTo(int fd, int mode, const char *data, qint64 size, FileKind kind);
int openForRecords(const QByteArray &path);

// A process killed inside a write leaves the file without the line feed of its
// last line: this adds it, once no append of another process is under way
// (where the file system lets that be seen), so that it never adds an empty
// line. Nothing happens to a missing or empty file, or to one that is no
// regular file.
void finishLastLine(const QByteArray &path);

// The header as a new or emptied file starts with it: UTF-8 whatever the
// locale, nothing at all when it is empty.
QByteArray headerBytes(const QString &header);

// Makes the missing file current with the header bytes, never over a file that
// has appeared meanwhile (another process's record: that file then has no
// header). With folderLocked (the caller holds the FolderLock) it appears with
// its header in one step.
void createCurrentFile(const QString &current, const QByteArray &header, bool folderLocked);

// The current file becomes first (rotated file 1) and a new one with the
// header takes its name; with folderLocked in one step, where the system can
// exchange names. The caller tells kept descriptors (bumpRotationGeneration). When first exists already, logging goes on in the current
// file, which gets the header at its end.
void swapCurrentFile(const QString &current, const QString &first, const QString &headerText, bool folderLocked);

// Cuts the file back to the header: the header first, then the cut behind it.
// False when the file cannot be opened or is no regular file; a missing file
// is made (callers test for it first).
bool rewriteWithHeader(const QString &fileName, const QString &headerText);

// Both names reach the same file: the same path once made absolute, or the
// same inode (a case-insensitive volume, a symlinked folder).
bool sameFile(const QString &path, const QString &otherPath);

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

// Removes the file at path; true when it is gone. With freeLater its blocks
// are freed by a thread of the library's own, not by this call (the close of
// the last descriptor of a removed file frees them: on ext4 most of a
// rotation's time). Not on Android, where this starts no thread.
bool removeFile(const QByteArray &path, bool freeLater);

// Swaps the two names in one step (RENAME_EXCHANGE). False with errno set on
// failure: ENOSYS or EINVAL where the system or the file system cannot.
bool exchangeNames(const QByteArray &path, const QByteArray &otherPath);
// False where exchangeNames can never work (Android, a kernel without it).
bool namesCanBeExchanged();

} // namespace detail
} // namespace logs
} // namespace utility
