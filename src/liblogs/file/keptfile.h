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
// bound stated in the README. The size check asks the kept descriptor where it
// ends (no look at the path, which costs a round trip to the daemon on a FUSE
// mount).

#include <QByteArray>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

#include <sys/types.h>

namespace utility {
namespace logs {
namespace detail {

// One rotation counter for every base name of a folder.
class RotationGeneration
{
public:
    RotationGeneration() = default;
    ~RotationGeneration() { detach(); }
    RotationGeneration(const RotationGeneration &) = delete;
    RotationGeneration &operator=(const RotationGeneration &) = delete;

    // Maps the folder's counter file, made if it is missing; false when it
    // cannot be (a read-only folder, no shared mappings): then read() stays 0
    // and only the periodic check finds another process's rotation.
    bool attach(const QByteArray &folder);
    void detach();
    std::uint32_t read() const { return word ? word->load(std::memory_order_acquire) : 0; }
    const QByteArray &folder() const { return attachedFolder; }
    // The counter file is still the one at its name (not removed by hand).
    bool current() const;

private:
    QByteArray attachedFolder;
    QByteArray attachedPath;
    std::atomic<std::uint32_t> *word = nullptr;
    dev_t device = 0;
    ino_t inode = 0;
};

// Tells every process that keeps a file of a folder open that the current
// file changed, by bumping the folder's counter: under the folder lock, after
// the change; nothing when no process of the folder keeps its file open (no
// counter file). The counter it bumped last stays mapped: a rotation then
// costs a stat of it, not a new mapping (and an unmapping, which interrupts
// every thread of the process to flush its address translations).
class RotationBumper
{
public:
    RotationBumper() = default;
    ~RotationBumper();
    RotationBumper(const RotationBumper &) = delete;
    RotationBumper &operator=(const RotationBumper &) = delete;

    void bump(const QByteArray &folder);

private:
    std::mutex mutex;
    QByteArray path;
    std::atomic<std::uint32_t> *word = nullptr;
    dev_t device = 0;
    ino_t inode = 0;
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

    KeptFile() = default;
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
    // The file the kept descriptor is open on; nothing is kept when fd() < 0.
    int descriptor() const { return fd; }
    dev_t keptDevice() const { return device; }
    ino_t keptInode() const { return inode; }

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
