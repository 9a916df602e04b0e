// SPDX-License-Identifier: MIT
#pragma once

// The POSIX writes into the log files, without the logger: appends that never
// wait, the line feed that finishes a torn line, the new current file that
// takes its place with its header in one step, the rewrite of an emptying.
// Paths are the bytes the system sees (nativeName). Private: not installed.

#include "file/writeall.h"

#include <QByteArray>
#include <QSet>
#include <QString>

#include <fcntl.h>
#include <sys/stat.h>

namespace utility {
namespace logs {
namespace detail {

enum FileKind {
    AnyFile,
    RegularFileOnly
};

// Opens for appending records as write() does (O_CREAT with 0666 less the
// umask, never waiting), for a descriptor the caller keeps open
// (setKeepLogFileOpen); -1 when that failed.
int openForRecords(const QByteArray &path);

// The header as a new or emptied file starts with it: UTF-8 whatever the
// locale, nothing at all when it is empty.
QByteArray headerBytes(const QString &header);

// The writes of one file sink, with what they have learnt: the file a short
// write left torn, and where names cannot be exchanged. Callers serialise
// their calls (semaphoreLogFileWriting).
class LogFileWriter
{
public:
    // Opens for writing with the flags QFile uses (O_CREAT with 0666 less the
    // umask) and never waits (a FIFO without a reader fails at once), writes
    // the bytes (a whole number of lines) and closes. mode adds O_APPEND,
    // O_EXCL or nothing (write from the start). False when the open failed;
    // nothing is written then, and nothing is reported: a report from the sink
    // would be a record for the same sink.
    //
    // RegularFileOnly refuses what is no regular file (a FIFO with a reader, a
    // device) once it is open, like a file that cannot be opened. The record
    // path takes AnyFile: the check (fstat) would add a third to the sink's
    // time, so a FIFO with a reader or a device takes the record there, without
    // waiting, as O_NONBLOCK writes do (a full pipe loses it).
    //
    // A write cut short (a full disk) leaves the file torn: the next append
    // that reaches that file starts with a line feed, so that the half line is
    // not glued to a whole one.
    bool write(const QByteArray &path, int mode, const char *data, qint64 size, FileKind kind);
    // write's write and torn-line keeping on a descriptor of openForRecords.
    bool writeTo(int fd, int mode, const char *data, qint64 size, FileKind kind);
    // The record path's write and writeTo: an append to any kind of file.
    bool appendRecord(const QByteArray &path, const char *data, qint64 size);
    void appendRecordTo(int fd, const char *data, qint64 size)
    {
        if (tornFile.torn) {
            writeTo(fd, O_APPEND, data, size, AnyFile);
            return;
        }
        const qint64 written = writeAll(fd, data, size);
        if (written > 0 && written < size)
            noteTorn(fd);
    }

    // A process killed inside a write leaves the file without the line feed of
    // its last line: this adds it, once no append of another process is under
    // way (where the file system lets that be seen), so that it never adds an
    // empty line. Nothing happens to a missing or empty file, or to one that is
    // no regular file.
    void finishLastLine(const QByteArray &path);

    // Makes the missing file current with the header bytes, never over a file
    // that has appeared meanwhile (another process's record: that file then has
    // no header). With folderLocked (the caller holds the FolderLock) it
    // appears with its header in one step. The caller tells kept descriptors
    // (RotationBump).
    void createCurrentFile(const QString &current, const QByteArray &header, bool folderLocked);

    // The current file becomes first (rotated file 1) and a new one with the
    // header takes its name; with folderLocked in one step, where the system
    // can exchange names. The caller tells kept descriptors (RotationBump).
    // When first exists already, logging goes on in the current file, which
    // gets the header at its end.
    void swapCurrentFile(const QString &current, const QString &first, const QString &headerText, bool folderLocked);

    // Cuts the file back to the header: the header first, then the cut behind
    // it. False when the file cannot be opened or is no regular file; a missing
    // file is made (callers test for it first).
    bool rewriteWithHeader(const QString &fileName, const QString &headerText);

private:
    class ScratchFile;
    void noteTorn(int fd);
    void createFile(const QByteArray &path, const QByteArray &header, const ScratchFile &fresh);

    // The file in which a short write (a full disk) left a record unfinished.
    struct TornFile
    {
        bool torn = false;
        dev_t device = 0;
        ino_t inode = 0;

        bool is(const struct stat &st) const;
        void set(const struct stat &st);
    } tornFile;
    // A kernel without RENAME_EXCHANGE (ENOSYS), and the folders whose file
    // system refused it (EINVAL: a FUSE mount, FAT): their next rotations skip
    // the attempt, which costs a file made and removed again, each step a
    // round trip to the daemon on a FUSE mount.
    bool kernelExchanges = true;
    QSet<QByteArray> refusingFolders;
};

} // namespace detail
} // namespace logs
} // namespace utility
