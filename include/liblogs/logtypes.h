#pragma once

// The lowest layer of the library's public API: the record levels and the
// three process-wide semaphores. The pure helpers build on this alone;
// <liblogs/classlogs.h> includes it, so applications never need it directly.

#include <liblogs/liblogs_export.h>

#include <QSemaphore>

namespace utility {
namespace logs {

// Severity of a record; a lower value is more severe.
enum LogLevel {
    Fatal = 0,
    Exception = 1,
    Error = 2,
    Warning = 3,
    Info = 4,
    Debug = 5,
    Verbose = 6
};

// Process-wide locks, one token each. Lock order: semaphoreLogRotation before
// semaphoreLogFileWriting. None is recursive.
LIBLOGS_EXPORT extern QSemaphore semaphoreLogFileWriting;
LIBLOGS_EXPORT extern QSemaphore semaphoreLogRotation;
LIBLOGS_EXPORT extern QSemaphore semaphoreUdpWriting;

} // namespace logs
} // namespace utility
