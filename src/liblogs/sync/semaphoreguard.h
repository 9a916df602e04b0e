// SPDX-License-Identifier: MIT
#pragma once

// Every take of one of the library's semaphores goes through SemaphoreGuard,
// so no return or exception can leave a token taken. The guard also records,
// per thread, which of the library's semaphores the thread holds and whether it
// is inside log(): the Qt message handler and the size check read that to
// avoid waiting for a token their own thread holds.

#include <liblogs/logtypes.h>

#include "sync/tsanannotations.h"

#include <QSemaphore>

#include <atomic>
#include <chrono>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace utility {
namespace logs {
namespace detail {

enum HeldSemaphore : unsigned int {
    HoldsFileWriting = 1u << 0,
    HoldsRotation = 1u << 1,
    HoldsUdpWriting = 1u << 2,
};

struct ThreadState
{
    int logDepth = 0;
    unsigned int held = 0;
};

// One per thread, shared by everything linked against the library.
ThreadState &threadState();

inline unsigned int heldBit(const QSemaphore &semaphore)
{
    if (&semaphore == &semaphoreLogFileWriting)
        return HoldsFileWriting;
    if (&semaphore == &semaphoreLogRotation)
        return HoldsRotation;
    if (&semaphore == &semaphoreUdpWriting)
        return HoldsUdpWriting;
    return 0;
}

inline bool threadHolds(unsigned int bits)
{
    return (threadState().held & bits) != 0;
}

// A lock assertion failed: says which and where, then aborts.
[[noreturn]] void lockAssertionFailed(const char *what, const char *file, int line);

} // namespace detail
} // namespace logs
} // namespace utility

// Where a function says "the caller holds" one of the library's semaphores
// (bits of HeldSemaphore): checked in builds with LIBLOGS_LOCK_ASSERTS (the
// sanitizer and debug builds), nothing elsewhere.
#ifdef LIBLOGS_LOCK_ASSERTS
#define LIBLOGS_ASSERT_HOLDS(bits)                                                                                     \
    (::utility::logs::detail::threadHolds(bits)                                                                        \
         ? void(0)                                                                                                     \
         : ::utility::logs::detail::lockAssertionFailed("the caller holds " #bits, __FILE__, __LINE__))
#define LIBLOGS_ASSERT_NOT_HOLDS(bits)                                                                                 \
    (!::utility::logs::detail::threadHolds(bits)                                                                       \
         ? void(0)                                                                                                     \
         : ::utility::logs::detail::lockAssertionFailed("the caller holds no " #bits, __FILE__, __LINE__))
#else
#define LIBLOGS_ASSERT_HOLDS(bits) void(0)
#define LIBLOGS_ASSERT_NOT_HOLDS(bits) void(0)
#endif

namespace utility {
namespace logs {
namespace detail {

class SemaphoreGuard
{
public:
    // The file token is polled for by every record: its other takers (a
    // rotation's swap, emptying, the making of a missing file) wait the same
    // fair way, or the pollers would keep it from them as from any sleeper.
    explicit SemaphoreGuard(QSemaphore &semaphore) : semaphore(&semaphore), bit(heldBit(semaphore))
    {
        if (bit == HoldsFileWriting)
            takeFairly(semaphore, std::chrono::microseconds(0));
        else
            semaphore.acquire();
        tsanAcquire(&semaphore);
        threadState().held |= bit;
    }
    // Polls for the token for up to spinFor before it waits the ordinary way.
    // A token held for a few microseconds at a time (one record's system calls)
    // goes faster to a thread that polls than to one that sleeps: the sleeper
    // costs the releasing thread a wake-up call and itself the time to be
    // scheduled again, and meanwhile the releasing thread, already running,
    // takes the token back for its next record, again and again.
    //
    // Polling alone can starve a thread that gave up and sleeps: each time the
    // token comes free, a poller (often the thread that has just given it
    // back) takes it before the sleeper is awake. So a thread that has waited
    // for starvingAfter counts itself starving, and while one does, the others
    // leave the token to the starving ones.
    SemaphoreGuard(QSemaphore &semaphore, std::chrono::microseconds spinFor) :
        semaphore(&semaphore), bit(heldBit(semaphore))
    {
        takeFairly(semaphore, spinFor);
        tsanAcquire(&semaphore);
        threadState().held |= bit;
    }
    // Waits in steps of stepMsecs for as long as keepWaiting() says, so that
    // a worker that is told to stop does not sit in the wait; holds() says
    // whether the token was taken.
    template<typename KeepWaiting>
    SemaphoreGuard(QSemaphore &semaphore, int stepMsecs, KeepWaiting keepWaiting) :
        semaphore(nullptr), bit(heldBit(semaphore))
    {
        while (keepWaiting()) {
            if (semaphore.tryAcquire(1, stepMsecs)) {
                tsanAcquire(&semaphore);
                threadState().held |= bit;
                this->semaphore = &semaphore;
                return;
            }
        }
    }
    ~SemaphoreGuard() { release(); }

    SemaphoreGuard(const SemaphoreGuard &) = delete;
    SemaphoreGuard &operator=(const SemaphoreGuard &) = delete;

    bool holds() const { return semaphore != nullptr; }

    void release()
    {
        if (!semaphore)
            return;
        threadState().held &= ~bit;
        QSemaphore *const s = semaphore;
        semaphore = nullptr;
        tsanRelease(s);
        s->release();
    }

    // The token stays taken and someone else gives it back; the guard forgets it.
    void handOver()
    {
        threadState().held &= ~bit;
        semaphore = nullptr;
    }

private:
    // Long enough for a few records of the other threads to go first (each
    // holds the token for one write), short enough that no caller waits much
    // longer than under a plain mutex.
    static constexpr std::chrono::microseconds starvingAfter{100};
    // A waiter naps this long between looks until it starves: a timed wait on
    // the semaphore lasts a millisecond at least (its unit), and a release
    // seldom wakes it before a poller has taken the token again.
    static constexpr std::chrono::microseconds napFor{20};

    static void takeFairly(QSemaphore &semaphore, std::chrono::microseconds spinFor)
    {
        std::atomic<int> &starving = starvingWaiters();
        // A rotation holds up every record's size check and, with its swap,
        // every record: its thread goes first at once, as the starving do.
        const bool rotating = threadHolds(HoldsRotation);
        if ((rotating || starving.load(std::memory_order_relaxed) == 0) && semaphore.tryAcquire())
            return;
        const auto since = std::chrono::steady_clock::now();
        if (!rotating && spinFor.count() > 0 && poll(semaphore, since + spinFor, starving))
            return;
        waitLonger(semaphore, rotating ? since - starvingAfter : since, starving);
    }

    // The waiters for semaphoreLogFileWriting that have waited for longer than
    // starvingAfter.
    static std::atomic<int> &starvingWaiters()
    {
        static std::atomic<int> count(0);
        return count;
    }
    static void waitLonger(QSemaphore &semaphore, std::chrono::steady_clock::time_point since,
                           std::atomic<int> &starving)
    {
        bool counted = false;
        for (;;) {
            if (!counted && std::chrono::steady_clock::now() - since >= starvingAfter) {
                starving.fetch_add(1, std::memory_order_relaxed);
                counted = true;
            }
            if (counted) {
                // The others leave the token to the starving, so the next
                // release wakes this wait; a long hold (a rotation, slow
                // storage) is waited for asleep.
                if (semaphore.tryAcquire(1, 1))
                    break;
                continue;
            }
            if (starving.load(std::memory_order_relaxed) == 0 && semaphore.tryAcquire())
                break;
            std::this_thread::sleep_for(napFor);
        }
        if (counted)
            starving.fetch_sub(1, std::memory_order_relaxed);
    }
    static bool poll(QSemaphore &semaphore, std::chrono::steady_clock::time_point until,
                     const std::atomic<int> &starving)
    {
        for (unsigned int round = 1;; ++round) {
            pause();
            if (starving.load(std::memory_order_relaxed) == 0 && semaphore.tryAcquire())
                return true;
            if (round % 16 == 0 && std::chrono::steady_clock::now() >= until)
                return false;
        }
    }
    // Tells the processor that this is a wait loop.
    static void pause()
    {
#if defined(__SSE2__)
        _mm_pause();
#elif defined(__arm__) || defined(__aarch64__)
        __asm__ __volatile__("yield");
#endif
    }

    QSemaphore *semaphore;
    unsigned int bit;
};

// Marks the thread as inside log() for the lifetime of the scope.
class LogScope
{
public:
    LogScope() : state(threadState()) { ++state.logDepth; }
    ~LogScope() { --state.logDepth; }
    LogScope(const LogScope &) = delete;
    LogScope &operator=(const LogScope &) = delete;

private:
    ThreadState &state;
};

// A Qt message raised now must not enter log(): the thread is already inside
// it, or holds a semaphore that log() would wait for.
inline bool messageWouldReenter()
{
    const ThreadState &state = threadState();
    return state.logDepth > 0 || (state.held & (HoldsFileWriting | HoldsUdpWriting)) != 0;
}

} // namespace detail
} // namespace logs
} // namespace utility
