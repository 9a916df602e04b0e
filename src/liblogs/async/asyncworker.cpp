// SPDX-License-Identifier: MIT
// The asynchronous file sink's worker ("liblogs file") and life cycle: start,
// stop, flush, the crash record's wait, a child of fork(); the thread
// claims of rings.
#include "async/sinkstate.h"
#include "sync/semaphoreguard.h"

#include "sync/processends.h"

#include <climits>
#include <cstring>
#include <new>

#include <linux/futex.h>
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

std::atomic<bool> producersFence(true);

#if defined(__GLIBC__)
thread_local ThreadRing threadRing __attribute__((tls_model("initial-exec")));
#else
thread_local ThreadRing threadRing;
#endif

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

// Not on Android: bionic has no wrapper for membarrier, and the app sandbox
// (seccomp) of some versions kills a process for a system call that its
// bionic does not know; the producers fence there.
#if defined(SYS_membarrier) && !defined(__ANDROID__)
#define LIBLOGS_MEMBARRIER 1
#endif

// The heavy side of the asymmetric barrier; false when the kernel has none
// (before Linux 4.14, qemu without it): the producers fence then.
bool registerMembarrier()
{
#ifdef LIBLOGS_MEMBARRIER
    return ::syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0) == 0;
#else
    return false;
#endif
}

void heavyBarrier()
{
#ifdef LIBLOGS_MEMBARRIER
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
    fullBarrier();
}

namespace {

// Once the first batch made the Qt objects that batches use.
std::atomic<bool> exitHandlerAfterBatch{false};

constexpr long napNanos = 1000 * 1000;
constexpr std::chrono::milliseconds quietBeforeSleep(50);
// Longest idle sleep: a backstop only, the producers wake the worker.
constexpr long sleepSeconds = 10;

std::int64_t nowNanos()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct ThreadClaim
{
    std::shared_ptr<AsyncFileSink::Shared> shared;
    std::uint32_t ring = 0;
    bool exclusive = false;

    ~ThreadClaim() { release(); }
    void release()
    {
        // A record of this thread's after its end (another key's destructor)
        // claims a ring again.
        if (threadRing.sink == shared.get())
            threadRing.sink = nullptr;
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

// Each thread's claim, deleted by the key's destructor when the thread ends.
// Not a thread_local with a destructor: glibc keeps a library that
// registered one mapped until that thread ends, so dlclose would leave it
// loaded. The key goes with the library; the claims of threads that still
// run then are left as they are (their sinks have stopped).
pthread_once_t claimKeyOnce = PTHREAD_ONCE_INIT;
pthread_key_t claimKey;
bool claimKeyMade = false;

void endClaim(void *claim)
{
    delete static_cast<ThreadClaim *>(claim);
}

void makeClaimKey()
{
    claimKeyMade = ::pthread_key_create(&claimKey, endClaim) == 0;
}

struct ClaimKeyRemover
{
    ~ClaimKeyRemover()
    {
        if (claimKeyMade)
            ::pthread_key_delete(claimKey);
    }
} claimKeyRemover;

} // namespace

bool claimRing(const std::shared_ptr<AsyncFileSink::Shared> &sink)
{
    ::pthread_once(&claimKeyOnce, makeClaimKey);
    if (!claimKeyMade)
        return false;
    ThreadClaim *claim = static_cast<ThreadClaim *>(::pthread_getspecific(claimKey));
    if (!claim) {
        claim = new (std::nothrow) ThreadClaim;
        if (!claim || ::pthread_setspecific(claimKey, claim) != 0) {
            delete claim;
            return false;
        }
    }
    claim->claim(sink);
    return true;
}

namespace {

// Held by a worker for each batch (formatting, writing, the size check after
// it) and by a fork: the C library's locks that formatting takes (the time
// zone's) and the file token would otherwise reach a child held by a thread
// it does not have.
std::mutex &forkGate()
{
    static std::mutex gate;
    return gate;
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
        int written = 0;
        {
            const std::lock_guard<std::mutex> gate(forkGate());
            written = drainer.drainOnce(batchBytes);
            if (written > 0)
                target->afterBatch(false);
        }
        if (written != 0) {
            if (written > 0)
                registerExitHandlerOnce(exitHandlerAfterBatch);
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

bool anyWatched()
{
    for (const std::atomic<AsyncFileSink *> &slot : watched) {
        if (slot.load(std::memory_order_relaxed))
            return true;
    }
    return false;
}

// The worker holds the file token for a batch's write: a fork in the middle
// would leave the child a token that no thread of its own gives back, and a
// kept descriptor half updated. The fork waits for the batch instead (bounded,
// should the storage hang) unless the forking thread holds the token itself.
std::atomic<bool> forkHoldsWriting{false};
std::atomic<bool> forkedWhileWatched{false};
std::atomic<bool> forkHoldsGate{false};

void beforeFork()
{
    forkedWhileWatched.store(anyWatched(), std::memory_order_relaxed);
    // Bounded: a batch's rotation may wait for a mail's rotation token. Polled,
    // as Android's C library has no timed lock of a mutex by clock at API 23.
    if (forkedWhileWatched.load(std::memory_order_relaxed)) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
        bool taken = forkGate().try_lock();
        while (!taken && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            taken = forkGate().try_lock();
        }
        forkHoldsGate.store(taken, std::memory_order_relaxed);
    }
    if (forkedWhileWatched.load(std::memory_order_relaxed) && !threadHolds(HoldsFileWriting)
        && semaphoreLogFileWriting.tryAcquire(1, 2000)) {
        tsanAcquire(&semaphoreLogFileWriting);
        forkHoldsWriting.store(true, std::memory_order_relaxed);
    }
}

void afterForkInParent()
{
    if (forkHoldsGate.exchange(false, std::memory_order_relaxed))
        forkGate().unlock();
    if (forkHoldsWriting.exchange(false, std::memory_order_relaxed)) {
        tsanRelease(&semaphoreLogFileWriting);
        semaphoreLogFileWriting.release();
    }
}

void forkedChild()
{
    if (forkHoldsGate.exchange(false, std::memory_order_relaxed))
        forkGate().unlock();
    if (forkHoldsWriting.exchange(false, std::memory_order_relaxed))
        semaphoreLogFileWriting.release();
    // Only the forking thread exists here: a rotation token held by another
    // (the worker's rotation, a mail, an upload) would never come back, and the
    // child's next rotation would wait for it for ever.
    if (forkedWhileWatched.exchange(false, std::memory_order_relaxed) && !threadHolds(HoldsRotation)
        && semaphoreLogRotation.available() == 0)
        semaphoreLogRotation.release();
    for (std::atomic<AsyncFileSink *> &slot : watched) {
        if (AsyncFileSink *sink = slot.exchange(nullptr))
            sink->abandonAfterFork();
    }
}

} // namespace

void AsyncFileSink::watchForks(AsyncFileSink *sink)
{
    static const int registered = ::pthread_atfork(beforeFork, afterForkInParent, forkedChild);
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
    if ((*kept)->target)
        (*kept)->target->forkedChild();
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
    if (ended)
        return false;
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

bool AsyncFileSink::end(std::chrono::milliseconds timeout)
{
    {
        const std::lock_guard<std::mutex> lock(lifecycle);
        ended = true;
    }
    return stop(timeout);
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
