// SPDX-License-Identifier: MIT
#pragma once

// The file sink's descriptor kept open between records (setKeepLogFileOpen),
// and what tells it that the file it writes is no longer the current one.
// Private: not installed.
//
// A rotation, by this process or another one of the same folder, bumps a
// counter in a small hidden file beside the log folder (".<folder>.liblogs-
// rotation" in its parent, else ".liblogs-rotation" inside it, which neither
// the purge's "*.*.log" nor the mail's listing sees), under the folder lock;
// every process that keeps its file open maps that file and reads the counter
// before each record, which costs no system call. A file removed or replaced
// by anyone else is found by comparing the path's file with the descriptor's,
// every checkEvery records and at the first record after checkAfterMs: the
// bound stated in docs/log-files.md. The size check asks the kept descriptor
// where it ends (no look at the path, which costs a round trip to the daemon
// on a FUSE mount).
//
// Whoever can write the counter file can cut it short, and a read of the
// mapping past the file's end raises SIGBUS, which would end every process of
// the folder. So a counter is used only when it is a regular file of this
// user that nobody else can write (no symbolic link is followed), of exactly
// the counter's size; it is made whole under another name and then put in
// place, so no process ever sees it shorter. That leaves this user (and root)
// cutting it short by hand while it is mapped: the mapped page is watched
// (mappingguard.h), so such a read finds zeros in place of a SIGBUS. The
// bumps are writes through a descriptor, which cannot fault. Any counter that
// cannot be used is said in one Warning record per process, and the kept
// descriptors then find rotations by the periodic look at the path alone.

#include "file/mappingguard.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

#include <sys/types.h>

namespace utility {
namespace logs {
namespace detail {

// Why a folder's counter cannot be used, kept for the Warning record: found
// under the file token or a rotation's locks, where no record may be logged,
// and logged once those are let go (take()).
class CounterTrouble
{
public:
    // Keeps the first reason until it is taken; nothing once the process has
    // logged its Warning.
    void note(const QByteArray &path, const QString &reason);
    bool pending() const { return waiting.load(std::memory_order_relaxed); }
    // The Warning's text, the first time in the process; empty after that.
    QString take();
    // The text noted last, taken or not.
    QString last() const;

private:
    mutable std::mutex mutex;
    QString text;
    QString lastText;
    std::atomic<bool> waiting{false};
};

// One rotation counter for every base name of a folder, mapped.
class RotationGeneration
{
public:
    explicit RotationGeneration(CounterTrouble &trouble) : trouble(trouble) { }
    ~RotationGeneration() { detach(); }
    RotationGeneration(const RotationGeneration &) = delete;
    RotationGeneration &operator=(const RotationGeneration &) = delete;

    // Keeps the folder's counter mapped: the one mapped already while it is
    // still the folder's and whole, else the one at its name, made if missing.
    // When none can be used (noted to trouble), read() stays 0 and only the
    // periodic check finds another process's rotation.
    void use(const QByteArray &folder);
    void detach();
    std::uint32_t read() const { return word ? word->load(std::memory_order_acquire) : 0; }
    // The mapped counter was cut short under a read, which found zeros.
    bool faulted() const { return watched.faulted(); }
    bool mapped() const { return word != nullptr; }
    const QByteArray &path() const { return attachedPath; }

private:
    bool stillWhole();
    void attach(const QByteArray &folder);

    CounterTrouble &trouble;
    QByteArray attachedFolder;
    QByteArray attachedPath;
    std::atomic<std::uint32_t> *word = nullptr;
    WatchedPage watched;
    dev_t device = 0;
    ino_t inode = 0;
};

// Tells every process that keeps a file of a folder open that the current
// file changed, by bumping the folder's counter: under the folder lock, after
// the change; nothing when no process of the folder keeps its file open (no
// counter file). A bump reads and writes the counter through a descriptor,
// so a counter file cut short meanwhile cannot fault it.
class RotationBumper
{
public:
    explicit RotationBumper(CounterTrouble &trouble) : trouble(trouble) { }
    RotationBumper(const RotationBumper &) = delete;
    RotationBumper &operator=(const RotationBumper &) = delete;

    void bump(const QByteArray &folder);

private:
    // A counter bumped before, at one of a folder's two places.
    struct Bumped
    {
        QByteArray path;
        dev_t device = 0;
        ino_t inode = 0;
    };

    CounterTrouble &trouble;
    std::mutex mutex;
    Bumped bumped[2];
    std::uint32_t bumps = 0;
};

// Bumps the folder's counter when it leaves the scope, on every way out.
class RotationBump
{
public:
    RotationBump(RotationBumper &bumper, QByteArray folder) : bumper(bumper), folder(std::move(folder)) { }
    ~RotationBump() { bumper.bump(folder); }
    RotationBump(const RotationBump &) = delete;
    RotationBump &operator=(const RotationBump &) = delete;

private:
    RotationBumper &bumper;
    QByteArray folder;
};

// The kept descriptor. Guarded by semaphoreLogFileWriting.
class KeptFile
{
public:
    static constexpr int checkEvery = 64;
    static constexpr int checkAfterMs = 100;

    explicit KeptFile(CounterTrouble &trouble) : shared(trouble) { }
    ~KeptFile() { close(); }
    KeptFile(const KeptFile &) = delete;
    KeptFile &operator=(const KeptFile &) = delete;

    // The descriptor to append the next record to path with, opened by open
    // when there is none or the one kept may no longer be the current file;
    // -1 when it cannot be opened.
    int descriptorFor(const QByteArray &path, int (*open)(const QByteArray &));
    // Where the last record written to path through the kept descriptor ends,
    // which is the file's size then; -1 when none is kept for path or the one
    // kept is known to be no longer the current file.
    qint64 endOf(const QByteArray &path) const;
    void close();

private:
    bool stillCurrent();

    int fd = -1;
    QByteArray openedPath;
    std::uint32_t generation = 0;
    dev_t device = 0;
    ino_t inode = 0;
    int sinceCheck = 0;
    long long lastCheckMs = 0;
    RotationGeneration shared;
};

} // namespace detail
} // namespace logs
} // namespace utility
