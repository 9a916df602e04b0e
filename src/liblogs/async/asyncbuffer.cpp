// SPDX-License-Identifier: MIT
#include "async/asyncbuffer.h"

#include "async/asyncrecord.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <signal.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace utility {
namespace logs {
namespace detail {
namespace async {

namespace {

// Builds, recognises and tears down the memory block that carries log records from threads to the
// worker, and parses records back out of it. A new block gets its layout from a byte budget, then
// is locked, allocated, mapped, zeroed and only then stamped with a checksummed header. Taking
// over a leftover file runs the other way: lock, ownership and header checks on a copy, and the
// mapping last. The mapping, descriptor, path and ring sizes change together, and closing resets
// them, so one object can be used again.
constexpr char bufferMagic[8] = {'L', 'L', 'A', 'S', 'Y', 'N', 'C', '1'};
constexpr std::uint32_t defaultRingCount = 8;

// Rounded up to whole pages so that the ring data after it starts on a page boundary: 8 rings take
// 8 x 192 = 1536 bytes, hence 4096; 64 rings take exactly 12288.
std::uint64_t controlBytes(std::uint32_t ringCount)
{
    const std::uint64_t bytes = std::uint64_t(ringCount) * sizeof(RingControl);
    return (bytes + pageBytes - 1) / pageBytes * pageBytes;
}

bool isPowerOfTwo(std::uint32_t value)
{
    // value & (value - 1) clears the lowest set bit, which leaves 0 only for a power of two. Zero
    // would pass that test too, so it is excluded first.
    return value != 0 && (value & (value - 1)) == 0;
}

QByteArray systemError(const char *what, int error)
{
    return QByteArray(what) + QByteArray(": ") + QByteArray(std::strerror(error));
}

} // namespace

// For 8 rings of 4096 bytes: 4096 for the header, 4096 for the controls and 32768 of data make
// 40960. The 64-bit product keeps large layouts from wrapping.
std::uint64_t bufferBytes(std::uint32_t ringCount, std::uint32_t ringBytes)
{
    return pageBytes + controlBytes(ringCount) + std::uint64_t(ringCount) * ringBytes;
}

// The result is rounded down, so the rings may hold well under totalBytes: 1000000 gives a share
// of 125000 and rings of 65536, as the next doubling, 131072, exceeds the share. Zero or a
// negative total ends at minRingBytes.
void chooseLayout(std::int64_t totalBytes, std::uint32_t &ringCount, std::uint32_t &ringBytes)
{
    ringCount = defaultRingCount;
    std::int64_t each = totalBytes / ringCount;
    if (each < std::int64_t(minRingBytes))
        each = minRingBytes;
    if (each > std::int64_t(maxRingBytes))
        each = maxRingBytes;
    // The largest power of two within the share: offsets are a mask away.
    std::uint32_t bytes = minRingBytes;
    while (std::int64_t(bytes) * 2 <= each)
        bytes *= 2;
    ringBytes = bytes;
}

// Hashes the bytes before the checksum field only. The InFlight batch lies after it, so it can
// change with each write without making the header invalid.
std::uint64_t headerChecksum(const BufferHeader &header)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(&header);
    const std::size_t size = offsetof(BufferHeader, checksum);
    std::uint64_t hash = 14695981039346656037ull;
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= p[i];
        hash *= 1099511628211ull;
    }
    return hash;
}

// The order matters: magic and version come first because they say whether the other fields can be
// read this way at all, and the counts are bounded before a size is computed from them. The text
// returned becomes the caller's reason for refusing.
QByteArray headerProblem(const BufferHeader &header, std::uint64_t fileSize)
{
    if (std::memcmp(header.magic, bufferMagic, sizeof bufferMagic) != 0)
        return "not a buffer of this library";
    if (header.version != bufferVersion || header.headerBytes != pageBytes)
        return "a buffer of another version";
    if (header.checksum != headerChecksum(header))
        return "a damaged header";
    // Offsets in a ring are taken with a mask of ringBytes - 1, so a size that is no power of two
    // would address the wrong bytes.
    if (header.ringCount == 0 || header.ringCount > maxRings || !isPowerOfTwo(header.ringBytes)
        || header.ringBytes < minRingBytes || header.ringBytes > maxRingBytes
        || header.baseNameBytes > std::uint32_t(maxBaseNameBytes))
        return "an impossible layout";
    if (header.fileBytes != bufferBytes(header.ringCount, header.ringBytes))
        return "a size that does not match its layout";
    // A longer file is accepted, since only fileBytes of it get mapped. A shorter one would raise
    // SIGBUS when a page past its end is touched.
    if (fileSize < header.fileBytes)
        return "shorter than its header says";
    return QByteArray();
}

std::uint64_t processStartTime(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[1024];
    // One byte is kept back for the terminator, which read() does not add.
    const ssize_t size = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (size <= 0)
        return 0;
    text[size] = '\0';
    // The command may hold blanks and parentheses: fields count from the last ")".
    const char *p = std::strrchr(text, ')');
    if (!p)
        return 0;
    // Field 22, starttime: the 20th after the command.
    for (int field = 0; field < 20 && p; ++field)
        p = std::strchr(p + 1, ' ');
    // The first blank after ")" precedes field 3, so the 20th precedes field 22. A line with too
    // few fields leaves p null and gives 0, unknown.
    return p ? std::strtoull(p + 1, nullptr, 10) : 0;
}

QByteArray bufferFileName(pid_t pid, int serial)
{
    return ".liblogs-async." + QByteArray::number(qint64(pid)) + '.' + QByteArray::number(serial);
}

bool isBufferFileName(const char *name)
{
    // 15 is the length of the prefix. What follows it is not looked at, so a match says nothing
    // about a valid pid.
    return std::strncmp(name, ".liblogs-async.", 15) == 0;
}

// Leaves the file on disk, where a later process can recover its records; removing it takes an
// explicit close(true).
Buffer::~Buffer()
{
    close(false);
}

RingControl &Buffer::control(std::uint32_t ring) const
{
    return reinterpret_cast<RingControl *>(static_cast<char *>(base) + pageBytes)[ring];
}

// Depends on rings and bytesPerRing being set, and does not check the index. With 8 rings of 65536
// bytes, ring 2 starts at 4096 + 4096 + 131072 = 139264.
char *Buffer::data(std::uint32_t ring) const
{
    return static_cast<char *>(base) + pageBytes + controlBytes(rings) + std::uint64_t(ring) * bytesPerRing;
}

FolderId folderId(const QByteArray &folder)
{
    struct stat st;
    FolderId id;
    // An empty folder means the current directory. When stat fails the id stays 0 and 0, which
    // stands for none.
    if (::stat(folder.isEmpty() ? "." : folder.constData(), &st) == 0) {
        id.device = std::uint64_t(st.st_dev);
        id.inode = std::uint64_t(st.st_ino);
    }
    return id;
}

// Needs mapped memory that is already zero: the cursors, the InFlight state and the rest of
// baseName are not written here and must start as 0.
void Buffer::layOut(const QByteArray &baseName, FolderId logFolder, std::uint32_t ringCount, std::uint32_t ringBytes)
{
    rings = ringCount;
    bytesPerRing = ringBytes;
    BufferHeader &h = header();
    std::memcpy(h.magic, bufferMagic, sizeof bufferMagic);
    h.version = bufferVersion;
    h.headerBytes = pageBytes;
    h.fileBytes = bufferBytes(ringCount, ringBytes);
    h.ringCount = ringCount;
    h.ringBytes = ringBytes;
    h.pid = std::uint32_t(::getpid());
    h.startTime = processStartTime(::getpid());
    h.folderDevice = logFolder.device;
    h.folderInode = logFolder.inode;
    // A longer name is cut at maxBaseNameBytes. The stored name has no terminator, so readers must
    // go by baseNameBytes.
    const int nameBytes = qMin(baseName.size(), maxBaseNameBytes);
    h.baseNameBytes = std::uint32_t(nameBytes);
    std::memcpy(h.baseName, baseName.constData(), std::size_t(nameBytes));
    // Last, because it covers the fields set above; changing one of them later would make the
    // header count as damaged.
    h.checksum = headerChecksum(h);
}

// Needs fd open on a file of at least size bytes. On failure the object is unchanged and errno is
// still mmap's, which the callers report.
bool Buffer::mapFile(std::uint64_t size)
{
    // Populated: the first write to each page would otherwise fault in the
    // logging call.
    void *p = ::mmap(nullptr, std::size_t(size), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (p == MAP_FAILED)
        return false;
    base = p;
    mappedBytes = std::size_t(size);
    return true;
}

bool Buffer::create(const QByteArray &folder, const QByteArray &baseName, FolderId logFolder, std::int64_t totalBytes,
                    QByteArray &why)
{
    close(false);
    if (!sharedCursorsLockFree) {
        why = "64-bit atomics are not lock-free on this processor";
        return false;
    }
    std::uint32_t ringCount, ringBytes;
    chooseLayout(totalBytes, ringCount, ringBytes);
    const std::uint64_t size = bufferBytes(ringCount, ringBytes);
    // Sizes are cast to size_t further down, which would cut them short where that has 32 bits: 8
    // rings of 1 GiB do not fit there.
    if (size > std::uint64_t(SIZE_MAX / 2)) {
        why = "too large for this address space";
        return false;
    }
    const QByteArray prefix = folder.isEmpty() ? QByteArray(".") : folder;
    // O_EXCL never opens an existing file, so a name left over from an earlier process with this
    // pid moves on to the next serial. Any error but EEXIST ends the search at once.
    for (int serial = 0; serial < 16 && fd < 0; ++serial) {
        filePath = prefix + '/' + bufferFileName(::getpid(), serial);
        fd = ::open(filePath.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) {
            why = systemError("cannot make the buffer file", errno);
            filePath.clear();
            return false;
        }
    }
    if (fd < 0) {
        why = "no free buffer file name";
        filePath.clear();
        return false;
    }
    // Ours from the start: a recovery by another process finds it locked.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // The reason is built before close(), whose own system calls could overwrite errno.
        why = systemError("cannot lock the buffer file", errno);
        close(true);
        return false;
    }
    const int allocated = ::posix_fallocate(fd, 0, off_t(size));
    // posix_fallocate returns its error and does not set errno, so the returned value is what gets
    // reported.
    if (allocated != 0) {
        why = systemError("cannot allocate the buffer file's blocks", allocated);
        close(true);
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || std::uint64_t(st.st_size) != size) {
        why = "the buffer file does not have the size it was given";
        close(true);
        return false;
    }
    if (!mapFile(size)) {
        why = systemError("the log folder refuses a shared mapping", errno);
        close(true);
        return false;
    }
    // Every page written once: a shared file mapping's pages come in clean and
    // read-only, and the first write to each would fault in a logging call.
    std::memset(base, 0, std::size_t(size));
    // After the zeroing, which would wipe the header. Until this runs the magic is zero, and
    // adopt() takes such a file for one that holds no record.
    layOut(baseName, logFolder, ringCount, ringBytes);
    return true;
}

// The kernel hands out anonymous pages zeroed, so no memset is needed before layOut. fd stays -1,
// which is how isShared() tells this kind from a file.
bool Buffer::makeAnonymous(const QByteArray &baseName, std::int64_t totalBytes)
{
    close(false);
    std::uint32_t ringCount, ringBytes;
    chooseLayout(totalBytes, ringCount, ringBytes);
    const std::uint64_t size = bufferBytes(ringCount, ringBytes);
    void *p
        = ::mmap(nullptr, std::size_t(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED)
        return false;
    base = p;
    mappedBytes = std::size_t(size);
    layOut(baseName, FolderId(), ringCount, ringBytes);
    return true;
}

namespace {

bool ownerAlive(std::uint32_t pid, std::uint64_t startTime)
{
    if (pid == std::uint32_t(::getpid()))
        return false; // its lock is free, so it is no buffer of this process
    // Signal 0 only tests for existence. Other errors, such as EPERM for another user's process,
    // mean that the pid is in use.
    if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
        return false;
    // A live process that got the dead owner's pid is not the owner.
    const std::uint64_t started = processStartTime(pid_t(pid));
    // A start time unknown on either side counts as alive, so that in doubt the buffer is left
    // alone. A recorded 5000 against 9000 now means the pid was reused and the owner is gone.
    return startTime == 0 || started == 0 || started == startTime;
}

// The pid in ".liblogs-async.PID.N"; 0 when there is none.
std::uint32_t pidInName(const QByteArray &path)
{
    // In "/logs/.liblogs-async.1234.0" the last two dots enclose "1234". Text that is no number
    // also gives 0.
    const int dot = path.lastIndexOf('.');
    const int before = path.lastIndexOf('.', dot - 1);
    return before < 0 ? 0 : path.mid(before + 1, dot - before - 1).toUInt();
}

} // namespace

// Each check runs with the lock held, and the file is mapped only after all of them passed. Every
// result but Adopted leaves the object closed.
Buffer::Adoption Buffer::adopt(const QByteArray &path, QByteArray &why)
{
    close(false);
    if (!sharedCursorsLockFree) {
        why = "64-bit atomics are not lock-free on this processor";
        return Refused;
    }
    fd = ::open(path.constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        why = systemError("cannot open", errno);
        return Refused;
    }
    filePath = path;
    // A live owner holds the lock: its buffer is never touched. The kernel
    // lets go of a killed owner's lock when it drops the mapping's last
    // reference to the file, which may come a few milliseconds after the
    // owner is reported dead: a dead owner's lock is waited for, briefly.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        BufferHeader seen;
        std::memset(static_cast<void *>(&seen), 0, sizeof seen);
        const bool read = ::pread(fd, &seen, sizeof seen, 0) == ssize_t(sizeof seen);
        // An owner killed before it wrote its header left zeros there, so the pid then comes from
        // the file name.
        const std::uint32_t pid = read && seen.magic[0] != '\0' ? seen.pid : pidInName(path);
        bool locked = true;
        // A flock belongs to the open file, so this process's own buffer looks locked here too.
        // ownerAlive() returns false for our pid, and without this test the loop would wait in
        // vain for our own lock.
        const bool ours = pid == std::uint32_t(::getpid());
        // Up to 500 tries with a 1 ms pause, about half a second. It stops early once the lock is
        // ours or the pid turns out to be alive, and does not start without a pid.
        for (int wait = 0; wait < 500 && locked && pid != 0 && !ours && !ownerAlive(pid, read ? seen.startTime : 0);
             ++wait) {
            struct timespec pause = {0, 1000000};
            ::nanosleep(&pause, nullptr);
            locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        }
        if (locked) {
            close(false);
            return OwnerAlive;
        }
    }
    struct stat st;
    BufferHeader h;
    // Zeroed so that a file too short to hold a header shows an empty magic below.
    std::memset(static_cast<void *>(&h), 0, sizeof h);
    Adoption result = Adopted;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "not a regular file";
        result = Refused;
    } else if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        why = "not this user's own";
        result = Refused;
    } else if (std::uint64_t(st.st_size) >= sizeof h && ::pread(fd, &h, sizeof h, 0) != ssize_t(sizeof h)) {
        why = systemError("cannot read", errno);
        result = Refused;
    } else if (std::uint64_t(st.st_size) < sizeof h || h.magic[0] == '\0') {
        // Made, but killed before its header was written: no record can be in it.
        const std::uint32_t pid = pidInName(path);
        // The owner may be alive between making its file and locking it. No start time is known
        // yet, so any live process with that pid keeps the file from being removed.
        result = pid != 0 && ownerAlive(pid, 0) ? OwnerAlive : Unborn;
    } else {
        why = headerProblem(h, std::uint64_t(st.st_size));
        if (!why.isEmpty())
            result = Refused;
        else if (ownerAlive(h.pid, h.startTime))
            result = OwnerAlive;
    }
    if (result == Unborn) {
        close(true);
        return Unborn;
    }
    if (result == Adopted && !mapFile(h.fileBytes)) {
        why = systemError("cannot map", errno);
        result = Refused;
    }
    if (result != Adopted) {
        close(false);
        return result;
    }
    // Taken from the copy that was checked, not read again from the shared mapping.
    rings = h.ringCount;
    bytesPerRing = h.ringBytes;
    return Adopted;
}

// The path is cleared only after the unlink that needs it. With everything reset, a second call
// does nothing, which the destructor and the repeated uses of create() and adopt() rely on.
void Buffer::close(bool removeFile)
{
    if (base)
        ::munmap(base, mappedBytes);
    base = nullptr;
    mappedBytes = 0;
    if (fd >= 0) {
        // Removed while still locked: no other process adopts it half-removed.
        if (removeFile && !filePath.isEmpty())
            ::unlink(filePath.constData());
        ::close(fd);
        fd = -1;
    }
    filePath.clear();
    rings = 0;
    bytesPerRing = 0;
}

// The child shares the parent's open file, so closing its descriptor leaves the parent's lock in
// place; an explicit unlock would release it for both.
void Buffer::abandon()
{
    if (base)
        ::munmap(base, mappedBytes);
    if (fd >= 0)
        ::close(fd);
    base = nullptr;
    mappedBytes = 0;
    fd = -1;
    rings = 0;
    bytesPerRing = 0;
}

// For a pad or a dropped record only the head is filled in, and text, function and file keep what
// they held: check kind() before using them. When it returns false, out may be partly written.
bool decode(const char *data, std::uint64_t available, DecodedRecord &out)
{
    // Size and kind are read first because a pad can be just 8 bytes long, less than a RecordHead.
    std::uint32_t words[2];
    if (available < sizeof words)
        return false;
    std::memcpy(words, data, sizeof words);
    if (words[1] == RecordPad) {
        out.head = RecordHead{words[0], words[1], 0, 0, 0, 0};
        // Multiples of 8 keep the next record aligned, and the lower bound makes sure that a
        // reader moves forward.
        return words[0] >= sizeof words && words[0] <= available && (words[0] & 7) == 0;
    }
    if (available < sizeof(RecordHead))
        return false;
    std::memcpy(&out.head, data, sizeof out.head);
    const RecordHead &h = out.head;
    if (h.bytes < sizeof(RecordHead) || h.bytes > available || (h.bytes & 7) != 0)
        return false;
    const std::uint32_t kind = h.kind & kindMask;
    if (kind == RecordDropped)
        return true;
    if (kind != RecordText)
        return false;
    // Counted in 64 bits so that damaged counts cannot wrap to a small number. A plain text of 5
    // units needs 32 + 10 = 42 bytes and fits its padded record of 48.
    std::uint64_t need = sizeof(RecordHead) + std::uint64_t(h.textUnits) * 2;
    const char *p = data + sizeof(RecordHead);
    if (h.kind & detailedFlag) {
        // The DetailHead must lie within the record before its own counts can be read and added.
        if (need + sizeof(DetailHead) > h.bytes)
            return false;
        std::memcpy(&out.detail, p, sizeof out.detail);
        p += sizeof(DetailHead);
        need += sizeof(DetailHead) + std::uint64_t(out.detail.functionUnits) * 2 + out.detail.fileBytes;
    }
    if (need > h.bytes || h.textUnits > 0x7FFFFFFFu)
        return false;
    // No copy is made: the string points into the ring and must not be used once the read cursor
    // lets the writer reuse those bytes.
    out.text = QString::fromRawData(reinterpret_cast<const QChar *>(p), int(h.textUnits));
    p += std::size_t(h.textUnits) * 2;
    if (h.kind & detailedFlag) {
        out.function = QString::fromRawData(reinterpret_cast<const QChar *>(p), int(out.detail.functionUnits));
        p += std::size_t(out.detail.functionUnits) * 2;
        // The file name comes last because its length may be odd, which would misalign UTF-16 text
        // placed after it.
        out.file = QByteArray::fromRawData(p, int(out.detail.fileBytes));
    } else {
        // Cleared so that a DecodedRecord used again does not show the previous record's function
        // and file.
        out.function = QString();
        out.file = QByteArray();
    }
    return true;
}

// The count comes from the head's thread field, where encodeMarker puts it for a dropped record.
QString droppedText(std::uint64_t count)
{
    return QStringLiteral("Asynchronous file sink: %1 records dropped, its buffer was full").arg(count);
}

} // namespace async
} // namespace detail
} // namespace logs
} // namespace utility
