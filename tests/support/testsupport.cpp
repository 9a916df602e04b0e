// SPDX-License-Identifier: MIT
#include "testsupport.h"

#include "sync/tsanannotations.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QThread>
#include <QtTest>
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
#include <QTextCodec>
#endif

#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace testsupport {

// Gives tests scoped changes to process-wide state, a recorder for log signals, and helpers for
// files, time stamps and /proc. The scoped objects save the old state when constructed and put it
// back when destroyed, some of them earlier on request. As that state belongs to the whole
// process, other threads see the change too, and two objects of one kind must end in reverse
// order. The recorder is filled in the logging threads and read from the test, so its lists are
// used under a mutex.
StdoutCapture::StdoutCapture() : file(new QTemporaryFile)
{
    // Text still buffered was written before the capture; without these flushes it would end up in
    // the file.
    std::cout.flush();
    std::fflush(stdout);
    if (!file->open())
        qFatal("cannot create the capture file");
    savedFd = dup(STDOUT_FILENO);
    dup2(file->handle(), STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture()
{
    restore();
}

void StdoutCapture::restore()
{
    if (savedFd < 0)
        return;
    // Flushed while the descriptor still leads to the file, so buffered output counts as captured.
    std::cout.flush();
    std::fflush(stdout);
    dup2(savedFd, STDOUT_FILENO);
    close(savedFd);
    // Makes a second call do nothing, as when the destructor follows take().
    savedFd = -1;
}

Latin1LocaleCodec::Latin1LocaleCodec()
{
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    QTextCodec *const latin1 = QTextCodec::codecForName("ISO-8859-1");
    if (!latin1)
        qFatal("no Latin-1 codec");
    previous = QTextCodec::codecForLocale();
    QTextCodec::setCodecForLocale(latin1);
    active = true;
#endif
}

Latin1LocaleCodec::~Latin1LocaleCodec()
{
    restore();
}

void Latin1LocaleCodec::restore()
{
    if (!active)
        return;
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    QTextCodec::setCodecForLocale(static_cast<QTextCodec *>(previous));
#endif
    active = false;
}

// Ends the capture before reading, because the flush in restore() brings the last output into the
// file.
QByteArray StdoutCapture::take()
{
    restore();
    return readFile(file->fileName());
}

// An empty TZ and an unset one mean different zones, but qgetenv() returns empty bytes for both,
// hence the separate flag. tzset() makes the C library take up the changed variable.
ScopedTimeZone::ScopedTimeZone(const QByteArray &zone) :
    previous(qgetenv("TZ")), hadPrevious(qEnvironmentVariableIsSet("TZ"))
{
    qputenv("TZ", zone);
    tzset();
}

ScopedTimeZone::~ScopedTimeZone()
{
    if (hadPrevious)
        qputenv("TZ", previous);
    else
        qunsetenv("TZ");
    tzset();
}

LoggingRecorder::LoggingRecorder(utility::logs::classlogs *logger)
{
    if (logger)
        attach(logger);
}

LoggingRecorder::~LoggingRecorder()
{
    for (const QMetaObject::Connection &connection : qAsConst(connections))
        QObject::disconnect(connection);
}

// The direct connection runs take() in the thread that logs, so an exception armed by throwOn() is
// thrown inside the emitting call. Further calls add loggers to the same recorder.
void LoggingRecorder::attach(utility::logs::classlogs *logger)
{
    using utility::logs::LogLevel;
    connections << QObject::connect(
        logger, &utility::logs::classlogs::logging, logger,
        [this](const QString &text, LogLevel level, const QString &function, const char *file, unsigned int line,
               QDateTime &stamp) {
            take({text, int(level), function, file, line, stamp});
        },
        Qt::DirectConnection);
}

// Arms a single exception for the next record that starts with prefix. Entries are tried in the
// order they were armed and each is used up by one match, so arming a prefix twice affects two
// records.
void LoggingRecorder::throwOn(const QString &prefix, const char *what)
{
    const utility::logs::detail::AnnotatedLocker lock(mutex);
    armed.append(qMakePair(prefix, QByteArray(what)));
}

QVector<LoggedRecord> LoggingRecorder::records() const
{
    const utility::logs::detail::AnnotatedLocker lock(mutex);
    // A copy of its own: Qt's shared vector tests its sharing with a relaxed
    // load, which ThreadSanitizer cannot order against a logging thread.
    QVector<LoggedRecord> copy = taken;
    copy.detach();
    return copy;
}

QStringList LoggingRecorder::texts() const
{
    QStringList result;
    for (const LoggedRecord &r : records())
        result << r.text;
    return result;
}

int LoggingRecorder::count(const QString &prefix) const
{
    int n = 0;
    for (const LoggedRecord &r : records())
        n += r.text.startsWith(prefix) ? 1 : 0;
    return n;
}

void LoggingRecorder::clear()
{
    const utility::logs::detail::AnnotatedLocker lock(mutex);
    taken.clear();
    armed.clear();
}

void LoggingRecorder::take(LoggedRecord record)
{
    QByteArray what;
    {
        const utility::logs::detail::AnnotatedLocker lock(mutex);
        for (int i = 0; i < armed.size(); ++i) {
            if (record.text.startsWith(armed[i].first)) {
                what = armed.takeAt(i).second;
                break;
            }
        }
        // The record is kept even when it is about to cause an exception, so tests can still find
        // it.
        taken.append(std::move(record));
    }
    if (!what.isEmpty())
        throw std::runtime_error(what.toStdString());
}

// The kernel's thread number, which names the folder under /proc/self/task that waitUntilBlocked()
// reads; it is not the pthread handle.
qint64 currentThreadTid()
{
    return qint64(syscall(SYS_gettid));
}

bool waitUntilBlocked(qint64 tid, int timeoutMs)
{
    const QString task = QStringLiteral("/proc/self/task/%1/").arg(tid);
    const QDeadlineTimer deadline(timeoutMs);
    do {
        // wchan names the kernel function the thread sleeps in; "0" when the
        // kernel does not tell, and then a sleeping thread has to do.
        const QByteArray wchan = readFile(task + QStringLiteral("wchan"));
        if (wchan.contains("futex"))
            return true;
        if (wchan == "0") {
            const QByteArray stat = readFile(task + QStringLiteral("stat"));
            // The thread's name stands in parentheses and may itself contain some, so the last one
            // counts. In "12 (a) b) S 1" it is at index 8, and the state letter S follows at 10.
            const int end = stat.lastIndexOf(')');
            if (end > 0 && stat.mid(end + 2, 1) == "S")
                return true;
        }
        QThread::usleep(200);
    } while (!deadline.hasExpired());
    return false;
}

FileSizeLimit::FileSizeLimit(quint64 bytes)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0)
        return;
    savedCurrent = limit.rlim_cur;
    // Writing past the limit raises SIGXFSZ, which ends the process by default. When it is
    // ignored, the write fails with an error instead, which the tested code can handle.
    previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    // Lowers just the soft limit; the hard one stays, so lift() may raise it again without
    // privileges.
    limit.rlim_cur = rlim_t(bytes);
    active = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    if (!active)
        std::signal(SIGXFSZ, previousHandler);
}

FileSizeLimit::~FileSizeLimit()
{
    lift();
}

void FileSizeLimit::lift()
{
    if (!active)
        return;
    struct rlimit limit;
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = rlim_t(savedCurrent);
    setrlimit(RLIMIT_FSIZE, &limit);
    // Comes after the limit is raised, so that no write in between can meet the low limit with the
    // old signal handling.
    std::signal(SIGXFSZ, previousHandler);
    active = false;
}

QString sourcePath(const char *file)
{
    const QString name = QString::fromUtf8(file);
    return QDir::isAbsolutePath(name) ? name : QStringLiteral(LIBLOGS_SOURCE_DIR "/") + name;
}

// A file that cannot be opened gives the same empty result as an empty one.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

QString writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        qFatal("cannot write %s: %s", qPrintable(path), qPrintable(file.errorString()));
    return path;
}

// A xorshift generator with a fixed seed: each run gives the same bytes, and a shorter result is
// the beginning of a longer one. The seed must not be zero, since the state would then stay zero.
QByteArray pseudoRandomBytes(int size)
{
    QByteArray bytes(size, '\0');
    quint32 x = 2463534242u;
    for (int i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = char(x >> 24);
    }
    return bytes;
}

bool writeRotatedLogs(const QString &folder, int megabytes)
{
    QByteArray block;
    // A line is shorter than 100 bytes, so the block ends below 1 MiB and the padding brings it to
    // exactly that size.
    for (int i = 0; block.size() < (1 << 20) - 100; ++i)
        block += "2024-05-01 12:00:00.000[INFO ] record " + QByteArray::number(i) + " of a long log\n";
    block = block.leftJustified(1 << 20, '.');
    // Each file takes up to ten blocks: 25 megabytes become logging.1.log and logging.2.log with
    // 10 MiB each and logging.3.log with 5.
    for (int written = 0, index = 1; written < megabytes; ++index) {
        QFile file(folder + QStringLiteral("/logging.%1.log").arg(index));
        if (!file.open(QIODevice::WriteOnly))
            return false;
        for (int i = 0; i < 10 && written < megabytes; ++i, ++written) {
            if (file.write(block) != block.size())
                return false;
        }
    }
    return true;
}

// Shifts the moment and formats it as UTC, which gives the local clock time without touching TZ: 0
// with 5400 seconds east reads 01:30:00.000.
QByteArray timestampAtOffset(qint64 msecs, int eastSeconds)
{
    return QDateTime::fromMSecsSinceEpoch(msecs + qint64(eastSeconds) * 1000, Qt::UTC)
        .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))
        .toLatin1();
}

QByteArray syslogTimestampOf(const QDateTime &stamp)
{
    // The sign is taken apart from the digits, as division and remainder would carry it into both:
    // -12600 seconds are -210 minutes and become "-03:30".
    const int offset = stamp.offsetFromUtc() / 60;
    const QString zone = QStringLiteral("%1%2:%3")
                             .arg(QLatin1Char(offset < 0 ? '-' : '+'))
                             .arg(qAbs(offset) / 60, 2, 10, QLatin1Char('0'))
                             .arg(qAbs(offset) % 60, 2, 10, QLatin1Char('0'));
    return (stamp.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + zone).toLatin1();
}

qint64 peakResidentKiB()
{
    for (const QByteArray &line : readFile(QStringLiteral("/proc/self/status")).split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Writing 5 asks the kernel to set the peak back to the current resident size, so that
// peakResidentKiB() then covers just what follows.
bool resetPeakResident()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

bool keepFileOpenRun()
{
    return qgetenv("LIBLOGS_TEST_KEEP_FILE_OPEN") == "1";
}

utility::logs::classlogs *makeLogger(QObject *parent)
{
    utility::logs::classlogs *const logger = utility::logs::classlogs::createInstance(parent);
    if (keepFileOpenRun())
        logger->setKeepLogFileOpen(true);
    return logger;
}

void verifyDateAndMessageId(const QStringList &headers, const QString &domain)
{
    // Guards the indexing below. A failed check returns from this function only; the calling test
    // runs on.
    QCOMPARE(headers.size(), 2);
    QVERIFY2(headers[0].startsWith(QLatin1String("Date: ")), qPrintable(headers[0]));
    const QDateTime date = QDateTime::fromString(headers[0].mid(6), Qt::RFC2822Date);
    QVERIFY2(date.isValid(), qPrintable(headers[0]));
    QVERIFY2(qAbs(date.secsTo(QDateTime::currentDateTime())) < 600, qPrintable(headers[0]));
    // Escaping makes the dots of the domain match only dots.
    const QRegularExpression id(QStringLiteral("^Message-ID: <[A-Za-z0-9.]+@") + QRegularExpression::escape(domain)
                                + QStringLiteral(">$"));
    QVERIFY2(id.match(headers[1]).hasMatch(), qPrintable(headers[1]));
}

} // namespace testsupport
