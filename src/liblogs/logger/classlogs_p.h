// SPDX-License-Identifier: MIT
#pragma once

// The logger's state beyond its public fields: its sinks. Private: not
// installed, not exported.

#include <liblogs/classlogs.h>

#include "config/loggingconfig.h"
#include "console/consolesink.h"
#include "evidence/recentrecords.h"
#include "evidence/repeatfold.h"
#include "file/asyncfile.h"
#include "file/filesink.h"
#include "logger/messagecapture.h"
#include "mail/mailrequester.h"
#include "net/syslogstream.h"
#include "net/udpsink.h"
#include "upload/uploader.h"

#include <exception>

namespace utility {
namespace logs {
namespace detail {

// The sinks of one logger, in the order log() calls them: console, UDP (with
// the syslog stream, which takes the records the UDP verbosity admits), the
// signals of classlogs, the file (and its size check); beside them the Qt
// message capture, the mail request and the upload; before them, opt-in, the
// repeats folded and the ring of recent records; the configuration from
// outside (environment, settings file). Each sink reads its verbosity and the
// other public fields of its logger afresh for every record.
//
// Every lock of the library, by rank: a thread takes a lock only while it
// holds none of a higher rank; locks of one rank exclude each other.
//
// | rank | lock                              | guards                                           | taken by |
// |------|-----------------------------------|--------------------------------------------------|----------|
// | 0    | the list of the ends' participants | which parts the application's end and the exit end (sync/processends.h) | the post routine and exit handler of processends.cpp while they end each; enlistForEnds, unlistFromEnds (SyslogStream::start and its destructor, MailRequester::setInBackground and the logger's end, Uploader::request and its destructor, LateCloser's constructor and destructor) |
// | 0    | AsyncFileSink::lifecycle          | the start and stop of the asynchronous file sink; its stop waits for the worker, which takes ranks 1, 3 and 4 | setAsyncFileSink, initLogFile, the logger's end |
// | 1    | semaphoreLogRotation (public)     | a whole rotation or purge; the log files from a mail's request until its status | FileSink::rollingFile (also from checkFile), FileSink::deleteRotationFiles, MailRequester::requestOnce, which hands it to the mail (MailRequester::handOver; MailToken gives it back once); CompressionWorker (only if it comes within 100 ms) before each change of the folder's names |
// | 2    | MailRequester::deferredMutex      | the deferred request, the end of a hand-over     | MailRequester::deferIfInDialogue, endHandOver, endMailer |
// | 3    | FolderLock (flock on the folder)  | the same against other processes: rotation, purge, emptying, making the missing file; the compression worker's changes of the folder's names | FileSink::rollingFile, deleteRotationFiles, emptyLogFile, initFile; CompressionWorker, a few system calls at a time |
// | 4    | semaphoreLogFileWriting (public)  | the current file's bytes; the sink's file name, kept descriptor and writer (torn line, exchange refusals) | FileSink::write (each record), writeBatch (the asynchronous sink's worker and recovery), currentFileSize, closeKeptFile, initLogFile (the last line), initFile, rollingFile's swap, emptyLogFile |
// | 4    | semaphoreUdpWriting (public)      | one datagram; the destination and socket          | UdpSink::send, setUDPsocket |
// | 6    | SyslogStream::lifecycle           | the start and stop of the stream's worker         | SyslogStream::start, stop |
// | leaf | SyslogQueue::mutex                | the stream's queue, its drop counts and notice    | SyslogStream::enqueue, the worker |
// | leaf | StreamCore::mutex                 | the worker to wake, the stop it is to make        | SyslogStream::enqueue, stop, the worker |
// | leaf | StreamCore::quitMutex             | the worker's end after the stopper's QThread::quit | SyslogStream::stop, the worker as it ends |
// | leaf | SyslogIdentity::mutex             | the syslog header's publication (readers take none) | setUdpSyslog, the first reader of the default |
// | leaf | CrashRecords::mutex               | the crash records' owner and handlers, the handler's file name, console form and logcat tag | setCrashRecords, the logger's end, FileSink's change of name (crash::setFilePath); never the signal handler |
// | leaf | AsyncFileSink::Shared::sharedRing (sinkstate.h) | the last ring's writer | its producers, calling nothing |
// | leaf | the small mutexes of one object each (FileSink's RotationBumper, CounterTrouble, LateCloser and CompressionWorker, WatchedPage's watch list, ConnectionCut, MailWorker::Link, Uploader::mutex, UploadLink's, RecentRecords' spin lock, RepeatFold::mutex) | their object | their object, calling nothing (RotationBumper: CounterTrouble's) |
//
// log() takes semaphoreUdpWriting and semaphoreLogFileWriting (and, for a
// size check, ranks 1, 3 and 4): it is never called while either of rank 4 is
// held, and the Qt message handler sends a message raised then to the
// fallback output (messageWouldReenter). A rotation and a purge do call log()
// for their own records while they hold ranks 1 and 3: their thread's size
// check is held (holdSizeCheck), and a FolderLock inside another one of the
// same thread is a no-op. The stream's worker reports through log() with no
// lock held, and so does the compression worker ("liblogs archive",
// compressionworker.h): it logs a pass's records once it has given back the
// token and the folder lock, so that a size check they start in its thread
// can take them. The crash records' signal handler takes no lock
// (CrashRecords). The asynchronous file sink's worker ("liblogs file") takes
// for each batch what the file sink takes for a record, then the size check;
// its own records (a rotation's) it writes itself, never into its queue. The
// recovery of a folder's buffers holds the folder lock (rank 3) and takes
// rank 4 for each batch; it runs no size check meanwhile. The upload's worker
// takes ranks 1 and 3 to open and remove files, and never calls log().
struct LoggerPrivate
{
    explicit LoggerPrivate(classlogs &logger) :
        console(logger), udp(logger), stream(udp.syslogIdentity()), file(logger), mail(logger), async(logger)
    { }

    static LoggerPrivate &of(classlogs &logger) { return *logger.d; }
    static const LoggerPrivate &of(const classlogs &logger) { return *logger.d; }

    MessageCapture capture;
    ConsoleSink console;
    UdpSink udp;
    SyslogStream stream;
    FileSink file;
    MailRequester mail;
    Uploader upload;
    RecentRecords recent;
    RepeatFold repeats;
    std::atomic<bool> evidence{false};
    LoggingConfig config;
    // After file: its worker writes through it, and ends first.
    AsyncFile async;

    // log() with the category of a captured Qt message (null: none).
    static void logRecord(classlogs &self, const QString &text, LogLevel logLevel, const QString &functionName,
                          const char *fileName, unsigned int lineNumber, const char *category);
    // log() with the asynchronous file sink taking the record (recordpath.cpp).
    static void queuedRecord(classlogs &self, classlogs &logger, const QString &text, unsigned int level,
                             const QString &functionName, const char *fileName, unsigned int lineNumber,
                             const char *category);
    // The record after the filters and the fold: the ring, then the sinks in
    // their order (self: the called logger, whose layout and interval apply;
    // logger: the process-wide one, whose sinks take it). False when a
    // receiver of its signals deleted the logger. Inline in recordpath.cpp.
    // evidence: the ring's steps too.
    template<bool evidence>
    static bool deliver(classlogs &self, classlogs &logger, qint64 msecs, unsigned int level, const QString &text,
                        const QString &functionName, const char *fileName, unsigned int lineNumber,
                        const char *category);
    // The record path while the ring or the fold is on: the fold first.
    static void logWithEvidence(classlogs &self, classlogs &logger, qint64 msecs, unsigned int level,
                                const QString &text, const QString &functionName, const char *fileName,
                                unsigned int lineNumber, const char *category);
    // Whether the ring or the fold is on, asked once per record.
    void updateEvidence() { evidence.store(recent.active() || repeats.active(), std::memory_order_relaxed); }
    // A count of folded repeats through the sinks; false when a receiver of
    // its signals deleted the logger.
    static bool deliverCount(classlogs &self, classlogs &logger, const RepeatFold::Count &count);
    // The count of folded repeats not yet written, through the sinks.
    static void flushRepeats(classlogs &logger);
    // The ring into the log file: a header record, then its records.
    static void dumpRecent(const classlogs &layout, classlogs &logger);
    // The signals logging() and recordLogged() of a record; false when a
    // receiver deleted the logger, whose remaining sinks then go with it.
    static bool emitRecord(classlogs &logger, const Entry &entry);
    // The logger's private slot that takes its mailer's statuses.
    static void (classlogs::*mailStatusSlot())(const QString &) { return &classlogs::statusSmtpMailer; }
    static void mailStatus(classlogs &logger, const QString &status) { logger.statusSmtpMailer(status); }
};

// The logger the "works on instance" operations use: instance, or the given
// logger while no process-wide logger exists.
inline classlogs *processLogger(classlogs *logger)
{
    return classlogs::instance ? classlogs::instance : logger;
}

// The record of an exception caught at file:line: prefix + what(), level
// Exception, the operation's name as function name. Call it through
// LIBLOGS_RECORD_EXCEPTION, which names the catch site.
void recordException(classlogs *logger, const char *function, const std::exception &error, const char *file,
                     unsigned int line, const char *prefix = "Exception ");

} // namespace detail
} // namespace logs
} // namespace utility

// In a catch handler of a guarded operation: the exception's record, naming the
// file and line of this catch.
#define LIBLOGS_RECORD_EXCEPTION(logger, function, error, ...)                                                         \
    ::utility::logs::detail::recordException((logger), (function), (error), __FILE__, __LINE__, ##__VA_ARGS__)
