// SPDX-License-Identifier: MIT
#pragma once

// The Fatal record of a crash: on SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT
// one record in the usual layout (timestamp, "[FATAL] ", the signal, the fault
// address, the thread), then one line per frame of the backtrace, written with
// write(2) to the log file, standard output and (LIBLOGS_LOGCAT) logcat. Then
// the handlers that were there before come back and the signal is raised
// again, so core dumps, tombstones and debuggers still see it.
//
// The handler allocates nothing and takes no lock of the library or the C
// library's allocator: its texts and buffers are made when the records are
// switched on, and the file is opened by name (O_APPEND) in the handler, so a
// rotation or removal meanwhile changes nothing. A thread has an alternate
// signal stack (so a stack overflow is reported too) when it switched the
// records on or logged a record since. Private: not installed.

#include <QByteArray>

#include <atomic>

namespace utility {
namespace logs {
class classlogs;
namespace detail {
namespace crash {

// What the handler writes to, prepared by the caller in the logger's thread.
struct Outputs
{
    QByteArray filePath;  ///< the current log file's path as the system takes it; empty: no file
    bool colour = true;   ///< the console's colour sequence before the record
    QByteArray logcatTag; ///< LIBLOGS_LOGCAT: the tag of the logcat entries
};

// Installs the handlers (once) and gives this thread its alternate stack.
// sinksOn tells the handler, at the crash, which of file and console take a
// Fatal record: bit 0 the file, bit 1 the console. Called in the handler, so
// it may only read plain fields.
void enable(const Outputs &outputs, int (*sinksOn)());
// Puts the handlers that were there before back, where the application has
// not installed others since; the alternate stacks stay until their threads end.
void disable();
bool enabled();
// Switches the records off when logger is the one that switched them on
// (classlogs_crash.cpp); for its destructor.
void endWithLogger(classlogs *logger);

// Called in the handler before the record is written (the asynchronous file
// sink lets its worker write what is queued); async-signal-safe. Null: none.
void setBeforeRecord(void (*hook)());

// The file the record goes to, when the sink's name changes. Not reentrant:
// called under the file sink's semaphore or from enable.
void setFilePath(const QByteArray &path);

// Gives the calling thread an alternate signal stack if it has none; cheap
// after the first call of each thread. For the record path.
inline void prepareThread();

// The pieces of the handler, pure, for the tests: the record's first line into
// buffer (at most size bytes, no NUL); its length.
int formatHeadLine(char *buffer, int size, long long secondsLocal, int milliseconds, int signal,
                   const void *faultAddress, bool hasAddress, long thread, const char *threadName);
// One frame line: "#nn 0xaddress module+0xoffset (symbol+0xoffset)".
int formatFrameLine(char *buffer, int size, int index, const void *pc, const char *module, const void *moduleBase,
                    const char *symbol, const void *symbolAddress);

void prepareThreadSlow();
extern thread_local bool threadPrepared;
extern std::atomic<bool> anyEnabled;

inline void prepareThread()
{
    if (anyEnabled.load(std::memory_order_relaxed) && !threadPrepared)
        prepareThreadSlow();
}

} // namespace crash
} // namespace detail
} // namespace logs
} // namespace utility
