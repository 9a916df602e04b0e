// SPDX-License-Identifier: MIT
#pragma once

// The queue of the asynchronous file sink: a MAP_SHARED mapping of a hidden
// file in the log folder, one per process, whose pages are the kernel's page
// cache, so that a record copied in before a kill -9 is still there for the
// next logger of the folder to write. Private: not installed.
//
// Layout (native byte order: the file never leaves the machine):
//   page 0            BufferHeader: what the file is (checked before any
//                     replay), then the batch being written (InFlight)
//   page 1..          one RingControl per ring (the cursors, each on its own
//                     cache line), padded to a page
//   then              the rings' data, ringCount x ringBytes
// Each ring has one writer at a time: a thread's own ring, or the last ring,
// which the threads beyond the others share under a process-local lock. A
// record is published by the release store of its ring's write cursor after
// it was copied in: a thread killed half-way through a copy has published
// nothing, and every record before it is whole. The cursors are 64-bit byte
// counts that never wrap; the offset in a ring is the cursor modulo its size.
//
// Safety: the file is made with O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600, sized
// once with its blocks allocated (posix_fallocate: a hole of a shared mapping
// that the disk cannot fill raises SIGBUS on the first write to it), and
// mapped only as large as fstat says it is. A buffer left by another process
// is mapped only once its owner, its mode, its size and its header have been
// checked, and never beyond its size; a cursor or a record that does not fit
// ends the replay of its ring there.

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <sys/types.h>

namespace utility {
namespace logs {
namespace detail {
namespace async {

// A shared mapping is read by the process that recovers it: its cursors must
// not hide behind a lock of libatomic's, which lives in the writer's memory.
constexpr bool sharedCursorsLockFree = std::atomic<std::uint64_t>::is_always_lock_free;

constexpr std::uint32_t bufferVersion = 1;
constexpr std::size_t pageBytes = 4096;
constexpr std::uint32_t maxRings = 64;
constexpr std::uint32_t minRingBytes = 4096;
constexpr std::uint32_t maxRingBytes = 1u << 30;
constexpr int maxBaseNameBytes = 256;

// The batch the worker is writing: set before its write(2), cleared once the
// rings' read cursors have moved past it. The recovery of a buffer left with
// it set looks in the log file for what the write did (BatchRecovery).
struct InFlight
{
    std::atomic<std::uint32_t> state; // 0 none, 1 a write under way
    std::uint32_t reserved;
    std::uint64_t device; // the file written to
    std::uint64_t inode;
    std::int64_t sizeBefore; // its size just before the write
    std::uint64_t offset;    // where in the batch the write starts (a resumed one: past what was there)
    std::uint64_t length;    // the bytes written from there
};

struct BufferHeader
{
    char magic[8];
    std::uint32_t version;
    std::uint32_t headerBytes;
    std::uint64_t fileBytes;
    std::uint32_t ringCount;
    std::uint32_t ringBytes;
    std::uint32_t pid;
    std::uint32_t baseNameBytes;
    std::uint64_t startTime;    // the owner's start in clock ticks after boot; 0 unknown
    std::uint64_t folderDevice; // the log folder the records are for (the buffer may lie elsewhere)
    std::uint64_t folderInode;
    char baseName[maxBaseNameBytes];
    std::uint64_t checksum; // of everything above
    alignas(64) InFlight inFlight;
};
static_assert(sizeof(BufferHeader) <= pageBytes, "the header fits its page");

struct RingControl
{
    alignas(64) std::atomic<std::uint64_t> write; // the producer's
    alignas(64) std::atomic<std::uint64_t> read;  // the worker's: written to the file up to here
    alignas(64) std::uint64_t batchEnd;           // with InFlight set: the batch ends here
};
static_assert(sizeof(RingControl) == 192, "three cache lines");

// A folder as the system knows it, whatever path names it; 0 and 0: none.
struct FolderId
{
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FolderId &other) const { return device == other.device && inode == other.inode; }
};
FolderId folderId(const QByteArray &folder);

// The file's size for a ring layout.
std::uint64_t bufferBytes(std::uint32_t ringCount, std::uint32_t ringBytes);
// A layout for about totalBytes: ringCount rings of a power of two each.
void chooseLayout(std::int64_t totalBytes, std::uint32_t &ringCount, std::uint32_t &ringBytes);
// The checksum a header must carry (FNV-1a of its fixed part).
std::uint64_t headerChecksum(const BufferHeader &header);
// Empty when the header describes a buffer of fileSize bytes this library
// made; else why not.
QByteArray headerProblem(const BufferHeader &header, std::uint64_t fileSize);

// The process's start in clock ticks after boot (/proc/PID/stat), 0 when it
// cannot be read: with the pid, what tells a dead owner from a new process
// that got its pid.
std::uint64_t processStartTime(pid_t pid);

// A mapped buffer: the whole file, or anonymous memory.
class Buffer
{
public:
    Buffer() = default;
    ~Buffer();
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;

    // Makes this process's buffer in folder (the name bytes the system
    // takes), locked (flock) for the process's life. False with why set when
    // the file cannot be made or mapped shared (some FUSE mounts): then
    // makeAnonymous.
    // logFolder: the log folder its records are for (folder may be another).
    bool create(const QByteArray &folder, const QByteArray &baseName, FolderId logFolder, std::int64_t totalBytes,
                QByteArray &why);
    // The same layout in anonymous memory: nothing survives the process.
    bool makeAnonymous(const QByteArray &baseName, std::int64_t totalBytes);
    enum Adoption {
        Adopted,
        OwnerAlive, // left alone
        Unborn,     // its owner died before it held a record: removed
        Refused,    // left alone, why says why
    };
    // Maps a buffer file another process left: only when its lock is free,
    // its owner is gone, it is a regular file of this user with no access for
    // others, its header is one of ours and it is as large as the header
    // says. The lock is kept while adopted.
    Adoption adopt(const QByteArray &path, QByteArray &why);
    // Unmaps and, for a file, removes it (removeFile) and closes it.
    void close(bool removeFile);
    // In a child of fork(): unmaps and closes without touching the file, and
    // forgets it.
    void abandon();

    bool isOpen() const { return base != nullptr; }
    bool isShared() const { return fd >= 0; }
    const QByteArray &path() const { return filePath; }
    BufferHeader &header() const { return *static_cast<BufferHeader *>(base); }
    std::uint32_t ringCount() const { return rings; }
    std::uint32_t ringBytes() const { return bytesPerRing; }
    RingControl &control(std::uint32_t ring) const;
    char *data(std::uint32_t ring) const;

private:
    void layOut(const QByteArray &baseName, FolderId logFolder, std::uint32_t ringCount, std::uint32_t ringBytes);
    bool mapFile(std::uint64_t size);

    void *base = nullptr;
    std::size_t mappedBytes = 0;
    int fd = -1;
    QByteArray filePath;
    std::uint32_t rings = 0;
    std::uint32_t bytesPerRing = 0;
};

// The hidden name of a buffer file in its folder: ".liblogs-async.PID.N".
QByteArray bufferFileName(pid_t pid, int serial);
bool isBufferFileName(const char *name);

} // namespace async
} // namespace detail
} // namespace logs
} // namespace utility
