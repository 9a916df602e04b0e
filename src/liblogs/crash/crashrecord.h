// SPDX-License-Identifier: MIT
#pragma once

// The Fatal record of a crash: on SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT
// one record in the usual layout (timestamp, "[FATAL] ", the signal, the fault
// address, the thread), then one line per frame of the backtrace, to the log
// file, standard output and (LIBLOGS_LOGCAT) logcat. Then the handlers that
// were there before come back and the signal is raised again.
//
// The pieces: crashinstall (the handlers, the previous ones, the raise
// again), threadstacks (each thread's alternate stack), unwinding (the
// backtrace), crashtext (the lines, pure), crashoutput (the buffer, the file,
// the console, logcat). Private: not installed.

#include "crash/crashinstall.h"

#include <QByteArray>

#include <atomic>
#include <mutex>

namespace utility {
namespace logs {
class classlogs;
namespace detail {
namespace crash {

// The crash records of the process (one set of handlers serves every logger):
// which logger switched them on, and the handler's outputs taken from it.
//
// Lock contract: the signal handler takes none, signal-safe. It allocates
// nothing and takes no lock, neither the library's nor the C library's
// allocator's; its texts and buffers are made when the records are switched
// on, and it reads them lock-free. Outside the handler, mutex (a leaf)
// serialises what writes them: setEnabled and endWith from any thread, and
// the file sink's setFilePath, called under semaphoreLogFileWriting.
//
// A thread has an alternate signal stack (so a stack overflow is reported
// too) and its stack's bounds noted when it switched the records on or
// logged a record since. The crash records start no thread.
class CrashRecords
{
public:
    static CrashRecords &process();

    // setCrashRecords(enabled) of logger, the process-wide one.
    void setEnabled(classlogs &logger, bool enabled);
    // Switches the records off when logger is the one that switched them on;
    // for its destructor.
    void endWith(classlogs &logger);
    bool enabled() const { return handlersInstalled.load(std::memory_order_relaxed); }
    // The file the record goes to, when the file sink's name changes.
    void setFilePath(const QByteArray &path);

    // Gives the calling thread what the handler needs on it; cheap after the
    // first call of each thread. For the record path.
    static void prepareThread()
    {
        if (handlersInstalled.load(std::memory_order_relaxed) && !threadPrepared)
            prepareThreadSlow();
    }

    constexpr CrashRecords() = default;

private:
    static void prepareThreadSlow();
    // In the handler: which of file and console take the record, by the
    // verbosities of the logger that switched the records on (plain fields).
    static int sinksAtCrash();
    static void writeAtCrash(int signal, const siginfo_t *info, const void *context);
    // In the handler: the ring of recent records of that logger.
    static int recentAtCrash(char *buffer, int size, long utcOffset, long long nowMsecs);

    void switchOff(classlogs &logger);

    static thread_local bool threadPrepared;
    std::mutex mutex;
    std::atomic<classlogs *> owner{nullptr};
};

// The library's calls: the record path, the file sink, the logger's end.
inline void prepareThread()
{
    CrashRecords::prepareThread();
}
inline bool enabled()
{
    return CrashRecords::process().enabled();
}
inline void setFilePath(const QByteArray &path)
{
    CrashRecords::process().setFilePath(path);
}
inline void endWithLogger(classlogs *logger)
{
    CrashRecords::process().endWith(*logger);
}

} // namespace crash
} // namespace detail
} // namespace logs
} // namespace utility
