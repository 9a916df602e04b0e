// SPDX-License-Identifier: MIT
// Several processes log into one folder at once, through many rotations:
// afterwards every record is in exactly one file, in order, no line is torn,
// no header stands inside a file and the rotated indices have no gaps. Also
// with one writer killed halfway, with the holder of the folder lock killed
// or stuck, and with the rotation counter of the kept-open files cut short or
// replaced under them. The writers are this executable, started again in a
// child mode (see main).
#include "emulation.h"
#include "testsupport.h"

#include <liblogs/classlogs.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace utility::logs;
using testsupport::readFile;

namespace {

const QString baseName = QStringLiteral("procs");
const QString header = QStringLiteral("procs header");
constexpr unsigned int limitKB = 4;
constexpr int recordsPerWriter = 5000;

// Each writer checks the size after this many of its own lines times the
// number of writers: whatever the timing, at most about 5000 / 60 checks (and
// rotations) happen in a run, fewer than the 99 rotated files kept, so no
// record is deleted; and between two checks the file grows by about 60 lines
// of every writer, past the 4 KiB limit, so nearly every check rotates.
constexpr int intervalPerWriter = 60;

QString fileName(const QString &folder, int index)
{
    return index == 0 ? QStringLiteral("%1/%2.log").arg(folder, baseName)
                      : QStringLiteral("%1/%2.%3.log").arg(folder, baseName).arg(index);
}

// The process's logger on the test's folder and names.
classlogs *folderLogger(const QString &folder)
{
    classlogs *const logger = testsupport::makeLogger();
    logger->setlogFolderName(folder);
    logger->setLogFileName(baseName, limitKB, 99);
    logger->setLogFileHeader(header);
    return logger;
}

// Reads the child's output into seen until it holds line; false after the
// time-out or the child's end without it.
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

// The library's new file of a rotation trades names with the current file in
// one step where the file system can (renameat2 with RENAME_EXCHANGE); elsewhere
// the current name is missing for a moment, and a writer's record may start a
// file without its header.
bool namesExchangeIn(const QString &folder)
{
#if defined(SYS_renameat2)
    const QString a = folder + QStringLiteral("/exchange.a");
    const QString b = folder + QStringLiteral("/exchange.b");
    if (!QDir().mkpath(folder) || !QFile(a).open(QIODevice::WriteOnly) || !QFile(b).open(QIODevice::WriteOnly))
        return false;
    const bool exchanged = ::syscall(SYS_renameat2, AT_FDCWD, QFile::encodeName(a).constData(), AT_FDCWD,
                                     QFile::encodeName(b).constData(), 1 << 1 /* RENAME_EXCHANGE */)
        == 0;
    return QFile::remove(a) && QFile::remove(b) && exchanged;
#else
    Q_UNUSED(folder);
    return false;
#endif
}

// One writer child: the child mode "writer" below.
struct Writer
{
    QProcess process;
    QByteArray output;
};

class Writers
{
public:
    // keptOpen: bit i set, writer i keeps its file open; -1 as the run says.
    // pauseAtHalf: each writer waits at half its records until resume().
    Writers(const QString &folder, int count, int keptOpen = -1, bool pauseAtHalf = false)
    {
        for (int index = 0; index < count; ++index) {
            writers.emplace_back(new Writer);
            QProcess &process = writers.back()->process;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("LIBLOGS_TEST_CHILD"), QStringLiteral("writer"));
            if (keptOpen >= 0)
                env.insert(QStringLiteral("LIBLOGS_TEST_KEEP_FILE_OPEN"), (keptOpen >> index) & 1 ? "1" : "0");
            if (pauseAtHalf)
                env.insert(QStringLiteral("LIBLOGS_TEST_PAUSE_AT_HALF"), QStringLiteral("1"));
            process.setProcessEnvironment(env);
            process.setProcessChannelMode(QProcess::SeparateChannels);
            testsupport::startBuiltExecutable(process, QCoreApplication::applicationFilePath(),
                                              {folder, QString::number(index), QString::number(recordsPerWriter),
                                               QString::number(intervalPerWriter * count)});
        }
    }
    ~Writers()
    {
        for (auto &writer : writers) {
            if (writer->process.state() != QProcess::NotRunning) {
                writer->process.kill();
                writer->process.waitForFinished(10000);
            }
        }
    }

    // All ready, then all start at once.
    bool start()
    {
        for (auto &writer : writers)
            if (!waitForLine(writer->process, writer->output, "ready\n", 60000))
                return false;
        for (auto &writer : writers)
            writer->process.write("go\n");
        for (auto &writer : writers)
            if (!writer->process.waitForBytesWritten(10000))
                return false;
        return true;
    }

    // Every writer at half its records (pauseAtHalf), then all go on.
    bool atHalf()
    {
        for (auto &writer : writers)
            if (!waitForLine(writer->process, writer->output, "half\n", 60000))
                return false;
        return true;
    }
    bool resume()
    {
        for (auto &writer : writers)
            writer->process.write("on\n");
        for (auto &writer : writers)
            if (!writer->process.waitForBytesWritten(10000))
                return false;
        return true;
    }

    bool finish(int except = -1)
    {
        for (int index = 0; index < int(writers.size()); ++index) {
            QProcess &process = writers[index]->process;
            if (index == except)
                continue;
            if (process.state() != QProcess::NotRunning && !process.waitForFinished(120000))
                return false;
            if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
                return false;
            writers[index]->output += process.readAllStandardOutput();
        }
        return true;
    }

    Writer &operator[](int index) { return *writers[index]; }

private:
    std::vector<std::unique_ptr<Writer>> writers;
};

struct FolderCheck
{
    QString failure; // empty when every check passed
    int rotatedFiles = 0;
    int rotations = 0; // "Start rotating" records
    int filesWithoutHeader = 0;
    QStringList counterWarnings; // "Rotation counter ..." records
};

// Reads the current and rotated files and checks them. Every writer but
// `killed` must have all its records; `killed` a gapless run from 0 of at least
// killedAtLeast. With gapless, the indices must be 1..n without a hole (a
// process killed within its shift of the rotated files leaves a hole, which
// later rotations carry on, as they do for any missing index). With
// forcedRotations the writers rotated whatever the size, too.
FolderCheck checkFolder(const QString &folder, int writers, int killed, int killedAtLeast, bool gapless,
                        bool forcedRotations = false)
{
    FolderCheck check;
    QDir dir(folder);
    dir.setFilter(QDir::Files | QDir::Hidden);
    std::map<int, QString> files; // index -> path, 0 the current file
    static const QRegularExpression rotatedName(QStringLiteral("^procs\\.([1-9]\\d*)\\.log$"));
    for (const QString &name : dir.entryList()) {
        const QRegularExpressionMatch match = rotatedName.match(name);
        if (match.hasMatch())
            files[match.captured(1).toInt()] = dir.filePath(name);
        else if (name == QLatin1String("procs.log"))
            files[0] = dir.filePath(name);
        else if (killed < 0 || name != QLatin1String(".procs.log.new"))
            check.failure += QStringLiteral("unexpected file %1; ").arg(name);
    }
    if (!files.count(0))
        check.failure += QStringLiteral("no current file; ");
    const int highest = files.empty() ? 0 : files.rbegin()->first;
    check.rotatedFiles = int(files.size()) - int(files.count(0));
    if (gapless && highest != check.rotatedFiles)
        check.failure += QStringLiteral("rotated indices have gaps (%1 files, highest %2); ")
                             .arg(check.rotatedFiles)
                             .arg(highest);
    if (highest >= 99) {
        check.failure += QStringLiteral("index 99 reached: a file may have been deleted");
        return check;
    }

    static const QRegularExpression recordLine(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\[(INFO |WARN )\\] (.*)$"));
    static const QRegularExpression ownRecord(QStringLiteral("^w(\\d) r(\\d{5})$"));
    static const QRegularExpression counterWarning(QStringLiteral("^Rotation counter .*: log files kept open find "
                                                                  "rotations by looking at the file$"));
    const QRegularExpression libraryRecord(QStringLiteral("^(Inititializing log file|Start rotating log files \\.\\.\\."
                                                          "|Rename %1/procs\\.\\d+\\.log to %1/procs\\.\\d+\\.log)$")
                                               .arg(QRegularExpression::escape(folder)));
    std::vector<std::vector<int>> seen(writers, std::vector<int>(recordsPerWriter, 0));
    std::vector<int> last(writers, -1);
    // Oldest first: each writer's records then come in increasing order.
    for (auto file = files.rbegin(); file != files.rend(); ++file) {
        const QByteArray bytes = readFile(file->second);
        if (!bytes.isEmpty() && !bytes.endsWith('\n'))
            check.failure += QStringLiteral("%1 ends inside a line; ").arg(file->second);
        // A writer killed within its swap may leave a rotated file 1 with the
        // header only, which later rotations carry along.
        if (file->first > 0 && killed < 0 && !forcedRotations && bytes.size() <= qint64(limitKB) * 1024)
            check.failure
                += QStringLiteral("%1 was rotated while small (%2 bytes); ").arg(file->second).arg(bytes.size());
        const QList<QByteArray> lines = bytes.split('\n');
        for (int i = 0; i < lines.size() - 1; ++i) {
            const QString line = QString::fromUtf8(lines[i]);
            if (line == header) {
                if (i > 0)
                    check.failure += QStringLiteral("header at line %1 of %2; ").arg(i + 1).arg(file->second);
                continue;
            }
            if (i == 0)
                ++check.filesWithoutHeader;
            const QRegularExpressionMatch record = recordLine.match(line);
            const bool info = record.captured(1) == QLatin1String("INFO ");
            const QRegularExpressionMatch own = ownRecord.match(record.captured(2));
            if (record.hasMatch() && !info) {
                if (counterWarning.match(record.captured(2)).hasMatch())
                    check.counterWarnings << record.captured(2);
                else
                    check.failure += QStringLiteral("unexpected warning in %1: %2; ").arg(file->second, line);
            } else if (own.hasMatch() && own.captured(1).toInt() < writers) {
                const int writer = own.captured(1).toInt();
                const int number = own.captured(2).toInt();
                if (number >= recordsPerWriter)
                    check.failure += QStringLiteral("record out of range: %1; ").arg(line);
                else if (++seen[writer][number] == 1 && number < last[writer])
                    check.failure += QStringLiteral("w%1 r%2 after r%3 in %4; ")
                                         .arg(writer)
                                         .arg(number)
                                         .arg(last[writer])
                                         .arg(file->second);
                last[writer] = std::max(last[writer], number);
            } else if (record.hasMatch() && libraryRecord.match(record.captured(2)).hasMatch()) {
                check.rotations += record.captured(2).startsWith(QLatin1String("Start")) ? 1 : 0;
            } else {
                check.failure += QStringLiteral("torn or foreign line in %1: %2; ").arg(file->second, line);
            }
        }
    }
    for (int writer = 0; writer < writers; ++writer) {
        int present = 0;
        while (present < recordsPerWriter && seen[writer][present] == 1)
            ++present;
        const int wanted = writer == killed ? killedAtLeast : recordsPerWriter;
        bool rest = true;
        for (int n = present; n < recordsPerWriter; ++n)
            rest = rest && seen[writer][n] == 0;
        if (present < wanted || !rest)
            check.failure += QStringLiteral("w%1: records 0..%2 once each, then %3 at r%2 (%4 wanted); ")
                                 .arg(writer)
                                 .arg(present)
                                 .arg(present < recordsPerWriter ? seen[writer][present] : 0)
                                 .arg(wanted);
    }
    return check;
}

// A child of the "hold" mode: holds the folder lock until it is killed.
class LockHolder
{
public:
    explicit LockHolder(const QString &folder)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LIBLOGS_TEST_CHILD"), QStringLiteral("hold"));
        process.setProcessEnvironment(env);
        testsupport::startBuiltExecutable(process, QCoreApplication::applicationFilePath(), {folder});
    }
    ~LockHolder()
    {
        process.kill();
        process.waitForFinished(10000);
    }
    bool locked() { return waitForLine(process, output, "locked\n", 60000); }
    QProcess process;

private:
    QByteArray output;
};

} // namespace

class tst_LogFilesProcesses : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void writersShareTheFolder_data();
    void writersShareTheFolder();
    void someWritersKeepTheFileOpen_data();
    void someWritersKeepTheFileOpen();
    void keptFileFollowsAnotherProcess_data();
    void keptFileFollowsAnotherProcess();
    void keptFileRemovedByHand();
    void counterFileTampered_data();
    void counterFileTampered();
    void initLogFileWhileOthersLog();
    void writerKilledHalfway();
    void lockHolderKilled();
    void lockHolderStuck();
    void nothingLeftInTheFolder();

private:
    std::unique_ptr<QTemporaryDir> dir;
    QString folder;
};

void tst_LogFilesProcesses::init()
{
    dir.reset(new QTemporaryDir);
    QVERIFY2(dir->isValid(), qPrintable(dir->errorString()));
    folder = dir->filePath(QStringLiteral("logs"));
}

void tst_LogFilesProcesses::cleanup()
{
    delete classlogs::instance;
    dir.reset();
}

void tst_LogFilesProcesses::writersShareTheFolder_data()
{
    QTest::addColumn<int>("writers");
    // Each run starts the writers afresh, so the races fall differently. A run
    // takes about 0.1 s natively and about 1 s under the ARM emulator, which
    // starts every writer as a new emulated process: one run of each there.
    const int runs = testsupport::underEmulator() ? 1 : 3;
    for (int run = 1; run <= runs; ++run) {
        QTest::addRow("2 processes, run %d", run) << 2;
        QTest::addRow("4 processes, run %d", run) << 4;
    }
}

void tst_LogFilesProcesses::writersShareTheFolder()
{
    QFETCH(int, writers);
    const bool exchanges = namesExchangeIn(folder);
    QElapsedTimer timer;
    timer.start();
    Writers children(folder, writers);
    QVERIFY2(children.start(), "a writer did not start");
    QVERIFY2(children.finish(), "a writer did not finish");
    const FolderCheck check = checkFolder(folder, writers, -1, 0, true);
    QVERIFY2(check.failure.isEmpty(), qPrintable(check.failure));
    qInfo("%d x %d records in %lld ms: %d rotations, %d files without a header line", writers, recordsPerWriter,
          timer.elapsed(), check.rotations, check.filesWithoutHeader);
    QVERIFY2(check.rotatedFiles > 20, "too few rotations to test anything");
    // Each rotation leaves exactly one rotated file: none was repeated on a
    // file another process had just started, none was lost.
    QCOMPARE(check.rotations, check.rotatedFiles);
    // Only the very first file can lack its header: a writer's first record
    // may create it (as for one process). A new file of a rotation appears
    // with its header.
    if (exchanges)
        QVERIFY2(check.filesWithoutHeader <= 1, qPrintable(QString::number(check.filesWithoutHeader)));
}

// Writers with the file kept open and writers that open it for each record,
// through the same rotations: the same checks as above.
void tst_LogFilesProcesses::someWritersKeepTheFileOpen_data()
{
    QTest::addColumn<int>("writers");
    QTest::addColumn<int>("keptOpen");
    QTest::newRow("2 processes, one keeps it open") << 2 << 0x1;
    QTest::newRow("4 processes, two keep it open") << 4 << 0x5;
    QTest::newRow("4 processes, all keep it open") << 4 << 0xf;
}

void tst_LogFilesProcesses::someWritersKeepTheFileOpen()
{
    QFETCH(int, writers);
    QFETCH(int, keptOpen);
    Writers children(folder, writers, keptOpen);
    QVERIFY2(children.start(), "a writer did not start");
    QVERIFY2(children.finish(), "a writer did not finish");
    const FolderCheck check = checkFolder(folder, writers, -1, 0, true);
    QVERIFY2(check.failure.isEmpty(), qPrintable(check.failure));
    QVERIFY2(check.rotatedFiles > 20, "too few rotations to test anything");
    QCOMPARE(check.rotations, check.rotatedFiles);
}

// This process keeps its file open; another one rotates or empties the file
// or purges the folder. The very next record of this process goes where the
// other process's change says.
void tst_LogFilesProcesses::keptFileFollowsAnotherProcess_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QByteArray>("currentBefore"); // the current file before this process's record
    QTest::newRow("rotation") << "rotate" << QByteArray("procs header\n");
    QTest::newRow("emptying") << "empty" << QByteArray("procs header\n");
    QTest::newRow("purge") << "purge" << QByteArray();
}

void tst_LogFilesProcesses::keptFileFollowsAnotherProcess()
{
    QFETCH(QString, operation);
    QFETCH(QByteArray, currentBefore);
    classlogs *const logger = folderLogger(folder);
    logger->setKeepLogFileOpen(true);
    logger->setVerbosityFile(6);
    QVERIFY(logger->initLogFile());
    QVERIFY(logger->rollingFile()); // a rotated file for the purge
    logger->log(QStringLiteral("before"), Info, QStringLiteral("test"), __FILE__, __LINE__);
    const QByteArray oldCurrent = readFile(fileName(folder, 0));
    QVERIFY(oldCurrent.endsWith("before\n"));

    QProcess other;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LIBLOGS_TEST_CHILD"), QStringLiteral("operate"));
    env.insert(QStringLiteral("LIBLOGS_TEST_KEEP_FILE_OPEN"), QStringLiteral("0"));
    other.setProcessEnvironment(env);
    testsupport::startBuiltExecutable(other, QCoreApplication::applicationFilePath(), {folder, operation});
    QVERIFY(other.waitForFinished(60000));
    QCOMPARE(other.exitCode(), 0);
    if (!currentBefore.isEmpty())
        QCOMPARE(readFile(fileName(folder, 0)), currentBefore);

    logger->log(QStringLiteral("after"), Info, QStringLiteral("test"), __FILE__, __LINE__);
    const QByteArray current = readFile(fileName(folder, 0));
    QVERIFY2(current.endsWith("[INFO ] after\n"), current.constData());
    if (operation == QLatin1String("rotate")) {
        QVERIFY2(current.startsWith(header.toUtf8() + '\n'), current.constData());
        QCOMPARE(readFile(fileName(folder, 1)), oldCurrent);
    }
    if (operation == QLatin1String("purge"))
        QVERIFY(!QFileInfo::exists(fileName(folder, 1)));
}

// A file removed by another program: the records within the bound (64
// records, 100 ms) may go with it; the file is made again after it and holds
// every later record.
void tst_LogFilesProcesses::keptFileRemovedByHand()
{
    classlogs *const logger = folderLogger(folder);
    logger->setKeepLogFileOpen(true);
    logger->setVerbosityFile(6);
    QVERIFY(logger->initLogFile());
    logger->log(QStringLiteral("kept"), Info, QStringLiteral("test"), __FILE__, __LINE__);
    QVERIFY(QFile::remove(fileName(folder, 0)));
    for (int n = 0; n < 64; ++n)
        logger->log(QStringLiteral("within the bound %1").arg(n), Info, QStringLiteral("test"), __FILE__, __LINE__);
    for (int n = 0; n < 10; ++n)
        logger->log(QStringLiteral("after %1").arg(n), Info, QStringLiteral("test"), __FILE__, __LINE__);
    QByteArray current = readFile(fileName(folder, 0));
    for (int n = 0; n < 10; ++n)
        QVERIFY2(current.contains(QByteArray("[INFO ] after ") + QByteArray::number(n) + '\n'), current.constData());

    // By time: one record 100 ms after the last check.
    QVERIFY(QFile::remove(fileName(folder, 0)));
    QTest::qWait(150); // the time bound is what is tested
    logger->log(QStringLiteral("late"), Info, QStringLiteral("test"), __FILE__, __LINE__);
    current = readFile(fileName(folder, 0));
    QVERIFY2(current.endsWith("[INFO ] late\n"), current.constData());
}

// The counter that tells kept-open files of a rotation, cut short or replaced
// while four processes log (two keep the file open): a read of a mapping past
// its file's end would end every one of them (SIGBUS). None crashes, no
// record is lost, and each says once that the counter is not used, a writer
// that only bumps it at its rotations too. A symbolic link in its place is
// not followed: the file it leads to stays as it was. A deleted counter is
// made again; a writer that only bumps it tells it from the one it bumped
// before by its inode, which the new one may have taken over: it says so at
// most once.
void tst_LogFilesProcesses::counterFileTampered_data()
{
    QTest::addColumn<QString>("tamper");
    QTest::addColumn<bool>("bumpersTell");
    QTest::newRow("truncated") << "truncate" << true;
    QTest::newRow("replaced by a symlink") << "symlink" << true;
    QTest::newRow("filled with garbage") << "garbage" << true;
    QTest::newRow("deleted") << "delete" << false;
}

void tst_LogFilesProcesses::counterFileTampered()
{
    QFETCH(QString, tamper);
    QFETCH(bool, bumpersTell);
    constexpr int writers = 4;
    constexpr int keptOpen = 0x5;
    const QString counter = dir->filePath(QStringLiteral(".logs.liblogs-rotation"));
    const QString victim = testsupport::writeFile(dir->filePath(QStringLiteral("victim")), "abcd");
    Writers children(folder, writers, keptOpen, true);
    QVERIFY2(children.start(), "a writer did not start");
    QVERIFY2(children.atHalf(), "a writer did not get halfway");
    QCOMPARE(QFileInfo(counter).size(), qint64(4));
    const QByteArray path = QFile::encodeName(counter);
    if (tamper == QLatin1String("truncate")) {
        QVERIFY2(::truncate(path.constData(), 0) == 0, strerror(errno));
    } else if (tamper == QLatin1String("symlink")) {
        const QString link = dir->filePath(QStringLiteral("link"));
        QVERIFY(QFile::link(victim, link));
        QVERIFY2(::rename(QFile::encodeName(link).constData(), path.constData()) == 0, strerror(errno));
    } else if (tamper == QLatin1String("garbage")) {
        testsupport::writeFile(counter, QByteArray(64, 'Z'));
    } else {
        QVERIFY(QFile::remove(counter));
    }
    QVERIFY2(children.resume(), "a writer did not go on");
    QVERIFY2(children.finish(), "a writer did not finish");
    const FolderCheck check = checkFolder(folder, writers, -1, 0, true, true);
    QVERIFY2(check.failure.isEmpty(), qPrintable(check.failure));
    QCOMPARE(check.rotations, check.rotatedFiles);
    int warned = 0;
    for (int index = 0; index < writers; ++index) {
        const QByteArray &output = children[index].output;
        const bool once = output.contains("warnings 1\n");
        QVERIFY2(once || ((!bumpersTell && !((keptOpen >> index) & 1)) && output.contains("warnings 0\n")),
                 qPrintable(QStringLiteral("writer %1: %2").arg(index).arg(QString::fromUtf8(output))));
        warned += once ? 1 : 0;
    }
    QCOMPARE(check.counterWarnings.size(), warned);
    QStringList texts = check.counterWarnings;
    texts.removeDuplicates();
    qInfo("%s", qPrintable(texts.join(QLatin1Char('\n'))));
    QCOMPARE(readFile(victim), QByteArray("abcd"));
    // Made again by the first kept-open writer that missed it.
    if (tamper == QLatin1String("delete"))
        QCOMPARE(QFileInfo(counter).size(), qint64(4));
}

// initLogFile ends a line that a killed writer left unfinished. An append of
// another process that is being copied looks the same for a moment; ending
// that one too would leave an empty line behind it.
void tst_LogFilesProcesses::initLogFileWhileOthersLog()
{
    constexpr int writers = 4;
    classlogs *const logger = folderLogger(folder);
    logger->setOverrideQDebug(false);
    QVERIFY(logger->initLogFile());
    Writers children(folder, writers);
    QVERIFY2(children.start(), "a writer did not start");
    int inits = 0;
    while (inits < 20000 && children[0].process.state() != QProcess::NotRunning) {
        QVERIFY(logger->initLogFile());
        ++inits;
    }
    QVERIFY2(children.finish(), "a writer did not finish");
    const FolderCheck check = checkFolder(folder, writers, -1, 0, true);
    QVERIFY2(check.failure.isEmpty(), qPrintable(check.failure));
    qInfo("%d initLogFile calls while the writers logged", inits);
}

void tst_LogFilesProcesses::writerKilledHalfway()
{
    constexpr int writers = 3;
    constexpr int victim = 1;
    Writers children(folder, writers);
    QVERIFY2(children.start(), "a writer did not start");
    QVERIFY2(waitForLine(children[victim].process, children[victim].output, "half\n", 60000),
             "the victim did not get halfway");
    children[victim].process.kill(); // SIGKILL
    QVERIFY(children[victim].process.waitForFinished(10000));
    QVERIFY2(children.finish(victim), "a writer did not finish");
    const FolderCheck check = checkFolder(folder, writers, victim, recordsPerWriter / 2, false);
    QVERIFY2(check.failure.isEmpty(), qPrintable(check.failure));
    QVERIFY2(check.rotatedFiles > 20, "too few rotations to test anything");
}

// The lock is a real one (the rotation waits for it) and goes with its holder.
void tst_LogFilesProcesses::lockHolderKilled()
{
    classlogs *const logger = folderLogger(folder);
    QVERIFY(logger->initLogFile());
    LockHolder holder(folder);
    QVERIFY2(holder.locked(), "the holder did not take the lock");
    const qint64 holderPid = holder.process.processId();
    std::atomic<bool> killed{false};
    std::thread killer([holderPid, &killed] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        killed = true;
        ::kill(pid_t(holderPid), SIGKILL);
    });
    QElapsedTimer timer;
    timer.start();
    const bool rotated = logger->rollingFile();
    const bool afterTheKill = killed;
    const qint64 waited = timer.elapsed();
    killer.join();
    QVERIFY(rotated);
    QVERIFY(afterTheKill);
    // With its holder, not after the 2 s a stuck holder is given.
    QVERIFY2(waited < 1900, qPrintable(QString::number(waited)));
    QCOMPARE(readFile(fileName(folder, 0)), header.toUtf8() + '\n');
    QVERIFY(readFile(fileName(folder, 1)).startsWith(header.toUtf8() + '\n'));
}

// A holder that never lets go (stopped in a debugger, say) holds a rotation
// back for a bounded time only; the rotation then runs as a lone process's.
void tst_LogFilesProcesses::lockHolderStuck()
{
    classlogs *const logger = folderLogger(folder);
    QVERIFY(logger->initLogFile());
    LockHolder holder(folder);
    QVERIFY2(holder.locked(), "the holder did not take the lock");
    QElapsedTimer timer;
    timer.start();
    QVERIFY(logger->rollingFile());
    const qint64 waited = timer.elapsed();
    QVERIFY2(waited >= 1900 && waited < 10000, qPrintable(QString::number(waited)));
    QCOMPARE(readFile(fileName(folder, 0)), header.toUtf8() + '\n');
    QVERIFY(QFileInfo::exists(fileName(folder, 1)));
}

// The lock is on the folder itself and the new files are made under their
// own names or linked into place: no lock file or scratch file stays behind.
void tst_LogFilesProcesses::nothingLeftInTheFolder()
{
    classlogs *const logger = folderLogger(folder);
    logger->setVerbosityFile(6);
    QVERIFY(logger->initLogFile()); // creates the folder, then the file with its header
    QVERIFY(logger->rollingFile());
    QVERIFY(logger->rollingFile());
    QVERIFY(logger->emptyLogFile());
    QDir logs(folder);
    logs.setFilter(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    QCOMPARE(logs.entryList(QDir::NoFilter, QDir::Name), QStringList({"procs.1.log", "procs.2.log", "procs.log"}));
    QVERIFY(readFile(fileName(folder, 0)).startsWith(header.toUtf8() + '\n'));
    QVERIFY(logger->deleteRotationFiles());
    QCOMPARE(logs.entryList(QDir::NoFilter, QDir::Name), QStringList({"procs.log"}));
}

namespace {

// Child modes, started by the tests above.
int writerMain(const QStringList &arguments)
{
    if (arguments.size() != 5)
        return 2;
    const QString folder = arguments[1];
    const int index = arguments[2].toInt();
    const int records = arguments[3].toInt();
    classlogs *const logger = folderLogger(folder);
    logger->setOverrideQDebug(false);
    logger->checkInterval = arguments[4].toInt();
    logger->setVerbosityFile(6);
    int warnings = 0;
    logger->setVerbositySignal(Warning);
    QObject::connect(logger, &classlogs::logging,
                     [&warnings](const QString &, LogLevel level) { warnings += level == Warning ? 1 : 0; });
    const bool pauseAtHalf = qEnvironmentVariableIsSet("LIBLOGS_TEST_PAUSE_AT_HALF");
    logger->initLogFile();
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    char go[8];
    if (!std::fgets(go, sizeof go, stdin))
        return 3;
    for (int n = 0; n < records; ++n) {
        // With pauseAtHalf, a rotation of its own just before the record at
        // half, which opens the new file: every writer has bumped the counter
        // and one that keeps its file open has it mapped before what is done
        // to it in the pause. After the pause, a writer that keeps its file
        // open reads the counter with its next record; one that does not
        // bumps it at once, in a rotation.
        if (pauseAtHalf && n == records / 2 && !logger->rollingFile())
            return 3;
        logger->log(QStringLiteral("w%1 r%2").arg(index).arg(n, 5, 10, QLatin1Char('0')), Info,
                    QStringLiteral("writer"), __FILE__, __LINE__);
        if (n == records / 2) {
            std::fputs("half\n", stdout);
            std::fflush(stdout);
            if (pauseAtHalf
                && (!std::fgets(go, sizeof go, stdin) || (!testsupport::keepFileOpenRun() && !logger->rollingFile())))
                return 3;
        }
    }
    std::printf("warnings %d\n", warnings);
    std::fflush(stdout);
    delete logger;
    return 0;
}

// One operation of another process on the folder: rotate, empty or purge.
int operateMain(const QStringList &arguments)
{
    if (arguments.size() != 3)
        return 2;
    classlogs *const logger = folderLogger(arguments[1]);
    logger->setOverrideQDebug(false);
    const QString operation = arguments[2];
    const bool done = operation == QLatin1String("rotate") ? logger->rollingFile()
        : operation == QLatin1String("empty")              ? logger->emptyLogFile()
                                                           : logger->deleteRotationFiles();
    delete logger;
    return done ? 0 : 3;
}

// Takes the lock the library takes (flock on the folder) and keeps it.
int holdMain(const QStringList &arguments)
{
    if (arguments.size() != 2)
        return 2;
    const int fd = ::open(QFile::encodeName(arguments[1]).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
        return 3;
    std::fputs("locked\n", stdout);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const QByteArray mode = qgetenv("LIBLOGS_TEST_CHILD");
    QCoreApplication app(argc, argv);
    if (mode == "writer")
        return writerMain(app.arguments());
    if (mode == "hold")
        return holdMain(app.arguments());
    if (mode == "operate")
        return operateMain(app.arguments());
    tst_LogFilesProcesses tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_logfiles_processes.moc"
