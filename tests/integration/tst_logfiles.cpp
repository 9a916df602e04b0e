// SPDX-License-Identifier: MIT
// Log files: names, the file sink, the header, the size check and rotation,
// emptying and purging, the exception guards, and the faults a phone meets
// (folder gone, path unopenable, disk full).
#include "sync/semaphoreguard.h"
#include "testsupport.h"

#include <liblogs/classlogs.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace utility::logs;
using testsupport::readFile;

namespace {

using Recorder = testsupport::LoggingRecorder;

// Stands for a file that does not exist, which fileLines() must keep apart from an empty file;
// that one gives a single empty string.
const QString missing = QStringLiteral("<missing>");

// The file as lines with each record's timestamp cut off ("[INFO ] text");
// the part after the final "\n" is the last element (empty for a whole line).
QStringList fileLines(const QString &path)
{
    if (!QFileInfo::exists(path))
        return QStringList(missing);
    // The lookahead asks for the bracket of the level right behind the stamp, so only record
    // starts are shortened; headers and the later lines of a message stay as they are. A two-line
    // Info record gives "[INFO ] two" and "lines %1".
    static const QRegularExpression stamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}(?=\\[)"));
    QStringList lines = QString::fromUtf8(readFile(path)).split(QLatin1Char('\n'));
    for (QString &line : lines)
        line.remove(stamp);
    return lines;
}

using testsupport::writeFile;

// The path is relative, like that of the current file, and depends on init() having changed into
// the test's own folder. Index 2 gives "logs/logging.2.log".
QString rotated(int index)
{
    return QStringLiteral("logs/logging.%1.log").arg(index);
}

const QString current = QStringLiteral("logs/logging.log");
// 8 + 2000 + 1 = 2009 bytes, more than the 1 KiB limit the rotation tests set. Its first line
// tells where the old content went.
const QByteArray oversized = QByteArray("current\n") + QByteArray(2000, 'x') + '\n';

// Each semaphore rests at one token. Zero means that an operation kept it, two that it was given
// back twice.
bool tokensFree()
{
    return semaphoreLogFileWriting.available() == 1 && semaphoreLogRotation.available() == 1;
}

} // namespace

// Every test works on the process-wide logger made by init() and compares three views of it: the
// files on disk, the records the recorder got through the logging signal, and the logger's own
// counters and flags. The two semaphores are shared by the whole process, so cleanup() checks them
// after each test and data row. Paths are relative to a working folder that is new each time.
class tst_LogFiles : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void setLogFileName_data();
    void setLogFileName();
    void fileNames_data();
    void fileNames();
    void fileSinkAppendsRecordLines();
    void fileSinkCreatesLikeQFile();
    void heldSizeCheckStillWrites();
    void sinkWaitsForTheFileToken();
    void utf8WhateverTheLocale();
    void initLogFile_data();
    void initLogFile();
    void initLogFileResult_data();
    void initLogFileResult();
    void initFile_data();
    void initFile();

    void sizeBoundary_data();
    void sizeBoundary();
    void checkStartsAtThe51stLine();
    void workedRotationExample();
    void rotationCases_data();
    void rotationCases();
    void concurrentChecksRotateOnce();
    void noNestedCheck_data();
    void noNestedCheck();
    void heldCheckIsPutOff();
    void closerThreadEndsWithTheLogger();
    void keepOpenSwitchedFromAnotherThread();

    void emptyLogFile_data();
    void emptyLogFile();
    void purgeExample();
    void purgeSelection_data();
    void purgeSelection();
    void purgeReportsFailedRemoval();

    void exceptionGuards_data();
    void exceptionGuards();

    void folderRemovedWhileLogging();
    void unopenablePath();
    void fullDisk();
    void tornRecordFinishedByTheNext();

private:
    void logRecords(int count, LogLevel level = Debug);
    // Owned by the fixture: made in init() and deleted in cleanup(). A test that deletes it
    // earlier must set it to null, so that the second delete does nothing.
    classlogs *logger = nullptr;
    Recorder recorder;
    QTemporaryDir root;
    int testIndex = 0;
};

void tst_LogFiles::initTestCase()
{
    QVERIFY2(root.isValid(), qPrintable(root.errorString()));
}

// Every test runs in a fresh working folder holding an empty "logs".
void tst_LogFiles::init()
{
    // init() also runs for each data row, so the counter gives every row its own folder and no
    // file is carried over from one row to the next.
    const QString work = root.filePath(QString::number(++testIndex));
    QVERIFY(QDir().mkpath(work + QStringLiteral("/logs")));
    QVERIFY(QDir::setCurrent(work));
    logger = testsupport::makeLogger();
    // Level 6 lets every level into the file and the logging signal, so both can be compared.
    // Tests that need the files free of records turn the file sink off with setVerbosityFile(0).
    logger->setVerbosity(6, 0, 6, 0);
    logger->setLogFileHeader(QStringLiteral("HEADER"));
    // Cleared before it is attached, so each test sees the records of its own logger only.
    recorder.clear();
    recorder.attach(logger);
}

void tst_LogFiles::cleanup()
{
    // The logger goes first, while its working folder is still the current one. The tokens are
    // checked last, so a token lost by a test is reported here and does not leave a later test
    // waiting.
    delete logger;
    logger = nullptr;
    QVERIFY(QDir::setCurrent(root.path()));
    QVERIFY(tokensFree());
}

// The texts start again at "record 0" with each call, which matters where a test calls this twice
// and then looks for a record by its text.
void tst_LogFiles::logRecords(int count, LogLevel level)
{
    for (int i = 0; i < count; ++i)
        logger->log(QStringLiteral("record %1").arg(i), level, QStringLiteral("test"), __FILE__, __LINE__);
}

// ---------------------------------------------------------------------------
// Names and the sink

void tst_LogFiles::setLogFileName_data()
{
    QTest::addColumn<uint>("sizeKB");
    QTest::addColumn<uint>("fileCount");
    QTest::addColumn<uint>("storedSize");
    QTest::addColumn<uint>("storedCount");
    // Both values have a lower bound of 1, and the file count also an upper one of 99. The size
    // has no upper bound here: 0xFFFFFFFF is stored as it is.
    QTest::newRow("zero and zero") << 0u << 0u << 1u << 1u;
    QTest::newRow("99 files stay") << 7u << 99u << 7u << 99u;
    QTest::newRow("100 files") << 1u << 100u << 1u << 99u;
    QTest::newRow("huge values") << 0xFFFFFFFFu << 0xFFFFFFFFu << 0xFFFFFFFFu << 99u;
}

void tst_LogFiles::setLogFileName()
{
    QFETCH(uint, sizeKB);
    QFETCH(uint, fileCount);
    // Called on another object, it sets the process-wide logger.
    classlogs other;
    QVERIFY(other.setLogFileName(QStringLiteral("app"), sizeKB, fileCount));
    QCOMPARE(logger->logFileName, QStringLiteral("app"));
    QTEST(logger->maxFileSizeKB, "storedSize");
    QTEST(logger->maxLogFiles, "storedCount");
    QCOMPARE(other.logFileName, QStringLiteral("logging"));
}

// The name is the folder, a slash, the base name, the suffix and ".log", joined without any
// cleaning up. An empty folder therefore gives a path at the root, "/logging.log", and a folder
// that ends in a slash gives two in a row.
void tst_LogFiles::fileNames_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("name");
    QTest::newRow("current") << "logs"
                             << "logging"
                             << ""
                             << "logs/logging.log";
    QTest::newRow("rotated 1") << "logs"
                               << "logging"
                               << ".1"
                               << "logs/logging.1.log";
    QTest::newRow("rotated 99") << "logs"
                                << "logging"
                                << ".99"
                                << "logs/logging.99.log";
    QTest::newRow("empty folder") << ""
                                  << "logging"
                                  << ""
                                  << "/logging.log";
    QTest::newRow("folder ending in /") << "/var/log/"
                                        << "app"
                                        << ".2"
                                        << "/var/log//app.2.log";
    QTest::newRow("dot in base") << "logs"
                                 << "my.app"
                                 << ""
                                 << "logs/my.app.log";
}

void tst_LogFiles::fileNames()
{
    QFETCH(QString, folder);
    QFETCH(QString, base);
    QFETCH(QString, suffix);
    // Both read and set the object they are called on.
    classlogs other;
    QVERIFY(other.setlogFolderName(folder));
    other.logFileName = base;
    QTEST(other.getLogFileName(suffix), "name");
    QCOMPARE(logger->logFolderName, QStringLiteral("logs"));
}

void tst_LogFiles::fileSinkAppendsRecordLines()
{
    // Level 4 admits Error (2) and Info (4) and keeps Debug (5) out of the file.
    logger->setVerbosityFile(4);
    logger->log(QStringLiteral("disk full"), Error, QStringLiteral("f"), __FILE__, __LINE__);
    logger->log(QStringLiteral("not taken"), Debug, QStringLiteral("f"), __FILE__, __LINE__);
    // The "%1" must reach the file unchanged, so the message may not be used as a format on its
    // way there.
    logger->log(QStringLiteral("two\nlines %1"), Info, QStringLiteral("f"), __FILE__, __LINE__);
    // Created by the sink itself: no header.
    QCOMPARE(fileLines(current), QStringList({"[ERROR] disk full", "[INFO ] two", "lines %1", ""}));
    // Records are counted, not lines: two were taken by the file sink, although they fill three
    // lines, and the Debug record is not counted.
    QCOMPARE(logger->linesSinceCheck.load(), 2);
    const QByteArray bytes = readFile(current);
    QVERIFY2(
        QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\[ERROR\\] disk full\n"))
            .match(QString::fromUtf8(bytes))
            .hasMatch(),
        bytes.constData());
}

void tst_LogFiles::fileSinkCreatesLikeQFile()
{
    // With this mask a file created with 0666 ends up as 0640. The mask belongs to the whole
    // process, so it is put back as soon as both files exist, before a check can leave the
    // function.
    const mode_t previous = umask(027);
    logger->log(QStringLiteral("x"), Info, QStringLiteral("f"), __FILE__, __LINE__);
    QFile reference(QStringLiteral("logs/reference"));
    QVERIFY(reference.open(QIODevice::WriteOnly | QIODevice::Append));
    reference.close();
    umask(previous);
    struct stat sink, qt;
    QCOMPARE(::stat(current.toLocal8Bit().constData(), &sink), 0);
    QCOMPARE(::stat("logs/reference", &qt), 0);
    QCOMPARE(sink.st_mode & 07777, mode_t(0640));
    QCOMPARE(sink.st_mode & 07777, qt.st_mode & 07777);
}

void tst_LogFiles::heldSizeCheckStillWrites()
{
    // 60 records are more than the interval of 50, yet all get into the file; with its empty last
    // element the list has 61 entries. While the hold is set, the records do not raise the count.
    logger->holdSizeCheck = true;
    logRecords(60);
    QCOMPARE(fileLines(current).size(), 61);
    QCOMPARE(logger->linesSinceCheck.load(), 0);
}

// State letter of a thread of this process ('R' running, 'S' sleeping, ...).
char threadState(long tid)
{
    const QByteArray stat = readFile(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
    // The thread name stands in parentheses and may itself hold blanks or a ')', so the search
    // runs from the end. The state follows after one blank: "42 (a b) S" gives 'S'. Text too short
    // for that, as from a thread that is gone, gives '?'.
    const int end = stat.lastIndexOf(')');
    return end > 0 && end + 2 < stat.size() ? stat[end + 2] : '?';
}

// The threads of this process with this name.
int threadsNamed(const QByteArray &name)
{
    int count = 0;
    const QStringList tasks = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // The kernel ends the name with a line feed, hence the trimming. It also keeps no more than 15
    // characters of a name; "liblogs closer" has 14.
    for (const QString &task : tasks)
        count += readFile(QStringLiteral("/proc/self/task/%1/comm").arg(task)).trimmed() == name ? 1 : 0;
    return count;
}

void tst_LogFiles::sinkWaitsForTheFileToken()
{
    // A record that finds the file token taken polls for it only briefly and
    // then sleeps until the token comes back; it writes while it holds it and
    // gives it back once.
    auto held = std::make_unique<detail::SemaphoreGuard>(semaphoreLogFileWriting);
    // Zero until the writer runs, so a nonzero value tells the test thread that there is a thread
    // to look at.
    std::atomic<long> writerTid{0};
    std::atomic<bool> done{false};
    std::unique_ptr<QThread> writer(QThread::create([&] {
        writerTid = long(syscall(SYS_gettid));
        logger->log(QStringLiteral("waited"), Info, QStringLiteral("f"), __FILE__, __LINE__);
        done = true;
    }));
    writer->start();
    // A failed check below must not leave the writer waiting for good.
    const auto cleanup = qScopeGuard([&] {
        // Release comes before the wait, as the writer cannot end without the token. A second
        // reset does nothing. The guard is declared last and so runs first, while the thread
        // object and the variables its lambda refers to still exist.
        held.reset();
        writer->wait(10000);
    });
    QTRY_VERIFY(writerTid.load() != 0);
    // The waiter wakes now and then to look again, so one reading may find it
    // running; one that spins is never found asleep.
    bool asleep = false;
    // Up to 5000 readings with 2 ms between them give the writer about ten seconds to fall asleep.
    for (int reading = 0; reading < 5000 && !asleep; ++reading) {
        asleep = threadState(writerTid) == 'S';
        if (!asleep)
            QTest::qSleep(2);
    }
    QVERIFY(asleep);
    QVERIFY(!done);
    // The file has not even been created, so the sink opens it only once it has the token.
    QCOMPARE(fileLines(current), QStringList(missing));
    held.reset();
    QVERIFY(writer->wait(10000));
    QVERIFY(done);
    QCOMPARE(fileLines(current), QStringList({"[INFO ] waited", ""}));
    // One token each: the waiting writer gave its token back, and not twice.
    QVERIFY(tokensFree());
}

// Qt's locale codec is UTF-8 here even under LC_ALL=C, so the test makes it
// Latin-1 first (Qt 5; Qt 6 has no locale codec); the folder name, non-ASCII,
// must still reach the same folder through Qt's calls and the sink's own open.
void tst_LogFiles::utf8WhateverTheLocale()
{
    const QString folder = QString::fromUtf8("l\xc3\xb6gs");
    logger->setlogFolderName(folder);
    // init() made only "logs", so this record finds no folder and leaves no file behind.
    logRecords(1); // the sink has met the folder's name under the UTF-8 codec
    // From here to restore() the test only collects bytes and results. The comparisons follow once
    // the codec is back.
    testsupport::Latin1LocaleCodec latin1;
    const QString header = QString::fromUtf8("Kopf \xc3\xa4\xc3\xb6\xc3\xbc \xe2\x82\xac \xe6\x97\xa5\xe6\x9c\xac");
    // The literal is split before the "e" because a hex escape takes every hex digit that follows,
    // and "\x9fe" would be a single escape.
    const QString message = QString::fromUtf8("Gr\xc3\xbc\xc3\x9f"
                                              "e \xe2\x82\xac \xf0\x9f\x98\x80");
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    // If both encodings gave the same bytes, the codec would not have been changed and the test
    // would prove nothing.
    QVERIFY(message.toLocal8Bit() != message.toUtf8());
#endif

    logger->setLogFileHeader(header);
    logger->initLogFile(); // creates the folder, then the file with its header
    logger->log(message, Info, QStringLiteral("f"), __FILE__, __LINE__);
    const QString name = logger->getLogFileName(QString());
    const QByteArray created = readFile(name);
    // The rotation moves the first file away, so the new one must hold the header line alone.
    QVERIFY(logger->rollingFile());
    const QByteArray fresh = readFile(name);
    logger->log(message, Info, QStringLiteral("f"), __FILE__, __LINE__);
    QVERIFY(logger->emptyLogFile());
    const QByteArray emptied = readFile(name);
    const bool removed = QDir(folder).removeRecursively();
    latin1.restore();

    const QByteArray headerLine = header.toUtf8() + '\n';
    QVERIFY2(created.startsWith(headerLine), created.constData());
    QVERIFY2(created.endsWith("] " + message.toUtf8() + '\n'), created.constData());
    QCOMPARE(fresh, headerLine);
    QVERIFY2(emptied.startsWith(headerLine) && emptied.endsWith("] Empty logfile completed succesfully\n"),
             emptied.constData());
    QVERIFY(removed);
}

void tst_LogFiles::initLogFile_data()
{
    QTest::addColumn<bool>("folderExists");
    QTest::addColumn<QByteArray>("before"); // null: no file
    QTest::addColumn<QStringList>("currentAfter");
    QTest::addColumn<QStringList>("rotatedAfter");
    // The starting record is logged before anything is made. Without the folder it is lost to the
    // file, which then begins with the header. With the folder it creates the file itself, so no
    // header follows. An oversized file takes it as one of its last lines and is then rotated, and
    // the header opens the new file.
    const QString init = QStringLiteral("[INFO ] Inititializing log file");
    QTest::newRow("folder missing") << false << QByteArray() << QStringList({"HEADER", ""}) << QStringList(missing);
    QTest::newRow("file missing") << true << QByteArray() << QStringList({init, ""}) << QStringList(missing);
    QTest::newRow("small file") << true << QByteArray("old\n") << QStringList({"old", init, ""})
                                << QStringList(missing);
    QTest::newRow("oversized file") << true << oversized << QStringList({"HEADER", ""})
                                    << QStringList({"current", QString(2000, 'x'), init,
                                                    "[INFO ] Start rotating log files ...", ""});
}

void tst_LogFiles::initLogFile()
{
    QFETCH(bool, folderExists);
    QFETCH(QByteArray, before);
    if (!folderExists)
        QVERIFY(QDir(QStringLiteral("logs")).removeRecursively());
    // A null array means no file; an empty one would mean an empty file.
    if (!before.isNull())
        writeFile(current, before);
    logger->setLogFileName(QStringLiteral("logging"), 1, 1);
    QVERIFY(logger->initLogFile());
    QTEST(fileLines(current), "currentAfter");
    QTEST(fileLines(rotated(1)), "rotatedAfter");
    // The function name has a leading underscore, unlike the method called here.
    QCOMPARE(recorder.records().first().function, QStringLiteral("_initLogFile"));
}

// The result says whether records can get in; a failure is an Error record
// that names what could not be made, after the starting record.
void tst_LogFiles::initLogFileResult_data()
{
    QTest::addColumn<QString>("layout"); // what stands in the working folder
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QString>("error"); // the Error record's start; empty: none
    QTest::newRow("good folder") << "logs"
                                 << "logs" << true << "";
    QTest::newRow("folder missing") << ""
                                    << "logs" << true << "";
    QTest::newRow("folder under a regular file") << "plain"
                                                 << "plain/logs" << false << "Log folder plain/logs could not be made";
    QTest::newRow("folder name taken by a regular file") << "plain"
                                                         << "plain" << false << "Log folder plain could not be made";
    // The trailing slash makes the test create a folder with the log file's own name, so the log
    // folder is fine and only opening the file fails.
    QTest::newRow("current file name taken by a folder")
        << "logs/logging.log/"
        << "logs" << false << "Log file logs/logging.log could not be opened: ";
}

void tst_LogFiles::initLogFileResult()
{
    QFETCH(QString, layout);
    QFETCH(QString, folder);
    QFETCH(QString, error);
    // Removes the folder init() made, so that the layout column alone decides what is there.
    QVERIFY(QDir(QStringLiteral("logs")).removeRecursively());
    if (layout.endsWith(QLatin1Char('/')))
        QVERIFY(QDir().mkpath(layout));
    else if (layout == QLatin1String("plain"))
        writeFile(layout, "a regular file\n");
    else if (!layout.isEmpty())
        QVERIFY(QDir().mkpath(layout));
    logger->setlogFolderName(folder);
    QTEST(logger->initLogFile(), "result");

    const QVector<testsupport::LoggedRecord> records = recorder.records();
    QVERIFY(!records.isEmpty());
    QCOMPARE(records.first().text, QStringLiteral("Inititializing log file"));
    QVector<testsupport::LoggedRecord> errors;
    for (const testsupport::LoggedRecord &record : records) {
        // Lower numbers are more severe, so this also catches Fatal and Exception records, not
        // just Error.
        if (record.level <= int(Error))
            errors << record;
    }
    if (error.isEmpty()) {
        QCOMPARE(errors.size(), 0);
        QVERIFY(QFileInfo(folder + QStringLiteral("/logging.log")).isFile());
        return;
    }
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.first().text.startsWith(error), qPrintable(errors.first().text));
    QCOMPARE(errors.first().level, int(Error));
    QCOMPARE(errors.first().function, QStringLiteral("_initLogFile"));
    // The regular file in the way must not have been replaced or changed by the attempt.
    if (layout == QLatin1String("plain"))
        QCOMPARE(readFile(layout), QByteArray("a regular file\n"));
}

// The header is written as given and followed by one line feed; only an empty header is left out,
// so two blanks count as one. A file that is already there is not touched and gives false, which
// sets this apart from a call that made the file.
void tst_LogFiles::initFile_data()
{
    QTest::addColumn<QString>("header");
    QTest::addColumn<QByteArray>("before"); // null: no file
    QTest::addColumn<bool>("result");
    QTest::addColumn<QByteArray>("after");
    QTest::newRow("header") << "HEADER" << QByteArray() << true << QByteArray("HEADER\n");
    QTest::newRow("no header") << "" << QByteArray() << true << QByteArray("");
    QTest::newRow("blanks are a header") << "  " << QByteArray() << true << QByteArray("  \n");
    QTest::newRow("header of two lines") << "a\nb" << QByteArray() << true << QByteArray("a\nb\n");
    QTest::newRow("file exists") << "HEADER" << QByteArray("old\n") << false << QByteArray("old\n");
}

void tst_LogFiles::initFile()
{
    QFETCH(QString, header);
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    logger->setLogFileHeader(header);
    if (!before.isNull())
        writeFile(current, before);
    QTEST(logger->initFile(), "result");
    QVERIFY(QFileInfo::exists(current));
    QCOMPARE(readFile(current), after);
    QVERIFY(recorder.records().isEmpty());
}

// ---------------------------------------------------------------------------
// Size check and rotation

void tst_LogFiles::sizeBoundary_data()
{
    QTest::addColumn<bool>("trigger"); // through the record path's size check, else checkFile
    QTest::addColumn<uint>("sizeKB");
    QTest::addColumn<qint64>("fileSize"); // -1: missing
    QTest::addColumn<bool>("rotates");
    for (const bool trigger : {false, true}) {
        const char *const how = trigger ? "size-check trigger" : "checkFile";
        // A file is rotated only when it is larger than the limit times 1024: with 1 KiB, 1024
        // bytes stay and 1025 go.
        QTest::addRow("%s, 1 KiB exactly", how) << trigger << 1u << qint64(1024) << false;
        QTest::addRow("%s, 1 KiB and a byte", how) << trigger << 1u << qint64(1025) << true;
        QTest::addRow("%s, 100 KiB exactly", how) << trigger << 100u << qint64(102400) << false;
        QTest::addRow("%s, 100 KiB and a byte", how) << trigger << 100u << qint64(102401) << true;
        // In 32 bits these limits wrap to 0 and 1 KiB.
        QTest::addRow("%s, 4 GiB limit, small file", how) << trigger << 4194304u << qint64(10) << false;
        QTest::addRow("%s, 4 GiB + 1 KiB limit, 2 KiB file", how) << trigger << 4194305u << qint64(2048) << false;
        QTest::addRow("%s, 4 GiB exactly", how) << trigger << 4194304u << (qint64(1) << 32) << false;
        QTest::addRow("%s, 4 GiB and a byte", how) << trigger << 4194304u << (qint64(1) << 32) + 1 << true;
        // Made with its header, not size-tested.
        QTest::addRow("%s, missing", how) << trigger << 1u << qint64(-1) << false;
    }
}

void tst_LogFiles::sizeBoundary()
{
    QFETCH(bool, trigger);
    QFETCH(uint, sizeKB);
    QFETCH(qint64, fileSize);
    QFETCH(bool, rotates);
    // With the file sink off no record adds bytes, so the file keeps exactly the size under test.
    logger->setVerbosityFile(0);
    logger->setLogFileName(QStringLiteral("logging"), sizeKB, 1);
    if (fileSize >= 0) {
        QFile file(current);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(fileSize)); // sparse
    }
    if (trigger) {
        // A record no sink takes still runs the check that is due.
        logger->linesSinceCheck = logger->checkInterval + 1;
        logRecords(1);
        QCOMPARE(logger->linesSinceCheck.load(), 0);
    } else {
        QVERIFY(logger->checkFile());
    }
    QCOMPARE(QFileInfo::exists(rotated(1)), rotates);
    // After a rotation, or when there was no file, the current one holds "HEADER" and its line
    // feed, 7 bytes. Otherwise the size must be unchanged.
    QCOMPARE(QFileInfo(current).size(), rotates || fileSize < 0 ? qint64(7) : fileSize);
    QFile::remove(rotated(1));
}

void tst_LogFiles::checkStartsAtThe51stLine()
{
    QCOMPARE(logger->checkInterval, 50);
    logger->setLogFileName(QStringLiteral("logging"), 1, 1);
    writeFile(current, oversized);
    // After 50 records the count equals the interval, which is not yet enough; the check runs only
    // once the count goes above it.
    logRecords(50);
    QCOMPARE(logger->linesSinceCheck.load(), 50);
    QVERIFY(!QFileInfo::exists(rotated(1)));
    logRecords(1);
    QCOMPARE(logger->linesSinceCheck.load(), 0);
    QVERIFY(QFileInfo::exists(rotated(1)));
    QCOMPARE(fileLines(current), QStringList({"HEADER", ""}));
    QCOMPARE(fileLines(rotated(1)).at(52), QStringLiteral("[DEBUG] record 0"));
}

// With three rotated files allowed, file 3 is deleted, 2 becomes 3, 1 becomes 2, the current file
// becomes 1 and a new one is made with the header. This order frees each name before the next file
// needs it, since a rename does not overwrite.
void tst_LogFiles::workedRotationExample()
{
    logger->setLogFileName(QStringLiteral("logging"), 1, 3);
    writeFile(current, oversized);
    for (int i = 1; i <= 3; ++i)
        writeFile(rotated(i), "file " + QByteArray::number(i) + '\n');
    // An arbitrary count below the interval: checkFile() looks at the size at once, without
    // waiting for the count, and the rotation sets it back to 0.
    logger->linesSinceCheck = 17;

    QVERIFY(logger->checkFile());

    QCOMPARE(fileLines(current), QStringList({"HEADER", ""}));
    // The rotation's own records go into the old file, as it is still current while they are
    // logged. Its move to index 1 comes last and has no record, for no line could follow it there.
    QCOMPARE(
        fileLines(rotated(1)),
        QStringList({"current", QString(2000, 'x'), "[INFO ] Start rotating log files ...",
                     "[INFO ] Delete logs/logging.3.log", "[INFO ] Rename logs/logging.2.log to logs/logging.3.log",
                     "[INFO ] Rename logs/logging.1.log to logs/logging.2.log", ""}));
    QCOMPARE(readFile(rotated(2)), QByteArray("file 1\n"));
    QCOMPARE(readFile(rotated(3)), QByteArray("file 2\n"));
    QVERIFY(!QFileInfo::exists(rotated(4)));
    QStringList functions;
    for (const testsupport::LoggedRecord &r : recorder.records()) {
        functions << r.function;
        QCOMPARE(r.level, int(Info));
    }
    QCOMPARE(functions, QStringList({"rollingFile", "removeLastFile", "rollingFile", "rollingFile"}));
    QCOMPARE(logger->linesSinceCheck.load(), 0);
    QVERIFY(!logger->holdSizeCheck);
}

void tst_LogFiles::rotationCases_data()
{
    QTest::addColumn<uint>("maxFiles");
    QTest::addColumn<QList<int>>("present");
    // These indices are made as folders with something inside, so that the rotation's delete fails
    // on them.
    QTest::addColumn<QList<int>>("directories"); // cannot be removed
    QTest::addColumn<QString>("header");
    QTest::addColumn<bool>("mailPending");
    // After the rotation: "index=origin", origin "current" or the old index.
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<QByteArray>("newCurrent");
    // Indices 1 and 3 exist, with 3 the highest allowed: 3 is deleted, 1 becomes 2, and the gap at
    // 2 moves up, so 3 is absent afterwards.
    QTest::newRow("missing index stays missing") << 3u << QList<int>{1, 3} << QList<int>{} << "HEADER" << false
                                                 << QStringList({"1=current", "2=1"}) << QByteArray("HEADER\n");
    QTest::newRow("above a lowered maxLogFiles untouched")
        << 2u << QList<int>{1, 2, 3, 4} << QList<int>{} << "HEADER" << false
        << QStringList({"1=current", "2=1", "3=3", "4=4"}) << QByteArray("HEADER\n");
    QTest::newRow("one rotated file") << 1u << QList<int>{1} << QList<int>{} << "HEADER" << false
                                      << QStringList({"1=current"}) << QByteArray("HEADER\n");
    QTest::newRow("no header: new file empty")
        << 2u << QList<int>{} << QList<int>{} << "" << false << QStringList({"1=current"}) << QByteArray("");
    QTest::newRow("mail pending: nothing moves") << 3u << QList<int>{1, 2, 3} << QList<int>{} << "HEADER" << true
                                                 << QStringList({"1=1", "2=2", "3=3"}) << QByteArray("current\n");
    // Index 2 cannot be deleted, so it is renamed to 3, one above the limit, and that makes room
    // for the others.
    QTest::newRow("undeletable oldest moves above maxLogFiles")
        << 2u << QList<int>{1} << QList<int>{2} << "HEADER" << false << QStringList({"1=current", "2=1", "3=dir"})
        << QByteArray("HEADER\n");
    // No rename overwrites: file 1 stays, and the header goes to the end of
    // the file that is still current.
    QTest::newRow("blocked renames keep the current file")
        << 2u << QList<int>{1, 3} << QList<int>{2} << "HEADER" << false << QStringList({"1=1", "2=dir", "3=3"})
        << QByteArray("current\nHEADER\n");
}

void tst_LogFiles::rotationCases()
{
    QFETCH(uint, maxFiles);
    QFETCH(QList<int>, present);
    QFETCH(QList<int>, directories);
    QFETCH(QString, header);
    QFETCH(bool, mailPending);
    QFETCH(QStringList, after);
    logger->setVerbosityFile(0);
    logger->setLogFileName(QStringLiteral("logging"), 1, maxFiles);
    logger->setLogFileHeader(header);
    logger->mailPending = mailPending;
    writeFile(current, "current\n");
    for (int i : present)
        writeFile(rotated(i), QByteArray::number(i) + '\n');
    for (int i : directories)
        QVERIFY(QDir().mkpath(rotated(i) + QStringLiteral("/inside")));

    // True in every row, also when a pending mail stops the rotation or the renames are blocked,
    // so the result does not tell whether files were moved.
    QVERIFY(logger->rollingFile());

    QStringList found;
    // Looks beyond the highest limit used in the rows, so that files left above it, or pushed
    // there, show up too.
    for (int i = 1; i <= 10; ++i) {
        // Folders are asked for first, because exists() is true for them as well.
        if (QFileInfo(rotated(i)).isDir())
            found << QStringLiteral("%1=dir").arg(i);
        else if (QFileInfo::exists(rotated(i)))
            found << QStringLiteral("%1=%2").arg(i).arg(QString::fromUtf8(readFile(rotated(i))).trimmed());
    }
    QCOMPARE(found, after);
    QTEST(readFile(current), "newCurrent");
    // Only a pending mail keeps the rotation silent; in the other rows at least its starting
    // record is there.
    QCOMPARE(recorder.records().isEmpty(), mailPending);
    logger->mailPending = false;
}

// Both threads see the oversized file, the second waits for the token while
// the first rotates, and must then find the fresh file small.
void tst_LogFiles::concurrentChecksRotateOnce()
{
    logger->setLogFileName(QStringLiteral("logging"), 1, 5);
    writeFile(current, oversized);
    std::unique_ptr<QThread> threads[2];
    QSemaphore started;
    std::atomic<qint64> tids[2] = {{0}, {0}};
    {
        // The test takes the rotation token first, so neither thread can rotate before both have
        // arrived. The end of the block gives it back and lets them go one after the other.
        detail::SemaphoreGuard hold(semaphoreLogRotation);
        for (int i = 0; i < 2; ++i) {
            // The reference is bound to this thread's array element while the loop runs; capturing
            // i by reference would not do, as it changes before the thread may have read it.
            threads[i].reset(QThread::create([this, &started, &tid = tids[i]] {
                tid = testsupport::currentThreadTid();
                started.release();
                logger->checkFile();
            }));
            threads[i]->start();
        }
        // Both threads have stored their ids before they release, so the ids read below are set.
        QVERIFY(started.tryAcquire(2, 10000));
        // Both reach the token while it is held.
        for (const auto &tid : tids)
            QVERIFY(testsupport::waitUntilBlocked(tid));
    }
    for (auto &thread : threads)
        QVERIFY(thread->wait(10000));
    QCOMPARE(recorder.count(QStringLiteral("Start rotating")), 1);
    QVERIFY(QFileInfo::exists(rotated(1)));
    // A second rotation would have moved file 1 on to index 2.
    QVERIFY(!QFileInfo::exists(rotated(2)));
    QCOMPARE(readFile(current), QByteArray("HEADER\n"));
}

void tst_LogFiles::noNestedCheck_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("raiseOn");
    QTest::addColumn<bool>("clearHold");
    QTest::newRow("rotation") << "rollingFile"
                              << "Start rotating" << false;
    QTest::newRow("rotation, hold flag cleared meanwhile") << "rollingFile"
                                                           << "Start rotating" << true;
    QTest::newRow("purge") << "deleteRotationFiles"
                           << "SUCCESFULLY" << false;
    QTest::newRow("purge, hold flag cleared meanwhile") << "deleteRotationFiles"
                                                        << "SUCCESFULLY" << true;
}

// Another thread raises the count above the interval while this one rotates
// or purges (and, in some rows, a mail status clears the hold flag): the next
// record of the operation must start no size check, which would wait for the
// rotation token of its own thread.
void tst_LogFiles::noNestedCheck()
{
    QFETCH(QString, operation);
    QFETCH(QString, raiseOn);
    QFETCH(bool, clearHold);
    logger->setLogFileName(QStringLiteral("logging"), 1, 1);
    // The current file is oversized, so a nested check would have a reason to rotate and so would
    // ask for the token.
    writeFile(current, oversized);
    writeFile(rotated(1), "1\n");
    writeFile(rotated(2), "2\n");
    // The exchange lets only the first matching record interfere, even if more of them follow.
    std::atomic<bool> raised(false);
    QObject::connect(
        logger, &classlogs::logging, logger,
        [&](const QString &text, LogLevel, const QString &, const char *, unsigned int, QDateTime &) {
            if (text.startsWith(raiseOn) && !raised.exchange(true)) {
                // Well above the interval of 50, so the next record would start a check if nothing
                // held it back.
                logger->linesSinceCheck = 100;
                if (clearHold)
                    logger->holdSizeCheck = false;
            }
        },
        Qt::DirectConnection);
    const bool rotation = operation == QLatin1String("rollingFile");
    // The operation runs in a thread of its own, so that a deadlock ends in a failed wait after
    // five seconds and does not freeze the test program.
    std::unique_ptr<QThread> worker(QThread::create([this, rotation] {
        if (rotation)
            logger->rollingFile();
        else
            logger->deleteRotationFiles();
    }));
    worker->start();
    const bool finished = worker->wait(5000);
    if (!finished) {
        semaphoreLogRotation.release(); // let the stuck check go on
        worker->wait(5000);
    }
    QVERIFY2(finished, "a nested size check waited for the rotation token of its own thread");
    QVERIFY(raised);
    // A purge must not cause a rotation, and a rotation must not cause a second one.
    QCOMPARE(recorder.count(QStringLiteral("Start rotating")), rotation ? 1 : 0);
}

// While the hold is set the check is put off, not dropped: the count stays,
// and the first record after the hold starts the check.
void tst_LogFiles::heldCheckIsPutOff()
{
    logger->setLogFileName(QStringLiteral("logging"), 1, 1);
    writeFile(current, oversized);
    logger->linesSinceCheck = 100;
    logger->holdSizeCheck = true;
    logRecords(1);
    // The record was written but neither raised nor cleared the count, so the overdue check is
    // still known.
    QCOMPARE(logger->linesSinceCheck.load(), 100);
    QVERIFY(!QFileInfo::exists(rotated(1)));
    logger->holdSizeCheck = false;
    logRecords(1);
    QVERIFY(QFileInfo::exists(rotated(1)));
    QCOMPARE(logger->linesSinceCheck.load(), 0);
}

// A logger that keeps its file open leaves the freeing of the oldest file's
// blocks to a thread of its own, which is named and goes with the logger.
void tst_LogFiles::closerThreadEndsWithTheLogger()
{
    QTRY_COMPARE(threadsNamed("liblogs closer"), 0); // those of the tests before have ended
    logger->setKeepLogFileOpen(true);
    // With one rotated file allowed, the file at index 1 is the oldest and must be deleted by the
    // rotation.
    logger->setLogFileName(QStringLiteral("logging"), 1, 1);
    logRecords(1);
    writeFile(rotated(1), "oldest\n");
    QVERIFY(logger->rollingFile());
    QCOMPARE(recorder.count(QStringLiteral("Delete ")), 1);
    // Index 1 now holds the former current file, so the old one was really removed and its name
    // used again.
    QVERIFY(readFile(rotated(1)).contains("[DEBUG] record 0\n"));
    QTRY_COMPARE(threadsNamed("liblogs closer"), 1);
    delete logger;
    // cleanup() deletes the pointer again, so it must be null here.
    logger = nullptr;
    QTRY_COMPARE(threadsNamed("liblogs closer"), 0);
}

// ---------------------------------------------------------------------------
// Emptying and purging

// setKeepLogFileOpen may be called from any thread while another one logs:
// every record gets into the file once and in order, whether it found the
// descriptor kept, just closed or not yet opened.
void tst_LogFiles::keepOpenSwitchedFromAnotherThread()
{
    constexpr int records = 2000;
    // 2000 records of about 43 bytes are some 86 KB, far below the limit of 1024 KB, so no
    // rotation splits the file.
    logger->setLogFileName(QStringLiteral("logging"), 1024, 1);
    QVERIFY(logger->initLogFile());
    std::atomic<bool> writing{true};
    std::unique_ptr<QThread> writer(QThread::create([&] {
        for (int i = 0; i < records; ++i)
            logger->log(QStringLiteral("record %1").arg(i), Debug, QStringLiteral("test"), __FILE__, __LINE__);
        writing = false;
    }));
    writer->start();
    int switches = 0;
    // Odd counts switch keeping on and even ones off, as fast as the loop runs. The upper bound
    // ends it should the writer never finish.
    while (writing && switches < 1000000)
        logger->setKeepLogFileOpen(++switches % 2 == 1);
    QVERIFY(writer->wait(10000));
    logger->setKeepLogFileOpen(false);
    // At least two switches took place, so the setting was both on and off while the writer was at
    // work.
    QVERIFY2(switches > 1, qPrintable(QString::number(switches)));
    const QStringList lines = fileLines(current);
    QCOMPARE(lines.size(), records + 2); // the starting record (which made the file) and the last line's end
    QCOMPARE(lines.first(), QStringLiteral("[INFO ] Inititializing log file"));
    for (int i = 0; i < records; ++i)
        QCOMPARE(lines[i + 1], QStringLiteral("[DEBUG] record %1").arg(i));
}

void tst_LogFiles::emptyLogFile_data()
{
    QTest::addColumn<QString>("setup"); // "missing", "file", "directory"
    QTest::addColumn<QString>("header");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<QStringList>("records");
    const QString done = QStringLiteral("Empty logfile completed succesfully");
    // A missing file counts as already empty: the result is true, nothing is created and no record
    // is logged.
    QTest::newRow("missing file") << "missing"
                                  << "HEADER" << true << QStringList(missing) << QStringList();
    QTest::newRow("with header") << "file"
                                 << "HEADER" << true << QStringList({"HEADER", "[INFO ] " + done, ""})
                                 << QStringList(done);
    QTest::newRow("without header") << "file"
                                    << "" << true << QStringList({"[INFO ] " + done, ""}) << QStringList(done);
    // A folder takes the file's place, so it cannot be opened for emptying; the call gives false
    // and logs nothing.
    QTest::newRow("cannot be opened") << "directory"
                                      << "HEADER" << false << QStringList({""}) << QStringList();
}

void tst_LogFiles::emptyLogFile()
{
    QFETCH(QString, setup);
    QFETCH(QString, header);
    logger->setLogFileHeader(header);
    writeFile(rotated(1), "rotated\n");
    if (setup == QLatin1String("file"))
        writeFile(current, "old record\n");
    else if (setup == QLatin1String("directory"))
        QVERIFY(QDir().mkdir(current));
    logger->linesSinceCheck = 7;
    QTEST(logger->emptyLogFile(), "result");
    if (setup == QLatin1String("directory"))
        QVERIFY(QFileInfo(current).isDir());
    else
        QTEST(fileLines(current), "after");
    QTEST(recorder.texts(), "records");
    QCOMPARE(readFile(rotated(1)), QByteArray("rotated\n"));
    // Emptying does not reset the count. It goes from 7 to 8 when the closing record is logged,
    // and stays at 7 when there is none.
    QCOMPARE(logger->linesSinceCheck.load(), 8 - int(recorder.records().isEmpty()));
}

void tst_LogFiles::purgeExample()
{
    writeFile(current, "current\n");
    writeFile(rotated(1), "1\n");
    writeFile(rotated(2), "2\n");
    logger->linesSinceCheck = 3;
    QVERIFY(logger->deleteRotationFiles());
    const QString folder = QDir(QStringLiteral("logs")).absolutePath();
    QCOMPARE(recorder.texts(),
             QStringList({"SUCCESFULLY REMOVED " + folder + "/logging.1.log\n",
                          "SUCCESFULLY REMOVED " + folder + "/logging.2.log\n"}));
    for (const testsupport::LoggedRecord &r : recorder.records()) {
        QCOMPARE(r.level, int(Info));
        QCOMPARE(r.function, QStringLiteral("deleteRotationFiles"));
    }
    // Each record carries its own line feed: an empty line follows it.
    QCOMPARE(fileLines(current),
             QStringList({"current", "[INFO ] SUCCESFULLY REMOVED " + folder + "/logging.1.log", "",
                          "[INFO ] SUCCESFULLY REMOVED " + folder + "/logging.2.log", "", ""}));
    // Two records were written and the count is still 3, so the purge's own records do not bring
    // the next size check closer.
    QCOMPARE(logger->linesSinceCheck.load(), 3);
    QVERIFY(!logger->holdSizeCheck);
}

// What goes is picked by the form of the name, not by the logger's base name or file limit:
// something, a dot, something and ".log" in either case. So index 150 and other programs' files of
// that form are removed, while hidden files, folders, names with a single dot and the current file
// stay.
void tst_LogFiles::purgeSelection_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("folders");
    QTest::addColumn<QStringList>("remaining");
    QTest::newRow("beyond maxLogFiles and foreign matches")
        << "logging"
        << QStringList({"logging.log", "logging.1.log", "logging.150.log", "other.x.log", "OTHER.Y.LOG", "notes.txt",
                        "single.log", ".hidden.1.log"})
        << QStringList({"sub.1.log"})
        << QStringList({".hidden.1.log", "logging.log", "notes.txt", "single.log", "sub.1.log"});
    // The current name "my.app.log" has the same form as a rotated one, so it has to be spared by
    // name.
    QTest::newRow("current file of a dotted base name stays")
        << "my.app" << QStringList({"my.app.log", "my.app.1.log", "my.app.2.log"}) << QStringList()
        << QStringList({"my.app.log"});
    QTest::newRow("nothing to purge") << "logging" << QStringList({"logging.log"}) << QStringList()
                                      << QStringList({"logging.log"});
    QTest::newRow("folder missing") << "logging" << QStringList() << QStringList() << QStringList();
}

void tst_LogFiles::purgeSelection()
{
    QFETCH(QString, base);
    QFETCH(QStringList, files);
    QFETCH(QStringList, folders);
    QFETCH(QStringList, remaining);
    // Otherwise the purge's records would be written to the log file, and would create it where a
    // row expects none.
    logger->setVerbosityFile(0);
    logger->setLogFileName(base, 1, 1);
    // An empty list stands for the missing folder, not for an empty one.
    if (files.isEmpty())
        QVERIFY(QDir(QStringLiteral("logs")).removeRecursively());
    for (const QString &name : files)
        writeFile(QStringLiteral("logs/") + name, "x\n");
    for (const QString &name : folders)
        QVERIFY(QDir(QStringLiteral("logs")).mkdir(name));
    QVERIFY(logger->deleteRotationFiles());
    QDir folder(QStringLiteral("logs"));
    // Hidden entries are listed too, or the hidden file that must survive could not be seen.
    folder.setFilter(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    QCOMPARE(folder.entryList(QDir::NoFilter, QDir::Name), remaining);
    // One record for each removed file: in the first row 8 files and 1 folder less the 5 left make
    // 4.
    QCOMPARE(recorder.records().size(), files.size() + folders.size() - remaining.size());
    QCOMPARE(recorder.count(QStringLiteral("SUCCESFULLY REMOVED ")), recorder.records().size());
}

// The receiver of the first record removes the second file itself, so the
// purge's own removal of it fails.
void tst_LogFiles::purgeReportsFailedRemoval()
{
    writeFile(rotated(1), "1\n");
    writeFile(rotated(2), "2\n");
    QObject::connect(
        logger, &classlogs::logging, logger,
        [](const QString &text, LogLevel, const QString &, const char *, unsigned int, QDateTime &) {
            if (text.startsWith(QLatin1String("SUCCESFULLY")))
                QFile::remove(rotated(2));
        },
        Qt::DirectConnection);
    // A file that could not be removed is reported in a record of level Info only; the result
    // stays true, so callers cannot see the failure from it.
    QVERIFY(logger->deleteRotationFiles());
    const QString folder = QDir(QStringLiteral("logs")).absolutePath();
    QCOMPARE(recorder.texts(),
             QStringList({"SUCCESFULLY REMOVED " + folder + "/logging.1.log\n",
                          "FAILED REMOVING " + folder + "/logging.2.log\n"}));
    QCOMPARE(recorder.records().last().level, int(Info));
}

// ---------------------------------------------------------------------------
// Exception guards: a receiver of the logging signal throws from inside one
// of the operation's own records.

void tst_LogFiles::exceptionGuards_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QStringList>("throwOn");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QString>("record");
    QTest::addColumn<QString>("function");
    QTest::newRow("_initLogFile") << "initLogFile" << QStringList({"Inititializing"}) << false << "Exception boom"
                                  << "_initLogFile";
    // The record of rollingFile has two blanks after "Exception", the others have one; the checks
    // compare the whole text.
    QTest::newRow("rollingFile at its start")
        << "rollingFile" << QStringList({"Start rotating"}) << false << "Exception  boom"
        << "rollingFile";
    QTest::newRow("rollingFile at a rename") << "rollingFile" << QStringList({"Rename "}) << false << "Exception  boom"
                                             << "rollingFile";
    // removeLastFile catches the exception itself, so the rotation does not notice, goes on with
    // the renames and gives true.
    QTest::newRow("removeLastFile, rotation goes on")
        << "rollingFile" << QStringList({"Delete "}) << true << "Exception boom"
        << "removeLastFile";
    // Two throws are needed to get as far as checkFile. The first is caught in rollingFile, which
    // logs "Exception  boom"; the second is thrown from that very record, leaves rollingFile and
    // is caught one level up.
    QTest::newRow("checkFile") << "checkFile" << QStringList({"Start rotating", "Exception  boom"}) << false
                               << "Exception boom again"
                               << "checkFile";
    // The record that throws is the one logged after the emptying, so the work is done and the
    // result is true in spite of the exception.
    QTest::newRow("emptyLogFile") << "emptyLogFile" << QStringList({"Empty logfile"}) << true << "Exception boom"
                                  << "emptyLogFile";
    QTest::newRow("deleteRotationFiles") << "deleteRotationFiles" << QStringList({"SUCCESFULLY"}) << false
                                         << "Exception boom"
                                         << "deleteRotationFiles";
}

void tst_LogFiles::exceptionGuards()
{
    QFETCH(QString, operation);
    QFETCH(QStringList, throwOn);
    QFETCH(bool, result);
    // Two rotated files with a limit of 2 make the rotation log both a delete and a rename, so
    // each of the texts to throw on does occur.
    logger->setLogFileName(QStringLiteral("logging"), 1, 2);
    writeFile(current, oversized);
    writeFile(rotated(1), "1\n");
    writeFile(rotated(2), "2\n");
    const char *what[] = {"boom", "boom again"};
    for (int i = 0; i < throwOn.size(); ++i)
        recorder.throwOn(throwOn[i], what[i]);

    // Starts as the wrong answer, so that an operation name none of the branches knows fails the
    // test.
    bool got = !result;
    if (operation == QLatin1String("initLogFile"))
        got = logger->initLogFile();
    else if (operation == QLatin1String("rollingFile"))
        got = logger->rollingFile();
    else if (operation == QLatin1String("checkFile"))
        got = logger->checkFile();
    else if (operation == QLatin1String("emptyLogFile"))
        got = logger->emptyLogFile();
    else if (operation == QLatin1String("deleteRotationFiles"))
        got = logger->deleteRotationFiles();
    QCOMPARE(got, result);

    const QVector<testsupport::LoggedRecord> records = recorder.records();
    // The last one: checkFile's record follows the one of the rotation.
    const auto exception = std::find_if(records.rbegin(), records.rend(),
                                        [](const testsupport::LoggedRecord &r) { return r.level == int(Exception); });
    QVERIFY(exception != records.rend());
    QTEST(exception->text, "record");
    QTEST(exception->function, "function");
    // The throw left the operation halfway, yet both tokens are back and the hold is off, so later
    // checks can run.
    QVERIFY(tokensFree());
    QVERIFY(!logger->holdSizeCheck);
    if (operation == QLatin1String("rollingFile") && result)
        QCOMPARE(readFile(current), QByteArray("HEADER\n"));
}

// ---------------------------------------------------------------------------
// Faults: logging goes on in the other sinks, nothing hangs, nothing loops.

void tst_LogFiles::folderRemovedWhileLogging()
{
    logger->setLogFileName(QStringLiteral("logging"), 1, 3);
    QVERIFY(logger->initLogFile());
    logRecords(10);
    QVERIFY(QDir(QStringLiteral("logs")).removeRecursively());
    recorder.clear();
    // Starts the count at a known value for the sum checked below, as the records before have
    // raised it.
    logger->linesSinceCheck = 0;
    logRecords(200, Warning);
    QCOMPARE(recorder.records().size(), 200); // no record of any failure
    QVERIFY(!QFileInfo::exists(QStringLiteral("logs")));
    // Each 51st record runs a check and sets the count to 0. In 200 records that happens three
    // times, at 51, 102 and 153, and leaves 47. Records that cannot be written are thus counted as
    // well.
    QCOMPARE(logger->linesSinceCheck.load(), 200 - 3 * 51);
    // With no folder there is nothing to rotate, empty or purge, and each of these calls takes
    // that as success.
    QVERIFY(logger->checkFile());
    QVERIFY(logger->rollingFile());
    QVERIFY(logger->emptyLogFile());
    QVERIFY(logger->deleteRotationFiles());
    // Back once the folder is made again.
    QVERIFY(logger->initLogFile());
    logRecords(1);
    // The folder was gone again when the starting record was logged, so the file begins with the
    // header.
    QCOMPARE(fileLines(current), QStringList({"HEADER", "[DEBUG] record 0", ""}));
}

void tst_LogFiles::unopenablePath()
{
    writeFile(QStringLiteral("plain"), "a regular file\n");
    logger->setlogFolderName(QStringLiteral("plain/logs"));
    QVERIFY(!logger->initLogFile()); // the starting record and the Error
    logRecords(120, Warning);
    // 120 records from the loop, the starting record and the one Error. The failed writes add none
    // of their own, which would otherwise multiply with every record.
    QCOMPARE(recorder.records().size(), 122);
    QCOMPARE(recorder.count(QStringLiteral("record ")), 120);
    // All 122 are counted: two checks take 102 of them and leave 20.
    QCOMPARE(logger->linesSinceCheck.load(), 122 - 2 * 51);
    QVERIFY(logger->rollingFile());
    QVERIFY(logger->emptyLogFile());
    QVERIFY(logger->deleteRotationFiles());
    QCOMPARE(readFile(QStringLiteral("plain")), QByteArray("a regular file\n"));
}

void tst_LogFiles::fullDisk()
{
    // A Linux device that opens normally but refuses each write with "no space left", so the open
    // succeeds and only the writing fails.
    if (!QFileInfo::exists(QStringLiteral("/dev/full")))
        QSKIP("no /dev/full");
    QVERIFY(QFile::link(QStringLiteral("/dev/full"), current));
    logRecords(120, Warning);
    QCOMPARE(recorder.records().size(), 120);
    QCOMPARE(logger->linesSinceCheck.load(), 120 - 2 * 51);
    QVERIFY(!QFileInfo::exists(rotated(1))); // a device has no size to outgrow
    // A rotation moves the link away; logging goes on in a real file.
    QVERIFY(logger->rollingFile());
    // The rename moves the link and not the device behind it, which frees the name for a regular
    // file.
    QVERIFY(QFileInfo(rotated(1)).isSymLink());
    logRecords(1);
    QCOMPARE(fileLines(current), QStringList({"HEADER", "[DEBUG] record 0", ""}));
}

// A disk that fills up cuts a record short; the next record that gets in
// starts with the line feed that ends the cut one, and the one after it with
// nothing more.
void tst_LogFiles::tornRecordFinishedByTheNext()
{
    logRecords(1);
    const qint64 whole = QFileInfo(current).size();
    {
        // Lets the file grow by 10 bytes only, fewer than the timestamp of a record takes. The
        // block lifts the limit again before the next records are logged.
        testsupport::FileSizeLimit limit(quint64(whole) + 10);
        if (!limit.isActive())
            QSKIP("no file size limit here");
        logger->log(QStringLiteral("cut short"), Info, QStringLiteral("f"), __FILE__, __LINE__);
        QCOMPARE(QFileInfo(current).size(), whole + 10);
        logger->log(QStringLiteral("nothing gets in"), Info, QStringLiteral("f"), __FILE__, __LINE__);
        // A record that gets no byte in must not change what is remembered about the cut one,
        // whose line end is still owed.
        QCOMPARE(QFileInfo(current).size(), whole + 10);
    }
    logger->log(QStringLiteral("whole"), Info, QStringLiteral("f"), __FILE__, __LINE__);
    logger->log(QStringLiteral("next"), Info, QStringLiteral("f"), __FILE__, __LINE__);
    const QStringList lines = fileLines(current);
    // Record 0, the cut piece, the two later records and the empty end. A line feed too many would
    // make six, a missing one would join the cut piece with "whole".
    QCOMPARE(lines.size(), 5);
    QCOMPARE(lines[0], QStringLiteral("[DEBUG] record 0"));
    QCOMPARE(lines[1].size(), 10); // the cut record's first bytes, "yyyy-MM-dd"
    QCOMPARE(lines.mid(2), QStringList({"[INFO ] whole", "[INFO ] next", ""}));
}

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(tst_LogFiles)
#include "tst_logfiles.moc"
