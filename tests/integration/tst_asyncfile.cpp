// SPDX-License-Identifier: MIT
// The asynchronous file sink in one process: the same file bytes as the
// synchronous sink, every way of ending it writes what is queued, a full
// buffer that waits or drops and counts, the anonymous fallback, rotation,
// and the recovery of buffers left in the folder (dead owner, live owner,
// damaged, foreign, shortened, a batch a kill cut).
#include "async/asyncbuffer.h"
#include "async/asyncrecord.h"
#include "async/asyncsink.h"
#include "logger/classlogs_p.h"
#include "testsupport.h"

#include <liblogs/classlogs.h>

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace utility::logs;
using testsupport::readFile;
namespace async = utility::logs::detail::async;

// Runs real loggers in a fresh temporary folder per test and judges them by the log files' bytes.
// Most records carry a thread and a running number, so a loss, a repeat or a change of order shows
// against the expected list. A worker writes the file, so a test flushes or ends the sink before
// it reads. Some tests hold semaphoreLogFileWriting, which the worker needs too, to stall it at a
// known point. The recovery tests build a left-over buffer file by hand, then let a new logger's
// initLogFile find it.
Q_LOGGING_CATEGORY(asyncCategory, "app.async")

namespace {

const QString baseName = QStringLiteral("logging");

// Every log file of folder, oldest first: rotated files from the highest index, then the current one.
QByteArray allFiles(const QString &folder)
{
    QByteArray all;
    // Gaps in the numbering are passed over, but a file with an index above 99 would not be read:
    // a test must not rotate further than that.
    for (int index = 99; index >= 1; --index) {
        const QString name = QStringLiteral("%1/%2.%3.log").arg(folder, baseName).arg(index);
        if (QFile::exists(name))
            all += readFile(name);
    }
    return all + readFile(QStringLiteral("%1/%2.log").arg(folder, baseName));
}

// Two runs log at different times, so each timestamp that starts a line becomes "T" before they
// are compared: "2019-01-01 00:00:00.000[INFO ] x" gives "T[INFO ] x". \1 puts the line end back
// that the pattern took; a timestamp further along a line stays.
QByteArray masked(QByteArray bytes)
{
    static const QRegularExpression stamp(QStringLiteral("(^|\\n)\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}"));
    return QString::fromUtf8(bytes).replace(stamp, QStringLiteral("\\1T")).toUtf8();
}

QStringList bufferFiles(const QString &folder)
{
    // Hidden is needed, as the names begin with a dot.
    return QDir(folder).entryList(QStringList(QStringLiteral(".liblogs-async.*")), QDir::Files | QDir::Hidden);
}

// The records "t<thread> r<n>" in file order, per thread.
QMap<int, QList<int>> recordsPerThread(const QByteArray &bytes)
{
    // Wants the blank after the number, so a line cut inside "r123" does not count as record 12.
    // Lines without the pattern, such as the logger's own notes, are skipped, which lets a test
    // compare whole lists of numbers.
    static const QRegularExpression record(QStringLiteral("\\] t(\\d+) r(\\d+) "));
    QMap<int, QList<int>> seen;
    for (const QByteArray &line : bytes.split('\n')) {
        const QRegularExpressionMatch m = record.match(QString::fromUtf8(line));
        if (m.hasMatch())
            seen[m.captured(1).toInt()] << m.captured(2).toInt();
    }
    return seen;
}

// The text after the number is the same in each record. The blank after n makes searches exact:
// the text of record 1 is not found in that of record 10.
QString recordText(int thread, int n)
{
    return QStringLiteral("t%1 r%2 a record of about ninety-two bytes in all, as the benchmark logs it")
        .arg(thread)
        .arg(n);
}

// Makes every setting before the sink is switched on and the log file is started, so the worker
// finds them complete. A bufferBytes of 0 is handed on as it is; tests that need a full buffer
// pass 32 << 10, that is 32768. Tests need not delete the logger, since cleanup deletes
// classlogs::instance.
classlogs *asyncLogger(const QString &folder, qint64 bufferBytes = 0, bool drop = false)
{
    classlogs *const logger = classlogs::createInstance();
    logger->setlogFolderName(folder);
    logger->setLogFileName(baseName, 100000, 99);
    logger->setVerbosityFile(6);
    logger->setAsyncFileBufferSize(bufferBytes);
    logger->setAsyncFileDropWhenFull(drop);
    logger->setAsyncFileSink(true);
    logger->initLogFile();
    return logger;
}

// A buffer file as a process that is gone leaves it: records in ring 0,
// its pid that of a child that has ended.
struct LeftBuffer
{
    async::Buffer buffer;
    // The records' texts, for the tests to look up. make also encodes from them, through a plain
    // pointer to the last entry's characters.
    QStringList texts;

    // Writes the records straight into ring 0, as a logging thread would have, then gives the
    // header a dead owner. False when the buffer cannot be created. The buffer stays open, so that
    // a test can damage it or note a batch before it closes it.
    bool make(const QString &folder, const QByteArray &base, int records)
    {
        QByteArray why;
        if (!buffer.create(QFile::encodeName(folder), base, async::folderId(QFile::encodeName(folder)), 64 << 10, why))
            return false;
        for (int i = 0; i < records; ++i) {
            texts << QStringLiteral("left r%1").arg(i);
            async::RawRecord r;
            // 2019-01-01 00:00:00 UTC in nanoseconds, then one millisecond later for each record:
            // a date that no record of the running test can have.
            r.nanos = 1546300800000000000LL + i * 1000000LL;
            r.level = 4;
            r.text = texts.last().constData();
            r.textUnits = texts.last().size();
            // The second argument is half a ring, the size above which a record is not queued (see
            // largeRecordKeepsItsPlace).
            const std::uint32_t size = async::encodedSize(r, buffer.ringBytes() / 2);
            async::RingControl &c = buffer.control(0);
            const std::uint64_t w = c.write.load();
            // The cursor serves directly as an offset into the ring, without wrapping, so the
            // records must fit into the ring in one pass; the tests' 20 short ones do.
            async::encode(r, size, buffer.data(0) + w);
            // Moved on only after the record's bytes are in place, as what lies below the cursor
            // counts as written.
            c.write.store(w + size);
        }
        // The child does nothing but end, by _exit, so that it runs none of the test's exit
        // handlers and flushes none of its buffers. waitpid then reaps it: until that, the pid
        // would still belong to a zombie process.
        const pid_t child = ::fork();
        if (child == 0)
            ::_exit(0);
        ::waitpid(child, nullptr, 0);
        buffer.header().pid = std::uint32_t(child);
        buffer.header().startTime = 0;
        // Last, because it covers the fields set above: a header whose checksum does not fit is
        // refused, as the "damaged header" row shows.
        buffer.header().checksum = async::headerChecksum(buffer.header());
        return true;
    }
    // The bytes a worker would write for all that the rings hold, so that a test can put an exact
    // prefix of them into the log file. To be called before the buffer is closed, since it reads
    // the rings.
    QByteArray batch() const
    {
        // Where to stop in each ring: at its write cursor, which takes in all records. Entries
        // beyond ringCount stay 0.
        std::uint64_t ends[async::maxRings] = {};
        for (std::uint32_t i = 0; i < buffer.ringCount(); ++i)
            ends[i] = buffer.control(i).write.load();
        QByteArray out;
        async::formatRecords(buffer, ends, out);
        return out;
    }
};

} // namespace

// Qt Test calls init and cleanup around each test and each data row, so rows share neither folder
// nor logger. A slot ending in _data fills the table for the test of the same name.
class tst_AsyncFile : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void sameFileBytes_data();
    void sameFileBytes();
    void timestampIsTheCallers();
    void endingWritesWhatIsQueued_data();
    void endingWritesWhatIsQueued();
    void fullBufferWaitsAndLosesNothing();
    void fullBufferDropsAndCountsExactly();
    void largeRecordKeepsItsPlace();
    void sharedMappingRefused();
    void rotationWhileQueued();
    void recentRecordsBeforeTheirTrigger();
    void recovery_data();
    void recovery();
    void cutBatchCompletedOnce_data();
    void cutBatchCompletedOnce();

private:
    // A pointer, because init puts a new folder in place for each row.
    std::unique_ptr<QTemporaryDir> dir;
};

void tst_AsyncFile::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
}

void tst_AsyncFile::cleanup()
{
    // The logger goes before the folder: its worker may still have records to write there, and its
    // buffer file lies in it.
    delete classlogs::instance;
    dir.reset();
}

void tst_AsyncFile::sameFileBytes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("level");
    QTest::addColumn<bool>("detailed");
    QTest::addColumn<bool>("console");
    QTest::addColumn<bool>("category");
    QTest::newRow("ASCII") << QStringLiteral("disk full") << int(Error) << false << false << false;
    // The last character takes four bytes in UTF-8 and two QChars, so a length counted in the
    // wrong unit would show in the file.
    QTest::newRow("non-ASCII") << QString::fromUtf8("Grüße aus 東京 \xF0\x9F\x98\x80") << int(Warning) << false << false
                               << false;
    QTest::newRow("multi-line") << QStringLiteral("first\nsecond\n\nfourth") << int(Info) << false << false << false;
    QTest::newRow("long") << QString(100000, QLatin1Char('y')) << int(Debug) << false << false << false;
    QTest::newRow("detailed layout") << QStringLiteral("ready") << int(Info) << true << false << false;
    QTest::newRow("console takes it too") << QStringLiteral("both") << int(Info) << false << true << false;
    // This row logs through qCWarning, so the test does not read its level column.
    QTest::newRow("category in the record") << QStringLiteral("categorised") << int(Warning) << false << false << true;
}

// Logs the same record twice, first with the sink off, then on, each time into a folder of its
// own, and compares the two files with their timestamps masked.
void tst_AsyncFile::sameFileBytes()
{
    QFETCH(QString, text);
    QFETCH(int, level);
    QFETCH(bool, detailed);
    QFETCH(bool, console);
    QFETCH(bool, category);
    QByteArray files[2];
    for (int asynchronous = 0; asynchronous < 2; ++asynchronous) {
        const QString folder = dir->filePath(asynchronous ? QStringLiteral("async") : QStringLiteral("sync"));
        classlogs *const logger = classlogs::createInstance();
        logger->setlogFolderName(folder);
        logger->setVerbosityFile(6);
        logger->detailedFormat = detailed;
        if (category)
            logger->setQtCategories(classlogs::CategoryInRecord);
        logger->setAsyncFileSink(asynchronous != 0);
        logger->initLogFile();
        testsupport::StdoutCapture capture;
        if (console)
            logger->setVerbosityStdout(6);
        if (category)
            qCWarning(asyncCategory).noquote() << text;
        else
            logger->log(text, LogLevel(level), QStringLiteral("sameFileBytes"), "tests/integration/tst_asyncfile.cpp",
                        77);
        logger->setVerbosityStdout(0);
        QVERIFY(logger->flushAsyncFileSink());
        files[asynchronous] = readFile(folder + QStringLiteral("/logging.log"));
        // Before the next round creates its logger; it also ends the worker of this one.
        delete logger;
    }
    // Two empty files would be equal as well, so the comparison needs this check first.
    QVERIFY(files[0].size() > 0);
    QCOMPARE(masked(files[1]), masked(files[0]));
}

void tst_AsyncFile::timestampIsTheCallers()
{
    // The instant is the call's, not the worker's: the worker is held back
    // (the file token taken) while the record is logged.
    classlogs *const logger = asyncLogger(dir->path());
    semaphoreLogFileWriting.acquire();
    const QDateTime before = QDateTime::currentDateTime();
    logger->log(QStringLiteral("stamped"), Info, QStringLiteral("f"), nullptr, 0);
    const QDateTime after = QDateTime::currentDateTime();
    QThread::msleep(20); // so that a worker's own clock reading would be later
    semaphoreLogFileWriting.release();
    QVERIFY(logger->flushAsyncFileSink());
    const QByteArray file = readFile(dir->filePath(QStringLiteral("logging.log")));
    const int at = file.indexOf("[INFO ] stamped");
    // The timestamp "yyyy-MM-dd HH:mm:ss.zzz" has 23 characters and stands right before the
    // bracket, so it starts 23 bytes ahead of the match.
    QVERIFY(at >= 23);
    const QDateTime stamp
        = QDateTime::fromString(QString::fromLatin1(file.mid(at - 23, 23)), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    // One millisecond of slack at the lower end, since the stamp and before come from separate
    // clock readings, each cut to milliseconds. None at the upper end: a stamp taken by the worker
    // would be about 20 ms past after.
    QVERIFY2(stamp >= before.addMSecs(-1) && stamp <= after, file.constData());
}

// The buffer file outlives stopLogging, while switching the sink off or deleting the logger
// removes it.
void tst_AsyncFile::endingWritesWhatIsQueued_data()
{
    QTest::addColumn<QString>("ending");
    QTest::addColumn<bool>("bufferRemoved");
    QTest::newRow("stopLogging") << QStringLiteral("stopLogging") << false;
    QTest::newRow("switched off") << QStringLiteral("off") << true;
    QTest::newRow("destructor") << QStringLiteral("delete") << true;
}

// Does without a flush on purpose: the files are read right after the ending, so the ending itself
// must have waited until all 20000 records were written.
void tst_AsyncFile::endingWritesWhatIsQueued()
{
    QFETCH(QString, ending);
    QFETCH(bool, bufferRemoved);
    classlogs *const logger = asyncLogger(dir->path());
    QCOMPARE(bufferFiles(dir->path()).size(), 1);
    const int records = 20000;
    for (int i = 0; i < records; ++i)
        logger->log(recordText(0, i), Info, QStringLiteral("f"), nullptr, 0);
    // The pointer is not used after the branches, as the last one deletes the logger.
    if (ending == QLatin1String("stopLogging"))
        logger->stopLogging();
    else if (ending == QLatin1String("off"))
        logger->setAsyncFileSink(false);
    else
        delete logger;
    QList<int> expected;
    for (int i = 0; i < records; ++i)
        expected << i;
    QCOMPARE(recordsPerThread(allFiles(dir->path())).value(0), expected);
    QCOMPARE(bufferFiles(dir->path()).isEmpty(), bufferRemoved);
}

// Four threads log 20000 records of at least 73 characters, over 1.4 million in all, through a
// buffer of 32768 bytes. They fill it many times over, so callers must wait for room. Order is
// checked within each thread only; how the threads mix is left open.
void tst_AsyncFile::fullBufferWaitsAndLosesNothing()
{
    classlogs *const logger = asyncLogger(dir->path(), 32 << 10);
    const int threads = 4;
    const int records = 5000;
    std::vector<std::thread> loggers;
    for (int t = 0; t < threads; ++t) {
        loggers.emplace_back([logger, t] {
            for (int i = 0; i < records; ++i)
                logger->log(recordText(t, i), Info, QStringLiteral("f"), nullptr, 0);
        });
    }
    for (std::thread &thread : loggers)
        thread.join();
    QVERIFY(logger->flushAsyncFileSink());
    const QByteArray bytes = allFiles(dir->path());
    QVERIFY(!bytes.contains("dropped"));
    QList<int> expected;
    for (int i = 0; i < records; ++i)
        expected << i;
    const QMap<int, QList<int>> seen = recordsPerThread(bytes);
    for (int t = 0; t < threads; ++t)
        QCOMPARE(seen.value(t), expected);
}

// The token is held during the whole loop, so the 5000 records, over 360000 characters, cannot
// drain from a buffer of 32768 bytes and most of them are dropped. One more record, number 5000,
// is logged once there is room again.
void tst_AsyncFile::fullBufferDropsAndCountsExactly()
{
    classlogs *const logger = asyncLogger(dir->path(), 32 << 10, true);
    // The worker waits for the file token while the ring fills.
    semaphoreLogFileWriting.acquire();
    const int records = 5000;
    for (int i = 0; i < records; ++i)
        logger->log(recordText(0, i), Info, QStringLiteral("f"), nullptr, 0);
    semaphoreLogFileWriting.release();
    QVERIFY(logger->flushAsyncFileSink());
    logger->log(recordText(0, records), Info, QStringLiteral("f"), nullptr, 0);
    QVERIFY(logger->flushAsyncFileSink());
    const QByteArray bytes = allFiles(dir->path());
    const QList<int> seen = recordsPerThread(bytes).value(0);
    const QRegularExpression count(
        QStringLiteral("\\[WARN \\] Asynchronous file sink: (\\d+) records dropped, its buffer was full\\n"));
    const QRegularExpressionMatch m = count.match(QString::fromUtf8(bytes));
    QVERIFY2(m.hasMatch(), bytes.right(600).constData());
    const int dropped = m.captured(1).toInt();
    QVERIFY(dropped > 0);
    // All 5001 records are either in the file or in the count: if 300 of the first 5000 were kept,
    // the file holds 301 and the count says 4700. Only the first count line is read, so drops
    // spread over two lines would fail here.
    QCOMPARE(seen.size() + dropped, records + 1);
    QCOMPARE(seen.last(), records); // the record after the drops is kept
    // Gaps are expected where records were dropped, but what was kept must still be in order.
    for (int i = 1; i < seen.size(); ++i)
        QVERIFY(seen[i] > seen[i - 1]);
    // The count comes before the record that found room again.
    QVERIFY(bytes.indexOf("records dropped") < bytes.indexOf(recordText(0, records).toUtf8()));
}

void tst_AsyncFile::largeRecordKeepsItsPlace()
{
    // Larger than half a ring: written by its caller, after its thread's queued ones.
    classlogs *const logger = asyncLogger(dir->path(), 32 << 10);
    for (int i = 0; i < 100; ++i)
        logger->log(recordText(0, i), Info, QStringLiteral("f"), nullptr, 0);
    // The long tail follows the usual text, so recordsPerThread finds this record as number 100
    // like the others. Written by its caller, it must neither overtake records 0 to 99, still
    // queued, nor come after 101.
    logger->log(recordText(0, 100) + QString(5000, QLatin1Char('z')), Info, QStringLiteral("f"), nullptr, 0);
    for (int i = 101; i < 200; ++i)
        logger->log(recordText(0, i), Info, QStringLiteral("f"), nullptr, 0);
    QVERIFY(logger->flushAsyncFileSink());
    QList<int> expected;
    for (int i = 0; i < 200; ++i)
        expected << i;
    QCOMPARE(recordsPerThread(allFiles(dir->path())).value(0), expected);
}

// Without a shared mapping there is no buffer file, but records must still reach the log, and one
// warning, not one for each record, must say what a kill can now lose.
void tst_AsyncFile::sharedMappingRefused()
{
    classlogs *const logger = classlogs::createInstance();
    logger->setlogFolderName(dir->path());
    logger->setVerbosityFile(6);
    // Set before the sink is switched on, so that it holds when the buffer is made.
    detail::LoggerPrivate::of(*logger).async.sink.refuseSharedMappingForTests(true);
    logger->setAsyncFileSink(true);
    logger->initLogFile();
    logger->log(recordText(0, 0), Info, QStringLiteral("f"), nullptr, 0);
    QVERIFY(logger->flushAsyncFileSink());
    QVERIFY(bufferFiles(dir->path()).isEmpty());
    const QByteArray bytes = allFiles(dir->path());
    QCOMPARE(bytes.count("[WARN ] Asynchronous file sink: the log folder refuses a shared mapping"), 1);
    QVERIFY(bytes.contains("kill -9 may lose what is queued"));
    QCOMPARE(recordsPerThread(bytes).value(0), QList<int>{0});
}

void tst_AsyncFile::rotationWhileQueued()
{
    // Set before the worker, which reads them for each batch, exists.
    classlogs *const logger = classlogs::createInstance();
    logger->setlogFolderName(dir->path());
    // 8 in place of asyncLogger's 100000, so that the 3000 records rotate the file often.
    logger->setLogFileName(baseName, 8, 99);
    logger->checkInterval = 10;
    logger->setVerbosityFile(6);
    logger->setAsyncFileSink(true);
    logger->initLogFile();
    const int records = 3000;
    for (int i = 0; i < records; ++i)
        logger->log(recordText(0, i), Info, QStringLiteral("f"), nullptr, 0);
    QVERIFY(logger->flushAsyncFileSink());
    // A file numbered 20 proves that there were many rotations, not just one. Their number must
    // also stay within the 99 files kept and read by allFiles, or the list below would lack its
    // oldest records.
    QVERIFY2(QFile::exists(dir->filePath(QStringLiteral("logging.20.log"))),
             qPrintable(QDir(dir->path()).entryList().join(QLatin1Char(' '))));
    const QByteArray bytes = allFiles(dir->path());
    QList<int> expected;
    for (int i = 0; i < records; ++i)
        expected << i;
    QCOMPARE(recordsPerThread(bytes).value(0), expected);
    // The worker writes this record itself between the queued ones; recordsPerThread passes over
    // it.
    QVERIFY(bytes.contains("[INFO ] Start rotating log files ..."));
}

void tst_AsyncFile::recentRecordsBeforeTheirTrigger()
{
    // The ring's records go into the queue before the error that brings them,
    // after the records the thread queued before.
    classlogs *const logger = asyncLogger(dir->path());
    // With the file at Info, the Debug records 1 to 3 are not written when they are logged; only
    // the error, record 4, brings them into the file. Record 0 was queued before them and record 5
    // comes after, so the file must read 0 to 5.
    logger->setVerbosityFile(Info);
    logger->setRecentRecords(10, Debug);
    logger->log(recordText(0, 0), Info, QStringLiteral("f"), nullptr, 0);
    for (int i = 1; i <= 3; ++i)
        logger->log(recordText(0, i), Debug, QStringLiteral("f"), nullptr, 0);
    logger->log(recordText(0, 4), Error, QStringLiteral("f"), nullptr, 0);
    logger->log(recordText(0, 5), Info, QStringLiteral("f"), nullptr, 0);
    QVERIFY(logger->flushAsyncFileSink());
    const QByteArray bytes = allFiles(dir->path());
    QCOMPARE(recordsPerThread(bytes).value(0), (QList<int>{0, 1, 2, 3, 4, 5}));
    QVERIFY(bytes.indexOf("Recent records: 3, oldest first") < bytes.indexOf(recordText(0, 1).toUtf8()));
}

// Three results are told apart. A replayed buffer is removed; a live or foreign one is left alone
// without a word; one that cannot be trusted to be whole or private is left with a warning. A bad
// cursor in one ring does not spoil the rest, so that row counts as replayed.
void tst_AsyncFile::recovery_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<bool>("replayed");
    QTest::addColumn<bool>("warned");
    QTest::addColumn<bool>("fileLeft");
    QTest::newRow("owner gone: replayed") << QString() << true << false << false;
    QTest::newRow("owner alive: untouched") << QStringLiteral("alive") << false << false << true;
    QTest::newRow("another base name: left") << QStringLiteral("base") << false << false << true;
    QTest::newRow("damaged header") << QStringLiteral("header") << false << true << true;
    QTest::newRow("readable by others") << QStringLiteral("mode") << false << true << true;
    QTest::newRow("shorter than its header says") << QStringLiteral("short") << false << true << true;
    QTest::newRow("cursor beyond its ring") << QStringLiteral("cursor") << true << false << false;
}

// Leaves a buffer of 20 records, damages it as the row says, and starts a logger whose own
// asynchronous sink is off: initLogFile alone must replay, so the file is read without a flush.
void tst_AsyncFile::recovery()
{
    QFETCH(QString, damage);
    QFETCH(bool, replayed);
    QFETCH(bool, warned);
    QFETCH(bool, fileLeft);
    LeftBuffer left;
    QVERIFY(left.make(dir->path(), damage == QLatin1String("base") ? "other" : "logging", 20));
    const QString path = QFile::decodeName(left.buffer.path());
    // Changed without a new checksum, so the header no longer fits it. This and the cursor are set
    // while the buffer is still open; the mode and the length are changed later, on the closed
    // file.
    if (damage == QLatin1String("header"))
        left.buffer.header().ringBytes = 12345;
    if (damage == QLatin1String("cursor"))
        left.buffer.control(1).write.store(1u << 30); // that ring is skipped, ring 0 replayed
    // The "alive" row keeps the buffer open. Its header names a dead pid there too, so it is the
    // open buffer that must hold recovery back. close(false) leaves the file in the folder for the
    // logger to find.
    if (damage != QLatin1String("alive"))
        left.buffer.close(false);
    if (damage == QLatin1String("mode"))
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0644), 0);
    // 8192 bytes are far less than the 64 KiB the buffer was created with.
    if (damage == QLatin1String("short"))
        QCOMPARE(::truncate(QFile::encodeName(path).constData(), 8192), 0);

    classlogs *const logger = classlogs::createInstance();
    logger->setlogFolderName(dir->path());
    logger->setVerbosityFile(6);
    logger->initLogFile();
    const QByteArray bytes = allFiles(dir->path());
    const int at = bytes.indexOf("left r0");
    QCOMPARE(at >= 0, replayed);
    if (replayed) {
        // The line end belongs to the search: without it "left r1" would also be found in "left
        // r10" to "left r19".
        for (int i = 0; i < left.texts.size(); ++i)
            QCOMPARE(bytes.count(left.texts[i].toUtf8() + '\n'), 1);
        // Before this logger's first record, with their own timestamps.
        QVERIFY(at < bytes.indexOf("Inititializing log file"));
        // Midnight UTC at the start of 2019 is still 31 December 2018 in zones west of Greenwich,
        // and the log shows local time.
        QVERIFY(bytes.contains(QByteArray("2019-01-01 ")) || bytes.contains(QByteArray("2018-12-31 ")));
    }
    QCOMPARE(bytes.contains("is not replayed"), warned);
    QCOMPARE(QFile::exists(path), fileLeft);
}

void tst_AsyncFile::cutBatchCompletedOnce_data()
{
    // What the killed write had put into the file: a prefix of the batch, and
    // what other processes appended after it.
    QTest::addColumn<int>("written"); // bytes of the batch; -1: all of it; -3: no batch under way
    QTest::addColumn<QByteArray>("others");
    // How many lines may stay broken in the end: one where other processes wrote behind the cut,
    // since the rest of that line can no longer be put in its place.
    QTest::addColumn<int>("tornLines");
    QTest::newRow("killed before the write") << 0 << QByteArray() << 0;
    // The batch's first line, "2019-01-01 00:00:00.000[INFO ] left r0" in form, takes 39 bytes
    // with its line end, so byte 50 falls inside the second line's timestamp.
    QTest::newRow("cut inside a line") << 50 << QByteArray() << 0;
    QTest::newRow("cut after a line") << -2 << QByteArray() << 0;
    QTest::newRow("all written") << -1 << QByteArray() << 0;
    QTest::newRow("all written, others after") << -1 << QByteArray("another process's line\n") << 0;
    // The cut line stays, as a kill inside a synchronous write leaves it.
    QTest::newRow("cut, others after") << 50 << QByteArray("another process's line\n") << 1;
    // The batch noted, nothing of it written: the kill cut the worker's own
    // record, written between two parts of a batch (a rotation at the limit).
    QTest::newRow("own record cut, batch noted")
        << 0 << QByteArray("2019-01-01 00:00:00.000[INFO ] the worker's own rec") << 0;
    // No batch under way: the kill cut a record the worker wrote itself (a
    // rotation's), where its write crossed a page. The replay starts a line.
    QTest::newRow("own record cut, no batch")
        << -3 << QByteArray("2019-01-01 00:00:00.000[INFO ] the worker's own rec") << 0;
}

// Builds the state a kill during a write leaves: a log file with part of a batch in it, and a
// buffer whose header notes which file the batch was going to, how large that was before, and how
// long the batch is. After a new logger's start each record must be there exactly once, whether it
// came from the killed write or from the replay.
void tst_AsyncFile::cutBatchCompletedOnce()
{
    QFETCH(int, written);
    QFETCH(QByteArray, others);
    QFETCH(int, tornLines);
    const QString file = dir->filePath(QStringLiteral("logging.log"));
    testsupport::writeFile(file, "earlier line\n");
    LeftBuffer left;
    QVERIFY(left.make(dir->path(), "logging", 20));
    const QByteArray batch = left.batch();
    const int firstLine = batch.indexOf('\n') + 1;
    // -1 takes the whole batch, -2 its first line with the line end, -3 nothing, and any other
    // value is the number of bytes itself.
    const int cut = written == -1 ? batch.size() : (written == -2 ? firstLine : (written == -3 ? 0 : written));
    struct stat st;
    // Taken before anything of the batch is written, so that sizeBefore is the 13 bytes of
    // "earlier line" and its line end.
    QCOMPARE(::stat(QFile::encodeName(file).constData(), &st), 0);
    async::InFlight &note = left.buffer.header().inFlight;
    note.device = std::uint64_t(st.st_dev);
    note.inode = std::uint64_t(st.st_ino);
    note.sizeBefore = st.st_size;
    note.offset = 0;
    note.length = std::uint64_t(batch.size());
    // The batch covers ring 0 up to here, that is all 20 records.
    left.buffer.control(0).batchEnd = left.buffer.control(0).write.load();
    // Stored after the fields it vouches for: 1 says that a batch is under way, 0 that the note is
    // not to be used.
    note.state.store(written == -3 ? 0 : 1);
    left.buffer.close(false);
    {
        QFile f(file);
        QVERIFY(f.open(QIODevice::Append));
        // Appends what the killed write got out, then what came after it. In the "own record" rows
        // others ends without a line end, so the file stops in the middle of a line.
        f.write(batch.left(cut) + others);
    }

    classlogs *const logger = classlogs::createInstance();
    logger->setlogFolderName(dir->path());
    logger->setVerbosityFile(6);
    logger->initLogFile();
    const QByteArray bytes = readFile(file);
    // A count of 0 would be a lost record and 2 one that was replayed although it was already in
    // the file.
    for (const QString &text : qAsConst(left.texts))
        QCOMPARE(bytes.count(text.toUtf8() + '\n'), 1);
    int torn = 0;
    // Takes a line as whole when it begins like a record, is one of the two known plain lines, or
    // is empty, as the piece after the last line end is. With the cut at byte 50 the other
    // process's line sticks to half a timestamp and matches none of these.
    static const QRegularExpression whole(QStringLiteral("^(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\[[A-Z "
                                                         "]{5}\\] .*|earlier line|another process's line|)$"));
    static const QRegularExpression head(QStringLiteral("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\["));
    // Catches what the pattern above lets through: a replayed record appended to the worker's cut
    // one still begins like a record, but has two timestamps in one line.
    int glued = 0; // lines that hold more than one record's head
    for (const QByteArray &line : bytes.split('\n')) {
        const QString text = QString::fromUtf8(line);
        torn += whole.match(text).hasMatch() ? 0 : 1;
        glued += text.count(head) > 1 ? 1 : 0;
    }
    QVERIFY2(torn == tornLines, bytes.constData());
    QVERIFY2(glued == 0, bytes.constData());
}

QTEST_MAIN(tst_AsyncFile)
#include "tst_asyncfile.moc"
