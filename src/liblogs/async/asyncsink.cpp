// SPDX-License-Identifier: MIT
#include "async/asyncsink.h"

#include "record/recordformat.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#ifndef MEMBARRIER_CMD_PRIVATE_EXPEDITED
#define MEMBARRIER_CMD_PRIVATE_EXPEDITED (1 << 3)
#define MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED (1 << 4)
#endif

namespace utility {
namespace logs {
namespace detail {
namespace async {

namespace {

enum WorkerState : std::uint32_t {
    Running = 0,
    Napping = 1,  // between batches: woken by a ring half full
    Sleeping = 2, // nothing queued: woken by any record
};

constexpr std::int64_t batchBytes = 1 << 20;
constexpr long napNanos = 1000 * 1000;
constexpr std::chrono::milliseconds quietBeforeSleep(50);
// Longest idle sleep: a backstop only, the producers wake the worker.
constexpr long sleepSeconds = 10;

// 64-bit nanoseconds: a long has 32 bits on 32-bit ARM.
int futexWait(std::atomic<std::uint32_t> *word, std::uint32_t expected, std::int64_t nanos)
{
    struct timespec timeout;
    timeout.tv_sec = time_t(nanos / 1000000000);
    timeout.tv_nsec = long(nanos % 1000000000);
    return int(::syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(word), FUTEX_WAIT_PRIVATE, expected, &timeout,
                         nullptr, 0));
}

void futexWake(std::atomic<std::uint32_t> *word, int count)
{
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// The heavy side of the asymmetric barrier; false when the kernel has none
// (before Linux 4.14, qemu without it): the producers fence then.
bool registerMembarrier()
{
#ifdef SYS_membarrier
    return ::syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0) == 0;
#else
    return false;
#endif
}

std::atomic<bool> producersFence(true);

void heavyBarrier()
{
#ifdef SYS_membarrier
    if (!producersFence.load(std::memory_order_relaxed)) {
        if (::syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0) == 0)
            return;
        // A child of fork() may have to register again.
        if (registerMembarrier() && ::syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0) == 0)
            return;
        // None at all: from now on every producer fences; the producers
        // inside now are waited for by their writing flags (stop) or by the
        // sleep's bound (a wake-up missed).
        producersFence.store(true);
    }
#endif
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void lightBarrier()
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (producersFence.load(std::memory_order_relaxed))
        std::atomic_thread_fence(std::memory_order_seq_cst);
}

std::int64_t nowNanos()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Milliseconds since the epoch of a clock reading, as the synchronous path
// takes them (seconds * 1000 + nanoseconds / 10^6).
qint64 msecsOf(std::int64_t nanos)
{
    std::int64_t seconds = nanos / 1000000000;
    std::int64_t rest = nanos % 1000000000;
    if (rest < 0) {
        rest += 1000000000;
        --seconds;
    }
    return qint64(seconds) * 1000 + rest / 1000000;
}

struct RingRange
{
    std::uint64_t read;
    std::uint64_t end;
};

// A ring's cursors as a replay may use them: aligned, in order, and no more
// than the ring apart; otherwise none of it.
RingRange checkedRange(const Buffer &buffer, std::uint32_t ring, std::uint64_t end)
{
    const std::uint64_t read = buffer.control(ring).read.load(std::memory_order_relaxed);
    if ((read & 7) != 0 || (end & 7) != 0 || end < read || end - read > buffer.ringBytes())
        return {read, read};
    return {read, end};
}

} // namespace

std::int64_t findWrittenPrefix(const QByteArray &window, const QByteArray &batch, bool &cutAtEnd)
{
    cutAtEnd = false;
    if (batch.isEmpty())
        return 0;
    const int firstEnd = batch.indexOf('\n');
    const QByteArray first = firstEnd < 0 ? batch : batch.left(firstEnd + 1);
    const int at = window.indexOf(first);
    if (at >= 0) {
        const int room = qMin(window.size() - at, batch.size());
        int same = 0;
        while (same < room && window[at + same] == batch[same])
            ++same;
        cutAtEnd = at + same == window.size();
        return same;
    }
    // The first line itself cut at the end of the file.
    for (int start = qMax(0, window.size() - first.size() + 1); start < window.size(); ++start) {
        if (start > 0 && window[start - 1] != '\n')
            continue;
        const int tail = window.size() - start;
        if (std::memcmp(window.constData() + start, first.constData(), std::size_t(tail)) == 0) {
            cutAtEnd = true;
            return tail;
        }
    }
    return 0;
}

namespace {

int formatRecordsWithin(const Buffer &buffer, const std::uint64_t *limit, std::int64_t budget, QByteArray &out,
                        std::uint64_t *reached, QVector<int> *recordEnds)
{
    const std::uint32_t rings = buffer.ringCount();
    const std::uint64_t mask = buffer.ringBytes() - 1;
    RingRange range[maxRings];
    DecodedRecord head[maxRings];
    bool has[maxRings];
    auto load = [&](std::uint32_t i) {
        // Pads only move the cursor.
        while (range[i].read < range[i].end) {
            const std::uint64_t offset = range[i].read & mask;
            const std::uint64_t available
                = qMin<std::uint64_t>(range[i].end - range[i].read, buffer.ringBytes() - offset);
            if (!decode(buffer.data(i) + offset, available, head[i])) {
                range[i].end = range[i].read; // not ours: the replay of this ring ends here
                break;
            }
            if (head[i].kind() != RecordPad)
                return true;
            range[i].read += head[i].head.bytes;
        }
        return false;
    };
    for (std::uint32_t i = 0; i < rings; ++i) {
        range[i] = checkedRange(buffer, i, limit[i]);
        has[i] = load(i);
    }
    int count = 0;
    format::RecordLine line;
    while (budget < 0 || out.size() < budget) {
        std::uint32_t next = rings;
        for (std::uint32_t i = 0; i < rings; ++i) {
            if (has[i] && (next == rings || head[i].head.nanos < head[next].head.nanos))
                next = i;
        }
        if (next == rings)
            break;
        const DecodedRecord &r = head[next];
        const qint64 msecs = msecsOf(r.head.nanos);
        if (r.kind() == RecordDropped) {
            line.build(msecs, r.head.level, droppedText(r.head.thread));
        } else if (r.detailed()) {
            const QByteArray file(r.file.constData(), r.file.size()); // NUL-terminated
            line.buildDetailed(msecs, r.head.level, r.text, r.function, r.detail.line, file.constData(),
                               r.detail.functionWidth, r.detail.fileWidth);
        } else {
            line.build(msecs, r.head.level, r.text);
        }
        out.append(line.record(), line.recordSize());
        if (recordEnds)
            recordEnds->append(out.size());
        ++count;
        range[next].read += r.head.bytes;
        has[next] = load(next);
    }
    for (std::uint32_t i = 0; i < rings; ++i)
        reached[i] = range[i].read;
    return count;
}

} // namespace

int formatRecords(const Buffer &buffer, const std::uint64_t *ends, QByteArray &out)
{
    std::uint64_t reached[maxRings] = {};
    return formatRecordsWithin(buffer, ends, -1, out, reached, nullptr);
}

int cutAtLimit(const QVector<int> &recordEnds, int from, std::int64_t knownSize, std::int64_t limit)
{
    const int end = recordEnds.isEmpty() ? from : recordEnds.last();
    if (knownSize < 0 || limit < 0)
        return end;
    for (const int recordEnd : recordEnds) {
        if (recordEnd > from && knownSize + (recordEnd - from) > limit)
            return recordEnd;
    }
    return end;
}

void Drainer::writeParts(int from, int count)
{
    InFlight &note = buffer.header().inFlight;
    const std::int64_t limit = target.limitBytes();
    while (from < batch.size()) {
        if (knownSize < 0 && limit >= 0)
            knownSize = target.currentSize();
        const int end = cutAtLimit(recordEnds, from, knownSize, limit);
        int records = 0;
        for (const int recordEnd : qAsConst(recordEnds))
            records += recordEnd > from && recordEnd <= end ? 1 : 0;
        note.offset = std::uint64_t(from);
        note.length = std::uint64_t(end - from);
        knownSize = target.writeBatch(batch.constData() + from, end - from, recordEnds.isEmpty() ? count : records,
                                      buffer.isShared() ? &note : nullptr);
        from = end;
        if (from < batch.size() || (knownSize >= 0 && limit >= 0 && knownSize > limit)) {
            target.afterBatch(true);
            knownSize = -1; // a new file, or another process's
        }
    }
}

bool Drainer::empty() const
{
    for (std::uint32_t i = 0; i < buffer.ringCount(); ++i) {
        const RingControl &c = buffer.control(i);
        if (c.read.load(std::memory_order_relaxed) != c.write.load(std::memory_order_acquire))
            return false;
    }
    return true;
}

void Drainer::finishInFlight()
{
    InFlight &note = buffer.header().inFlight;
    if (note.state.load(std::memory_order_acquire) == 0)
        return;
    const std::uint32_t rings = buffer.ringCount();
    std::uint64_t ends[maxRings] = {};
    for (std::uint32_t i = 0; i < rings; ++i)
        ends[i] = checkedRange(buffer, i, buffer.control(i).batchEnd).end;
    // Resized, not cleared: the capacity stays, so no batch frees a large
    // block (its munmap interrupts every thread of the process, the callers too).
    batch.resize(0);
    recordEnds.resize(0);
    std::uint64_t reached[maxRings] = {};
    const int count = formatRecordsWithin(buffer, ends, -1, batch, reached, &recordEnds);
    const std::int64_t from = std::int64_t(qMin<std::uint64_t>(note.offset, std::uint64_t(batch.size())));
    const QByteArray part = QByteArray::fromRawData(batch.constData() + from, int(batch.size() - from));
    bool cutAtEnd = false;
    const std::int64_t there = qMin<std::int64_t>(target.writtenPrefix(note, part, cutAtEnd), part.size());
    std::int64_t resume = from + there;
    if (!cutAtEnd && there < part.size() && there > 0) {
        // Cut inside the file, others' lines after it: the cut record again, whole.
        const int lineStart = batch.lastIndexOf('\n', int(resume) - 1) + 1;
        resume = qMax<std::int64_t>(from, lineStart);
    }
    if (resume < batch.size()) {
        // The records from the one the kill cut on.
        QVector<int> rest;
        for (const int recordEnd : qAsConst(recordEnds)) {
            if (recordEnd > resume)
                rest.append(recordEnd);
        }
        recordEnds = rest;
        writeParts(int(resume), count);
    }
    for (std::uint32_t i = 0; i < rings; ++i)
        buffer.control(i).read.store(ends[i], std::memory_order_release);
    note.state.store(0, std::memory_order_release);
}

int Drainer::drainOnce(std::int64_t bytes)
{
    const std::uint32_t rings = buffer.ringCount();
    std::uint64_t limit[maxRings] = {};
    std::uint64_t reached[maxRings] = {};
    bool moved = false;
    for (std::uint32_t i = 0; i < rings; ++i)
        limit[i] = buffer.control(i).write.load(std::memory_order_acquire);
    // Resized, not cleared: the capacity stays, so no batch frees a large
    // block (its munmap interrupts every thread of the process, the callers too).
    batch.resize(0);
    recordEnds.resize(0);
    const int count = formatRecordsWithin(buffer, limit, bytes, batch, reached, &recordEnds);
    for (std::uint32_t i = 0; i < rings; ++i) {
        moved = moved || reached[i] != buffer.control(i).read.load(std::memory_order_relaxed);
        buffer.control(i).batchEnd = reached[i];
    }
    if (!moved)
        return 0;
    InFlight &note = buffer.header().inFlight;
    writeParts(0, count);
    for (std::uint32_t i = 0; i < rings; ++i)
        buffer.control(i).read.store(reached[i], std::memory_order_release);
    note.state.store(0, std::memory_order_release);
    return count > 0 ? count : -1;
}

bool Drainer::drainAll(std::chrono::steady_clock::time_point deadline)
{
    while (!empty()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        const int written = drainOnce(batchBytes);
        if (written == 0)
            return false; // what is left is no record of ours
        if (written > 0)
            target.afterBatch(false);
    }
    return true;
}

QStringList recoverFolder(const QByteArray &folder, const QByteArray &baseName, FolderId logFolder, BatchTarget &target)
{
    QStringList problems;
    const QByteArray where = folder.isEmpty() ? QByteArray(".") : folder;
    // Qt's listing, not readdir(): a 32-bit process's readdir stops with
    // EOVERFLOW at the 64-bit offsets that ext4 gives under a 64-bit kernel.
    QDir dir(QFile::decodeName(where));
    dir.setFilter(QDir::Files | QDir::Hidden | QDir::System);
    dir.setNameFilters(QStringList(QStringLiteral(".liblogs-async.*")));
    dir.setSorting(QDir::Name);
    QList<QByteArray> names;
    for (const QString &entry : dir.entryList()) {
        const QByteArray name = QFile::encodeName(entry);
        if (isBufferFileName(name.constData()))
            names << name;
    }
    for (const QByteArray &name : qAsConst(names)) {
        Buffer buffer;
        QByteArray why;
        const Buffer::Adoption adoption = buffer.adopt(where + '/' + name, why);
        if (adoption == Buffer::Refused)
            problems << QString::fromLocal8Bit(name) + QStringLiteral(": ") + QString::fromLocal8Bit(why);
        if (adoption != Buffer::Adopted)
            continue;
        const BufferHeader &h = buffer.header();
        if (QByteArray(h.baseName, int(h.baseNameBytes)) != baseName.left(maxBaseNameBytes))
            continue; // another base name's: left for its logger
        if (!(logFolder == FolderId()) && !(FolderId{h.folderDevice, h.folderInode} == logFolder))
            continue; // another log folder's
        Drainer drainer(buffer, target);
        drainer.finishInFlight();
        drainer.drainAll(std::chrono::steady_clock::time_point::max());
        buffer.close(true);
    }
    return problems;
}

// One ring's process-side state, on cache lines of its own.
struct AsyncFileSink::RingSlot
{
    alignas(64) std::atomic<int> owner{0}; // a thread holds it (not the shared ring)
    std::atomic<int> writing{0};           // its producer is inside enqueue
    std::uint64_t cachedRead = 0;          // the producer's last look at the read cursor
    std::atomic<std::uint64_t> dropped{0}; // records the full ring dropped since its last record
    RingControl *control = nullptr;        // in the buffer
    char *data = nullptr;
};

struct AsyncFileSink::Shared
{
    Buffer buffer;
    BatchTarget *target = nullptr;
    RingSlot ringSlots[maxRings];
    std::uint64_t ringBytes = 0;
    std::mutex sharedRing; // the writer lock of the last ring
    std::atomic<std::uint32_t> workerState{Running};
    std::atomic<std::uint32_t> batches{0}; // bumped after each batch; waited on for room
    std::atomic<int> batchWaiters{0};
    std::atomic<int> flushes{0};
    std::atomic<bool> stopping{false};
    std::atomic<bool> crashFlush{false};
    std::chrono::steady_clock::time_point deadline;
    std::thread worker;
    std::atomic<pthread_t> workerThread{};
    std::atomic<bool> workerRunning{false};

    void wake()
    {
        if (workerState.exchange(Running) != Running)
            futexWake(&workerState, 1);
    }
    void waitForBatch(std::uint32_t seen, std::int64_t nanos)
    {
        batchWaiters.fetch_add(1);
        wake();
        futexWait(&batches, seen, nanos);
        batchWaiters.fetch_sub(1);
    }
    void run();
};

namespace {

// The record path's view of this thread's ring: constant-initialised and
// trivially destructible, so reaching it costs one thread-local lookup and no
// guard. The claim that keeps the ring (and the sink's state) is apart, made
// on the thread's first record for a sink and given back at its end.
struct ThreadRing
{
    AsyncFileSink::Shared *sink = nullptr;
    std::uint64_t thread = 0; // its id, as Entry::thread() gives it
    std::uint32_t ring = 0;
    bool exclusive = false;
    bool worker = false;
};
// glibc keeps room in the static TLS block for a library loaded later:
// initial-exec spares the lookup of every record.
#if defined(__GLIBC__)
__attribute__((tls_model("initial-exec")))
#endif
thread_local ThreadRing threadRing;

struct ThreadClaim
{
    std::shared_ptr<AsyncFileSink::Shared> shared;
    std::uint32_t ring = 0;
    bool exclusive = false;

    ~ThreadClaim() { release(); }
    void release()
    {
        if (shared && exclusive)
            shared->ringSlots[ring].owner.store(0, std::memory_order_release);
        shared.reset();
        exclusive = false;
    }
    void claim(const std::shared_ptr<AsyncFileSink::Shared> &sink)
    {
        release();
        shared = sink;
        const std::uint32_t rings = sink->buffer.ringCount();
        ring = rings - 1;
        for (std::uint32_t i = 0; i + 1 < rings; ++i) {
            int free = 0;
            if (sink->ringSlots[i].owner.compare_exchange_strong(free, 1)) {
                ring = i;
                exclusive = true;
                break;
            }
        }
        threadRing.sink = sink.get();
        threadRing.thread = std::uint64_t(quintptr(pthread_self()));
        threadRing.ring = ring;
        threadRing.exclusive = exclusive;
    }
};

ThreadClaim &threadClaim()
{
    thread_local ThreadClaim claim;
    return claim;
}

} // namespace

void AsyncFileSink::Shared::run()
{
    threadRing.worker = true;
    pthread_setname_np(pthread_self(), "liblogs file");
    Drainer drainer(buffer, *target);
    auto nap = [this] {
        workerState.store(Napping);
        futexWait(&workerState, Napping, napNanos);
        workerState.store(Running);
    };
    auto lastBatch = std::chrono::steady_clock::now();
    for (;;) {
        const bool stop = stopping.load(std::memory_order_acquire);
        if (stop && std::chrono::steady_clock::now() >= deadline)
            break;
        const int written = drainer.drainOnce(batchBytes);
        if (written != 0) {
            if (written > 0)
                target->afterBatch(false);
            batches.fetch_add(1, std::memory_order_release);
            if (batchWaiters.load() != 0)
                futexWake(&batches, INT_MAX);
            lastBatch = std::chrono::steady_clock::now();
            // A small batch: let the next one grow, unless someone waits.
            if (!stop && flushes.load() == 0 && !crashFlush.load(std::memory_order_relaxed))
                nap();
            continue;
        }
        if (stop)
            break;
        // Records that come again soon find the worker napping and need no
        // wake-up: a caller makes a system call only after a quiet spell.
        if (std::chrono::steady_clock::now() - lastBatch < quietBeforeSleep) {
            nap();
            continue;
        }
        workerState.store(Sleeping);
        heavyBarrier();
        if (!drainer.empty() || stopping.load()) {
            workerState.store(Running);
            continue;
        }
        futexWait(&workerState, Sleeping, std::int64_t(sleepSeconds) * 1000000000);
        workerState.store(Running);
        lastBatch = std::chrono::steady_clock::now();
    }
    batches.fetch_add(1, std::memory_order_release);
    futexWake(&batches, INT_MAX);
    workerRunning.store(false, std::memory_order_release);
}

namespace {

// The running sinks, for a child of fork(): it has the parent's mapping but
// not its worker, and must write nothing into the parent's rings. Slots of
// atomics, since the child's handler may take no lock.
constexpr int watchedSinks = 8;
std::atomic<AsyncFileSink *> watched[watchedSinks];

void forkedChild()
{
    for (std::atomic<AsyncFileSink *> &slot : watched) {
        if (AsyncFileSink *sink = slot.exchange(nullptr))
            sink->abandonAfterFork();
    }
}

} // namespace

void AsyncFileSink::watchForks(AsyncFileSink *sink)
{
    static const int registered = ::pthread_atfork(nullptr, nullptr, forkedChild);
    Q_UNUSED(registered);
    for (std::atomic<AsyncFileSink *> &slot : watched) {
        AsyncFileSink *none = nullptr;
        if (slot.compare_exchange_strong(none, sink))
            return;
    }
}

void AsyncFileSink::unwatchForks(AsyncFileSink *sink)
{
    for (std::atomic<AsyncFileSink *> &slot : watched) {
        AsyncFileSink *expected = sink;
        slot.compare_exchange_strong(expected, nullptr);
    }
}

void AsyncFileSink::abandonAfterFork()
{
    // Only the forking thread runs here: no producer is inside the rings.
    // The parent's state is left as it is (its worker does not exist here,
    // so its thread object may not be destroyed); its mapping and descriptor
    // go, so that the parent's lock goes with the parent alone.
    active.store(false, std::memory_order_relaxed);
    current.store(nullptr, std::memory_order_relaxed);
    std::shared_ptr<Shared> *kept = new std::shared_ptr<Shared>(std::atomic_load(&state));
    (*kept)->buffer.abandon();
    std::atomic_store(&state, std::shared_ptr<Shared>());
}

AsyncFileSink::AsyncFileSink() = default;

AsyncFileSink::~AsyncFileSink()
{
    stop(std::chrono::milliseconds(5000));
}

bool AsyncFileSink::start(const QByteArray &folder, const QByteArray &baseName, FolderId logFolder,
                          std::int64_t bufferBytes, BatchTarget &target, QByteArray &why)
{
    const std::lock_guard<std::mutex> lock(lifecycle);
    if (state)
        return true;
    static const bool membarrierRegistered = registerMembarrier();
    producersFence.store(!membarrierRegistered, std::memory_order_relaxed);
    auto shared = std::make_shared<Shared>();
    bool made = false;
    if (folder.isEmpty())
        ; // anonymous, for the reason the caller gave
    else if (refuseShared)
        why = "the log folder refuses a shared mapping (as set for the tests)";
    else
        made = shared->buffer.create(folder, baseName, logFolder, bufferBytes, why);
    if (!made && !shared->buffer.makeAnonymous(baseName, bufferBytes))
        return false;
    shared->target = &target;
    shared->ringBytes = shared->buffer.ringBytes();
    for (std::uint32_t i = 0; i < shared->buffer.ringCount(); ++i) {
        shared->ringSlots[i].control = &shared->buffer.control(i);
        shared->ringSlots[i].data = shared->buffer.data(i);
    }
    shared->workerRunning = true;
    shared->worker = std::thread([raw = shared.get()] { raw->run(); });
    shared->workerThread = shared->worker.native_handle();
    std::atomic_store(&state, shared);
    current.store(shared.get(), std::memory_order_release);
    active.store(true, std::memory_order_release);
    watchForks(this);
    return true;
}

bool AsyncFileSink::stop(std::chrono::milliseconds timeout)
{
    const std::lock_guard<std::mutex> lock(lifecycle);
    std::shared_ptr<Shared> shared = std::atomic_load(&state);
    if (!shared)
        return true;
    unwatchForks(this);
    active.store(false, std::memory_order_relaxed);
    current.store(nullptr, std::memory_order_relaxed);
    heavyBarrier();
    // No producer is inside the buffer once each has left or seen it gone.
    const std::uint32_t rings = shared->buffer.ringCount();
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (std::uint32_t i = 0; i < rings; ++i) {
        while (shared->ringSlots[i].writing.load(std::memory_order_acquire) != 0
               && std::chrono::steady_clock::now() < until)
            shared->waitForBatch(shared->batches.load(), 1000000);
    }
    // What a full ring dropped since its last record.
    for (std::uint32_t i = 0; i < rings; ++i) {
        const std::uint64_t dropped = shared->ringSlots[i].dropped.exchange(0);
        if (dropped == 0)
            continue;
        RingControl &c = shared->buffer.control(i);
        const std::uint64_t ringBytes = shared->buffer.ringBytes();
        std::uint64_t w = c.write.load(std::memory_order_relaxed);
        const std::uint64_t contiguous = ringBytes - (w & (ringBytes - 1));
        const std::uint64_t need = sizeof(RecordHead) + (contiguous < sizeof(RecordHead) ? contiguous : 0);
        if (w + need - c.read.load(std::memory_order_acquire) > ringBytes)
            continue; // a full ring with no reader left: the count goes with the buffer
        if (contiguous < sizeof(RecordHead)) {
            encodePad(std::uint32_t(contiguous), shared->buffer.data(i) + (w & (ringBytes - 1)));
            w += contiguous;
        }
        encodeMarker(RecordDropped, sizeof(RecordHead), nowNanos(), dropped,
                     shared->buffer.data(i) + (w & (ringBytes - 1)));
        c.write.store(w + sizeof(RecordHead), std::memory_order_release);
    }
    shared->deadline = until;
    shared->stopping.store(true, std::memory_order_release);
    shared->wake();
    if (shared->worker.joinable())
        shared->worker.join();
    Drainer check(shared->buffer, *shared->target);
    const bool written = check.empty();
    // What the worker could not write stays in the file for the next start.
    shared->buffer.close(written);
    std::atomic_store(&state, std::shared_ptr<Shared>());
    return written;
}

bool AsyncFileSink::flush(std::chrono::milliseconds timeout)
{
    std::shared_ptr<Shared> shared = std::atomic_load(&state);
    if (!shared)
        return true;
    const std::uint32_t rings = shared->buffer.ringCount();
    std::uint64_t upTo[maxRings] = {};
    for (std::uint32_t i = 0; i < rings; ++i)
        upTo[i] = shared->buffer.control(i).write.load(std::memory_order_acquire);
    shared->flushes.fetch_add(1);
    const auto until = std::chrono::steady_clock::now() + timeout;
    bool done = false;
    while (!done) {
        const std::uint32_t seen = shared->batches.load(std::memory_order_acquire);
        done = true;
        for (std::uint32_t i = 0; i < rings && done; ++i)
            done = shared->buffer.control(i).read.load(std::memory_order_acquire) >= upTo[i];
        if (done || std::chrono::steady_clock::now() >= until || threadRing.worker)
            break;
        shared->waitForBatch(seen, 10 * 1000000L);
    }
    shared->flushes.fetch_sub(1);
    return done;
}

bool AsyncFileSink::isWorkerThread() const
{
    return threadRing.worker;
}

bool AsyncFileSink::enqueue(const RawRecord &record)
{
    Shared *const s = current.load(std::memory_order_acquire);
    ThreadRing &mine = threadRing;
    if (Q_UNLIKELY(mine.sink != s || !s)) {
        if (!s || mine.worker)
            return false;
        std::shared_ptr<Shared> shared = std::atomic_load(&state);
        if (shared.get() != s)
            return false;
        threadClaim().claim(shared);
    }
    if (Q_UNLIKELY(!mine.exclusive)) {
        const std::lock_guard<std::mutex> lock(s->sharedRing);
        return put(s, mine.ring, record);
    }
    return put(s, mine.ring, record);
}

inline bool AsyncFileSink::put(Shared *s, std::uint32_t ring, const RawRecord &record)
{
    RingSlot &slot = s->ringSlots[ring];
    slot.writing.store(1, std::memory_order_relaxed);
    lightBarrier();
    if (Q_UNLIKELY(current.load(std::memory_order_relaxed) != s)) {
        slot.writing.store(0, std::memory_order_release);
        return false;
    }
    const std::uint64_t ringBytes = s->ringBytes;
    RingControl &c = *slot.control;
    const std::uint32_t size = encodedSize(record, ringBytes / 2);
    std::uint64_t w = c.write.load(std::memory_order_relaxed);
    // The common case: room before the ring's end, no drop to report.
    if (Q_LIKELY(size != 0 && size <= ringBytes - (w & (ringBytes - 1)) && w + size - slot.cachedRead <= ringBytes
                 && slot.dropped.load(std::memory_order_relaxed) == 0)) {
        encode(record, size, slot.data + (w & (ringBytes - 1)), threadRing.thread);
    } else {
        const Room room = makeRoom(s, slot, record, size, w);
        if (room != Room::Copied)
            return room == Room::Dropped; // writing cleared
    }
    w += size;
    c.write.store(w, std::memory_order_release);
    const std::uint32_t worker = s->workerState.load(std::memory_order_relaxed);
    if (Q_UNLIKELY(worker == Sleeping || (worker == Napping && w - slot.cachedRead > ringBytes / 2)))
        s->wake();
    slot.writing.store(0, std::memory_order_release);
    return true;
}

// The ring's end, a full ring, a drop to report, a record too large: copies
// the record at w (moved past a pad and a dropped record); or, with writing
// cleared, drops and counts it, or refuses it (the caller writes it itself).
AsyncFileSink::Room AsyncFileSink::makeRoom(Shared *s, RingSlot &slot, const RawRecord &record, std::uint32_t size,
                                            std::uint64_t &w)
{
    const std::uint64_t ringBytes = s->ringBytes;
    RingControl &c = *slot.control;
    char *const data = slot.data;
    if (size == 0) {
        // Too large for the ring: the caller writes it, after this ring's records.
        const std::uint64_t end = c.write.load(std::memory_order_relaxed);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (c.read.load(std::memory_order_acquire) < end && std::chrono::steady_clock::now() < until
               && s->workerRunning.load(std::memory_order_acquire))
            s->waitForBatch(s->batches.load(std::memory_order_acquire), 1000000);
        slot.writing.store(0, std::memory_order_release);
        return Room::Refused;
    }
    for (;;) {
        const bool marker = slot.dropped.load(std::memory_order_relaxed) != 0;
        const std::uint64_t need = size + (marker ? sizeof(RecordHead) : 0);
        const std::uint64_t contiguous = ringBytes - (w & (ringBytes - 1));
        const std::uint64_t total = need <= contiguous ? need : contiguous + need;
        if (w + total - slot.cachedRead > ringBytes) {
            slot.cachedRead = c.read.load(std::memory_order_acquire);
            if (w + total - slot.cachedRead > ringBytes) {
                if (dropWhenFull.load(std::memory_order_relaxed)) {
                    slot.dropped.fetch_add(1, std::memory_order_relaxed);
                    s->wake();
                    slot.writing.store(0, std::memory_order_release);
                    return Room::Dropped;
                }
                // Full: wait for the worker, which this wakes, a batch at a time.
                const std::uint32_t seen = s->batches.load(std::memory_order_acquire);
                if (c.read.load(std::memory_order_acquire) == slot.cachedRead)
                    s->waitForBatch(seen, 2 * 1000000L);
                if (current.load(std::memory_order_relaxed) != s || !s->workerRunning.load()) {
                    slot.writing.store(0, std::memory_order_release);
                    return Room::Refused;
                }
                continue;
            }
        }
        if (need > contiguous) {
            encodePad(std::uint32_t(contiguous), data + (w & (ringBytes - 1)));
            w += contiguous;
        }
        if (marker) {
            encodeMarker(RecordDropped, sizeof(RecordHead), record.nanos, slot.dropped.exchange(0),
                         data + (w & (ringBytes - 1)));
            w += sizeof(RecordHead);
        }
        break;
    }
    encode(record, size, data + (w & (ringBytes - 1)), threadRing.thread);
    return Room::Copied;
}

void AsyncFileSink::flushForCrash(int timeoutMs)
{
    Shared *const s = current.load(std::memory_order_acquire);
    if (!s || threadRing.worker || !s->workerRunning.load(std::memory_order_acquire))
        return;
    s->crashFlush.store(true);
    if (s->workerState.exchange(Running) != Running)
        futexWake(&s->workerState, 1);
    // What was queued when the crash came; the other threads may go on logging.
    const std::uint32_t rings = s->buffer.ringCount();
    std::uint64_t upTo[maxRings] = {};
    for (std::uint32_t i = 0; i < rings; ++i)
        upTo[i] = s->buffer.control(i).write.load(std::memory_order_acquire);
    for (int waited = 0; waited < timeoutMs; ++waited) {
        bool written = true;
        for (std::uint32_t i = 0; i < rings && written; ++i)
            written = s->buffer.control(i).read.load(std::memory_order_acquire) >= upTo[i];
        if (written)
            break;
        struct timespec pause = {0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
    s->crashFlush.store(false);
}

} // namespace async
} // namespace detail
} // namespace logs
} // namespace utility
