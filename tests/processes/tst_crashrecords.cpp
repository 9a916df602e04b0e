// SPDX-License-Identifier: MIT
// Crash records: children of this executable crash in each of the ways an app
// does (see main and crashMain); the log file then ends with the Fatal record,
// whole, naming the signal and holding the crashing function's frame, and the
// child still died of its signal. Also with the file semaphore taken and
// another thread inside log(), inside malloc, by stack overflow (the thread
// that switched the records on, and one that only logs), and with a handler
// of the app's own installed before, which still runs.
#include "emulation.h"
#include "sync/semaphoreguard.h"
#include "testsupport.h"

#include <liblogs/classlogs.h>

#include <QCoreApplication>
#include <QDir>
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
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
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

struct Expected
{
    int signal;
    const char *signalName;
    const char *function; // a frame of the backtrace names it
};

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

void previousSegvHandler(int signal)
{
    static const char marker[] = "previous handler ran\n";
    (void)::write(STDOUT_FILENO, marker, sizeof marker - 1);
    ::signal(signal, SIG_DFL);
}

int crashMain(const QStringList &arguments)
{
    const QString kind = arguments.value(1);
    const QString folder = arguments.value(2);
    const struct rlimit noCore = {0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    if (kind == QLatin1String("previous"))
        ::signal(SIGSEGV, previousSegvHandler);
    classlogs *const logger = crashLogger(folder);
    logger->setCrashRecords(true);
    logger->log(recordsWritten, Info, QStringLiteral("crashMain"), __FILE__, __LINE__);
    std::cout.flush();

    if (kind == QLatin1String("segv") || kind == QLatin1String("previous")) {
        liblogsTestCrashSegv();
    } else if (kind == QLatin1String("bus")) {
        liblogsTestCrashBus(QFile::encodeName(folder).constData());
    } else if (kind == QLatin1String("fpe")) {
        liblogsTestCrashFpe();
    } else if (kind == QLatin1String("ill")) {
        liblogsTestCrashIll();
    } else if (kind == QLatin1String("abort")) {
        liblogsTestCrashAbort();
    } else if (kind == QLatin1String("qfatal")) {
        liblogsTestCrashQFatal();
    } else if (kind == QLatin1String("terminate")) {
        liblogsTestCrashTerminate();
    } else if (kind == QLatin1String("malloc")) {
        std::thread([] {}).join(); // the allocator locks its arenas from now on
        liblogsTestCrashInMalloc();
    } else if (kind == QLatin1String("overflow")) {
        liblogsTestCrashOverflow(0);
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

} // namespace

class tst_CrashRecords : public QObject
{
    Q_OBJECT

private slots:
    void crash_data();
    void crash();
    void offByDefaultAndSwitchedOff();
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

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QProcess child;
    child.setProcessEnvironment(childEnvironment());
    testsupport::startBuiltExecutable(child, QCoreApplication::applicationFilePath(), {kind, dir.path()});
    QVERIFY2(child.waitForStarted(), qPrintable(child.errorString()));
    QVERIFY2(child.waitForFinished(testsupport::underEmulator() ? 120000 : 30000), "the child hangs");
    const QByteArray console = child.readAllStandardOutput();
    const QByteArray errors = child.readAllStandardError();
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    QCOMPARE(child.exitCode(), signal);

    const QByteArray file = testsupport::readFile(dir.filePath(QStringLiteral("crash.log")));
    QVERIFY2(file.contains(recordsWritten.toUtf8()), file.constData());
    const int at = file.indexOf("[FATAL] Crash: ");
    QVERIFY2(at >= 23, (file + "\n--- stderr:\n" + errors).constData());
    const QByteArray record = file.mid(file.lastIndexOf('\n', at) + 1);
    QVERIFY2(record.endsWith('\n'), record.constData()); // whole
    const QRegularExpression head(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\[FATAL\\] Crash: %1 "
                       "\\([a-z ]+\\)( at address 0x[0-9a-f]+)? in thread \\d+")
            .arg(signalName));
    QVERIFY2(head.match(QString::fromUtf8(record)).hasMatch(), record.constData());
    const QRegularExpression frame(
        QStringLiteral("\n#\\d\\d 0x[0-9a-f]+ \\S+\\+0x[0-9a-f]+ \\(%1\\+0x[0-9a-f]+\\)( \\(found on the stack\\))?\n")
            .arg(function));
    QVERIFY2(frame.match(QString::fromUtf8(record)).hasMatch(), record.constData());
    if (signal == SIGSEGV && kind != QLatin1String("overflow") && kind != QLatin1String("overflow-thread"))
        QVERIFY2(record.contains(" at address 0x0 "), record.constData());
    if (kind == QLatin1String("qfatal"))
        QVERIFY2(file.contains("[FATAL] fatal message of the test\n"), file.constData());

    // The console has it too, in its colour.
    QVERIFY2(console.contains("\x1b[1;31m " + record.left(record.indexOf('\n'))), console.constData());
    if (kind == QLatin1String("previous"))
        QVERIFY2(console.endsWith("previous handler ran\n"), console.constData());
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

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (qgetenv("LIBLOGS_TEST_CHILD") == "crash")
        return crashMain(app.arguments());
    tst_CrashRecords tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_crashrecords.moc"
