// SPDX-License-Identifier: MIT
// Crash records: children of this executable crash in each of the ways an app
// does (see main and crashMain); the log file then ends with the Fatal record,
// whole, naming the signal and holding the crashing function's frame, and the
// child still died of its signal. Also with the file semaphore taken and
// another thread inside log(), inside malloc, by stack overflow (the thread
// that switched the records on, and one that only logs), with a handler of
// the app's own installed before, which still runs, on the second and third
// of the process's threads (20 children each: a fault of the handler shows
// only now and then), inside a rotation, and with a standard output that
// takes nothing.
#include "emulation.h"
#include "sync/semaphoreguard.h"
#include "testsupport.h"

#include <liblogs/classlogs.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <iostream>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace utility::logs;

// The crashing functions are exported (the executable is linked with
// -rdynamic) so that dladdr names them in the backtrace, and never inlined so
// that each is a frame of its own.
// The sanitizers would report the null write and the division themselves and
// exit: these functions fault for real.
#if defined(__clang__)
#define LIBLOGS_NO_SANITIZE __attribute__((no_sanitize("address", "undefined")))
#else
#define LIBLOGS_NO_SANITIZE __attribute__((no_sanitize_address, no_sanitize_undefined))
#endif
#define CRASH_FUNCTION extern "C" __attribute__((noinline, visibility("default"))) LIBLOGS_NO_SANITIZE

CRASH_FUNCTION void liblogsTestCrashSegv()
{
    volatile int *volatile nowhere = nullptr;
    *nowhere = 1;
}

CRASH_FUNCTION void liblogsTestCrashBus(const char *folder)
{
    // A page of a mapped file that the file no longer reaches.
    const QByteArray path = QFile::encodeName(QString::fromLocal8Bit(folder) + QStringLiteral("/mapped"));
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::ftruncate(fd, 4096) != 0)
        ::_exit(3);
    volatile char *const page
        = static_cast<volatile char *>(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (page == MAP_FAILED || ::ftruncate(fd, 0) != 0)
        ::_exit(3);
    page[0] = 1;
}

CRASH_FUNCTION void liblogsTestCrashFpe()
{
#if defined(__i386__) || defined(__x86_64__)
    volatile int zero = 0;
    volatile int one = 1;
    volatile int result = one / zero;
    (void)result;
#else
    // ARM divides by zero without a trap: only a sent SIGFPE exists there.
    ::raise(SIGFPE);
    __asm__ __volatile__(""); // a call, not a jump: this frame stays
#endif
}

CRASH_FUNCTION void liblogsTestCrashIll()
{
#if defined(__aarch64__)
    // __builtin_trap is BRK there, a SIGTRAP; this is the permanently
    // undefined instruction (UDF #0).
    __asm__ volatile(".inst 0x00000000");
#endif
    __builtin_trap();
}

CRASH_FUNCTION void liblogsTestCrashAbort()
{
    std::abort();
}

CRASH_FUNCTION void liblogsTestCrashQFatal()
{
    qFatal("fatal message of the test");
}

CRASH_FUNCTION void liblogsTestCrashTerminate()
{
    std::terminate();
}

// A block too large for the thread's cache, freed twice: glibc finds the
// second free with the arena's lock taken (the process has had a second
// thread, so the allocator locks) and aborts there. A handler that allocated
// would wait for that lock for ever.
CRASH_FUNCTION void liblogsTestCrashInMalloc()
{
    void *volatile block = std::malloc(4000);
    void *volatile after = std::malloc(100); // keeps the block from the top chunk
    std::free(block);
    std::free(block);
    (void)after;
}

volatile int overflowDepth = 1 << 30; // far beyond any stack

CRASH_FUNCTION int liblogsTestCrashOverflow(int depth)
{
    volatile char frame[1024];
    frame[0] = char(depth);
    if (depth >= overflowDepth)
        return frame[0];
    return liblogsTestCrashOverflow(depth + 1) + frame[0];
}

namespace {

const QString recordsWritten = QStringLiteral("record before the crash");

classlogs *crashLogger(const QString &folder)
{
    classlogs *const logger = classlogs::createInstance(nullptr);
    logger->setlogFolderName(folder);
    logger->setLogFileName(QStringLiteral("crash"), 100, 1);
    logger->setVerbosity(6, 6, 0, 0);
    logger->setPlainStdout(false);
    logger->initLogFile();
    return logger;
}

// The log's rotation, from its own thread's record: the rotation's first
// record reaches a receiver that crashes with the rotation's locks taken.
CRASH_FUNCTION void liblogsTestCrashInRotation(classlogs *logger)
{
    logger->setLogFileName(QStringLiteral("crash"), 1, 1);
    logger->setVerbositySignal(6);
    QObject::connect(
        logger, &classlogs::logging, logger,
        [](const QString &text, LogLevel, const QString &, const char *, unsigned int, QDateTime &) {
            if (text.startsWith(QLatin1String("Start rotating")))
                liblogsTestCrashSegv();
        },
        Qt::DirectConnection);
    const QString line(100, QLatin1Char('x'));
    for (int n = 0; n < 10000; ++n)
        logger->log(line, Info, QStringLiteral("rotation"), __FILE__, __LINE__);
}

void previousSegvHandler(int signal)
{
    static const char marker[] = "previous handler ran\n";
    (void)::write(STDOUT_FILENO, marker, sizeof marker - 1);
    ::signal(signal, SIG_DFL);
}

// Standard output that takes nothing more: a full pipe, its reader alive
// but reading nothing (as a stopped one), a pipe without any reader, or a
// full socket (as a stalled journal's).
void stdoutTakingNothing(const QString &way)
{
    int ends[2];
    const bool socket = way == QLatin1String("full-socket");
    if ((socket ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) : ::pipe(ends)) != 0
        || ::dup2(ends[1], STDOUT_FILENO) < 0)
        ::_exit(3);
    ::close(ends[1]);
    if (way == QLatin1String("pipe-reader-gone")) {
        ::close(ends[0]);
        return;
    }
    const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    ::fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK);
    static const char block[4096] = {};
    for (int n = 0; n < 1 << 16 && ::write(STDOUT_FILENO, block, sizeof block) > 0; ++n) { }
    ::fcntl(STDOUT_FILENO, F_SETFL, flags); // blocking again, as a standard output is
}

void crashIn(const QString &way, const QString &folder, classlogs *logger)
{
    if (way == QLatin1String("segv") || way == QLatin1String("previous")) {
        liblogsTestCrashSegv();
    } else if (way == QLatin1String("bus")) {
        liblogsTestCrashBus(QFile::encodeName(folder).constData());
    } else if (way == QLatin1String("fpe")) {
        liblogsTestCrashFpe();
    } else if (way == QLatin1String("ill")) {
        liblogsTestCrashIll();
    } else if (way == QLatin1String("abort")) {
        liblogsTestCrashAbort();
    } else if (way == QLatin1String("qfatal")) {
        liblogsTestCrashQFatal();
    } else if (way == QLatin1String("terminate")) {
        liblogsTestCrashTerminate();
    } else if (way == QLatin1String("malloc")) {
        std::thread([] {}).join(); // the allocator locks its arenas from now on
        liblogsTestCrashInMalloc();
    } else if (way == QLatin1String("overflow")) {
        liblogsTestCrashOverflow(0);
    } else if (way == QLatin1String("rotation")) {
        liblogsTestCrashInRotation(logger);
    } else if (way == QLatin1String("full-pipe") || way == QLatin1String("pipe-reader-gone")
               || way == QLatin1String("full-socket")) {
        stdoutTakingNothing(way);
        static const char crashing[] = "crashing\n";
        (void)::write(STDERR_FILENO, crashing, sizeof crashing - 1);
        liblogsTestCrashSegv();
    }
}

// Arguments: the way, the folder, and for a crash on a new thread the number
// of new threads (the last one crashes, the others wait) and whether the
// crashing one logs first ("logs") or not ("silent").
int crashMain(const QStringList &arguments)
{
    const QString kind = arguments.value(1);
    const QString folder = arguments.value(2);
    const int threads = arguments.value(3).toInt();
    const bool threadLogs = arguments.value(4) != QLatin1String("silent");
    const struct rlimit noCore = {0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    if (kind == QLatin1String("previous"))
        ::signal(SIGSEGV, previousSegvHandler);
    if (kind == QLatin1String("counter-cut")) {
        // The kept file's rotation counter is mapped before the records are
        // switched on, so the crash handler comes after the counter's own
        // SIGBUS handler; the counter cut short is then no crash.
        classlogs *const logger = crashLogger(folder);
        logger->setKeepLogFileOpen(true);
        logger->log(QStringLiteral("before the cut"), Info, QStringLiteral("crashMain"), __FILE__, __LINE__);
        logger->setCrashRecords(true);
        const QFileInfo info(folder);
        const QString counter
            = info.absolutePath() + QStringLiteral("/.") + info.fileName() + QStringLiteral(".liblogs-rotation");
        if (::truncate(QFile::encodeName(counter).constData(), 0) != 0)
            return 4;
        for (int n = 0; n < 200; ++n)
            logger->log(QStringLiteral("after the cut %1").arg(n), Info, QStringLiteral("crashMain"), __FILE__,
                        __LINE__);
        logger->rollingFile();
        logger->log(QStringLiteral("after the rotation"), Info, QStringLiteral("crashMain"), __FILE__, __LINE__);
        delete logger;
        return 3;
    }
    classlogs *const logger = crashLogger(folder);
    logger->setCrashRecords(true);
    logger->log(recordsWritten, Info, QStringLiteral("crashMain"), __FILE__, __LINE__);
    std::cout.flush();
    if (kind == QLatin1String("ring")) {
        // Debug records that only the ring keeps: the crash record brings the last five.
        logger->setVerbosity(Info, 0, 0, 0);
        logger->setRecentRecords(5, Debug);
        for (int i = 1; i <= 7; ++i)
            logger->log(QStringLiteral("kept %1").arg(i), Debug, QStringLiteral("crashMain"), __FILE__, __LINE__);
        liblogsTestCrashSegv();
    }

    if (threads > 0) {
        // Each thread's stack lies below the one made before it.
        std::atomic<int> waiting(0);
        for (int n = 1; n < threads; ++n) {
            std::thread([logger, &waiting] {
                logger->log(QStringLiteral("waiting thread"), Info, QStringLiteral("thread"), __FILE__, __LINE__);
                ++waiting;
                for (;;)
                    ::pause();
            }).detach();
        }
        while (waiting < threads - 1)
            std::this_thread::yield();
        std::thread([&] {
            if (threadLogs)
                logger->log(QStringLiteral("crashing thread"), Info, QStringLiteral("thread"), __FILE__, __LINE__);
            crashIn(kind, folder, logger);
        }).join();
    } else if (kind == QLatin1String("overflow-thread")) {
        // A thread that only logs: its alternate stack comes with its first record.
        std::thread([logger] {
            logger->log(QStringLiteral("from the thread"), Info, QStringLiteral("thread"), __FILE__, __LINE__);
            liblogsTestCrashOverflow(0);
        }).join();
    } else if (kind == QLatin1String("in-log")) {
        // Another thread stays inside log(), in a receiver of the signal sink,
        // while this one crashes with the file semaphore taken.
        std::atomic<bool> inside(false);
        logger->setVerbositySignal(6);
        QObject::connect(
            logger, &classlogs::logging, logger,
            [&inside](const QString &, LogLevel, const QString &, const char *, unsigned int, QDateTime &) {
                inside = true;
                for (;;)
                    ::pause();
            },
            Qt::DirectConnection);
        std::thread([logger] {
            logger->log(QStringLiteral("stays inside log"), Info, QStringLiteral("thread"), __FILE__, __LINE__);
        }).detach();
        while (!inside)
            std::this_thread::yield();
        const detail::SemaphoreGuard writing(semaphoreLogFileWriting);
        liblogsTestCrashSegv();
    } else {
        crashIn(kind, folder, logger);
    }
    return 2; // no crash
}

// Sanitizers catch these signals themselves, report and exit with a status of
// their own: the children leave them to the library.
QProcessEnvironment childEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LIBLOGS_TEST_CHILD"), QStringLiteral("crash"));
    QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
    asan += QStringLiteral(":handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0");
    environment.insert(QStringLiteral("ASAN_OPTIONS"), asan);
    environment.insert(QStringLiteral("UBSAN_OPTIONS"),
                       QStringLiteral("handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0"));
    return environment;
}

int childTimeoutMs()
{
    return testsupport::underEmulator() ? 120000 : 30000;
}

struct Crash
{
    QString way;
    int signal;
    QString signalName;
    QString function; // a frame of the backtrace names it
};

// What a crashed child left, or why it is not as it should be.
struct Outcome
{
    bool finished = false;
    QProcess::ExitStatus status = QProcess::NormalExit;
    int exitCode = 0;
    QByteArray console;
    QByteArray errors;
    QByteArray file;
};

// Empty when outcome is the crash: the signal's exit status, the record whole
// at the end of the log file with its head and (frame) the crashing
// function's frame, (console) the same head on the console in its colour.
QString problemOf(const Outcome &outcome, const Crash &crash, bool console = true, bool frame = true)
{
    if (!outcome.finished)
        return QStringLiteral("the child hangs");
    if (outcome.status != QProcess::CrashExit || outcome.exitCode != crash.signal)
        return QStringLiteral("ended with %1 %2, not signal %3; stderr:\n%4")
            .arg(outcome.status == QProcess::CrashExit ? QStringLiteral("signal") : QStringLiteral("status"))
            .arg(outcome.exitCode)
            .arg(crash.signal)
            .arg(QString::fromUtf8(outcome.errors));
    const QByteArray &file = outcome.file;
    if (!file.contains(recordsWritten.toUtf8()))
        return QStringLiteral("no record before the crash:\n") + QString::fromUtf8(file);
    const int at = file.indexOf("[FATAL] Crash: ");
    if (at < 23)
        return QStringLiteral("no crash record:\n%1\n--- stderr:\n%2")
            .arg(QString::fromUtf8(file.right(2000)), QString::fromUtf8(outcome.errors));
    const QByteArray record = file.mid(file.lastIndexOf('\n', at) + 1);
    const QString recordText = QString::fromUtf8(record);
    if (!record.endsWith('\n'))
        return QStringLiteral("record not whole:\n") + recordText;
    const QRegularExpression head(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\[FATAL\\] Crash: %1 "
                       "\\([a-z ]+\\)( at address 0x[0-9a-f]+)? in thread \\d+")
            .arg(crash.signalName));
    if (!head.match(recordText).hasMatch())
        return QStringLiteral("head line:\n") + recordText;
    const QRegularExpression framePattern(
        QStringLiteral("\n#\\d\\d 0x[0-9a-f]+ \\S+\\+0x[0-9a-f]+ \\(%1\\+0x[0-9a-f]+\\)( \\(found on the stack\\))?\n")
            .arg(crash.function));
    if (frame && !framePattern.match(recordText).hasMatch())
        return QStringLiteral("no frame of %1:\n%2").arg(crash.function, recordText);
    if (crash.signal == SIGSEGV && !crash.way.startsWith(QLatin1String("overflow"))
        && !record.contains(" at address 0x0 "))
        return QStringLiteral("no fault address:\n") + recordText;
    if (crash.way == QLatin1String("qfatal") && !file.contains("[FATAL] fatal message of the test\n"))
        return QStringLiteral("no qFatal record:\n") + QString::fromUtf8(file);
    if (console && !outcome.console.contains("\x1b[1;31m " + record.left(record.indexOf('\n'))))
        return QStringLiteral("console:\n") + QString::fromUtf8(outcome.console);
    return QString();
}

// Runs count children at once, each in a folder of its own, with arguments
// after the way and the folder; their outcomes.
QVector<Outcome> crashChildren(const QString &way, const QStringList &arguments, int count)
{
    QTemporaryDir dir;
    std::vector<std::unique_ptr<QProcess>> children;
    for (int n = 0; n < count; ++n) {
        const QString folder = dir.filePath(QString::number(n));
        children.push_back(std::make_unique<QProcess>());
        children.back()->setProcessEnvironment(childEnvironment());
        testsupport::startBuiltExecutable(*children.back(), QCoreApplication::applicationFilePath(),
                                          QStringList{way, folder} + arguments);
    }
    QVector<Outcome> outcomes(count);
    for (int n = 0; n < count; ++n) {
        QProcess &child = *children[n];
        Outcome &outcome = outcomes[n];
        outcome.finished = child.waitForFinished(childTimeoutMs());
        if (!outcome.finished) {
            child.kill();
            child.waitForFinished(childTimeoutMs());
        }
        outcome.status = child.exitStatus();
        outcome.exitCode = child.exitCode();
        outcome.console = child.readAllStandardOutput();
        outcome.errors = child.readAllStandardError();
        outcome.file = testsupport::readFile(dir.filePath(QString::number(n) + QStringLiteral("/crash.log")));
    }
    return outcomes;
}

// How often a crash way runs where a fault of the handler shows only now and
// then.
int repetitions()
{
    return 20;
}

} // namespace

Q_DECLARE_METATYPE(Crash)

class tst_CrashRecords : public QObject
{
    Q_OBJECT

private slots:
    void crash_data();
    void crash();
    void crashOnThread_data();
    void crashOnThread();
    void consoleTakingNothing_data();
    void consoleTakingNothing();
    void offByDefaultAndSwitchedOff();
    void ringBeforeTheCrashRecord();
    void switchedFromThreadsWhileAnotherLogs();
    void counterCutIsNoCrash();
};

void tst_CrashRecords::crash_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("signal");
    QTest::addColumn<QString>("signalName");
    QTest::addColumn<QString>("function");

    QTest::newRow("SIGSEGV") << "segv" << SIGSEGV << "SIGSEGV"
                             << "liblogsTestCrashSegv";
    QTest::newRow("SIGBUS") << "bus" << SIGBUS << "SIGBUS"
                            << "liblogsTestCrashBus";
    QTest::newRow("SIGFPE") << "fpe" << SIGFPE << "SIGFPE"
                            << "liblogsTestCrashFpe";
    QTest::newRow("SIGILL") << "ill" << SIGILL << "SIGILL"
                            << "liblogsTestCrashIll";
    QTest::newRow("abort") << "abort" << SIGABRT << "SIGABRT"
                           << "liblogsTestCrashAbort";
    QTest::newRow("qFatal") << "qfatal" << SIGABRT << "SIGABRT"
                            << "liblogsTestCrashQFatal";
    QTest::newRow("std::terminate") << "terminate" << SIGABRT << "SIGABRT"
                                    << "liblogsTestCrashTerminate";
    QTest::newRow("inside malloc") << "malloc" << SIGABRT << "SIGABRT"
                                   << "liblogsTestCrashInMalloc";
    QTest::newRow("stack overflow") << "overflow" << SIGSEGV << "SIGSEGV"
                                    << "liblogsTestCrashOverflow";
    QTest::newRow("stack overflow, logging thread") << "overflow-thread" << SIGSEGV << "SIGSEGV"
                                                    << "liblogsTestCrashOverflow";
    QTest::newRow("file semaphore taken, a thread inside log") << "in-log" << SIGSEGV << "SIGSEGV"
                                                               << "liblogsTestCrashSegv";
    QTest::newRow("previous handler") << "previous" << SIGSEGV << "SIGSEGV"
                                      << "liblogsTestCrashSegv";
    QTest::newRow("inside a rotation") << "rotation" << SIGSEGV << "SIGSEGV"
                                       << "liblogsTestCrashSegv";
}

void tst_CrashRecords::crash()
{
    QFETCH(QString, kind);
    QFETCH(int, signal);
    QFETCH(QString, signalName);
    QFETCH(QString, function);
#if defined(__SANITIZE_ADDRESS__)
    if (kind == QLatin1String("malloc"))
        QSKIP("AddressSanitizer's allocator replaces glibc's and reports the corruption itself");
#endif
    const QVector<Outcome> outcomes = crashChildren(kind, {}, 1);
    const QString problem = problemOf(outcomes.first(), Crash{kind, signal, signalName, function});
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    if (kind == QLatin1String("previous"))
        QVERIFY2(outcomes.first().console.endsWith("previous handler ran\n"), outcomes.first().console.constData());
}

// The handler runs on the crashing thread's own stacks: a thread's stack has
// its neighbours' guard pages above and below.
void tst_CrashRecords::crashOnThread_data()
{
    QTest::addColumn<Crash>("crash");
    QTest::addColumn<int>("threads");
    QTest::addColumn<bool>("logs");

    const Crash ways[] = {
        {QStringLiteral("segv"), SIGSEGV, QStringLiteral("SIGSEGV"), QStringLiteral("liblogsTestCrashSegv")},
        {QStringLiteral("bus"), SIGBUS, QStringLiteral("SIGBUS"), QStringLiteral("liblogsTestCrashBus")},
        {QStringLiteral("fpe"), SIGFPE, QStringLiteral("SIGFPE"), QStringLiteral("liblogsTestCrashFpe")},
        {QStringLiteral("ill"), SIGILL, QStringLiteral("SIGILL"), QStringLiteral("liblogsTestCrashIll")},
        {QStringLiteral("abort"), SIGABRT, QStringLiteral("SIGABRT"), QStringLiteral("liblogsTestCrashAbort")},
        {QStringLiteral("qfatal"), SIGABRT, QStringLiteral("SIGABRT"), QStringLiteral("liblogsTestCrashQFatal")},
        {QStringLiteral("terminate"), SIGABRT, QStringLiteral("SIGABRT"), QStringLiteral("liblogsTestCrashTerminate")},
        {QStringLiteral("malloc"), SIGABRT, QStringLiteral("SIGABRT"), QStringLiteral("liblogsTestCrashInMalloc")},
        {QStringLiteral("overflow"), SIGSEGV, QStringLiteral("SIGSEGV"), QStringLiteral("liblogsTestCrashOverflow")},
        {QStringLiteral("rotation"), SIGSEGV, QStringLiteral("SIGSEGV"), QStringLiteral("liblogsTestCrashSegv")},
    };
    for (const Crash &way : ways) {
        QTest::addRow("%s, second thread", qPrintable(way.way)) << way << 2 << true;
        QTest::addRow("%s, third thread", qPrintable(way.way)) << way << 3 << true;
    }
    QTest::newRow("segv, one new thread") << ways[0] << 1 << true;
    // Without a record the thread has no alternate stack: the handler runs on
    // the thread's own stack.
    QTest::newRow("segv, second thread that never logged") << ways[0] << 2 << false;
    QTest::newRow("terminate, second thread that never logged") << ways[6] << 2 << false;
}

void tst_CrashRecords::crashOnThread()
{
    QFETCH(Crash, crash);
    QFETCH(int, threads);
    QFETCH(bool, logs);
#if defined(__SANITIZE_ADDRESS__)
    if (crash.way == QLatin1String("malloc"))
        QSKIP("AddressSanitizer's allocator replaces glibc's and reports the corruption itself");
#endif
#if defined(__arm__)
    // 32-bit ARM's unwinder stops in glibc's raise: the frames above it are
    // found on the stack, whose bounds a thread that never logged has not
    // noted.
    const bool frameKnown = logs || crash.signal != SIGABRT;
#else
    const bool frameKnown = true;
#endif
    const int count = repetitions();
    const QVector<Outcome> outcomes = crashChildren(
        crash.way, {QString::number(threads), logs ? QStringLiteral("logs") : QStringLiteral("silent")}, count);
    int failed = 0;
    QString first;
    for (const Outcome &outcome : outcomes) {
        const QString problem = problemOf(outcome, crash, true, frameKnown);
        if (!problem.isEmpty() && failed++ == 0)
            first = problem;
    }
    QVERIFY2(
        failed == 0,
        qPrintable(
            QStringLiteral("%1 of %2 children without their record; the first: %3").arg(failed).arg(count).arg(first)));
}

void tst_CrashRecords::consoleTakingNothing_data()
{
    QTest::addColumn<QString>("way");
    QTest::newRow("full pipe, reader reads nothing") << "full-pipe";
    QTest::newRow("pipe without a reader") << "pipe-reader-gone";
    QTest::newRow("full socket, peer reads nothing") << "full-socket";
}

// The console's copy comes after the file's and waits for the console a short
// bound at most: the crash still ends the process, by its signal, at once.
void tst_CrashRecords::consoleTakingNothing()
{
    QFETCH(QString, way);
    QTemporaryDir dir;
    QProcess child;
    child.setProcessEnvironment(childEnvironment());
    child.setReadChannel(QProcess::StandardError);
    testsupport::startBuiltExecutable(child, QCoreApplication::applicationFilePath(), {way, dir.path()});
    QByteArray errors;
    QElapsedTimer sinceCrash;
    while (!errors.contains("crashing\n") && child.waitForReadyRead(childTimeoutMs()))
        errors += child.readAllStandardError();
    errors += child.readAllStandardError();
    sinceCrash.start();
    QVERIFY2(errors.contains("crashing\n"), errors.constData());
    const bool finished = child.waitForFinished(childTimeoutMs());
    const qint64 elapsed = sinceCrash.elapsed();
    if (!finished)
        child.kill();
    QVERIFY2(finished, "the child hangs");
    QVERIFY2(elapsed < 1000, qPrintable(QStringLiteral("the crash took %1 ms").arg(elapsed)));
    Outcome outcome;
    outcome.finished = true;
    outcome.status = child.exitStatus();
    outcome.exitCode = child.exitCode();
    outcome.errors = errors + child.readAllStandardError();
    outcome.file = testsupport::readFile(dir.filePath(QStringLiteral("crash.log")));
    const QString problem = problemOf(
        outcome, Crash{way, SIGSEGV, QStringLiteral("SIGSEGV"), QStringLiteral("liblogsTestCrashSegv")}, false);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

void tst_CrashRecords::offByDefaultAndSwitchedOff()
{
    // A logger that never switched the records on leaves the handlers alone;
    // switching off puts back what was there.
    struct sigaction before;
    QCOMPARE(::sigaction(SIGSEGV, nullptr, &before), 0);
    {
        QTemporaryDir dir;
        classlogs *const logger = crashLogger(dir.path());
        struct sigaction now;
        QCOMPARE(::sigaction(SIGSEGV, nullptr, &now), 0);
        QVERIFY(now.sa_handler == before.sa_handler);
        logger->setCrashRecords(true);
        QCOMPARE(::sigaction(SIGSEGV, nullptr, &now), 0);
        QVERIFY(now.sa_handler != before.sa_handler);
        logger->setCrashRecords(false);
        QCOMPARE(::sigaction(SIGABRT, nullptr, &now), 0);
        QCOMPARE(::sigaction(SIGSEGV, nullptr, &now), 0);
        QVERIFY(now.sa_handler == before.sa_handler);
        logger->setCrashRecords(true);
        delete logger; // its end switches them off too
        QCOMPARE(::sigaction(SIGSEGV, nullptr, &now), 0);
        QVERIFY(now.sa_handler == before.sa_handler);
    }
}

// The ring of recent records (setRecentRecords) comes before the crash
// record, in the record layout, oldest first.
void tst_CrashRecords::ringBeforeTheCrashRecord()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QProcess child;
    child.setProcessEnvironment(childEnvironment());
    testsupport::startBuiltExecutable(child, QCoreApplication::applicationFilePath(),
                                      {QStringLiteral("ring"), dir.path()});
    QVERIFY2(child.waitForStarted(), qPrintable(child.errorString()));
    QVERIFY2(child.waitForFinished(testsupport::underEmulator() ? 120000 : 30000), "the child hangs");
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    QCOMPARE(child.exitCode(), SIGSEGV);
    const QByteArray file = testsupport::readFile(dir.filePath(QStringLiteral("crash.log")));
    const QRegularExpression expected(
        QStringLiteral("\\[INFO \\] Recent records: 5, oldest first\n"
                       "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\[DEBUG\\] kept 3\n"
                       "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\[DEBUG\\] kept 4\n"
                       "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\[DEBUG\\] kept 5\n"
                       "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\[DEBUG\\] kept 6\n"
                       "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\[DEBUG\\] kept 7\n"
                       "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\[FATAL\\] Crash: SIGSEGV "));
    QVERIFY2(expected.match(QString::fromUtf8(file)).hasMatch(), file.constData());
    QVERIFY2(!file.contains("kept 2\n"), file.constData());
}

// setCrashRecords from two threads at once while a third logs: the calls are
// serialised among themselves and with the file sink, and the handlers of
// the last call are the ones in place (a handler taken for the previous one
// would call itself for ever at the crash). Under ThreadSanitizer, this shows
// them serialised.
void tst_CrashRecords::switchedFromThreadsWhileAnotherLogs()
{
    struct sigaction before;
    QCOMPARE(::sigaction(SIGSEGV, nullptr, &before), 0);
    QTemporaryDir dir;
    classlogs *const logger = crashLogger(dir.path());
    logger->setVerbosityStdout(0);
    std::atomic<int> switches(0);
    std::atomic<bool> logged(false);
    std::thread logging([logger, &switches, &logged] {
        while (switches < 10)
            std::this_thread::yield();
        for (int n = 0; n < 2000; ++n)
            logger->log(QStringLiteral("record %1").arg(n), Info, QStringLiteral("thread"), __FILE__, __LINE__);
        logged = true;
    });
    const auto switching = [logger, &switches, &logged] {
        for (int n = 0; n < 1000000 && !logged; ++n) {
            logger->setCrashRecords(n % 2 == 0);
            ++switches;
        }
    };
    std::thread other(switching);
    switching();
    other.join();
    logging.join();
    QVERIFY(logged);

    struct sigaction now;
    logger->setCrashRecords(true);
    QCOMPARE(::sigaction(SIGSEGV, nullptr, &now), 0);
    QVERIFY(now.sa_handler != before.sa_handler);
    logger->setCrashRecords(false);
    QCOMPARE(::sigaction(SIGSEGV, nullptr, &now), 0);
    QVERIFY(now.sa_handler == before.sa_handler);
    delete logger;
    QCOMPARE(testsupport::readFile(dir.filePath(QStringLiteral("crash.log"))).count("] record "), 2000);
}

// The rotation counter of a kept file, cut short under the mapping after the
// records were switched on: the crash handler, which sees the SIGBUS first,
// leaves it to the counter's guard, and the process logs on.
void tst_CrashRecords::counterCutIsNoCrash()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("logs"));
    QProcess child;
    child.setProcessEnvironment(childEnvironment());
    testsupport::startBuiltExecutable(child, QCoreApplication::applicationFilePath(),
                                      {QStringLiteral("counter-cut"), folder});
    QVERIFY2(child.waitForStarted(), qPrintable(child.errorString()));
    QVERIFY2(child.waitForFinished(childTimeoutMs()), "the child hangs");
    const QByteArray errors = child.readAllStandardError();
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 3,
             qPrintable(QStringLiteral("ended with %1 %2; stderr:\n%3")
                            .arg(child.exitStatus() == QProcess::CrashExit ? QStringLiteral("signal")
                                                                           : QStringLiteral("status"))
                            .arg(child.exitCode())
                            .arg(QString::fromUtf8(errors))));
    const QByteArray logs = testsupport::readFile(folder + QStringLiteral("/crash.log"))
        + testsupport::readFile(folder + QStringLiteral("/crash.1.log"));
    QVERIFY2(!logs.contains("[FATAL] Crash: "), logs.constData());
    QVERIFY2(logs.contains("after the cut 199\n"), logs.constData());
    QVERIFY2(logs.contains("after the rotation\n"), logs.constData());
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (qgetenv("LIBLOGS_TEST_CHILD") == "crash")
        return crashMain(app.arguments());
    tst_CrashRecords tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_crashrecords.moc"
