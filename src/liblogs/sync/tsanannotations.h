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
#endif

#include <QMutex>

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

// QMutexLocker that ThreadSanitizer can follow.
class AnnotatedLocker
{
public:
    explicit AnnotatedLocker(QMutex &mutex) : mutex(mutex)
    {
        mutex.lock();
        tsanAcquire(&mutex);
    }
    ~AnnotatedLocker()
    {
        tsanRelease(&mutex);
        mutex.unlock();
    }
    AnnotatedLocker(const AnnotatedLocker &) = delete;
    AnnotatedLocker &operator=(const AnnotatedLocker &) = delete;

private:
    QMutex &mutex;
};

} // namespace detail
} // namespace logs
} // namespace utility
