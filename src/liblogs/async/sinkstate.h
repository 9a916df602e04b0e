// SPDX-License-Identifier: MIT
#pragma once

// The asynchronous file sink's state shared by its producers
// (asyncsink.cpp: the record path) and its worker and life cycle
// (asyncworker.cpp). Private: not installed.

#include "async/asyncsink.h"
#include "sync/tsanannotations.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include <pthread.h>

namespace utility {
namespace logs {
namespace detail {
namespace async {

enum WorkerState : std::uint32_t {
    Running = 0,
    Napping = 1,  // between batches: woken by a ring half full
    Sleeping = 2, // nothing queued: woken by any record
};

// 64-bit nanoseconds: a long has 32 bits on 32-bit ARM.
int futexWait(std::atomic<std::uint32_t> *word, std::uint32_t expected, std::int64_t nanos);
void futexWake(std::atomic<std::uint32_t> *word, int count);

// The asymmetric barrier between the producers (light: a compiler barrier)
// and the worker about to sleep or a stop (heavy: membarrier, every thread of
// the process passes a full barrier). Where the kernel has no membarrier the
// producers fence (producersFence).
extern std::atomic<bool> producersFence;
bool registerMembarrier();
void heavyBarrier();
inline void lightBarrier()
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (producersFence.load(std::memory_order_relaxed))
        fullBarrier();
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

// The record path's view of this thread's ring: constant-initialised and
// trivially destructible, so reaching it costs one thread-local lookup and no
// guard (asyncworker.cpp defines it; the claim that keeps the ring is apart).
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
extern thread_local ThreadRing threadRing __attribute__((tls_model("initial-exec")));
#else
extern thread_local ThreadRing threadRing;
#endif

// Claims a ring of sink for the calling thread, given back at its end. False
// when no claim can be kept (no memory, no key): the caller writes itself.
bool claimRing(const std::shared_ptr<AsyncFileSink::Shared> &sink);

} // namespace async
} // namespace detail
} // namespace logs
} // namespace utility
