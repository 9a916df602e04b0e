// SPDX-License-Identifier: MIT
#pragma once

/**
 * \file liblogs/classlogs.h
 * \brief The logger utility::logs::classlogs: the one header an application includes.
 *
 * Includes <liblogs/logtypes.h> (the record levels, the semaphores) and
 * <liblogs/smtpmailer.h> (the mailer, the build-time mail settings).
 */

#include <liblogs/liblogs_export.h>
#include <liblogs/logrecord.h>
#include <liblogs/logtypes.h>
#include <liblogs/smtpmailer.h>

#include <QDateTime>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QSemaphore>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <atomic>
#include <exception>
#include <memory>

class QUdpSocket;

namespace utility {
namespace logs {

namespace detail {
struct LoggerPrivate;
} // namespace detail

/**
 * \brief One more than the least severe level the ring of recent records keeps; 0 while it is off.
 *
 * Set by classlogs::setRecentRecords() on the process-wide logger and read by
 * classlogs::wouldLog(), so that a record no sink takes still reaches the ring
 * (and the macros still evaluate it only when something takes it). Not meant
 * to be written by applications.
 */
LIBLOGS_EXPORT extern std::atomic<unsigned int> recentRecordsThreshold;

/**
 * \brief The process-wide logger: takes records and delivers each to the console, a log file, UDP and a signal.
 *
 * A process has one logger, made by createInstance() and reachable through
 * #instance. A record (a text, a LogLevel, the calling function, the source
 * file and line) is formatted once by log() and handed, in this order, to the
 * console (standard output, or logcat in an Android build), one UDP datagram,
 * the signal logging() and the current log file, each sink with its own
 * verbosity; Qt's own qDebug/qInfo/qWarning/qCritical/qFatal output becomes
 * records too. On request the logger mails its log files (sendMail()) and
 * reports the outcome through statusMail().
 *
 * Which object an operation works on: some read and write the fields of the
 * object they are called on ("this logger" below), others those of the
 * process-wide logger #instance whatever object they are called on (while no
 * process-wide logger exists, the object called); with the logger made by
 * createInstance() both are the same.
 *
 * Threads: every operation runs in the thread that calls it, and log() may be
 * called from any number of threads at once. The library starts a thread of
 * its own only for four opt-ins, one thread each, and each ends with the
 * logger or at the process's exit, whichever comes first, within a stated
 * bound (docs/endings.md, "Endings and their bounds"): "liblogs mail" sends the
 * background mail, started by the first mail after setMailInBackground(true);
 * "liblogs syslog" sends the syslog stream, started by setSyslogServer() and
 * ended by stopLogging() (and with the application object); "liblogs upload"
 * runs uploadLogs(), started by the first upload; on Linux, "liblogs closer"
 * closes the files that a rotation drops (freeing their blocks outside the
 * logging call), started at the first rotation of a log file kept open by
 * setKeepLogFileOpen(true); "liblogs archive" compresses rotated files and
 * keeps the storage budget, started by setCompressRotatedFiles() or
 * setStorageBudget() and ended when both are off; "liblogs file" writes the
 * records queued by setAsyncFileSink(true), started with it and ended by
 * switching it off (at most 5 s to write what is queued).
 *
 * The configuration fields are plain members read afresh for every record,
 * without locks. The verbosity setters (setVerbosity() and the four of one
 * sink) and stopLogging() may be called from any thread, also while others
 * log: the library reads and writes the four verbosities as relaxed atomics,
 * so a record sees the old or the new value. So may setCrashRecords(),
 * setKeepLogFileOpen() and setUdpSyslog(), as they say. Every other setter is
 * to be called from the thread that logs, or while no other thread logs
 * (setlogFolderName() says why); so is a direct write of a public field,
 * which is a plain write. Failures are not reported by error codes: they become
 * records or mail status texts. The operations that say so catch standard
 * exceptions and log "Exception " and the exception's text at level #Exception,
 * with their own name as the function name; the bool results say what they
 * mean.
 */
class LIBLOGS_EXPORT classlogs : public QObject
{
    Q_OBJECT

public:
    /**
     * \brief Makes a logger with the defaults of the fields; opens, connects and installs nothing.
     *
     * Applications use createInstance() instead, which also makes it the
     * process-wide logger and installs the Qt message handler.
     * \param parent The QObject parent, which deletes the logger with itself.
     */
    explicit classlogs(QObject *parent = nullptr);
    /**
     * \brief Gives Qt its default message output back, then runs stopLogging().
     *
     * Installs no message handler (Qt's default output, not whatever handler
     * was installed before the logger), calls stopLogging(), sets #instance to
     * null when it points to this logger, ends this logger's own mailer and the
     * background mail's thread (waiting at most 2 s) and the closer's thread,
     * and puts the crash records' previous handlers back. The UDP sockets,
     * children of the logger, go with it. No queued call is needed: it ends
     * within the same bounds from the application object's destructor (a
     * logger made with createInstance(&app)), when Qt delivers no event any
     * more; see docs/endings.md, "Endings and their bounds".
     */
    ~classlogs() override;

    /**
     * \brief Makes a new process-wide logger, replacing an existing one, and returns it.
     *
     * Deletes the logger #instance points to (its destructor runs), makes a
     * new one with the defaults (nothing is carried over), stores it in
     * #instance and installs messageHandler() as Qt's message handler; the
     * handler installed before is neither kept nor chained. All verbosities are
     * 0 then: nothing is output until one is set.
     * \param parent The QObject parent of the new logger.
     * \return The new logger, the same as #instance.
     */
    static classlogs *createInstance(QObject *parent = nullptr);
    /**
     * \brief Returns the process-wide logger.
     * \return #instance: null before the first createInstance() and once that logger has gone.
     */
    static classlogs *getInstance();
    /**
     * \brief The Qt message handler that turns a Qt message into a record of the process-wide logger.
     *
     * Installed by createInstance() and setOverrideQDebug(true); Qt calls it in
     * the thread that raised the message. qDebug, qInfo, qWarning, qCritical
     * and qFatal give records of level #Debug, #Info, #Warning, #Error and
     * #Fatal (any other type: #Info). The function name is taken from
     * Qt's context (the signature's name before its first "(", after its last
     * blank), the message is cut at its first NUL character, and file and line
     * are passed on as Qt gives them (null and 0 without context). A message
     * raised while no process-wide logger exists, or while its thread is
     * already inside the logger (a sink, a receiver of logging() that warns),
     * goes to standard error (logcat in an Android build) instead, so it can
     * never loop; a receiver that calls log() itself still logs as usual. For a
     * fatal message it flushes standard output before Qt ends the process. A
     * standard exception inside it is written to the console as
     * "Exception " and its text, without line feed, and not logged.
     * \param type The message type, which gives the level.
     * \param context Qt's context: the function, source file and line.
     * \param msg The message.
     */
    static void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &msg);
    /**
     * \brief Writes text to the console: its UTF-8 to standard output, adding nothing (no line feed), without
     * flushing.
     *
     * In an Android build (LIBLOGS_LOGCAT) the text goes to logcat instead, at
     * priority I, without one final line feed; an empty text writes nothing.
     * The int argument has no effect.
     * \param text The text to write.
     */
    static void qStdOut(int, QString text);

    /**
     * \brief Filters, formats and delivers one record.
     *
     * In this order: the ignore map (#ignoreMap of this logger) drops the
     * record when one of its keys occurs in \p text (case-sensitive) at a
     * threshold the level reaches, and then nothing at all happens; the record
     * is formatted once, with the local time, as
     * `2019-03-05 14:07:09.042[WARN ] disk full` (the detailed layout when
     * #detailedFormat of this logger is set); then each sink of the
     * process-wide logger whose verbosity admits the level takes it: the
     * console (the level's colour sequence, a blank, the record and a line
     * feed, or the message alone with #plainStdout), one UDP datagram, the
     * signal logging() and the log file (the record and a line feed, UTF-8);
     * then, after more than #checkInterval counted lines, the size check
     * checkFile(). A sink that fails does not keep the record from the next.
     * Opt-in steps before the sinks: a repeat is counted and not written
     * (setFoldRepeats()), and a record the file does not take is kept in the
     * ring of recent records (setRecentRecords()), which a trigger record
     * writes into the file before itself.
     *
     * \param text The message.
     * \param logLevel Its level; a value outside 0..6 is labelled "OTHER".
     * \param functionName The calling function, e.g. Q_FUNC_INFO.
     * \param fileName The source file, e.g. `__FILE__`; may be null.
     * \param lineNumber The source line, e.g. `__LINE__`.
     *
     * Runs in the calling thread, from any number of threads at once; takes
     * #semaphoreLogFileWriting for the file sink and #semaphoreUdpWriting for
     * the datagram, so it must not be called by a thread that holds either. A
     * receiver of logging() may delete the logger (or replace it with
     * createInstance()): the file sink and the size check then skip the
     * record. A record longer than 2 GiB − 1 bytes of UTF-8 throws
     * `std::bad_alloc` and is written nowhere; an exception a directly
     * connected receiver lets out reaches the caller.
     */
    void log(const QString &text, LogLevel logLevel, const QString &functionName, const char *fileName,
             unsigned int lineNumber);

    /**
     * \brief Whether a record of \p level would have any effect now.
     *
     * False when no sink of the process-wide logger takes it, no size
     * check is due and the ring of recent records (setRecentRecords()) does
     * not keep it: log() returns at once for such a record, before its
     * timestamp and formatting; the macros of <liblogs/logmacros.h> ask
     * before they evaluate their arguments.
     * \param level The record's level.
     * \return True when a sink takes the level or a size check is due.
     */
    bool wouldLog(LogLevel level) const noexcept
    {
        const classlogs *const sinks = instance ? instance : this;
        const unsigned int l = static_cast<unsigned int>(level);
        // Relaxed atomic reads: a verbosity setter or stopLogging() may run
        // in another thread meanwhile.
        const auto admits = [l](const unsigned int &verbosity) {
            const unsigned int v = __atomic_load_n(&verbosity, __ATOMIC_RELAXED);
            return v != 0 && l <= v;
        };
        return admits(sinks->verbosityStdout) || admits(sinks->verbosityUdp) || admits(sinks->verbositySignal)
            || admits(sinks->verbosityFile) || sinks->linesSinceCheck.load(std::memory_order_relaxed) > checkInterval
            || l < recentRecordsThreshold.load(std::memory_order_relaxed);
    }

    /**
     * \brief log() in a Qt logging category, as the LIBLOGS_C... macros of <liblogs/logmacros.h> log.
     *
     * The same as log() (the category's rules are the caller's to ask: the
     * macros do), and the record carries the category as a captured Qt
     * message's does: in the recordLogged() value always, and where
     * setQtCategories() says, in the record text ("[category] " before the
     * message), as the syslog MSGID and as the logcat tag. The categories
     * "default" and "liblogs" (libraryCategory) never show.
     * \param text The message.
     * \param logLevel Its level.
     * \param functionName The calling function.
     * \param fileName The source file; may be null.
     * \param lineNumber The source line.
     * \param category The category's name (QLoggingCategory::categoryName()); null: none, as log().
     */
    void logWithCategory(const QString &text, LogLevel logLevel, const QString &functionName, const char *fileName,
                         unsigned int lineNumber, const char *category);

    /**
     * \brief The function name that the Qt message handler takes from a signature.
     *
     * "void Foo::bar(int)" gives Foo::bar. The macros pass Q_FUNC_INFO
     * through it, so their records name functions as Qt's captured messages
     * do.
     * \param signature A function signature, or null.
     * \return The name; empty for null.
     */
    static QString functionNameOf(const char *signature);

    /** \brief Whether the console writes colour sequences (setConsoleColour()). */
    enum ConsoleColour {
        ColourAlways,    ///< Always, also into files and pipes (the default).
        ColourNever,     ///< Never: the record with its timestamp and label, without colour sequences.
        ColourAutomatic, ///< Colour on a terminal; elsewhere as ColourNever.
    };
    Q_ENUM(ConsoleColour)

    /**
     * \brief Console colour: always (the default), never, or on a terminal only.
     *
     * Whether standard output is a terminal is looked at when the logger is
     * made and on every call of this setter. setPlainStdout(true) still wins:
     * the bare message. Sets the process-wide logger's mode.
     * \param mode #ColourAlways, #ColourNever or #ColourAutomatic.
     */
    void setConsoleColour(ConsoleColour mode);

    /** \brief What the category of a captured Qt message or a categorised macro adds to a record (setQtCategories()). */
    enum QtCategoryOption {
        CategoryInRecord = 0x1,   ///< "[category] " before the message in the record text, and the syslog MSGID.
        CategoryAsLogcatTag = 0x2 ///< The category as the logcat tag of the record (a LIBLOGS_LOGCAT build).
    };
    Q_DECLARE_FLAGS(QtCategoryOptions, QtCategoryOption)
    Q_FLAG(QtCategoryOptions)

    /**
     * \brief Where the category of a captured Qt message or a categorised macro appears besides the
     * recordLogged() value.
     *
     * The value always carries it. None by default; the categories "default"
     * and "liblogs" never appear. Sets the process-wide logger's options.
     * \param options #CategoryInRecord, #CategoryAsLogcatTag, both or none.
     */
    void setQtCategories(QtCategoryOptions options);

    /**
     * \brief Keeps the Qt message handler that the library's replaced, and chains it.
     *
     * The handler installed before createInstance() or setOverrideQDebug(true)
     * installed the library's receives every Qt message after the logger's
     * sinks, and is installed again when Qt capture is switched off or the
     * logger ends. Off by default: that handler is neither called nor put
     * back, Qt's default output is.
     * \param enabled True to keep and chain it.
     */
    void setChainPreviousMessageHandler(bool enabled);

    /**
     * \brief Returns the compatibility text "1.0.23", whatever the release.
     *
     * Callers compare against this text, so it stays; the release itself is
     * in <liblogs/version.h> (LIBLOGS_VERSION_STRING, LIBLOGS_VERSION_CHECK).
     * \return "1.0.23".
     */
    QString getVersion();

    /**
     * \brief Sets the four sink thresholds of this logger, stored unchanged.
     *
     * A sink takes a record of level L when its verbosity is not 0 and L is at
     * most the verbosity: 0 switches the sink off, 6 or more takes every level.
     * Any thread, also while others log (each field is stored as a relaxed
     * atomic; a record sees the old or the new value of each), as for the four
     * setters of one sink.
     * \param file #verbosityFile, the log file.
     * \param stdOut #verbosityStdout, the console.
     * \param signal #verbositySignal, the signal logging().
     * \param udp #verbosityUdp, the UDP datagrams.
     */
    void setVerbosity(unsigned int file, unsigned int stdOut, unsigned int signal, unsigned int udp);
    /**
     * \brief Sets #verbosityFile of this logger, the log file's threshold.
     * \param verbosity The highest level taken; 0 switches the sink off.
     */
    void setVerbosityFile(unsigned int verbosity);
    /**
     * \brief Sets #verbosityStdout of this logger, the console's threshold.
     * \param verbosity The highest level taken; 0 switches the sink off.
     */
    void setVerbosityStdout(unsigned int verbosity);
    /**
     * \brief Sets #verbositySignal of this logger, the threshold of the signal logging().
     * \param verbosity The highest level taken; 0 switches the sink off.
     */
    void setVerbositySignal(unsigned int verbosity);
    /**
     * \brief Sets #verbosityUdp of this logger, the UDP datagrams' threshold.
     * \param verbosity The highest level taken; 0 switches the sink off.
     */
    void setVerbosityUdp(unsigned int verbosity);
    /**
     * \brief Routes Qt's messages to the logger (true) or gives Qt its default output back (false).
     *
     * Stores \p flag in #overrideQDebug of this logger and, on every call
     * whether or not the flag changed, installs messageHandler() (true) or no
     * handler, that is Qt's default output (false).
     * \param flag True: Qt's messages become records.
     */
    void setOverrideQDebug(bool flag);
    /**
     * \brief Replaces #ignoreMap of this logger by a copy of \p table.
     *
     * Each key is looked for, case-sensitively, as a substring of every
     * record's message; its value is the level from which on (that level and
     * every less severe one) such a record is dropped. `{{"heartbeat", 4}}`
     * drops the records containing "heartbeat" at #Info, #Debug and #Verbose.
     * An empty key matches every message; an empty table drops nothing. Every
     * record searches its message once per entry whose threshold its level
     * reaches: keep the table short (about ten entries cost under 1 µs a
     * record). A standard exception becomes an #Exception record
     * (function name "setIgnoreMap").
     * \param table Each key a text, each value the level from which on it drops a record.
     */
    void setIgnoreMap(QHash<QString, int> table);
    /**
     * \brief Sets #plainStdout of the process-wide logger.
     * \param flag True: console lines carry the message alone, without colour, timestamp and label.
     */
    void setPlainStdout(bool flag);
    /**
     * \brief Sets #forceUnixStyleStdOut of the process-wide logger; no output changes.
     * \param flag Stored as it is.
     */
    void setForceUnixStyleStdOut(bool flag);

    /**
     * \brief Sets #logFolderName of this logger: the folder of the log files.
     *
     * No test and no folder creation: only initLogFile() creates the folder.
     * A relative folder is resolved against the working directory at every
     * access (in an Android build, LIBLOGS_APP_DATA_FOLDER, below the app's
     * data folder).
     *
     * Call it from the thread that logs, or while no other thread logs (before
     * the logging threads start, say): the file sink reads #logFolderName for
     * every record, without a lock, as the field may be written directly, and
     * a QString written in one thread while another reads it is a data race
     * (a crash, at worst), not an old or new value.
     * \param folder The folder, used unchanged.
     * \return Always true.
     */
    bool setlogFolderName(const QString &folder);
    /**
     * \brief Sets the base name, the size limit and the number of rotated files of the process-wide logger.
     *
     * \param baseName #logFileName: the current file is `<folder>/<baseName>.log`.
     * \param sizeKB #maxFileSizeKB: the current file is rotated once larger
     *        than this many KiB; 0 becomes 1, there is no upper bound.
     * \param fileCount #maxLogFiles: rotated files kept; 0 becomes 1, 100 or
     *        more becomes 99.
     *
     * Call it from the thread that logs, or while no other thread logs: the
     * file sink reads these fields for every record, and the size check and
     * rotation of any logging thread read them too, without a lock (see
     * setlogFolderName()).
     * \return Always true.
     */
    bool setLogFileName(const QString &baseName, unsigned int sizeKB, unsigned int fileCount);
    /**
     * \brief Sets #logFileHeader of the process-wide logger: the first line of every log file the logger
     * creates or empties.
     *
     * Files that exist already are not rewritten. Call it from the thread that
     * logs, or while no other thread logs: the rotation and the making of a
     * missing file, which any logging thread's size check may start, read
     * #logFileHeader without a lock (see setlogFolderName()).
     * \param header The header text, written as it is and followed by a line
     *        feed; empty (the default): no header line.
     */
    void setLogFileHeader(const QString &header);
    /**
     * \brief Keeps the process-wide logger's log file open between records (true) or opens it for each (false).
     *
     * A record then costs one write(2) in place of open, write and close, and
     * is in the kernel before log() returns, as by default. A rotation,
     * emptying or purge, by this process or another one logging into the same
     * folder, takes effect with the very next record (a counter in a hidden
     * file beside the folder tells the other processes; a counter that cannot
     * be used, cut short or replaced by hand, say, is said once per process in
     * a #Warning record, and the rotations are then found as a removed file
     * is); a file removed or replaced by another program is noticed within 64
     * records or 100 ms. While a counter is mapped, the library's SIGBUS
     * handler turns a read of it after it was cut short into zeros and hands
     * every other SIGBUS on to the handler it replaced. The
     * descriptor is closed by stopLogging(), by switching the option off and at
     * the end of the logger. While it is on, a rotation leaves the freeing of
     * the deleted oldest file's blocks to a thread of the logger's own,
     * "liblogs closer" (not in an Android build), started by the first such
     * rotation and ended with the logger. Off by default; see
     * docs/log-files.md, "Keeping the log file open".
     *
     * Any thread may call it, also while others log: the option is an atomic
     * flag that each record reads under #semaphoreLogFileWriting, and switching
     * it off closes the descriptor under that semaphore (so a thread that
     * holds it must not call this).
     * \param enabled True: keep the descriptor open.
     */
    void setKeepLogFileOpen(bool enabled);

    /** \brief How rotated log files are kept on disk (setCompressRotatedFiles()). */
    enum FileCompression {
        NoCompression = 0,   ///< Plain text, as the file sink wrote them (the default).
        GzipCompression = 1, ///< gzip (logging.1.log.gz), which every tool reads: zcat, zless, gzip -d.
        ZstdCompression = 2, ///< zstd (logging.1.log.zst): about as small for far less CPU; only in
                             ///< builds that found libzstd (isCompressionAvailable()).
    };
    Q_ENUM(FileCompression)

    /**
     * \brief Compresses every rotated log file of the process-wide logger, off the logging call.
     *
     * Once a rotation has made the current file `<base>.1.log`, a thread of
     * the logger's own, "liblogs archive", compresses it into a temporary
     * file (fsynced) and renames that to `<base>.<n>.log.gz` (or `.zst`) at
     * whatever index the file has reached meanwhile, then removes the plain
     * file; a rotated file is left alone until nothing has written to it for a
     * second. The rotation moves and deletes every form of an index, the
     * purge (deleteRotationFiles()) and the mail (sendMail()) take the
     * compressed files as rotated files, and initLogFile() and every rotation
     * let the thread compress the plain rotated files it finds. Several
     * processes may log into the folder with the same setting: each file is
     * compressed once. A process killed at any point leaves every record
     * exactly once, plain or compressed; the next pass of any of them settles
     * what it left. The thread starts with this call and ends when this option
     * and the storage budget are both off (waiting for at most one chunk of
     * compression and one fsync) and with the logger. #NoCompression (the
     * default) keeps rotated files plain and leaves compressed ones alone: not
     * rotated, purged nor mailed. See docs/compression.md.
     * \param codec #GzipCompression, #ZstdCompression or #NoCompression.
     * \return False, changing nothing, for a codec this build lacks.
     */
    bool setCompressRotatedFiles(FileCompression codec);
    /**
     * \brief Whether this build of the library has the codec.
     * \param codec A codec of setCompressRotatedFiles().
     * \return True for #NoCompression and #GzipCompression always, for
     *         #ZstdCompression where the build found libzstd.
     */
    static bool isCompressionAvailable(FileCompression codec);
    /**
     * \brief Keeps the process-wide logger's log folder within a number of bytes and its rotated files within an age.
     *
     * After every rotation (and at initLogFile()) the thread of
     * setCompressRotatedFiles(), "liblogs archive", adds up the current file
     * and every rotated file of the folder (plain or compressed, as large as
     * they are on disk, of every base name: the files the purge sees), and
     * removes rotated files, the oldest first (by the time of their last
     * record): every one older than \p maxRotatedAgeSeconds, then more while
     * the total is above \p maxFolderBytes. The current file is never
     * removed, even when it alone is larger. Each removal is a record at
     * #Info (function name "storageBudget"): "STORAGE BUDGET REMOVED <path>
     * (<reason>)", or "STORAGE BUDGET FAILED REMOVING <path> (<reason>):
     * <error>". Compressed rotated files are rotated files while a budget is
     * set, as with setCompressRotatedFiles(). Off by default (both 0).
     * \param maxFolderBytes The most bytes the folder's log files may take; 0 or less: no such limit.
     * \param maxRotatedAgeSeconds The most seconds since a rotated file's last
     *        record; 0 or less: no such limit.
     */
    void setStorageBudget(qint64 maxFolderBytes, qint64 maxRotatedAgeSeconds = 0);
    /**
     * \brief Writes the process-wide logger's file records from a worker thread (true) or in the caller (false).
     *
     * With true, log() copies a record that only the file takes (its clock
     * reading, level and message; the function, file and line for the
     * detailed layout) into a buffer and returns, without formatting, lock or
     * system call; the worker thread "liblogs file" formats it with the same
     * record text (the same bytes in the file) and appends the records in
     * batches, one write each, with the size check, rotation and
     * several-processes rules of the synchronous sink. A record that another
     * sink takes too is formatted for that sink and still queued, so each
     * thread's records reach the file in its order.
     *
     * The buffer is a shared mapping of a hidden file in the log folder
     * (`.liblogs-async.<pid>.<n>`, mode 0600): a record whose log() call
     * returned survives kill -9 and a crash, and the next logger that starts
     * on the folder (initLogFile() or this setter, in any process) writes what
     * a process that is gone left there, in its order with its own
     * timestamps, before its own records. For a log folder on FUSE the buffer
     * lies in a local folder of the user's (the logging call then never waits
     * for the daemon); where no buffer file can be mapped shared it is
     * anonymous memory, and one #Warning record says that kill -9 may then
     * lose what is queued. Until
     * the folder exists (before initLogFile()) records are written as
     * without the option.
     *
     * A full buffer makes log() wait for the worker (setAsyncFileDropWhenFull()
     * to drop instead). stopLogging() writes what is queued (at most 5 s);
     * switching the option off and the end of the logger do too, then end the
     * worker and remove the buffer file; what could not be written in that
     * time stays in the file for the next start. A crash record
     * (setCrashRecords()) is written after the worker had up to 1 s to write
     * what is queued. Off by default; see the guide page "Asynchronous file sink".
     * \param enabled True: queue the file records.
     */
    void setAsyncFileSink(bool enabled);
    /**
     * \brief The size of the buffer of setAsyncFileSink(), from its next switch on.
     * \param bytes About this many bytes in eight rings (one per logging
     *        thread, the last shared); at least 32 KiB; 0 or less: the
     *        default, 4 MiB. A record larger than half a ring is written by
     *        its caller, after that thread's queued records.
     */
    void setAsyncFileBufferSize(qint64 bytes);
    /**
     * \brief With a full buffer, drop records (true) rather than wait for the worker (false, the default).
     *
     * The count of dropped records comes, exact, in a #Warning record
     * "Asynchronous file sink: N records dropped, its buffer was full" before
     * the next record of the thread that dropped them (or at the end of the
     * sink).
     * \param drop True: drop and count.
     */
    void setAsyncFileDropWhenFull(bool drop);
    /**
     * \brief Waits until every record queued by setAsyncFileSink() before the call is in the log file.
     * \param msecs The longest wait in milliseconds.
     * \return True when they are all written (also with the option off).
     */
    bool flushAsyncFileSink(int msecs = 5000);
    /**
     * \brief Returns the name of the current (empty suffix) or a rotated log file of this logger.
     *
     * The folder, "/", #logFileName, \p suffix and ".log", without any
     * normalisation: `logs/logging.log` by default, `logs/logging.2.log` for
     * the suffix ".2" (1 is the newest rotated file). In an Android build
     * (LIBLOGS_APP_DATA_FOLDER) a relative folder lies below the app's data
     * folder, so the name is absolute there.
     * \param suffix Empty for the current file, "." and the index for a rotated one.
     * \return The file name.
     */
    QString getLogFileName(QString suffix);
    /**
     * \brief Creates the log folder and starts the log file of the process-wide logger: call once configured.
     *
     * Runs _initLogFile().
     * \return The result of _initLogFile(): false when the folder or the
     *         current file could not be made (an #Error record names it).
     */
    bool initLogFile();
    /**
     * \brief The work of initLogFile(), on the process-wide logger.
     *
     * Ends an unfinished last line of the current file (left by a process
     * killed while it wrote) with a line feed, logs "Inititializing log file"
     * (#Info), creates the folder when it is missing (one level; in an Android
     * build every missing level), and runs checkFile(): a missing file is
     * created with its header, an existing one that is already too large is
     * rotated at once. Last it opens the current file for appending, as a
     * record would, and closes it again.
     * \return True when the folder exists and the current file takes records;
     *         false when the folder could not be made (an #Error record "Log
     *         folder <folder> could not be made", and no size check), when the
     *         current file could not be opened (a folder in its place, no
     *         permission: an #Error record "Log file <name> could not be
     *         opened: <reason>"), or after a caught standard exception
     *         (recorded).
     */
    bool _initLogFile();
    /**
     * \brief Creates the current log file of the process-wide logger with its header, when it is missing.
     *
     * Takes the log folder's lock and #semaphoreLogFileWriting while it creates
     * the file; a file that another thread or process made meanwhile is left
     * as it is.
     * \return True when the file was missing (also when it could not be
     *         created); false when it existed, or after a caught standard
     *         exception (recorded).
     */
    bool initFile();
    /**
     * \brief The size check of the process-wide logger's current log file.
     *
     * Creates a missing file with its header (initFile()); otherwise, when the
     * file is larger than #maxFileSizeKB KiB (strictly), rotates it, testing
     * the size again once it holds #semaphoreLogRotation. Run by log() after
     * more than #checkInterval counted lines and by _initLogFile().
     * \return True when the check ran to its end, whether or not it rotated;
     *         false after a caught standard exception (recorded).
     */
    bool checkFile();
    /**
     * \brief Rotates the process-wide logger's log files now, whatever the current file's size.
     *
     * Does nothing while a mail of the logs is pending (#mailPending). Takes
     * #semaphoreLogRotation and the log folder's lock for the whole rotation
     * and holds the size check (#holdSizeCheck); logs "Start rotating log
     * files ...", deletes the oldest rotated file (removeLastFile()), renames
     * `<base>.<k>.log` to `<base>.<k+1>.log` from the oldest down (a record
     * "Rename A to B" each; a rename never overwrites), then, under
     * #semaphoreLogFileWriting, makes the current file rotated file 1 and a new
     * current file with the header line, and resets #linesSinceCheck. The
     * rotation's own records end up at the end of rotated file 1.
     * \return True when the rotation ran to its end or was skipped for a
     *         pending mail; false after a caught standard exception (recorded
     *         as "Exception  " with two blanks).
     */
    bool rollingFile();
    /**
     * \brief Deletes the oldest rotated file of the process-wide logger, the one numbered #maxLogFiles.
     *
     * That is `<base>.<maxLogFiles>.log`. Logs "Delete " and its name (#Info) first. Part of a rotation: it takes
     * no lock of its own.
     * \return True when that file existed (its removal was then attempted);
     *         false when it did not, or after a caught standard exception
     *         (recorded).
     */
    bool removeLastFile();
    /**
     * \brief Cuts the process-wide logger's current log file back to its header line.
     *
     * Takes the log folder's lock and #semaphoreLogFileWriting while it
     * rewrites the file, then logs "Empty logfile completed succesfully"
     * (#Info), which the file then holds after the header when #verbosityFile
     * admits #Info. Rotated files and
     * the line count toward the next size check stay as they are.
     * \return True when the file was missing (nothing is created) or has been
     *         emptied, and after a caught standard exception (recorded); false
     *         when it exists but cannot be rewritten (it stays as it was: also
     *         a FIFO, a device or a folder in its place).
     */
    bool emptyLogFile();
    /**
     * \brief Removes every rotated file of the process-wide logger's log folder.
     *
     * Every file named like `*.*.log` (files only, plain name order), except
     * the current file; so also rotated files above the present #maxLogFiles,
     * those of other base names, and any other file named `X.Y.log`. Takes
     * #semaphoreLogRotation and the log folder's lock for the whole purge, so
     * it waits for a rotation or a mail's gathering of files. Logs
     * "SUCCESFULLY REMOVED <path>" or "FAILED REMOVING <path>" for each, at
     * #Info, the absolute path followed by a line feed of its own.
     * \return True when the listing has been worked through, whatever each
     *         removal achieved (a missing folder: nothing to do); false after a
     *         caught standard exception (recorded).
     */
    bool deleteRotationFiles();

    /**
     * \brief Sets the UDP destination of this logger and makes it a new socket.
     *
     * \param address A numeric IPv4 or IPv6 address, or a host name, which is
     *        resolved here, once (the call blocks for the lookup): its first
     *        IPv4 or IPv6 address. A name that does not resolve gives an
     *        #Error record naming it ("UDP destination NAME does not resolve:
     *        REASON") and the null address, to which nothing is sent.
     * \param port The destination port, stored unchanged and used as its low
     *        16 bits.
     *
     * Makes a new QUdpSocket, a child of the logger, on every call; the
     * previous one stays a child until the logger goes, with its descriptor
     * closed (unless its first datagram was sent from another thread). Takes
     * #semaphoreUdpWriting, so it waits for a datagram being sent. Call it in
     * the logger's thread. A standard exception becomes an #Exception record
     * (function name "setUDPsocket").
     */
    void setUDPsocket(QString address, int port);
    /**
     * \brief Sends \p text, in UTF-8, as one datagram through this logger's socket, to the process-wide
     * logger's destination.
     *
     * Nothing is added (the record path passes the record with its line
     * feed). Does nothing before setUDPsocket() or with the null address. With
     * setUdpSyslog() on, the text is framed at severity 6 (informational),
     * without its final line feed. Takes #semaphoreUdpWriting while it sends;
     * the send's result is not looked at: a datagram that cannot go is lost.
     * A standard exception becomes an #Exception record (function name
     * "writeUDP").
     * \param text The datagram's text.
     */
    void writeUDP(QString text);
    /**
     * \brief RFC 5424 syslog datagrams instead of the bare record line, for a central collector.
     *
     * Each datagram then reads `<PRI>1 TIMESTAMP HOSTNAME APP-NAME PROCID - - MSG`:
     * priority facility × 8 + severity (#Fatal 2, #Exception and #Error 3,
     * #Warning 4, #Info 6, #Debug and #Verbose 7), the record's own time with
     * milliseconds and UTC offset, the host name, the app name and the
     * process id (read now), and the message without a final line feed.
     * \param enabled True frames every datagram from now on; false gives the
     *        bare record line back.
     * \param appName The APP-NAME; empty: QCoreApplication::applicationName().
     * \param facility 0..23 (16 is local0); any other value is taken as 1 (user).
     *
     * Sets this logger's framing without waiting for a datagram being sent
     * (the header fields have a lock of their own); datagrams are framed by
     * the setting of the process-wide logger, so call it on that one. Any
     * thread.
     */
    void setUdpSyslog(bool enabled, const QString &appName = QString(), int facility = 1);

    /** \brief Transport of setSyslogServer(). */
    enum SyslogTransport {
        SyslogTcp, ///< plain TCP (RFC 6587): only on a network you trust, nothing is encrypted
        SyslogTls, ///< TLS (RFC 5425): the collector's certificate and name are verified
    };

    /**
     * \brief Sends the records to a syslog collector over TCP or TLS, through a bounded queue.
     *
     * Sends every record that the UDP verbosity admits, as an RFC 5424 message
     * octet-counted (RFC 6587), over TCP or TLS to a collector, from a worker
     * thread of the logger's own: log() only copies the record into a bounded
     * queue (setSyslogQueueLimits()). The worker connects, sends in order,
     * reconnects with capped exponential back-off while the collector is
     * away, and when the queue is full drops the oldest records and sends one
     * record with their count before the next. The APP-NAME and facility are
     * those of setUdpSyslog() (whose switch concerns the datagrams only).
     * Calling it again moves the queue to the new server; an empty host or a
     * port outside 1..65535 ends the stream as stopLogging() does. stopLogging()
     * and the logger's end send what is queued for up to the stop time-out
     * (setSyslogStopTimeout()), then close; setSyslogServer() starts it again.
     * The stream also ends, within the same bound, when the QCoreApplication
     * is destroyed (before its children, a logger made with
     * createInstance(&app) among them), at the process's exit (std::exit) and
     * when the library is unloaded: each of these stops returns within the
     * stop time-out and about a second more, whether the collector is
     * connected, being connected to, or gone; a name lookup under way then is
     * not waited for (its records are dropped and counted), though Qt's
     * lookup thread may hold the process's exit up to the resolver's own
     * time-out. No thread of the stream is left afterwards. The stream needs
     * a QCoreApplication to run: without one it does not start and a
     * #Warning says so.
     * \param host Name or address of the collector; with SyslogTls, the name
     *        its certificate must carry.
     * \param port Its port (commonly 514 for TCP, 6514 for TLS).
     * \param transport SyslogTcp or SyslogTls; TLS never falls back to plain text.
     * \param caCertificates A PEM file of authorities trusted beside the
     *        system's (a private collector's), for SyslogTls.
     */
    void setSyslogServer(const QString &host, int port, SyslogTransport transport = SyslogTcp,
                         const QString &caCertificates = QString());
    /**
     * \brief Bounds the queue of setSyslogServer().
     *
     * When a new record does not fit, the oldest are dropped and counted.
     * \param maxRecords At most this many records (below 1: the default, 10000).
     * \param maxBytes At most this many bytes, each record counting its
     *        message and 64 bytes besides (below 1: the default, 4 MiB).
     */
    void setSyslogQueueLimits(int maxRecords, qint64 maxBytes);
    /**
     * \brief How long the end of the syslog stream waits for its queue.
     *
     * stopLogging() and the logger's end (and the application object's end,
     * the process's exit) wait this long for the queue of setSyslogServer()
     * to be sent, then close the connection and drop (and count) what is left:
     * such a stop returns within this time-out and about a second more (a
     * name lookup under way is not waited for).
     * \param msecs Milliseconds; below 0 keeps the default, 3000.
     */
    void setSyslogStopTimeout(int msecs);

    /**
     * \brief Stores the mail account of the process-wide logger, for the next mail.
     *
     * The values take effect from the next mail request, like every mail
     * setting; a mail under way keeps the settings it began with. An empty text, or a port or time-out of 0 or less, keeps the
     * mailer's built-in value.
     * \param user SMTP login user (built in: #defaultMailAddress).
     * \param password SMTP password (built in: #defaultMailPassword).
     * \param server SMTP server host (built in: #defaultSmtpHost).
     * \param port SMTP port (built in: 25).
     * \param timeout Connect time-out in milliseconds (built in: 30000).
     */
    void setSmtpConfig(QString user, QString password, QString server, int port, int timeout);
    /**
     * \brief Chooses how the process-wide logger's mails are secured, from the next mail on.
     *
     * StartTls (port 587) or Tls (port 465) from the next mail on, like the
     * settings of setSmtpConfig(); PlainText is the default.
     * \param security See SmtpMailer::Security; the server's certificate is
     *        always verified.
     * \param caCertificates A PEM file of further authorities to trust, for a
     *        private relay; empty: the system's alone.
     */
    void setSmtpSecurity(SmtpMailer::Security security, const QString &caCertificates = QString());
    /**
     * \brief Sets the name the process-wide logger's mails give in EHLO, from the next mail on.
     *
     * For a server that refuses "localhost" (Postfix's
     * reject_non_fqdn_helo_hostname, Exim's ACLs): the host's fully qualified
     * name, or an address literal such as "[192.0.2.7]". See SmtpMailer::setEhloName().
     * \param name The name; empty (the default): "localhost".
     */
    void setSmtpEhloName(const QString &name);
    /**
     * \brief Chooses how the process-wide logger's mails log in, from the next mail on.
     *
     * \param authentication SmtpMailer::AuthLogin (the default), AuthPlain,
     *        AuthOffered (PLAIN where the server offers it and not LOGIN) or
     *        NoAuthentication (a relay that takes mail without a login).
     */
    void setSmtpAuthentication(SmtpMailer::Authentication authentication);
    /**
     * \brief Sets the logcat tag of the process-wide logger's console in an Android build (LIBLOGS_LOGCAT).
     *
     * Empty (the default): the application's name, or "liblogs" without one.
     * Elsewhere it is stored and has no effect.
     * \param tag The tag.
     */
    void setLogcatTag(const QString &tag);
    /**
     * \brief Mails of the process-wide logger from a worker thread of the logger's own.
     *
     * With true, sendMail() returns at once, and statusMail() and
     * mailProgress() come queued in the logger's thread, which needs a running
     * event loop. Takes effect from the next mail, like the settings of
     * setSmtpConfig().
     * \param enabled True: mails in the background; false (the default):
     *        sendMail() blocks until the dialogue has ended.
     */
    void setMailInBackground(bool enabled);
    /**
     * \brief Mails the process-wide logger's plain log files gzip-compressed, from the next mail on.
     *
     * Each plain log file of a mail (the current one and every rotated one
     * that is not compressed yet) is attached as its name with ".gz", type
     * application/gzip, compressed while it is sent: the memory a mail takes
     * stays a few chunks, as without the option, and the mail carries some
     * 5 to 10 times fewer bytes, for one more compression of each file (its
     * size is counted before the mail connects, so mailProgress() stays
     * exact). Rotated files that setCompressRotatedFiles() has compressed go
     * as they are, whatever this option says: `.gz` as application/gzip,
     * `.zst` as application/zstd. The files of \p addFiles of sendMail() are
     * never compressed. Off by default: the log files go as they are, as
     * application/octet-stream. Takes effect from the next mail, like the
     * settings of setSmtpConfig().
     * \param enabled True: plain log files go gzip-compressed.
     */
    void setMailCompressedLogFiles(bool enabled);
    /**
     * \brief Writes a Fatal record of every crash of the process (true), or no longer (false).
     *
     * On SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT (which qFatal, abort and
     * std::terminate raise) one #Fatal record naming the signal, the fault
     * address and the thread, with one line per frame of the backtrace, goes
     * to the process-wide logger's log file and console (logcat in a logcat
     * build), each when its verbosity is not 0; the handler allocates nothing
     * and takes no lock. Then the handler that was installed before runs and
     * the signal ends the process as it would have without the record. The
     * folder and base name are followed as they change; the console's plain or
     * colour form is the one set when the records are switched on. Switching
     * off, and the end of the logger, put the previous handlers back. Off by
     * default; see README, "Crash records".
     *
     * May be called from any thread, also while others log: the calls are
     * serialised, and the last one decides. A stack overflow is recorded on
     * the thread that switched the records on, and on a thread from its first
     * record after the switch on that a sink takes (its alternate signal
     * stack comes then): switch them on before the threads start.
     * \param enabled True: install the handlers.
     */
    void setCrashRecords(bool enabled);

    /**
     * \brief Keeps the last \p count records down to \p level in memory, also those no sink takes (a ring).
     *
     * Only the records that the log file does not take are kept (the others
     * are in the file already), copied raw (text, level, instant, place,
     * category: no formatting) into buffers made here, about 512 bytes per
     * record; records beyond that average push older ones out sooner. When a
     * record at or above the trigger level (setRecentRecordsTrigger(), #Error
     * by default) is logged while the file sink is on, the ring goes into the
     * log file first: one header line, then its records in the record layout
     * with their own timestamps, oldest first; then the trigger record. Each
     * record is written once: the ring is empty afterwards. A crash record
     * (setCrashRecords()) holds the ring before it. Works on the process-wide
     * logger. Off by default.
     * \param count How many records at most; 0 switches the ring off (and
     *        drops what it holds); at most 100000.
     * \param level The least severe level kept (#Debug keeps #Fatal to #Debug).
     */
    void setRecentRecords(int count, LogLevel level = Debug);
    /**
     * \brief The level from which on (that level and every more severe one) a record writes the ring into the log
     * file first.
     *
     * #Error by default (so #Fatal, #Exception and #Error). Works on the
     * process-wide logger.
     * \param level The trigger level.
     */
    void setRecentRecordsTrigger(LogLevel level);
    /**
     * \brief Folds repeats: the same text from the same place, within \p windowMsecs of its first record, is
     * written once.
     *
     * The records that follow it unchanged (same text, level, function, file,
     * line and category) are counted, not written, until another record comes
     * or the window has passed since the written one; then one record "last
     * record repeated N times" (N the exact count), at the repeated record's
     * level and place and with the time of its last repeat, comes first. So a
     * loop that logs the same failure writes two lines per window. Folding is
     * done once for all sinks, before any of them. A window that ends with no
     * record after it gives its count with the next record, at stopLogging()
     * (and so at the logger's end) or when folding is switched off. Works on
     * the process-wide logger. Off by default.
     * \param windowMsecs The window in milliseconds; 0 or less switches folding off.
     */
    void setFoldRepeats(int windowMsecs);
    /**
     * \brief The settings file that sets the sinks' verbosities and category rules from outside the code.
     *
     * An INI file read with QSettings (keys: docs/configuration.md):
     * `[levels]` with `file`, `console`, `signal` and `udp`, each a level name
     * (off, exception, error, warning, info, debug, verbose) or 0 to 6, and
     * `[categories]` with `rules`, Qt's filter rules (`"*.debug=false;app.net.debug=true"`).
     * A value set there (or in the environment variable LIBLOGS_LEVELS, which
     * wins) replaces what the setters set, until it is removed again; a bad
     * value or unknown key gives one #Warning record naming it and keeps the
     * previous setting. The file is read now, at createInstance() (then from
     * LIBLOGS_CONFIG, or in an Android build the app data folder's
     * liblogs.ini) and by reloadLoggingConfiguration(). Works on the
     * process-wide logger; call it in the logger's thread.
     * \param path The file; empty: none (what the file set is undone).
     * \param watch True: read it again whenever it changes (a QFileSystemWatcher
     *        in the logger's thread, which needs an event loop).
     */
    void setLoggingConfigurationFile(const QString &path, bool watch = false);
    /**
     * \brief The application's own category rules, which the library combines with the settings file's.
     *
     * QLoggingCategory::setFilterRules() replaces the rules set before it, so
     * the library sets the rules given here followed by those of the settings
     * file (later rules win); an application that sets rules while a settings
     * file may have some gives them here instead. QT_LOGGING_RULES still wins
     * over both, as Qt orders it. Works on the process-wide logger.
     * \param rules Qt's filter rules, lines or ";"-separated.
     */
    void setCategoryRules(const QString &rules);

    /**
     * \brief Where uploadLogs() sends the process-wide logger's log files, from the next upload on.
     *
     * With no form field (setUploadFormField()) each file is PUT to \p url as a
     * folder: the URL's path ends in "/", and the file's name, percent-encoded
     * as one path segment ("/" included), is appended to it; the URL's query
     * (a shared access token, for instance) is kept. With a form field, each
     * file is POSTed to \p url as it is, one `multipart/form-data` request per
     * file. https is verified like the mail's TLS: the system's authorities
     * and those of setUploadCaCertificates(), the server's name checked, no
     * error ignored; plain HTTP only where \p url says http. Redirects are not
     * followed. Rotated files are renamed as new ones come: give each upload
     * a folder of its own (a device name, a date) where earlier uploads must
     * be kept. Not set (the default): an upload fails with "Upload failed: no
     * upload target".
     * \param url An https (or http) URL.
     * \param headers Further request headers, such as `{"Authorization", "Bearer ..."}`;
     *        sent with every request, never logged nor put into a status.
     */
    void setUploadTarget(const QUrl &url, const QList<QPair<QByteArray, QByteArray>> &headers = {});
    /**
     * \brief Uploads as HTML forms do: a POST of `multipart/form-data` per file, from the next upload on.
     *
     * The file is the form's one part, named \p field, with the file's name
     * as its filename and its bytes as they are on disk.
     * \param field The field name; empty (the default): a PUT of each file.
     */
    void setUploadFormField(const QString &field);
    /**
     * \brief Trusts the authorities of a PEM file beside the system's for uploads, from the next upload on.
     * \param caCertificates The PEM file; empty (the default): the system's authorities alone. A file
     *        without a certificate fails the upload with "Upload failed: no certificate authority read from"
     *        and its name.
     */
    void setUploadCaCertificates(const QString &caCertificates);
    /**
     * \brief Removes each rotated log file once the server has taken it (a 2xx reply), from the next upload on.
     *
     * The current log file is uploaded but never removed, and a rotated file
     * is removed only while its name still holds the bytes that were sent.
     * \param enabled True: remove; false (the default): keep every file.
     */
    void setRemoveUploadedFiles(bool enabled);

    /**
     * \brief The process-wide logger: set by createInstance(), null before it and once that logger has been
     * destroyed.
     *
     * The logger it points to is not destroyed when the library is unloaded.
     */
    static classlogs *instance;

    // Configuration and state. Plain members, read afresh for every record;
    // the three that every logging thread writes are atomics, and the library
    // reads and writes the four verbosities as relaxed atomics (their setters
    // may run in any thread): write those through the setters while others
    // log.
    int functionNameWidth; ///< Width of the function column of the detailed layout: the name is cut or filled with
                           ///< blanks to it. Default 35.
    int fileNameWidth; ///< Width of the source-file column of the detailed layout (the name without folders, filled,
                       ///< never cut). Default 20.
    QString logFolderName; ///< Folder of the log files, used unchanged (setlogFolderName()). Default "logs".
    QString logFileName;   ///< Base name of the log files, without extension (setLogFileName()). Default "logging".
    QString logFileHeader; ///< First line of every log file the logger creates or empties; none when empty
                           ///< (setLogFileHeader()). Default empty.
    QHash<QString, int> ignoreMap;   ///< Message substrings, each with the level from which on it drops a record
                                     ///< (setIgnoreMap()). Default empty.
    std::atomic<bool> holdSizeCheck; ///< While set, lines written to the log file are not counted toward the size
                                     ///< check: set during a rotation, a purge and a pending mail. Default false.
    bool plainStdout;                ///< Console lines carry the message alone, without colour, timestamp and label
                                     ///< (setPlainStdout()). Default false.
    bool forceUnixStyleStdOut;       ///< Stored by setForceUnixStyleStdOut(); nothing reads it. Default false.
    unsigned int maxFileSizeKB;      ///< Size limit of the current log file in KiB: it is rotated once larger
                                     ///< (setLogFileName()). Default 100.
    unsigned int maxLogFiles;        ///< Number of rotated log files kept, 1 to 99 (setLogFileName()). Default 1.
    unsigned int verbosityFile;      ///< Highest level written to the log file; 0 switches it off. Default 0.
    unsigned int verbosityStdout;    ///< Highest level written to the console; 0 switches it off. Default 0.
    unsigned int verbositySignal;    ///< Highest level emitted through logging(); 0 switches it off. Default 0.
    unsigned int verbosityUdp;       ///< Highest level sent as a UDP datagram; 0 switches it off. Default 0.
    QHostAddress udpAddress; ///< Destination of the UDP datagrams (setUDPsocket()). Default the null address: nothing
                             ///< is sent.
    int udpPort; ///< Destination port of the UDP datagrams, used as its low 16 bits (setUDPsocket()). Default 0.
    QUdpSocket *udpSocket; ///< Socket of the UDP datagrams, a child of the logger; null (the default) means no UDP
                           ///< output.
    bool overrideQDebug;   ///< Whether the library's Qt message handler is meant to be installed; stored by
                           ///< setOverrideQDebug(), read by nothing else. Default true.
    std::atomic<int> linesSinceCheck; ///< Lines appended to the log file since the last size check; counted whether
                                      ///< or not the write succeeded. Default 0.
    QString smtpUser;     ///< SMTP login user for the mailer made next (setSmtpConfig()); empty (the default):
                          ///< the built-in one.
    QString smtpPassword; ///< SMTP password for the mailer made next (setSmtpConfig()); empty (the default): the
                          ///< built-in one.
    QString smtpServer;   ///< SMTP server host for the mailer made next (setSmtpConfig()); empty (the default): the
                          ///< built-in one.
    int smtpPort;    ///< SMTP port for the mailer made next, used when greater than 0 (setSmtpConfig()). Default -1.
    int smtpTimeout; ///< Connect time-out in milliseconds for the mailer made next, used when greater than 0
                     ///< (setSmtpConfig()). Default -1.
    std::atomic<bool> mailPending; ///< A mail of the logs has been handed to the mailer and its status has not come
                                   ///< back: further requests are dropped and rotation waits. Default false.
    SmtpMailer *smtpMailer; ///< The logger's mailer, made by the first mail request, without parent, owned by the
                            ///< logger and deleted by stopLogging(); with setMailInBackground(true) it lives in
                            ///< the logger's worker thread. Default null.
    /// Selects the detailed record layout; set it before logging starts.
    /// `"%1[%2][%3@%4 %5] %6"`: timestamp, label, function name (#functionNameWidth),
    /// line (five digits, zero-filled), source file without folders (#fileNameWidth),
    /// message. Default false, the short layout `"%1[%2] %3"`.
    bool detailedFormat;
    int checkInterval; ///< The size check runs once more than this many lines have been counted (#linesSinceCheck).
                       ///< Default 50.

Q_SIGNALS:
    /**
     * \brief Carries each record that #verbositySignal admits, emitted on the process-wide logger.
     *
     * \param text The message, as log() received it.
     * \param logLevel The level, as log() received it.
     * \param functionName The function name, as log() received it.
     * \param fileName The source file, as log() received it (may be null).
     * \param lineNumber The source line, as log() received it.
     * \param DateTime The record's timestamp (the same instant, to the
     *        millisecond, as its text), by non-const reference.
     *
     * The argument types are not registered with Qt's meta-type system and
     * the timestamp is a reference: connect with Qt::DirectConnection.
     * Receivers run inside log(), in the logging thread. A receiver may delete
     * the logger or replace it with createInstance(); the file sink and the size
     * check then skip that record. A Qt message raised inside a receiver goes
     * to standard error, not to the logger.
     */
    void logging(const QString &text, LogLevel logLevel, const QString &functionName, const char *fileName,
                 unsigned int lineNumber, QDateTime &DateTime);
    /**
     * \brief The status of a mail of the logs: each status text of the mailer (SmtpMailer::status()), unchanged.
     *
     * "Message sent", or a text that begins "Failed to send message",
     * "Connection failed" or "Disconnected". A refused request (one made while
     * another is pending) reports nothing. With the blocking mail it usually
     * comes before sendMail() returns, in the caller's thread; with
     * setMailInBackground(true), queued in the logger's thread.
     */
    void statusMail(const QString &status);
    /**
     * \brief Progress of the message being sent (SmtpMailer::mailProgress()).
     *
     * At its start, at least once per MiB and once at its end. With
     * setMailInBackground(true), queued in the logger's thread.
     */
    void mailProgress(qint64 bytesSent, qint64 bytesTotal);
    /**
     * \brief Every record that passes the signal verbosity, as a value, emitted right after logging().
     *
     * Unlike logging() it crosses threads: a receiver in another thread
     * (AutoConnection) gets every record, in order per logging thread. The
     * value is made only while a receiver is connected.
     * \param record The record: message, level, place, timestamp, Qt
     *        category and logging thread.
     */
    void recordLogged(const utility::logs::LogRecord &record);
    /**
     * \brief The outcome of an uploadLogs() request: one status per request, queued in the logger's thread.
     *
     * "Upload complete: 3 files" (1 file, 0 files), or one line that begins
     * "Upload failed: " (the target, a header, TLS, or a file: "Upload failed:
     * logging.1.log: HTTP 403 Forbidden (1 of 3 files sent)"), or "Upload
     * stopped: 1 of 3 files sent" when stopLogging() ended it. A TLS failure
     * reads "TLS: " and Qt's reason, such as "The host name did not match any
     * of the valid hosts for this certificate". A request dropped because
     * another is under way reports nothing. Needs an event loop in the
     * logger's thread.
     */
    void statusUpload(const QString &status);
    /**
     * \brief Progress of an upload: bytes of the log files sent, of all of them.
     *
     * At its start, at least once per MiB and once at its end, queued in the
     * logger's thread. A file sent again after a cut counts from its start
     * again.
     */
    void uploadProgress(qint64 bytesSent, qint64 bytesTotal);

private Q_SLOTS:
    void statusSmtpMailer(const QString &status);

public Q_SLOTS:
    /**
     * \brief Mails the process-wide logger's log files: the current one, every rotated one and \p addFiles.
     *
     * Dropped without a report while a mail is pending (#mailPending). A
     * request made from a statusMail() receiver while the mailer is still
     * inside its dialogue runs once that dialogue has ended, on a connection of
     * its own. Otherwise it takes #semaphoreLogRotation (waiting for a running
     * rotation or purge), makes the mailer on the first request (and the first
     * after stopLogging()) with the settings of setSmtpConfig(),
     * setSmtpSecurity() and setMailInBackground(), gathers the current file (as
     * named) and every `*.*.log` file of the log folder (by absolute path,
     * plain name order), and hands them to SmtpMailer::sendMail(). Until the
     * mail's status arrives, rotation is put off and the size check held; the
     * token goes back exactly once, with the status or when the hand-over
     * returns (in the background: when the mail's dialogue has ended),
     * whichever comes first. Running out of memory fails the mail with the
     * status "Failed to send message: not enough memory".
     *
     * Blocks until the server has answered (up to the connect time-out, then
     * up to two minutes without progress, and at most 2 s for the answer to
     * QUIT once the outcome is known), unless setMailInBackground(true): then it returns at
     * once. The outcome comes through statusMail(). The blocking mailer belongs
     * to the thread of the first request: send every mail from that thread.
     *
     * \param subject The Subject header.
     * \param body The text part.
     * \param addFiles Further files, attached after the log files.
     * \param to The recipient, one plain address; default #defaultMailAddress.
     *        Beyond ASCII only to a server that offers SMTPUTF8 (see SmtpMailer::sendMail()).
     * \param from The sender, one plain address; default #defaultMailAddress;
     *        the same holds.
     */
    void sendMail(const QString &subject, const QString &body, QStringList addFiles = QStringList(),
                  const QString &to = defaultMailAddress, const QString &from = defaultMailAddress);
    /**
     * \brief Ends a pending mail and switches every sink of the process-wide logger off.
     *
     * Closes and deletes the mailer (a background mail is shut down at once,
     * cut off mid-mail, waiting at most 2 s for its thread to let go), clears
     * #mailPending and #holdSizeCheck, sets all four verbosities to 0 and
     * gives back the rotation token a mail holds. The syslog stream sends
     * what is queued for up to its stop time-out (setSyslogStopTimeout()),
     * then closes and counts the rest as dropped; the kept log file is closed.
     * Nothing else is undone: the message handler stays, so do the UDP socket
     * and the file settings; setting a verbosity again resumes output, and
     * the next mail makes a new mailer from the settings stored then. An
     * upload under way (uploadLogs()) ends too, within 2 s, with its thread;
     * its status "Upload stopped: ..." follows, queued.
     *
     * May be called from any thread, also while others log: a record begun
     * after it returns reaches no sink (one under way may still). No step
     * needs an event delivered; each has its bound (docs/endings.md,
     * "Endings and their bounds").
     */
    void stopLogging();
    /**
     * \brief Uploads the process-wide logger's log files to the target of setUploadTarget(), and returns at once.
     *
     * The files are those a mail attaches: the current file, then every
     * rotated one (`*.*.log`, plain name order), as they are when the request
     * begins (records logged meanwhile wait for the next upload). They are
     * sent one at a time, streamed from disk, in a thread of the logger's own
     * ("liblogs upload"). A connection failure and a 429, 502, 503 or 504
     * reply are tried again, up to 6 times per file, after the reply's
     * Retry-After (seconds or an HTTP date, up to 2 minutes; a longer one
     * fails the upload) or else after 0.5 s, doubled each time up to 30 s; a
     * transfer without progress for 30 s counts as a connection failure. Any
     * other reply but a whole 2xx, and a TLS failure, end the upload at once.
     * A file counts as sent only after its 2xx, and is not sent again in the
     * same request. A request made while another is under way is dropped, as
     * a mail is. stopLogging() and the logger's destructor end an upload
     * under way within 2 s. See statusUpload() and uploadProgress().
     */
    void uploadLogs();

    /**
     * \brief Writes the ring of recent records (setRecentRecords()) into the log file now, as a trigger record
     * does.
     *
     * One header line, then the kept records, oldest first; afterwards the
     * ring is empty. Nothing when it is empty or the file sink is off. Works
     * on the process-wide logger.
     */
    void dumpRecentRecords();
    /**
     * \brief Reads the environment variable LIBLOGS_LEVELS and the settings file (setLoggingConfigurationFile())
     * again.
     *
     * Takes effect with the next record. A key no longer set gives the sink
     * the verbosity its setter last set back; a bad value keeps the previous
     * one, with a #Warning record naming the key (on standard error too when
     * no sink takes it). Works on the process-wide logger.
     */
    void reloadLoggingConfiguration();

private:
    // Everything beyond the fields above lives here, so that the layout of
    // this exported class does not change with the library's internals.
    friend struct detail::LoggerPrivate;
    std::unique_ptr<detail::LoggerPrivate> d;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(classlogs::QtCategoryOptions)

} // namespace logs
} // namespace utility
