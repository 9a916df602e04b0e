// SPDX-License-Identifier: MIT
#pragma once

#include <liblogs/classlogs.h>

#include <QByteArray>
#include <QDateTime>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QTemporaryFile>
#include <QVector>

#include <memory>
#include <vector>

namespace testsupport {

// Redirects file descriptor 1 into a temporary file until take() or the end of
// the scope, so the exact bytes written to standard output can be compared.
class StdoutCapture
{
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    // Restores standard output and returns everything written meanwhile.
    QByteArray take();

private:
    void restore();
    int savedFd = -1;
    std::unique_ptr<QTemporaryFile> file;
};

// Sets TZ for the scope (and calls tzset), restoring the previous value after.
class ScopedTimeZone
{
public:
    explicit ScopedTimeZone(const QByteArray &zone);
    ~ScopedTimeZone();

private:
    QByteArray previous;
    bool hadPrevious;
};

struct LoggedRecord
{
    QString text;
    int level = -1;
    QString function;
    const char *file = nullptr;
    unsigned int line = 0;
    QDateTime stamp;
};

// Collects every emission of logging, from any thread, through a direct
// connection (the signal's argument types are no meta-types, so QSignalSpy
// cannot). It can throw on purpose when a record starts with an armed text
// (once for each), to drive the library's exception guards.
class LoggingRecorder
{
public:
    explicit LoggingRecorder(utility::logs::classlogs *logger = nullptr);
    ~LoggingRecorder();
    LoggingRecorder(const LoggingRecorder &) = delete;
    LoggingRecorder &operator=(const LoggingRecorder &) = delete;

    void attach(utility::logs::classlogs *logger);
    void throwOn(const QString &prefix, const char *what);

    QVector<LoggedRecord> records() const;
    QStringList texts() const;
    int count(const QString &prefix) const;
    void clear();

private:
    void take(LoggedRecord record);

    mutable QMutex mutex;
    QVector<LoggedRecord> taken;
    QVector<QPair<QString, QByteArray>> armed;
    QVector<QMetaObject::Connection> connections;
};

// Qt 5: makes Latin-1 the locale's codec until restore() or the end of the
// scope, so a test can show that bytes stay UTF-8 whatever the locale (the
// codec is UTF-8 here even under LC_ALL=C). Qt 6 has no locale codec: its
// 8-bit encoding is UTF-8 on Unix whatever the locale, so this changes nothing.
class Latin1LocaleCodec
{
public:
    Latin1LocaleCodec();
    ~Latin1LocaleCodec();
    Latin1LocaleCodec(const Latin1LocaleCodec &) = delete;
    Latin1LocaleCodec &operator=(const Latin1LocaleCodec &) = delete;

    void restore();

private:
    void *previous = nullptr;
    bool active = false;
};

// classlogs::createInstance, with the log file kept open between records
// (setKeepLogFileOpen) when LIBLOGS_TEST_KEEP_FILE_OPEN is 1: CTest runs the
// file tests both ways. The library itself reads no environment.
utility::logs::classlogs *makeLogger(QObject *parent = nullptr);
bool keepFileOpenRun();

// The kernel's id of the calling thread.
qint64 currentThreadTid();
// Waits (bounded) until the thread tid of this process sleeps in a futex wait,
// as it does when it waits for a semaphore's or a mutex's token; false when
// it did not within timeoutMs.
bool waitUntilBlocked(qint64 tid, int timeoutMs = 10000);

// A soft limit on the size of the files this process writes, with SIGXFSZ
// ignored, for the scope: a write across the limit comes back short, one past
// it fails (EFBIG), as on a disk that has just filled up.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(quint64 bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

    bool isActive() const { return active; }
    void lift();

private:
    quint64 savedCurrent = 0;
    void (*previousHandler)(int) = nullptr;
    bool active = false;
};

// Reads a whole file; empty when it cannot be opened.
QByteArray readFile(const QString &path);
// A source file as a record names it (relative to the source tree, the
// build's -ffile-prefix-map), as a path that opens from the test.
QString sourcePath(const char *file);
// Writes content as the whole file (qFatal when it cannot) and returns path.
QString writeFile(const QString &path, const QByteArray &content);
// size bytes that do not compress and never repeat a line (xorshift).
QByteArray pseudoRandomBytes(int size);
// megabytes MiB of log lines as the library writes them, as rotated files of
// up to 10 MiB (logging.1.log, ...) in folder; false when one could not be written.
bool writeRotatedLogs(const QString &folder, int megabytes);

// The timestamp text "yyyy-MM-dd HH:mm:ss.zzz" of msecs at eastSeconds east of
// UTC, worked out without the C library's zone code.
QByteArray timestampAtOffset(qint64 msecs, int eastSeconds);

// The RFC 5424 TIMESTAMP of a record's clock reading, as the signal's
// DateTime gives it: local time, milliseconds, offset ("+00:00" in UTC).
QByteArray syslogTimestampOf(const QDateTime &stamp);
// Peak resident memory of this process (VmHWM of /proc/self/status) in KiB;
// -1 when it cannot be read.
qint64 peakResidentKiB();
// Starts the peak afresh from the memory resident now (/proc/self/clear_refs);
// false when the kernel does not allow it.
bool resetPeakResident();

// The head lines of a mail after its fixed ones: a Date that reads as an
// RFC 5322 date-time, then a Message-ID of the sender's domain.
void verifyDateAndMessageId(const QStringList &headers, const QString &domain);

} // namespace testsupport
