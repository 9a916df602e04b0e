// SPDX-License-Identifier: MIT
#pragma once

// ThreadSanitizer sees the synchronisation of instrumented code only. Debian's
// Qt is not instrumented: a QSemaphore or QMutex handing a token from one
// thread to the next does so inside QtCore, and TSan would take everything
// those guard for a data race. The library's guards tell it instead: acquire
// after a take, release before a give-back, on the lock's address.

#if defined(__SANITIZE_THREAD__)
#define LIBLOGS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LIBLOGS_TSAN 1
#endif
#endif

#ifdef LIBLOGS_TSAN
#include <sanitizer/tsan_interface.h>
extern "C" void AnnotateIgnoreReadsBegin(const char *file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char *file, int line);
#endif

#include <QDeadlineTimer>
#include <QMutex>
#include <QWaitCondition>

#include <atomic>

namespace utility {
namespace logs {
namespace detail {

inline void tsanAcquire(const void *lock)
{
#ifdef LIBLOGS_TSAN
    __tsan_acquire(const_cast<void *>(lock));
#else
    (void)lock;
#endif
}

inline void tsanRelease(const void *lock)
{
#ifdef LIBLOGS_TSAN
    __tsan_release(const_cast<void *>(lock));
#else
    (void)lock;
#endif
}

// A full barrier between this thread's stores before it and its loads after
// it. ThreadSanitizer models no fence (GCC says so, -Wtsan): there a
// read-modify-write of one word that every such barrier makes stands in,
// which orders two threads' barriers as the fences do, and which it follows.
inline void fullBarrier()
{
#ifdef LIBLOGS_TSAN
    static std::atomic<unsigned int> word{0};
    word.fetch_add(0, std::memory_order_seq_cst);
#else
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

// For its scope, the calling thread's reads race with writers by design: a
// seqlock's reader, which drops what changed while it read. Not reported.
class UnreportedReads
{
public:
    UnreportedReads()
    {
#ifdef LIBLOGS_TSAN
        AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
#endif
    }
    ~UnreportedReads()
    {
#ifdef LIBLOGS_TSAN
        AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
#endif
    }
    UnreportedReads(const UnreportedReads &) = delete;
    UnreportedReads &operator=(const UnreportedReads &) = delete;
};

// QMutexLocker that ThreadSanitizer can follow, with the waits of a
// QWaitCondition on its mutex (which unlock and lock it inside QtCore).
class AnnotatedLocker
{
public:
    explicit AnnotatedLocker(QMutex &mutex) : mutex(mutex) { relock(); }
    ~AnnotatedLocker()
    {
        if (locked)
            unlock();
    }
    AnnotatedLocker(const AnnotatedLocker &) = delete;
    AnnotatedLocker &operator=(const AnnotatedLocker &) = delete;

    void unlock()
    {
        locked = false;
        tsanRelease(&mutex);
        mutex.unlock();
    }
    void relock()
    {
        mutex.lock();
        tsanAcquire(&mutex);
        locked = true;
    }
    // False when the deadline passed first.
    bool wait(QWaitCondition &condition, QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever))
    {
        tsanRelease(&mutex);
        const bool woken = condition.wait(&mutex, deadline);
        tsanAcquire(&mutex);
        return woken;
    }

private:
    QMutex &mutex;
    bool locked = false;
};

} // namespace detail
} // namespace logs
} // namespace utility
