// SPDX-License-Identifier: MIT
#pragma once

// The compression worker's pass over a folder, apart from its thread
// (compressionworker.cpp): the state of one pass, the files written and
// waiting for their fsync, and the small helpers both use. Private: not
// installed.

#include "file/compressionworker.h"

#include <liblogs/logtypes.h>

#include "file/sharedfolder.h"
#include "sync/semaphoreguard.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <map>
#include <vector>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace utility {
namespace logs {
namespace detail {
namespace archive {

constexpr qint64 readChunk = 64 * 1024;
constexpr QLatin1String temporaryEnd(".liblogs-tmp");
// After a pass that found a file claimed by another process, or the rotation
// token or the folder lock taken: doubled while that goes on.
constexpr qint64 firstRetryMs = 100;
constexpr qint64 lastRetryMs = 10000;
// How long the worker waits for the rotation token: a rotation's hold, not a mail's.
constexpr int tokenWaitMs = 100;

inline qint64 steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline qint64 modifiedMs(const struct stat &st)
{
    return qint64(st.st_mtim.tv_sec) * 1000 + qint64(st.st_mtim.tv_nsec / 1000000);
}

inline int openForReading(const QByteArray &path)
{
    int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
#ifdef O_LARGEFILE
    flags |= O_LARGEFILE;
#endif
    int fd;
    do
        fd = ::open(path.constData(), flags);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// A descriptor closed with its scope.
class Descriptor
{
public:
    explicit Descriptor(int fd = -1) : fd(fd) { }
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd; }
    bool valid() const { return fd >= 0; }
    int take()
    {
        const int taken = fd;
        fd = -1;
        return taken;
    }

private:
    int fd;
};

inline bool sameInode(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The rotation token if it comes within a rotation's time, with the guard's
// bookkeeping: a mail holds it while it gathers and sends the files, and the
// worker then comes back later rather than wait for the mail.
class TokenIfFree
{
public:
    explicit TokenIfFree(const std::atomic<bool> &stopping)
    {
        for (int waited = 0; !taken && waited < tokenWaitMs && !stopping.load(); waited += 10)
            taken = semaphoreLogRotation.tryAcquire(1, 10);
        if (taken) {
            tsanAcquire(&semaphoreLogRotation);
            threadState().held |= HoldsRotation;
        }
    }
    ~TokenIfFree()
    {
        if (!taken)
            return;
        threadState().held &= ~HoldsRotation;
        tsanRelease(&semaphoreLogRotation);
        semaphoreLogRotation.release();
    }
    TokenIfFree(const TokenIfFree &) = delete;
    TokenIfFree &operator=(const TokenIfFree &) = delete;
    bool held() const { return taken; }

private:
    bool taken = false;
};

// What every change of the folder's names by the worker holds: the rotation
// token, so that this process's rotations wait on the semaphore (woken at
// once when it comes back) rather than poll for the folder lock, then the
// folder lock, against other processes.
class FolderSection
{
public:
    FolderSection(const QByteArray &folder, const std::atomic<bool> &stopping) :
        token(stopping), folderLock(token.held() ? folder : QByteArray(), &stopping)
    { }
    bool held() const { return token.held() && folderLock.held(); }

private:
    TokenIfFree token;
    FolderLock folderLock;
};

inline QString reason(int error)
{
    return qt_error_string(error);
}

} // namespace archive

// The records of a pass, logged once it holds no lock.
struct PassRecord
{
    QString text;
    LogLevel level;
    QString function;
};

struct CompressionWorker::Pass
{
    QString folder;
    QString baseName;
    unsigned int maxLogFiles = 1;
    Settings settings;
    QByteArray nativeFolder;
    std::vector<PassRecord> records;
    qint64 dueMs = -1; // steady clock: a file waits for its grace time or another's claim
    qint64 ageMs = -1; // steady clock: the age limit's next removal
    bool retry = false;
    bool progress = false; // a file compressed or a pair settled
    // index -> the forms present, by Codec
    std::map<unsigned int, unsigned int> forms;
    QStringList temporaries;

    QString path(unsigned int index, Codec form) const
    {
        return folder + QLatin1Char('/') + baseName + QLatin1Char('.') + QString::number(index) + QLatin1String(".log")
            + codecSuffix(form);
    }
    bool has(unsigned int index, Codec form) const
    {
        const auto found = forms.find(index);
        return found != forms.end() && (found->second & (1u << int(form)));
    }
    void dueAt(qint64 at)
    {
        if (dueMs < 0 || at < dueMs)
            dueMs = at;
    }
    void warn(const QString &text) { records.push_back({text, Warning, QStringLiteral("compressRotatedFiles")}); }
};

// A compressed file written to its temporary name, until it is placed: its
// descriptor and the plain file's, whose claim it keeps.
struct CompressionWorker::Written
{
    int plain = -1;
    int temporary = -1;
    QByteArray temporaryPath;
    struct stat info;
    unsigned int index = 0;
    Codec codec = Codec::None;
    qint64 syncAtMs = 0; // steady clock
    bool placed = false;
    bool forked = false; // a child's copy: the parent's to place
    ~Written()
    {
        if (!placed && !forked)
            ::unlink(temporaryPath.constData());
        ::close(temporary);
        ::close(plain);
    }
};

} // namespace detail
} // namespace logs
} // namespace utility
