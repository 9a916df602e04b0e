// SPDX-License-Identifier: MIT
// A process killed (SIGKILL) while it compresses rotated files: at each step
// of a compression, and at random moments in a few hundred runs of children
// side by side. Afterwards, once any process's worker has passed over the
// folder, every record is in exactly one file, plain or compressed. The
// children are this executable, started again in a child mode (see main).
#include "emulation.h"
#include "file/compression.h"
#include "logger/classlogs_p.h"
#include "testsupport.h"

#include <liblogs/classlogs.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace utility::logs;
using detail::Codec;
using detail::CompressionWorker;
using testsupport::readFile;

// Fills folders with known records, has child processes compress them, and judges the folder
// twice: as the kill left it and again after a settling pass in this process. Parent and child
// keep step through pipes: the child prints "ready" once its worker is set up, compresses after it
// reads "go", and prints "done" when idle. A test waits for the child's end before it calls
// examine with settled false, then settle, then examine with settled true. The order matters,
// since settle repairs the very state that the first examine has to see.
Q_DECLARE_METATYPE(utility::logs::classlogs::FileCompression)

namespace {

constexpr int rotatedFiles = 3;
// With 73 bytes a record and 7 for the header line, one file comes to 182507 bytes. Record numbers
// must stay within five digits, because examine matches exactly five.
constexpr int recordsPerFile = 2500;

// The reference is into the logger's private part, so callers finish with it before they delete
// the logger.
detail::CompressionWorker &workerOf(classlogs *logger)
{
    return detail::LoggerPrivate::of(*logger).file.compression();
}

const char *codecName(classlogs::FileCompression codec)
{
    return codec == classlogs::ZstdCompression ? "zstd" : "gzip";
}

// Plain rotated files 1..3 of distinct records, as rotations leave them.
void fillFolder(const QString &folder)
{
    QDir().mkpath(folder);
    for (int file = 1; file <= rotatedFiles; ++file) {
        QByteArray bytes("header\n");
        // The fixed width makes record 7 read "r00007", which is the form that examine's pattern
        // looks for.
        for (int n = 0; n < recordsPerFile; ++n)
            bytes += "2024-01-02 03:04:05.678[INFO ] f" + QByteArray::number(file) + " r"
                + QByteArray::number(n).rightJustified(5, '0') + " some text that a record carries\n";
        testsupport::writeFile(QStringLiteral("%1/logging.%2.log").arg(folder).arg(file), bytes);
    }
    // The current log file holds a header and no records; examine skips it, so a record that ended
    // up here would count as missing.
    testsupport::writeFile(folder + QStringLiteral("/logging.log"), "header\n");
}

// What examine found. The counts are filled in even when failure is set, so a caller can rely on
// them after either outcome.
struct FolderState
{
    QString failure; // empty: every record exactly once, every file whole
    int temporaries = 0;
    int pairs = 0; // indices with a plain and a compressed file
    int compressed = 0;
};

// Reads every file of the folder: each record of the three files exactly once.
FolderState examine(const QString &folder, bool settled)
{
    FolderState state;
    QDir dir(folder);
    // Group 1 is the index and group 2 the suffix, empty for a plain file: "logging.2.log.gz"
    // gives "2" and ".gz".
    static const QRegularExpression rotated(QStringLiteral("^logging\\.(\\d+)\\.log(\\.gz|\\.zst)?$"));
    static const QRegularExpression record(QStringLiteral("\\[INFO \\] f(\\d) r(\\d{5}) "));
    // Counts by file number, then by record number. File numbers start at 1, so row 0 stays
    // unused.
    std::vector<std::vector<int>> seen(rotatedFiles + 1, std::vector<int>(recordsPerFile, 0));
    std::vector<int> forms(100, 0);
    // Hidden and system entries are listed too, as QDir leaves them out by default and a stray one
    // would go unnoticed.
    for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        // Temporary files are counted but not read: one may be cut off halfway, and its records
        // are still expected in a plain file.
        if (name.endsWith(QLatin1String(".liblogs-tmp"))) {
            ++state.temporaries;
            continue;
        }
        if (name == QLatin1String("logging.log"))
            continue;
        const QRegularExpressionMatch match = rotated.match(name);
        if (!match.hasMatch()) {
            state.failure += QStringLiteral("unexpected file %1; ").arg(name);
            continue;
        }
        // Counted before the content is read, so a file that fails to decode still shows up in the
        // pairs.
        ++forms[match.captured(1).toInt()];
        QByteArray bytes = readFile(dir.filePath(name));
        if (!match.captured(2).isEmpty()) {
            ++state.compressed;
            QByteArray plain;
            const Codec codec = match.captured(2) == QLatin1String(".gz") ? Codec::Gzip : Codec::Zstd;
            if (!detail::decodeAll(codec, bytes, plain)) {
                state.failure += QStringLiteral("%1 does not decode; ").arg(name);
                continue;
            }
            bytes = plain;
        }
        // The header line and the empty piece after the last newline do not match the record
        // pattern and drop out by themselves.
        const QList<QByteArray> lines = bytes.split('\n');
        for (const QByteArray &line : lines) {
            const QRegularExpressionMatch own = record.match(QString::fromLatin1(line));
            if (own.hasMatch())
                ++seen[own.captured(1).toInt()][own.captured(2).toInt()];
        }
    }
    // An index seen as "logging.2.log" and "logging.2.log.gz" has two forms and makes one pair.
    for (int index = 0; index < 100; ++index)
        state.pairs += forms[index] > 1 ? 1 : 0;
    // A settled folder passes with a count of 1 for each record. Before settling 1 and 2 pass,
    // while 0 and 3 fail.
    for (int file = 1; file <= rotatedFiles; ++file) {
        for (int n = 0; n < recordsPerFile; ++n) {
            // Before the next pass a kill between the rename and the plain
            // file's removal leaves both: twice is the one excess allowed then.
            if (seen[file][n] == 0 || (seen[file][n] > 1 && (settled || seen[file][n] > 2))) {
                // The first bad record ends the check, so a lost file gives one message instead of
                // 2500. Pairs and temporaries are already counted by then.
                state.failure += QStringLiteral("f%1 r%2 seen %3 times; ").arg(file).arg(n).arg(seen[file][n]);
                return state;
            }
        }
    }
    // Before settling, leftovers are no failure here; the caller compares their counts with what
    // it expects.
    if (settled && (state.temporaries > 0 || state.pairs > 0))
        state.failure += QStringLiteral("left after the pass: %1 temporary files, %2 pairs; ")
                             .arg(state.temporaries)
                             .arg(state.pairs);
    return state;
}

// A later process on the folder: its worker settles what a killed one left
// and compresses what is still plain.
QString settle(const QString &folder, classlogs::FileCompression codec)
{
    classlogs *const logger = testsupport::makeLogger();
    logger->setOverrideQDebug(false);
    logger->setlogFolderName(folder);
    logger->setLogFileName(QStringLiteral("logging"), 1024, 10);
    // The worker's settings are made before compression is switched on, so that they hold from its
    // first file.
    workerOf(logger).graceMs = 0;
    workerOf(logger).syncDelayMs = 0;
    logger->setCompressRotatedFiles(codec);
    logger->initLogFile();
    // The result is taken while the logger still exists; the delete then happens after a timeout
    // as well. An empty string returned means success.
    const bool idle = workerOf(logger).waitUntilIdle(60000);
    delete logger;
    return idle ? QString() : QStringLiteral("the settling pass did not end; ");
}

// A compressing child: the child mode "compress" below.
class Compressor
{
public:
    // The arguments are passed in the order in which compressMain reads them, from 1 to 4. A step
    // of -1 is for a child that should run to its end.
    Compressor(const QString &folder, classlogs::FileCompression codec, int killAtStep = -1, int syncDelayMs = 0)
    {
        // Starts from a copy of this process's environment, since setProcessEnvironment replaces
        // the whole set and the child would otherwise lose its paths.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LIBLOGS_TEST_CHILD"), QStringLiteral("compress"));
        process.setProcessEnvironment(env);
        testsupport::startBuiltExecutable(
            process, QCoreApplication::applicationFilePath(),
            {folder, QString::number(int(codec)), QString::number(killAtStep), QString::number(syncDelayMs)});
    }
    // A failed QVERIFY returns from the test at once, so a child may still be running here. It is
    // ended before the temporary folder goes.
    ~Compressor()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }
    // Output may arrive in pieces, so it is gathered in seen and searched as a whole; a line that
    // came earlier is found at once. The limit covers the whole wait: with 60000 ms allowed and
    // 45000 gone, the next read waits at most 15000.
    bool waitFor(const QByteArray &line, int milliseconds)
    {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            seen += process.readAllStandardOutput();
            if (seen.contains(line))
                return true;
            const int left = milliseconds - int(timer.elapsed());
            // waitForReadyRead also returns false when the child ends, so what it printed last is
            // read before the answer is given.
            if (left <= 0 || !process.waitForReadyRead(left))
                return (seen += process.readAllStandardOutput()).contains(line);
        }
    }
    // write only fills QProcess's buffer. No event loop runs here to send it, so the wait is what
    // pushes the line into the pipe.
    bool go()
    {
        process.write("go\n");
        return process.waitForBytesWritten(10000);
    }
    QProcess process;
    QByteArray seen;
};

// Fewer runs where each one is slow. The sanitizer case is settled at compile time and does not
// ask about an emulator.
int randomRuns()
{
#if defined(__SANITIZE_ADDRESS__)
    return 60;
#else
    return testsupport::underEmulator() ? 24 : 200;
#endif
}

} // namespace

// Qt Test calls init before and cleanup after each data row, so every row works in a fresh
// temporary folder.
class tst_CompressionProcesses : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void killedAtEachStep_data();
    void killedAtEachStep();
    void killedAtRandom_data();
    void killedAtRandom();

private:
    std::unique_ptr<QTemporaryDir> dir;
};

void tst_CompressionProcesses::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY2(dir->isValid(), qPrintable(dir->errorString()));
}

void tst_CompressionProcesses::cleanup()
{
    // The logger goes before the folder, so that it does not outlive the place its files are in.
    delete classlogs::instance;
    dir.reset();
}

void tst_CompressionProcesses::killedAtEachStep_data()
{
    QTest::addColumn<classlogs::FileCompression>("codec");
    QTest::addColumn<int>("step");
    QTest::addColumn<int>("temporaries"); // left by the kill
    QTest::addColumn<int>("pairs");
    QTest::addColumn<int>("compressed");
    QTest::addColumn<int>("syncDelayMs"); // the written file's wait for its fsync
    for (const auto codec : {classlogs::GzipCompression, classlogs::ZstdCompression}) {
        const char *const name = codecName(codec);
        QTest::addRow("%s: temporary file made", name)
            << codec << int(CompressionWorker::TemporaryMade) << 1 << 0 << 0 << 0;
        QTest::addRow("%s: half written", name) << codec << int(CompressionWorker::HalfWritten) << 1 << 0 << 0 << 0;
        QTest::addRow("%s: written, waiting for its fsync", name)
            << codec << int(CompressionWorker::TemporaryWritten) << 1 << 0 << 0 << 60000;
        QTest::addRow("%s: written and synced", name)
            << codec << int(CompressionWorker::TemporarySynced) << 1 << 0 << 0 << 0;
        // The rename has turned the temporary file into the compressed one: no temporary, one
        // compressed, and one pair until the plain file is removed. The other two indices are
        // still plain.
        QTest::addRow("%s: renamed, plain file still there", name)
            << codec << int(CompressionWorker::Placed) << 0 << 1 << 1 << 0;
        QTest::addRow("%s: plain file removed", name)
            << codec << int(CompressionWorker::PlainRemoved) << 0 << 0 << 1 << 0;
    }
}

// The child kills itself at the step of its first compression; the folder
// holds what that step leaves, and a later process's pass settles it.
void tst_CompressionProcesses::killedAtEachStep()
{
    QFETCH(classlogs::FileCompression, codec);
    QFETCH(int, step);
    QFETCH(int, temporaries);
    QFETCH(int, pairs);
    QFETCH(int, compressed);
    QFETCH(int, syncDelayMs);
    if (!classlogs::isCompressionAvailable(codec))
        QSKIP("this build has no zstd codec (libzstd not found)");
    const QString folder = dir->filePath(QStringLiteral("logs"));
    fillFolder(folder);
    Compressor child(folder, codec, step, syncDelayMs);
    QVERIFY2(child.waitFor("ready\n", 60000), child.seen.constData());
    QVERIFY(child.go());
    QVERIFY(child.process.waitForFinished(60000));
    // On Unix CrashExit means death by a signal. A child that never met its step would end
    // normally and fail here.
    QCOMPARE(child.process.exitStatus(), QProcess::CrashExit);

    const FolderState killed = examine(folder, false);
    QVERIFY2(killed.failure.isEmpty(), qPrintable(killed.failure));
    QCOMPARE(killed.temporaries, temporaries);
    QCOMPARE(killed.pairs, pairs);
    QCOMPARE(killed.compressed, compressed);

    const QString settling = settle(folder, codec);
    QVERIFY2(settling.isEmpty(), qPrintable(settling));
    const FolderState settled = examine(folder, true);
    QVERIFY2(settled.failure.isEmpty(), qPrintable(settled.failure));
    // All three, so the pass has also compressed the files that the child never reached.
    QCOMPARE(settled.compressed, rotatedFiles);
}

void tst_CompressionProcesses::killedAtRandom_data()
{
    QTest::addColumn<classlogs::FileCompression>("codec");
    QTest::newRow("gzip") << classlogs::GzipCompression;
    QTest::newRow("zstd") << classlogs::ZstdCompression;
}

// Children compress a folder each, side by side, and are killed at a random
// moment of it; each folder is then settled by this process.
void tst_CompressionProcesses::killedAtRandom()
{
    QFETCH(classlogs::FileCompression, codec);
    if (!classlogs::isCompressionAvailable(codec))
        QSKIP("this build has no zstd codec (libzstd not found)");
    const int runs = randomRuns();
    // Half the hardware threads, kept within 2 to 8: 12 threads give 6 and 32 give 8. An unknown
    // count is reported as 0 and gives 2.
    const int parallel = int(qBound(2u, std::thread::hardware_concurrency() / 2, 8u));

    // How long a whole compression of the folder takes here, from "go".
    qint64 spanUs = 0;
    {
        const QString folder = dir->filePath(QStringLiteral("calibration"));
        fillFolder(folder);
        Compressor child(folder, codec);
        QVERIFY2(child.waitFor("ready\n", 60000), child.seen.constData());
        // Started after "ready", so the child's start-up is not part of the span from which the
        // kill moments are drawn.
        QElapsedTimer timer;
        timer.start();
        QVERIFY(child.go());
        QVERIFY2(child.waitFor("done\n", 60000), child.seen.constData());
        spanUs = timer.nsecsElapsed() / 1000;
        QVERIFY(child.process.waitForFinished(60000));
        const FolderState state = examine(folder, true);
        QVERIFY2(state.failure.isEmpty(), qPrintable(state.failure));
        QCOMPARE(state.compressed, rotatedFiles);
    }

    int withTemporary = 0, withPair = 0, untouched = 0, finished = 0;
    QElapsedTimer total;
    total.start();
    for (int first = 0; first < runs; first += parallel) {
        // The last batch may be smaller: 200 runs at 6 side by side make 33 full batches and one
        // of 2.
        const int batch = qMin(parallel, runs - first);
        std::vector<std::unique_ptr<Compressor>> children;
        std::vector<QString> folders;
        for (int k = 0; k < batch; ++k) {
            folders.push_back(dir->filePath(QStringLiteral("run%1").arg(first + k)));
            fillFolder(folders.back());
            children.push_back(std::make_unique<Compressor>(folders.back(), codec));
        }
        // No child gets its "go" until the whole batch is ready; a slow start would otherwise use
        // up the time before its kill.
        for (auto &child : children)
            QVERIFY2(child->waitFor("ready\n", 60000), child->seen.constData());
        // Kill moments over the whole span and a little beyond, in order.
        std::vector<qint64> at;
        // For a span of 100000 us the moments lie between 0 and 120000, so about one in six falls
        // after the calibrated end.
        for (int k = 0; k < batch; ++k)
            at.push_back(qint64(QRandomGenerator::global()->bounded(double(spanUs) * 1.2)));
        QElapsedTimer timer;
        timer.start();
        for (auto &child : children)
            QVERIFY(child->go());
        for (int k = 0; k < batch; ++k) {
            // Moments count from the batch's one timer. One already past means a kill at once:
            // after 70000, a drawn 20000 strikes right behind it.
            const qint64 wait = at[size_t(k)] - timer.nsecsElapsed() / 1000;
            if (wait > 0)
                std::this_thread::sleep_for(std::chrono::microseconds(wait)); // the kill's moment, not a check
            ::kill(pid_t(children[size_t(k)]->process.processId()), SIGKILL);
        }
        for (int k = 0; k < batch; ++k) {
            // The child must be gone before the folder is read, or files could change during the
            // check. Its exit status is left open, as it may have finished before the kill.
            QVERIFY(children[size_t(k)]->process.waitForFinished(60000));
            const FolderState killed = examine(folders[size_t(k)], false);
            QVERIFY2(killed.failure.isEmpty(), qPrintable(folders[size_t(k)] + QStringLiteral(": ") + killed.failure));
            // These four tallies need not add up to the number of runs: a kill between two files,
            // with one compressed and nothing left over, enters none of them.
            withTemporary += killed.temporaries > 0 ? 1 : 0;
            withPair += killed.pairs > 0 ? 1 : 0;
            untouched += killed.compressed == 0 && killed.temporaries == 0 ? 1 : 0;
            finished += killed.compressed == rotatedFiles && killed.pairs == 0 ? 1 : 0;
            const QString settling = settle(folders[size_t(k)], codec);
            QVERIFY2(settling.isEmpty(), qPrintable(settling));
            const FolderState settled = examine(folders[size_t(k)], true);
            QVERIFY2(settled.failure.isEmpty(),
                     qPrintable(folders[size_t(k)] + QStringLiteral(": ") + settled.failure));
            QCOMPARE(settled.compressed, rotatedFiles);
            // Removed at once, so that disk use stays at about one batch of folders instead of
            // growing with the runs.
            QDir(folders[size_t(k)]).removeRecursively();
        }
    }
    qInfo("%d kills over a compression of %lld us, %d side by side, in %lld ms: %d before it began, %d with a "
          "temporary file, %d with both forms of an index, %d after it ended",
          runs, spanUs, parallel, total.elapsed(), untouched, withTemporary, withPair, finished);
    // The kills must have met compressions under way, or nothing was tested.
    QVERIFY2(withTemporary > 0, "no kill met a compression under way");
}

namespace {

// A global, because the hook is a plain function that receives the step and nothing else.
int killAt = -1;

// SIGKILL cannot be caught, so no destructor or buffer flush tidies up after the step.
void killHere(CompressionWorker::Step step)
{
    if (int(step) == killAt)
        ::kill(::getpid(), SIGKILL);
}

// Compresses the folder's rotated files, killing itself at a step when told.
int compressMain(const QStringList &arguments)
{
    // The program's name and four values. Each early return has its own exit code: 2 for wrong
    // arguments, 3 for no "go", 4 for a worker that did not become idle.
    if (arguments.size() != 5)
        return 2;
    classlogs *const logger = testsupport::makeLogger();
    logger->setOverrideQDebug(false);
    logger->setlogFolderName(arguments[1]);
    logger->setLogFileName(QStringLiteral("logging"), 1024, 10);
    killAt = arguments[3].toInt();
    workerOf(logger).graceMs = 0;
    workerOf(logger).syncDelayMs = arguments[4].toInt();
    workerOf(logger).stepHook = killHere;
    std::fputs("ready\n", stdout);
    // Standard output is a pipe here and so fully buffered; without the flush the parent would
    // wait for "ready" until its timeout.
    std::fflush(stdout);
    char go[8];
    // Blocks until the parent's line arrives. If the parent closes the pipe instead, fgets returns
    // null and the child ends.
    if (!std::fgets(go, sizeof go, stdin))
        return 3;
    // Compression is switched on only now, so the parent's clock, started just before "go", covers
    // all of it.
    logger->setCompressRotatedFiles(classlogs::FileCompression(arguments[2].toInt()));
    if (!workerOf(logger).waitUntilIdle(60000))
        return 4;
    // Said before the logger is deleted, which keeps the teardown out of the measured span.
    std::fputs("done\n", stdout);
    std::fflush(stdout);
    delete logger;
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const QByteArray mode = qgetenv("LIBLOGS_TEST_CHILD");
    QCoreApplication app(argc, argv);
    // The child turns off before qExec, which would take the folder and numbers for test options.
    // Without the variable the mode is empty and the tests run.
    if (mode == "compress")
        return compressMain(app.arguments());
    tst_CompressionProcesses tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_compression_processes.moc"
