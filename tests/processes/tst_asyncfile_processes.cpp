// SPDX-License-Identifier: MIT
// The asynchronous file sink across processes: children killed with SIGKILL at
// random points, or crashing (SIGSEGV, abort) with crash records on, while
// one or four threads log; then a logger that starts on the folder writes what
// they left. Every record whose log() call had returned (each child counts its
// returned calls in a shared mapping, which the kill leaves behind) must be
// in the files exactly once, in its thread's order, with no line torn. And
// two or four processes on one folder, asynchronous and synchronous, rotating,
// one of them killed midway: nothing lost, nothing twice.
#include "emulation.h"
#include "testsupport.h"

#include <liblogs/classlogs.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace utility::logs;

namespace {

const QString baseName = QStringLiteral("async");
constexpr int maxThreads = 4;

QString filler()
{
    return QStringLiteral(" filler to make a record of about ninety-two bytes");
}

// What each child has seen returned, as it left it in its counter file.
struct Counters
{
    quint64 returned[maxThreads] = {};
};

Counters readCounters(const QString &path)
{
    Counters counters;
    QFile file(path);
    if (file.open(QIODevice::ReadOnly))
        file.read(reinterpret_cast<char *>(counters.returned), sizeof counters.returned);
    return counters;
}

struct Check
{
    QString failure;
    qint64 records = 0; // records whose call had returned, all found
    qint64 extra = 0;   // records found beyond them (copied in, call not yet returned)
    int tornLines = 0;
    QByteArray tornSample;
};

QByteArray folderBytes(const QString &folder)
{
    QByteArray all;
    for (int index = 99; index >= 1; --index) {
        QFile rotated(QStringLiteral("%1/%2.%3.log").arg(folder, baseName).arg(index));
        if (rotated.open(QIODevice::ReadOnly))
            all += rotated.readAll();
    }
    QFile current(QStringLiteral("%1/%2.log").arg(folder, baseName));
    if (current.open(QIODevice::ReadOnly))
        all += current.readAll();
    return all;
}

// "yyyy-MM-dd HH:mm:ss.zzz[" at p, the head of every record of the library's.
bool recordHeadAt(const char *p, const char *end)
{
    static const char shape[] = "dddd-dd-dd dd:dd:dd.ddd[";
    if (end - p < 31)
        return false;
    for (int i = 0; i < 24; ++i) {
        if (shape[i] == 'd' ? (p[i] < '0' || p[i] > '9') : p[i] != shape[i])
            return false;
    }
    return p[29] == ']' && p[30] == ' ';
}

bool number(const char *&p, const char *end, qint64 &value)
{
    const char *start = p;
    value = 0;
    while (p < end && *p >= '0' && *p <= '9')
        value = value * 10 + (*p++ - '0');
    return p != start;
}

// A child's whole record "...[INFO ] pP tT rR <filler>" at p, ending at end
// of line or where the next record's head starts (glued after a cut one).
bool childRecordAt(const char *p, const char *end, qint64 &process, qint64 &thread, qint64 &record)
{
    static const QByteArray text = filler().toUtf8();
    if (!recordHeadAt(p, end) || std::memcmp(p + 23, "[INFO ] p", 9) != 0)
        return false;
    p += 32;
    if (!number(p, end, process) || end - p < 2 || std::memcmp(p, " t", 2) != 0)
        return false;
    p += 2;
    if (!number(p, end, thread) || end - p < 2 || std::memcmp(p, " r", 2) != 0)
        return false;
    p += 2;
    if (!number(p, end, record) || end - p < text.size() || std::memcmp(p, text.constData(), size_t(text.size())) != 0)
        return false;
    p += text.size();
    return p == end || recordHeadAt(p, end);
}

// The records of process p, thread t must be 0..n-1 in file order with n at
// least returned[p][t]. A line is whole when it is a record of the library's
// layout or a crash record's frame ("#n 0x..."); a line that holds a record
// cut by a kill with the next one glued to it counts as torn, its whole
// records counted as any.
Check checkRecords(const QByteArray &bytes, const QVector<Counters> &returned, const QVector<int> &threads)
{
    Check check;
    QVector<QVector<qint64>> next(returned.size(), QVector<qint64>(maxThreads, 0));
    const char *p = bytes.constData();
    const char *const end = p + bytes.size();
    while (p < end) {
        const char *lineEnd = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)));
        if (!lineEnd)
            lineEnd = end;
        bool torn = !(recordHeadAt(p, lineEnd) || (lineEnd - p > 1 && p[0] == '#'));
        int inLine = 0;
        for (const char *at = p; at < lineEnd;) {
            const char *found = static_cast<const char *>(memmem(at, size_t(lineEnd - at), "[INFO ] p", 9));
            if (!found)
                break;
            at = found + 9;
            qint64 process, thread, record;
            if (found - p < 23 || !childRecordAt(found - 23, lineEnd, process, thread, record)) {
                torn = torn || found - 23 == p || inLine > 0; // a cut record of a child's
                continue;
            }
            torn = torn || found - 23 != p || inLine > 0;
            ++inLine;
            if (process >= returned.size() || thread >= threads[int(process)]) {
                check.failure = QStringLiteral("a record of no child: ") + QString::fromUtf8(p, int(lineEnd - p));
                return check;
            }
            qint64 &due = next[int(process)][int(thread)];
            if (record != due) {
                check.failure
                    = QStringLiteral("p%1 t%2: record %3 where %4 was due (%5)")
                          .arg(process)
                          .arg(thread)
                          .arg(record)
                          .arg(due)
                          .arg(record < due ? QStringLiteral("twice or out of order") : QStringLiteral("lost"));
                return check;
            }
            ++due;
        }
        if (torn && lineEnd > p) {
            ++check.tornLines;
            check.tornSample = QByteArray(p, int(qMin<qint64>(lineEnd - p, 300)));
        }
        p = lineEnd + 1;
    }
    for (int p = 0; p < returned.size(); ++p) {
        for (int t = 0; t < threads[p]; ++t) {
            const qint64 due = qint64(returned[p].returned[t]);
            if (next[p][t] < due) {
                check.failure = QStringLiteral("p%1 t%2: %3 records whose call returned, %4 in the files")
                                    .arg(p)
                                    .arg(t)
                                    .arg(due)
                                    .arg(next[p][t]);
                return check;
            }
            check.records += due;
            check.extra += next[p][t] - due;
        }
    }
    return check;
}

// A logger that starts on the folder, as the next run of the app would: it
// writes what the children left.
void recover(const QString &folder, unsigned int limitKB)
{
    classlogs *const logger = classlogs::createInstance();
    logger->setlogFolderName(folder);
    logger->setLogFileName(baseName, limitKB, 99);
    logger->setVerbosityFile(4);
    logger->initLogFile();
    delete logger;
}

struct Child
{
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
    QString folder;
    QString counters;
    QByteArray output;
};

bool waitForLine(QProcess &process, QByteArray &seen, const QByteArray &line, int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        seen += process.readAllStandardOutput();
        if (seen.contains(line))
            return true;
        const int left = milliseconds - int(timer.elapsed());
        if (left <= 0 || !process.waitForReadyRead(left))
            return (seen += process.readAllStandardOutput()).contains(line);
    }
}

// Child arguments: folder, counter file, process index, threads, buffer
// bytes, asynchronous (1/0), ending (run, segv, abort), crash after (records
// of thread 0), size limit in KiB, records per thread.
void startChild(Child &child, const QStringList &arguments)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LIBLOGS_TEST_CHILD"), QStringLiteral("logger"));
    QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
    asan += QStringLiteral(":detect_leaks=0:handle_segv=0:handle_abort=0");
    env.insert(QStringLiteral("ASAN_OPTIONS"), asan);
    child.process->setProcessEnvironment(env);
    child.process->setProcessChannelMode(QProcess::SeparateChannels);
    testsupport::startBuiltExecutable(*child.process, QCoreApplication::applicationFilePath(), arguments);
}

QString makeCounters(const QString &path)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(QByteArray(int(sizeof(Counters)), '\0'));
    return path;
}

// A forked child's end, waited for 20 s at most: one stuck on a lock is
// killed then, and 0 returned in place of its pid.
pid_t waitBounded(pid_t child, int &status)
{
    pid_t ended = 0;
    QElapsedTimer waited;
    waited.start();
    while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 && waited.elapsed() < 20000)
        QThread::msleep(2);
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    return ended;
}

int scaled(int normal, int sanitizer, int emulator)
{
    if (testsupport::underEmulator())
        return emulator;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    Q_UNUSED(normal);
    return sanitizer;
#else
    Q_UNUSED(sanitizer);
    return normal;
#endif
}

// A bindfs mount of a folder of its own (Android's shared storage is FUSE),
// its daemon in the foreground so that the test can stop it.
class FuseMount
{
public:
    bool mount()
    {
        if (!QFile::exists(QStringLiteral("/dev/fuse"))
            || QStandardPaths::findExecutable(QStringLiteral("bindfs")).isEmpty())
            return false;
        backing = dir.filePath(QStringLiteral("backing"));
        point = dir.filePath(QStringLiteral("mount"));
        if (!QDir().mkdir(backing) || !QDir().mkdir(point))
            return false;
        daemon.start(QStringLiteral("bindfs"), {QStringLiteral("-f"), backing, point});
        if (!daemon.waitForStarted(10000))
            return false;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 10000 && daemon.state() == QProcess::Running) {
            if (mounted())
                return true;
            daemon.waitForFinished(20);
        }
        return false;
    }
    ~FuseMount()
    {
        if (daemon.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(daemon.processId()), SIGCONT);
        QProcess::execute(QStringLiteral("fusermount"), {QStringLiteral("-u"), point});
        if (!daemon.waitForFinished(10000)) {
            daemon.kill();
            daemon.waitForFinished(10000);
        }
    }
    bool mounted() const
    {
        QFile mounts(QStringLiteral("/proc/self/mountinfo"));
        return mounts.open(QIODevice::ReadOnly) && mounts.readAll().contains(" " + QFile::encodeName(point) + " ");
    }
    QString folder(const QString &name) const { return point + QLatin1Char('/') + name; }
    qint64 daemonPid() const { return daemon.processId(); }

private:
    QTemporaryDir dir;
    QString backing;
    QString point;
    QProcess daemon;
};

} // namespace

class tst_AsyncFileProcesses : public QObject
{
    Q_OBJECT

private slots:
    void killNine_data();
    void killNine();
    void crash_data();
    void crash();
    void severalProcesses_data();
    void severalProcesses();
    void callerIndependentOfFuseDaemon();
    void forkedChildLeavesTheBufferAlone();
    void forkedChildRotatesThoughAnotherThreadHeldTheToken();
};

void tst_AsyncFileProcesses::killNine_data()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("bufferBytes");
    QTest::addColumn<int>("limitKB");
    QTest::addColumn<int>("runs");
    QTest::addColumn<bool>("fuse");
    // Several hundred kills in all, spread over a few seconds by running
    // eight children at once.
    QTest::newRow("one thread") << 1 << (4 << 20) << 100000 << scaled(120, 30, 4) << false;
    QTest::newRow("four threads") << 4 << (4 << 20) << 100000 << scaled(120, 30, 4) << false;
    QTest::newRow("four threads, a full buffer") << 4 << (32 << 10) << 100000 << scaled(80, 20, 3) << false;
    QTest::newRow("one thread, rotating") << 1 << (1 << 20) << 16 << scaled(80, 20, 3) << false;
    // The buffer file on a FUSE mount (bindfs), as on Android's shared storage.
    QTest::newRow("four threads, on FUSE") << 4 << (4 << 20) << 100000 << scaled(40, 10, 2) << true;
}

void tst_AsyncFileProcesses::killNine()
{
    QFETCH(int, threads);
    QFETCH(int, bufferBytes);
    QFETCH(int, limitKB);
    QFETCH(int, runs);
    QFETCH(bool, fuse);
    FuseMount mount;
    if (fuse && !mount.mount())
        QSKIP("no FUSE mount: bindfs or /dev/fuse missing");
    const quint32 seed = QRandomGenerator::global()->generate();
    QRandomGenerator random(seed);
    const int parallel = testsupport::underEmulator() ? 2 : 8;
    qint64 records = 0, extra = 0, cutBatches = 0;
    int serial = 0;
    for (int started = 0; started < runs; started += parallel) {
        std::vector<Child> children(size_t(qMin(parallel, runs - started)));
        std::vector<std::unique_ptr<QTemporaryDir>> dirs;
        for (Child &child : children) {
            dirs.push_back(std::make_unique<QTemporaryDir>());
            QVERIFY(dirs.back()->isValid());
            child.folder = fuse ? mount.folder(QStringLiteral("logs%1").arg(++serial))
                                : dirs.back()->filePath(QStringLiteral("logs"));
            QVERIFY(QDir().mkdir(child.folder));
            child.counters = makeCounters(dirs.back()->filePath(QStringLiteral("counters")));
            startChild(child,
                       {child.folder, child.counters, QStringLiteral("0"), QString::number(threads),
                        QString::number(bufferBytes), QStringLiteral("1"), QStringLiteral("run"), QStringLiteral("0"),
                        QString::number(limitKB), QStringLiteral("2000000")});
        }
        for (Child &child : children)
            QVERIFY2(waitForLine(*child.process, child.output, "ready\n", 60000), child.output.constData());
        for (Child &child : children)
            child.process->write("go\n");
        for (Child &child : children)
            QVERIFY(child.process->waitForBytesWritten(10000));
        // A random point of each child's logging: within its first 20 ms
        // (2 ms steps), the worker busy all along.
        std::vector<int> at;
        for (size_t i = 0; i < children.size(); ++i)
            at.push_back(random.bounded(11) * 2);
        QElapsedTimer clock;
        clock.start();
        for (int step = 0; step <= 20; step += 2) {
            while (clock.elapsed() < step)
                QThread::usleep(200);
            for (size_t i = 0; i < children.size(); ++i) {
                if (at[i] == step)
                    ::kill(pid_t(children[i].process->processId()), SIGKILL);
            }
        }
        for (Child &child : children) {
            QVERIFY(child.process->waitForFinished(30000));
            QCOMPARE(child.process->exitStatus(), QProcess::CrashExit);
            recover(child.folder, unsigned(limitKB));
            const QByteArray bytes = folderBytes(child.folder);
            const Check check = checkRecords(bytes, {readCounters(child.counters)}, {threads});
            QVERIFY2(check.failure.isEmpty(), qPrintable(check.failure + QStringLiteral(" (seed %1)").arg(seed)));
            QVERIFY2(check.tornLines == 0, check.tornSample.constData());
            records += check.records;
            extra += check.extra;
            cutBatches += QDir(child.folder)
                              .entryList(QStringList(QStringLiteral(".liblogs-async.*")), QDir::Files | QDir::Hidden)
                              .size();
        }
    }
    QCOMPARE(cutBatches, qint64(0)); // every buffer replayed and removed
    qInfo("%d runs, %lld records whose call had returned found exactly once, %lld more that were copied in", runs,
          records, extra);
}

void tst_AsyncFileProcesses::crash_data()
{
    QTest::addColumn<QString>("ending");
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("runs");
    QTest::newRow("SIGSEGV, one thread") << QStringLiteral("segv") << 1 << scaled(16, 4, 1);
    QTest::newRow("SIGSEGV, four threads") << QStringLiteral("segv") << 4 << scaled(16, 4, 1);
    QTest::newRow("abort, four threads") << QStringLiteral("abort") << 4 << scaled(16, 4, 1);
}

void tst_AsyncFileProcesses::crash()
{
    QFETCH(QString, ending);
    QFETCH(int, threads);
    QFETCH(int, runs);
    const quint32 seed = QRandomGenerator::global()->generate();
    QRandomGenerator random(seed);
    const int parallel = testsupport::underEmulator() ? 1 : 8;
    qint64 records = 0;
    int flushedBeforeRecord = 0;
    for (int started = 0; started < runs; started += parallel) {
        std::vector<Child> children(size_t(qMin(parallel, runs - started)));
        std::vector<std::unique_ptr<QTemporaryDir>> dirs;
        for (Child &child : children) {
            dirs.push_back(std::make_unique<QTemporaryDir>());
            child.folder = dirs.back()->filePath(QStringLiteral("logs"));
            QVERIFY(QDir().mkdir(child.folder));
            child.counters = makeCounters(dirs.back()->filePath(QStringLiteral("counters")));
            startChild(child,
                       {child.folder, child.counters, QStringLiteral("0"), QString::number(threads),
                        QString::number(4 << 20), QStringLiteral("1"), ending,
                        QString::number(100 + random.bounded(20000)), QStringLiteral("100000"),
                        QStringLiteral("30000")});
            child.process->write("go\n");
        }
        for (Child &child : children) {
            QVERIFY(child.process->waitForFinished(testsupport::underEmulator() ? 120000 : 30000));
            QCOMPARE(child.process->exitStatus(), QProcess::CrashExit);
            // What the worker had written before the crash record.
            const QByteArray before = folderBytes(child.folder);
            QVERIFY2(before.contains("[FATAL] "), before.right(300).constData());
            recover(child.folder, 100000);
            const QByteArray bytes = folderBytes(child.folder);
            const Check check = checkRecords(bytes, {readCounters(child.counters)}, {threads});
            QVERIFY2(check.failure.isEmpty(), qPrintable(check.failure + QStringLiteral(" (seed %1)").arg(seed)));
            QVERIFY2(check.tornLines == 0, check.tornSample.constData());
            records += check.records;
            // The crashing thread's returned records came before its crash record.
            Counters crashing = readCounters(child.counters);
            for (int t = 1; t < maxThreads; ++t)
                crashing.returned[t] = 0; // the others go on logging meanwhile
            const Check beforeRecord = checkRecords(before.left(before.indexOf("[FATAL] ")), {crashing}, {threads});
            flushedBeforeRecord += beforeRecord.failure.isEmpty() ? 1 : 0;
        }
    }
    qInfo("%d crashes, %lld records whose call had returned found exactly once; in %d of them all of the crashing "
          "thread's were written before its crash record",
          runs, records, flushedBeforeRecord);
    // The worker has a bounded wait (1 s) to write them; the emulator may be slower.
    if (!testsupport::underEmulator())
        QCOMPARE(flushedBeforeRecord, runs);
}

void tst_AsyncFileProcesses::severalProcesses_data()
{
    QTest::addColumn<QString>("kinds"); // per process: a asynchronous, s synchronous
    QTest::newRow("2 processes") << QStringLiteral("as");
    QTest::newRow("4 processes") << QStringLiteral("asas");
}

void tst_AsyncFileProcesses::severalProcesses()
{
    QFETCH(QString, kinds);
    const int processes = kinds.size();
    const int threads = 2;
    const int perThread = testsupport::underEmulator() ? 800 : 4000;
    const unsigned int limitKB = 64;
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("logs"));
    QVERIFY(QDir().mkdir(folder));
    std::vector<Child> children(static_cast<size_t>(processes));
    for (int p = 0; p < processes; ++p) {
        Child &child = children[size_t(p)];
        child.counters = makeCounters(dir.filePath(QStringLiteral("counters.%1").arg(p)));
        startChild(child,
                   {folder, child.counters, QString::number(p), QString::number(threads), QString::number(64 << 10),
                    kinds[p] == QLatin1Char('a') ? "1" : "0", QStringLiteral("run"), QStringLiteral("0"),
                    QString::number(limitKB), QString::number(perThread)});
    }
    for (Child &child : children)
        QVERIFY2(waitForLine(*child.process, child.output, "ready\n", 60000), child.output.constData());
    for (Child &child : children)
        child.process->write("go\n");
    for (Child &child : children)
        QVERIFY(child.process->waitForBytesWritten(10000));
    // Process 0 (asynchronous) is killed once a quarter of its records returned.
    QElapsedTimer clock;
    clock.start();
    while (readCounters(children[0].counters).returned[0] < quint64(perThread / 4) && clock.elapsed() < 60000
           && children[0].process->state() == QProcess::Running)
        QThread::usleep(500);
    ::kill(pid_t(children[0].process->processId()), SIGKILL);
    QVERIFY(children[0].process->waitForFinished(30000));
    QCOMPARE(children[0].process->exitStatus(), QProcess::CrashExit);
    for (int p = 1; p < processes; ++p) {
        QVERIFY(children[size_t(p)].process->waitForFinished(120000));
        QCOMPARE(children[size_t(p)].process->exitCode(), 0);
    }
    recover(folder, limitKB);
    QVector<Counters> returned;
    QVector<int> threadCounts;
    for (int p = 0; p < processes; ++p) {
        Counters counters = readCounters(children[size_t(p)].counters);
        if (p > 0) {
            for (int t = 0; t < threads; ++t)
                QCOMPARE(counters.returned[t], quint64(perThread));
        }
        returned << counters;
        threadCounts << threads;
    }
    const QByteArray bytes = folderBytes(folder);
    const Check check = checkRecords(bytes, returned, threadCounts);
    QVERIFY2(check.failure.isEmpty(), qPrintable(check.failure));
    // A kill inside the killed process's write(2) cuts that write; with other
    // processes appending after it, the cut record stays in the file with the
    // next process's record glued to it (both records are counted above; the
    // cut one is written whole again), as it does for a synchronous sink
    // killed inside its write. At most that one line.
    QVERIFY2(check.tornLines <= 1, check.tornSample.constData());
    qInfo("%lld records found exactly once, %d cut line(s) left by the kill", check.records, check.tornLines);
}

void tst_AsyncFileProcesses::callerIndependentOfFuseDaemon()
{
    // The daemon stopped: log() still returns (its records wait in the
    // buffer, the worker waits for the daemon); the daemon back: all of them
    // in the file.
    FuseMount mount;
    if (!mount.mount())
        QSKIP("no FUSE mount: bindfs or /dev/fuse missing");
    const QString folder = mount.folder(QStringLiteral("logs"));
    QVERIFY(QDir().mkdir(folder));
    classlogs *const logger = classlogs::createInstance();
    logger->setlogFolderName(folder);
    logger->setLogFileName(baseName, 100000, 99);
    logger->setVerbosityFile(4);
    logger->setAsyncFileSink(true);
    logger->initLogFile();
    QVERIFY(logger->flushAsyncFileSink(10000));
    QCOMPARE(::kill(pid_t(mount.daemonPid()), SIGSTOP), 0);
    std::atomic<int> returned{0};
    const int records = 2000; // far less than the buffer holds
    std::thread caller([&] {
        for (int r = 0; r < records; ++r) {
            logger->log(QStringLiteral("p0 t0 r%1").arg(r) + filler(), Info, QStringLiteral("caller"), __FILE__,
                        __LINE__);
            ++returned;
        }
    });
    QTRY_COMPARE_WITH_TIMEOUT(returned.load(), records, 20000);
    caller.join();
    QCOMPARE(::kill(pid_t(mount.daemonPid()), SIGCONT), 0);
    QVERIFY(logger->flushAsyncFileSink(20000));
    delete logger;
    Counters counters;
    counters.returned[0] = quint64(records);
    const Check check = checkRecords(folderBytes(folder), {counters}, {1});
    QVERIFY2(check.failure.isEmpty(), qPrintable(check.failure));
    QCOMPARE(check.extra, qint64(0));
}

void tst_AsyncFileProcesses::forkedChildLeavesTheBufferAlone()
{
    // A child of fork() shares the parent's mapping but has no worker: its
    // records go straight to the file, none into the parent's rings. Forked
    // again and again while the worker writes, so that some fork falls inside
    // a batch's write: the child must not wait for the token of a worker it
    // does not have.
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("logs"));
    QVERIFY(QDir().mkdir(folder));
    classlogs *const logger = classlogs::createInstance();
    logger->setlogFolderName(folder);
    logger->setLogFileName(baseName, 100000, 99);
    logger->setVerbosityFile(4);
    logger->setAsyncFileSink(true);
    logger->initLogFile();
    // Under the sanitizers a fork is made once, with no other thread of the
    // test's: their allocator, unlike glibc's, may be copied locked into the
    // child by whichever thread was allocating.
    const int forks = scaled(24, 1, 6);
    const bool busyParent = forks > 1;
    const int perChild = 300;
    auto logAs = [&](int process, int thread, int from, int to) {
        for (int r = from; r < to; ++r)
            logger->log(QStringLiteral("p%1 t%2 r%3").arg(process).arg(thread).arg(r) + filler(), Info,
                        QStringLiteral("f"), __FILE__, __LINE__);
    };
    // A second thread of the parent keeps the worker writing.
    std::atomic<bool> forking{true};
    std::atomic<int> busy{0};
    std::thread busyThread([&] {
        for (int r = 0; busyParent && forking.load() && r < 2000000; ++r) {
            logAs(0, 1, r, r + 1);
            busy.store(r + 1);
        }
    });
    QVector<Counters> returned(forks + 1);
    bool allEnded = true;
    for (int n = 1; n <= forks && allEnded; ++n) {
        logAs(0, 0, 100 * (n - 1), 100 * n);
        const pid_t child = ::fork();
        if (child == 0) {
            logAs(n, 0, 0, perChild);
            ::_exit(logger->flushAsyncFileSink(1000) ? 0 : 3);
        }
        if (child < 0)
            break;
        int status = 0;
        const pid_t ended = waitBounded(child, status);
        allEnded = ended == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        returned[n].returned[0] = quint64(perChild);
        returned[0].returned[0] = quint64(100 * n);
    }
    forking = false;
    busyThread.join();
    QVERIFY2(allEnded, "a forked child did not end within 20 s, or failed");
    returned[0].returned[1] = quint64(busy.load());
    QVERIFY(logger->flushAsyncFileSink(10000));
    delete logger;
    QVERIFY(
        QDir(folder).entryList(QStringList(QStringLiteral(".liblogs-async.*")), QDir::Files | QDir::Hidden).isEmpty());
    QVector<int> threads(forks + 1, 1);
    threads[0] = 2;
    const Check check = checkRecords(folderBytes(folder), returned, threads);
    QVERIFY2(check.failure.isEmpty(), qPrintable(check.failure));
    QCOMPARE(check.extra, qint64(0));
    QCOMPARE(check.tornLines, 0);
}

void tst_AsyncFileProcesses::forkedChildRotatesThoughAnotherThreadHeldTheToken()
{
    // The rotation token held at the fork by a thread the child does not have
    // (here a thread of the test; the worker's rotation, a mail or an upload
    // in an application): the child's own rotations must not wait for it.
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("logs"));
    QVERIFY(QDir().mkdir(folder));
    classlogs *const logger = classlogs::createInstance();
    logger->setlogFolderName(folder);
    logger->setLogFileName(baseName, 1, 99); // 1 KB: the child rotates
    logger->setVerbosityFile(4);
    logger->setAsyncFileSink(true);
    logger->initLogFile();
    std::atomic<int> step{0};
    std::thread holder([&step] {
        semaphoreLogRotation.acquire();
        step = 1;
        for (int n = 0; step.load() == 1 && n < 20000; ++n)
            QThread::msleep(1);
        semaphoreLogRotation.release();
    });
    QTRY_COMPARE_WITH_TIMEOUT(step.load(), 1, 10000);
    const pid_t child = ::fork();
    if (child == 0) {
        for (int r = 0; r < 1000; ++r)
            logger->log(QStringLiteral("p1 t0 r%1").arg(r) + filler(), Info, QStringLiteral("f"), __FILE__, __LINE__);
        ::_exit(logger->flushAsyncFileSink(1000) ? 0 : 3);
    }
    int status = 0;
    const pid_t ended = child > 0 ? waitBounded(child, status) : 0;
    step = 2;
    holder.join();
    delete logger;
    QVERIFY(child > 0);
    QVERIFY2(ended == child, "the forked child waited for the token of a thread it does not have");
    QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    QVERIFY(QFile::exists(folder + QLatin1Char('/') + baseName + QStringLiteral(".1.log")));
}

namespace {

// The fault itself, out of the sanitizers' sight (they would report the null
// store and exit, not crash).
#if defined(__clang__)
__attribute__((noinline, no_sanitize("address", "undefined")))
#else
__attribute__((noinline, no_sanitize_address, no_sanitize_undefined))
#endif
void crashBySegv()
{
    volatile int *volatile nowhere = nullptr;
    *nowhere = 1;
}

int loggerMain(const QStringList &arguments)
{
    if (arguments.size() != 11)
        return 2;
    const QString folder = arguments[1];
    const QString countersPath = arguments[2];
    const int process = arguments[3].toInt();
    const int threads = qBound(1, arguments[4].toInt(), maxThreads);
    const qint64 bufferBytes = arguments[5].toLongLong();
    const bool asynchronous = arguments[6] == QLatin1String("1");
    const QString ending = arguments[7];
    const int crashAfter = arguments[8].toInt();
    const unsigned int limitKB = arguments[9].toUInt();
    const int perThread = arguments[10].toInt();

    const int fd = ::open(QFile::encodeName(countersPath).constData(), O_RDWR | O_CLOEXEC);
    void *mapped = fd < 0 ? MAP_FAILED : ::mmap(nullptr, sizeof(Counters), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED)
        return 3;
    auto *counters = static_cast<std::atomic<quint64> *>(mapped);

    classlogs *const logger = classlogs::createInstance();
    logger->setlogFolderName(folder);
    logger->setLogFileName(baseName, limitKB, 99);
    logger->setVerbosityFile(4);
    logger->checkInterval = 20;
    logger->setAsyncFileBufferSize(bufferBytes);
    logger->setAsyncFileSink(asynchronous);
    if (ending != QLatin1String("run"))
        logger->setCrashRecords(true);
    logger->initLogFile();
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    char go[8];
    if (!std::fgets(go, sizeof go, stdin))
        return 4;

    // Thread 0 is the main thread: crash records of other threads are another
    // matter (their stack scan), not this sink's.
    auto run = [=](int t) {
        const QString prefix = QStringLiteral("p%1 t%2 r").arg(process).arg(t);
        for (int r = 0; r < perThread; ++r) {
            if (t == 0 && r == crashAfter && ending == QLatin1String("segv"))
                crashBySegv();
            if (t == 0 && r == crashAfter && ending == QLatin1String("abort"))
                std::abort();
            logger->log(prefix + QString::number(r) + filler(), Info, QStringLiteral("loggerMain"), __FILE__, __LINE__);
            counters[t].store(quint64(r) + 1, std::memory_order_release);
        }
    };
    std::vector<std::thread> workers;
    for (int t = 1; t < threads; ++t)
        workers.emplace_back(run, t);
    run(0);
    for (std::thread &worker : workers)
        worker.join();
    delete logger;
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const QByteArray mode = qgetenv("LIBLOGS_TEST_CHILD");
    QCoreApplication app(argc, argv);
    if (mode == "logger")
        return loggerMain(app.arguments());
    tst_AsyncFileProcesses tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_asyncfile_processes.moc"
