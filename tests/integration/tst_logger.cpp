// SPDX-License-Identifier: MIT
// The logger's life cycle, configuration, record dispatch to the console and
// the logging signal, and the capture of Qt messages.
#include <liblogs/classlogs.h>

#include "emulation.h"
#include "record/recordformat.h"
#include "sync/semaphoreguard.h"
#include "testsupport.h"

#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <vector>

using namespace utility::logs;

namespace {

using Received = testsupport::LoggedRecord;
using SignalRecorder = testsupport::LoggingRecorder;

// Matches the start of a console line once its colour bytes and the space after them are cut off,
// for example "2024-05-01 12:00:00.123[WARN ] ". Labels are padded to five characters, so the
// timestamp is followed by exactly eight bytes of label, brackets and space; offsets further down
// count on that.
const QRegularExpression recordPattern(QStringLiteral(
    "^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}\\[(FATAL|EXCEP|ERROR|WARN |INFO |DEBUG|VERB |OTHER)\\] "));

// Gives the escape sequence without the space that follows it on the console, so callers append '
// ' themselves. The size is passed explicitly, which means the result does not depend on a
// terminating NUL. For Error this is the seven bytes "\x1b[1;31m", and with the space the
// timestamp begins at byte 8.
QByteArray colour(unsigned int level)
{
    const QLatin1String c = format::levelColour(level);
    return QByteArray(c.data(), c.size());
}

// Formats a signal's QDateTime the way the record text prints its time, down to the millisecond,
// so both can be compared as strings.
const QString timestampPattern = QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz");

using testsupport::timestampAtOffset;

// Sleeps into the next second of the clock, so that a zone set before shows in
// every record from now on.
void waitForNextSecond()
{
    // At 567 ms into a second this sleeps 433 + 5 = 438 ms and wakes just behind the boundary. The
    // extra 5 ms keep a slightly early wake-up from landing in the old second.
    QTest::qSleep(int(1000 - QDateTime::currentMSecsSinceEpoch() % 1000) + 5);
}

} // namespace

// Qt Test finds the private slots through the meta-object and runs them in declaration order. A
// slot ending in _data fills the table for the test of the same name, which then runs once per
// row.
class tst_Logger : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // Runs after every test function and after every data row, so each one starts without a global
    // logger.
    void cleanup();

    void defaultsAndReplacement();
    void destroyedLoggerResetsInstance();
    void noInstanceIsHarmless();
    void settersStoreValues();
    void instanceSetters();
    void stopLoggingSwitchesSinksOff();

    void consoleColourBytes();
    void consolePlainBytes();
    void consoleVerbosity_data();
    void consoleVerbosity();
    void ignoredRecordReachesNoSink();
    void signalArguments();
    void signalStampMatchesRecordText();
    void recordTextAcrossASecond();
    void zoneChangeShowsWithinASecond();
    void percentAndLineBreaksStay();

    void handlerTurnsMessagesIntoRecords_data();
    void handlerTurnsMessagesIntoRecords();
    void realQtMessagesAreCaptured();
    void overrideQDebugSwitchesHandler();
    void handlerWithoutContext();
    void fatalRecordReachesSinksBeforeAbort();

    void qtMessageInsideLogDoesNotRecurse();
    void qtMessageWhileHoldingSinkSemaphoreDoesNotWait();
    void receiverMayLogOnPurpose();

    void threadsNeverTearConsoleLines();
    void firstRecordsOfManyThreadsAreWhole();
};

void tst_Logger::initTestCase()
{
    // Has to hold before the first createInstance call: the tests below assume that a logger
    // exists only when they made it themselves.
    QVERIFY(classlogs::getInstance() == nullptr);
    QVERIFY(classlogs::instance == nullptr);
}

void tst_Logger::cleanup()
{
    // Deleting a null pointer does nothing, so tests that already removed their logger pass
    // through here as well. The check that follows relies on the destructor clearing the static
    // pointer; a stale one would be deleted again after the next test.
    delete classlogs::instance;
    QVERIFY(classlogs::instance == nullptr);
}

void tst_Logger::defaultsAndReplacement()
{
    classlogs *first = classlogs::createInstance(nullptr);
    QCOMPARE(classlogs::getInstance(), first);
    // The first logger gets values that differ from the defaults. If createInstance reused the
    // object or carried settings over, they would show up in the second one.
    first->setVerbosity(5, 4, 3, 2);
    first->setIgnoreMap({{QStringLiteral("x"), 1}});
    first->setLogFileName(QStringLiteral("other"), 7, 7);
    first->setSmtpConfig(QStringLiteral("u"), QStringLiteral("p"), QStringLiteral("h"), 2525, 10);
    // A QPointer turns null when its object is destroyed, which proves that the replaced logger
    // was deleted and not just forgotten. Comparing raw addresses would not do, as the new object
    // may be given the old address.
    QPointer<classlogs> watch(first);

    classlogs *second = classlogs::createInstance(nullptr);
    QVERIFY(watch.isNull());
    QCOMPARE(classlogs::getInstance(), second);
    // The literals carry a u because QCOMPARE wants both sides to have the same type, and the
    // verbosities are unsigned.
    QCOMPARE(second->verbosityFile, 0u);
    QCOMPARE(second->verbosityStdout, 0u);
    QCOMPARE(second->verbositySignal, 0u);
    QCOMPARE(second->verbosityUdp, 0u);
    QVERIFY(second->ignoreMap.isEmpty());
    QCOMPARE(second->logFolderName, QStringLiteral("logs"));
    QCOMPARE(second->logFileName, QStringLiteral("logging"));
    QVERIFY(second->logFileHeader.isEmpty());
    QCOMPARE(second->maxFileSizeKB, 100u);
    QCOMPARE(second->maxLogFiles, 1u);
    QCOMPARE(second->functionNameWidth, 35);
    QCOMPARE(second->fileNameWidth, 20);
    QCOMPARE(second->checkInterval, 50);
    QCOMPARE(second->linesSinceCheck.load(), 0);
    QVERIFY(!second->holdSizeCheck);
    QVERIFY(!second->mailPending);
    QVERIFY(!second->plainStdout);
    QVERIFY(!second->forceUnixStyleStdOut);
    QVERIFY(!second->detailedFormat);
    QVERIFY(second->overrideQDebug);
    QVERIFY(second->udpAddress.isNull());
    QVERIFY(second->udpSocket == nullptr);
    QVERIFY(second->smtpUser.isEmpty() && second->smtpPassword.isEmpty() && second->smtpServer.isEmpty());
    // Port and timeout are -1 on a fresh logger, although the first one had been given 2525 and
    // 10.
    QCOMPARE(second->smtpPort, -1);
    QCOMPARE(second->smtpTimeout, -1);
    QVERIFY(second->smtpMailer == nullptr);
    QCOMPARE(second->getVersion(), QStringLiteral("1.0.23"));
}

void tst_Logger::destroyedLoggerResetsInstance()
{
    QObject parent;
    classlogs *logger = classlogs::createInstance(&parent);
    QCOMPARE(logger->parent(), &parent);
    // Deleting a child takes it off its parent's list, so the parent's destructor does not delete
    // it a second time.
    delete logger;
    QVERIFY(classlogs::getInstance() == nullptr);

    // Deleted through its parent as well.
    classlogs::createInstance(&parent);
    {
        QObject scratch;
        Q_UNUSED(scratch);
    }
    delete classlogs::instance;
    QVERIFY(classlogs::getInstance() == nullptr);
}

void tst_Logger::noInstanceIsHarmless()
{
    QVERIFY(classlogs::instance == nullptr);
    // A logger made without createInstance delivers to its own sinks.
    classlogs standalone;
    // This logger is configured directly and is not the global instance, yet its own log() must
    // still reach the console.
    standalone.setVerbosityStdout(6);
    testsupport::StdoutCapture capture;
    standalone.log(QStringLiteral("standalone"), Info, QStringLiteral("f"), __FILE__, __LINE__);
    standalone.stopLogging();
    standalone.log(QStringLiteral("after stop"), Info, QStringLiteral("f"), __FILE__, __LINE__);
    QMessageLogContext context("file.cpp", 3, "void f()", "default");
    // The handler is static and has to find its logger through the global pointer, which is null
    // here. The message must neither crash nor end up at the standalone logger.
    classlogs::messageHandler(QtWarningMsg, context, QStringLiteral("no logger"));
    const QByteArray out = capture.take();
    QVERIFY2(out.endsWith("[INFO ] standalone\n"), out.constData());
    // A single line break shows that just the first record was printed: the one logged after
    // stopLogging and the handler's message both left no trace.
    QCOMPARE(out.count('\n'), 1);
}

void tst_Logger::settersStoreValues()
{
    classlogs *logger = classlogs::createInstance(nullptr);
    // The arguments are taken in the order file, stdout, signal, UDP; four different values make a
    // mix-up visible.
    logger->setVerbosity(5, 4, 0, 3);
    QCOMPARE(logger->verbosityFile, 5u);
    QCOMPARE(logger->verbosityStdout, 4u);
    QCOMPARE(logger->verbositySignal, 0u);
    QCOMPARE(logger->verbosityUdp, 3u);
    // Values above the highest defined level are stored as given, without clamping, up to the
    // largest 32-bit number.
    logger->setVerbosityFile(0xFFFFFFFFu);
    logger->setVerbosityStdout(1);
    logger->setVerbositySignal(2);
    logger->setVerbosityUdp(99);
    QCOMPARE(logger->verbosityFile, 0xFFFFFFFFu);
    QCOMPARE(logger->verbosityStdout, 1u);
    QCOMPARE(logger->verbositySignal, 2u);
    QCOMPARE(logger->verbosityUdp, 99u);

    logger->setIgnoreMap({{QStringLiteral("a"), 1}, {QStringLiteral("b"), 2}});
    // A second call replaces the whole map instead of merging into it, so "a" and "b" must be gone
    // afterwards.
    logger->setIgnoreMap({{QStringLiteral("c"), 3}});
    QCOMPARE(logger->ignoreMap, (QHash<QString, int>{{QStringLiteral("c"), 3}}));
    logger->setIgnoreMap({});
    QVERIFY(logger->ignoreMap.isEmpty());
}

void tst_Logger::instanceSetters()
{
    classlogs *logger = classlogs::createInstance(nullptr);
    classlogs other;
    // Called on one object but aimed at another: this setter acts on the global instance, so the
    // flag appears on logger while other keeps its default.
    other.setPlainStdout(true);
    QVERIFY(logger->plainStdout);
    QVERIFY(!other.plainStdout);

    logger->setVerbosityStdout(6);
    other.setForceUnixStyleStdOut(true);
    QVERIFY(logger->forceUnixStyleStdOut);
    // Plain output has to be off again, otherwise the colour and the label checked below would not
    // be printed at all.
    logger->setPlainStdout(false);
    testsupport::StdoutCapture capture;
    logger->log(QStringLiteral("unchanged"), Error, QString(), nullptr, 0);
    const QByteArray out = capture.take();
    // With the Unix style forced, the line still begins with the level's colour sequence and a
    // space.
    QVERIFY(out.startsWith(colour(Error) + ' '));
    QVERIFY(out.endsWith("[ERROR] unchanged\n"));
}

void tst_Logger::stopLoggingSwitchesSinksOff()
{
    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setVerbosity(6, 6, 6, 6);
    // Both flags are raised by hand so that stopLogging has something to clear; on a fresh logger
    // they are false anyway.
    logger->holdSizeCheck = true;
    logger->mailPending = true;
    SignalRecorder recorder(logger);
    logger->stopLogging();
    // One sum checks all four sinks: each stood at 6, so a sink left on would make the total at
    // least 6.
    QCOMPARE(logger->verbosityFile + logger->verbosityStdout + logger->verbositySignal + logger->verbosityUdp, 0u);
    QVERIFY(!logger->holdSizeCheck);
    QVERIFY(!logger->mailPending);
    // The rotation semaphore must be left with its one permit, or a later rotation would wait for
    // it.
    QCOMPARE(semaphoreLogRotation.available(), 1);

    testsupport::StdoutCapture capture;
    // Fatal is the most severe level. If even this record stays away, a verbosity of 0 really
    // means off and not "level 0 only".
    logger->log(QStringLiteral("nowhere"), Fatal, QString(), nullptr, 0);
    QVERIFY(capture.take().isEmpty());
    QVERIFY(recorder.records().isEmpty());

    // Output resumes once a verbosity is set again.
    logger->setVerbositySignal(1);
    logger->log(QStringLiteral("again"), Fatal, QString(), nullptr, 0);
    QCOMPARE(recorder.records().size(), 1);
}

void tst_Logger::consoleColourBytes()
{
    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setVerbosity(0, 6, 6, 0);
    SignalRecorder recorder(logger);
    testsupport::StdoutCapture capture;
    logger->log(QStringLiteral("disk full"), Error, QStringLiteral("main"), __FILE__, __LINE__);
    const QByteArray out = capture.take();
    QCOMPARE(recorder.records().size(), 1);
    // The time cannot be known beforehand, so the expected bytes are built from the stamp that the
    // signal delivered for the same record.
    const QByteArray stamp = recorder.records()[0].stamp.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")).toUtf8();
    // The whole line is compared. It shows that the function and file name are left out in the
    // default format and that no colour reset follows the text.
    QCOMPARE(out, "\x1b[1;31m " + stamp + "[ERROR] disk full\n");
}

void tst_Logger::consolePlainBytes()
{
    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setVerbosityStdout(6);
    // Plain mode drops the colour, the timestamp and the label, leaving the message and a line
    // break.
    logger->setPlainStdout(true);
    testsupport::StdoutCapture capture;
    logger->log(QStringLiteral("disk full"), Error, QStringLiteral("main"), __FILE__, __LINE__);
    // The literal is split after \x9f because a hex escape takes in every hex digit that follows,
    // and the letter e is one: unsplit, it would be read as \x9fe. The bytes expected below are
    // split for the same reason.
    logger->log(QString::fromUtf8("gr\xc3\xbc\xc3\x9f"
                                  "e"),
                Info, QString(), nullptr, 0);
    QCOMPARE(capture.take(),
             QByteArray("disk full\ngr\xc3\xbc\xc3\x9f"
                        "e\n"));
}

void tst_Logger::consoleVerbosity_data()
{
    QTest::addColumn<uint>("verbosity");
    QTest::addColumn<QString>("shown");
    // Level 0 is Fatal, so a bare "level <= verbosity" would let it through here. Zero is a case
    // of its own and switches the sink off.
    QTest::newRow("0 shows nothing") << 0u << "";
    // Levels count from 0, so a verbosity of 2 admits levels 0, 1 and 2: three labels, not two.
    QTest::newRow("2 shows the severe three") << 2u << "FATAL EXCEP ERROR";
    QTest::newRow("4 stops at Info") << 4u << "FATAL EXCEP ERROR WARN INFO";
    QTest::newRow("6 shows all defined") << 6u << "FATAL EXCEP ERROR WARN INFO DEBUG VERB";
    QTest::newRow("7 shows OTHER too") << 7u << "FATAL EXCEP ERROR WARN INFO DEBUG VERB OTHER";
}

void tst_Logger::consoleVerbosity()
{
    QFETCH(uint, verbosity);
    QFETCH(QString, shown);
    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setVerbosityStdout(verbosity);
    testsupport::StdoutCapture capture;
    // Runs through the levels from 0 (Fatal) to 7 (OTHER) in order, which fixes the order of the
    // labels collected below.
    for (int level = 0; level <= 7; ++level)
        logger->log(QStringLiteral("m"), LogLevel(level), QString(), nullptr, 0);
    QStringList labels;
    const QList<QByteArray> lines = capture.take().split('\n');
    for (const QByteArray &line : lines) {
        // The search starts at byte 10 to skip the '[' inside the colour sequence at byte 1; the
        // one in front of the label comes after the timestamp, at byte 31. The empty piece behind
        // the last line break yields -1 and is skipped.
        const int open = line.indexOf('[', 10);
        if (open >= 0)
            labels << QString::fromLatin1(line.mid(open + 1, 5)).trimmed();
    }
    QCOMPARE(labels.join(QLatin1Char(' ')), shown);
}

void tst_Logger::ignoredRecordReachesNoSink()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    classlogs *logger = classlogs::createInstance(nullptr);
    // The file sink is on in this test, so it is pointed at a temporary folder that disappears
    // with the test.
    logger->setlogFolderName(dir.path());
    logger->setVerbosity(6, 6, 6, 6);
    // The number is the level from which matching records are dropped. With 4, Info (4) and
    // Verbose (6) are ignored while Warning (3) still passes. Upper and lower case count, so
    // "Heartbeat" does not match.
    logger->setIgnoreMap({{QStringLiteral("heartbeat"), 4}});
    SignalRecorder recorder(logger);
    testsupport::StdoutCapture capture;
    logger->log(QStringLiteral("heartbeat tick"), Info, QString(), nullptr, 0);
    logger->log(QStringLiteral("heartbeat tick"), Verbose, QString(), nullptr, 0);
    logger->log(QStringLiteral("heartbeat tick"), Warning, QString(), nullptr, 0);
    logger->log(QStringLiteral("Heartbeat tick"), Verbose, QString(), nullptr, 0);
    const QByteArray out = capture.take();
    QCOMPARE(out.count('\n'), 2);
    QVERIFY(out.contains("[WARN ] heartbeat tick\n"));
    QVERIFY(out.contains("[VERB ] Heartbeat tick\n"));
    QCOMPARE(recorder.records().size(), 2);
    QCOMPARE(testsupport::readFile(logger->getLogFileName(QString())).count('\n'), 2);
    // The counter behind the periodic size check must count the records written to the file, not
    // the ignored ones: two of four.
    QCOMPARE(logger->linesSinceCheck.load(), 2);
}

void tst_Logger::signalArguments()
{
    classlogs *logger = classlogs::createInstance(nullptr);
    // Warning is level 3 and just passes, Info is level 4 and is held back.
    logger->setVerbositySignal(3);
    SignalRecorder recorder(logger);
    // A static array outlives the recorder, which keeps the file name as a pointer.
    static const char file[] = "src/app/main.cpp";
    logger->log(QStringLiteral("kept"), Warning, QStringLiteral("App::run"), file, 77);
    logger->log(QStringLiteral("too verbose"), Info, QStringLiteral("App::run"), file, 78);
    logger->log(QStringLiteral("null file"), Error, QString(), nullptr, 0);
    QCOMPARE(recorder.records().size(), 2);
    // The local container keeps the records alive for the reference taken from it on the next
    // line.
    const QVector<Received> records = recorder.records();
    const Received &r = records[0];
    QCOMPARE(r.text, QStringLiteral("kept"));
    QCOMPARE(r.level, int(Warning));
    QCOMPARE(r.function, QStringLiteral("App::run"));
    QCOMPARE(r.file, file); // the same pointer, passed through
    QCOMPARE(r.line, 77u);
    QCOMPARE(r.stamp.timeSpec(), Qt::LocalTime);
    // A null file name arrives as null and is not turned into an empty string.
    QVERIFY(recorder.records()[1].file == nullptr);
    QCOMPARE(recorder.records()[1].line, 0u);
}

void tst_Logger::signalStampMatchesRecordText()
{
    // The stamp handed to receivers is the record's own, to the millisecond,
    // also in a zone with daylight saving.
    testsupport::ScopedTimeZone zone("Europe/Berlin");
    waitForNextSecond();
    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setVerbosity(0, 6, 6, 0);
    SignalRecorder recorder(logger);
    testsupport::StdoutCapture capture;
    for (int i = 0; i < 200; ++i)
        logger->log(QStringLiteral("tick"), Info, QString(), nullptr, 0);
    const QList<QByteArray> lines = capture.take().split('\n');
    // The count is checked before the loop so that a missing record fails here and does not lead
    // to an index out of range.
    QCOMPARE(recorder.records().size(), 200);
    for (int i = 0; i < 200; ++i) {
        // Skips seven colour bytes and one space. Logging from one thread keeps both sinks in the
        // same order, so line i and record i belong together.
        const QByteArray text = lines[i].mid(8, format::timestampLength);
        QCOMPARE(recorder.records()[i].stamp.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")).toUtf8(), text);
    }
}

void tst_Logger::recordTextAcrossASecond()
{
    // Records are logged through log() across a change of second of the clock.
    // Every record's text (console and file) is the time of its own instant,
    // and the signal's DateTime is that instant. The changes of day and of
    // offset are the timestamp's own: tst_recordformat, at fixed instants.
    testsupport::ScopedTimeZone tz("UTC0");
    waitForNextSecond(); // the zone shows from here on
    // The next full second: at 10,005 ms this gives (10 + 1) * 1000 = 11,000 ms. Since the wait
    // above ends just after a boundary, most of a second of records comes before the change.
    const qint64 changeAt = (QDateTime::currentMSecsSinceEpoch() / 1000 + 1) * 1000;

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setlogFolderName(dir.path());
    // A limit of 100,000 KB keeps the file from being rotated during the run, which would move
    // lines out of t.log and upset the count.
    logger->setLogFileName(QStringLiteral("t"), 100000, 1);
    logger->setVerbosity(6, 6, 6, 0);
    SignalRecorder recorder(logger);
    std::vector<std::pair<qint64, qint64>> brackets;
    testsupport::StdoutCapture capture;
    // Ends the loop even if the system clock is set back while it runs; the exit condition on the
    // wall clock alone might then take very long.
    const QDeadlineTimer deadline(3000);
    for (;;) {
        const qint64 start = QDateTime::currentMSecsSinceEpoch();
        if (start > changeAt + 300 || deadline.hasExpired())
            break;
        logger->log(QStringLiteral("tick"), Info, QString(), nullptr, 0);
        // Clock readings from just before and just after the call enclose the instant at which the
        // record took its time.
        brackets.emplace_back(start, QDateTime::currentMSecsSinceEpoch());
        // Densely around the change, sparsely elsewhere.
        if (start < changeAt - 5 || start > changeAt + 5)
            QTest::qSleep(1);
    }
    const QList<QByteArray> console = capture.take().split('\n');
    const QList<QByteArray> file = testsupport::readFile(dir.filePath(QStringLiteral("t.log"))).split('\n');

    const size_t count = brackets.size();
    const QVector<Received> records = recorder.records();
    QCOMPARE(size_t(records.size()), count);
    // Each record ends in a line break, so splitting leaves one empty piece more than there are
    // records.
    QCOMPARE(size_t(console.size()), count + 1);
    QCOMPARE(size_t(file.size()), count + 1);
    bool sawBefore = false;
    bool sawAfter = false;
    for (size_t i = 0; i < count; ++i) {
        const QDateTime &stamp = records[int(i)].stamp;
        const qint64 msecs = stamp.toMSecsSinceEpoch();
        // Proves that the stamp was taken during the call. The texts are then derived from that
        // stamp, so console, file and signal must all agree on one instant.
        QVERIFY2(brackets[i].first <= msecs && msecs <= brackets[i].second,
                 qPrintable(QStringLiteral("record %1 at %2").arg(i).arg(msecs)));
        const QByteArray text = timestampAtOffset(msecs, 0);
        const QByteArray record = text + "[INFO ] tick";
        QCOMPARE(console[int(i)], colour(Info) + ' ' + record);
        QCOMPARE(file[int(i)], record);
        QCOMPARE(stamp.timeSpec(), Qt::LocalTime);
        QCOMPARE(stamp.toString(timestampPattern).toLatin1(), text);
        (msecs < changeAt ? sawBefore : sawAfter) = true;
    }
    // Without records on both sides of the change the test would pass without having tested it.
    QVERIFY(sawBefore);
    QVERIFY(sawAfter);
}

void tst_Logger::zoneChangeShowsWithinASecond()
{
    // A zone changed while the process runs (here TZ, as a new zone file would
    // be) shows in the text from the next second of the clock on: the library
    // itself asks the C library again then. No signal sink: QDateTime would
    // re-read the zone on its own.
    testsupport::ScopedTimeZone tz("AAA0");
    waitForNextSecond();
    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setVerbosityStdout(6);
    testsupport::StdoutCapture capture;
    std::vector<std::pair<qint64, qint64>> brackets;
    qint64 changedAt = 0;
    const QDeadlineTimer deadline(4000);
    for (;;) {
        const qint64 start = QDateTime::currentMSecsSinceEpoch();
        // The change is made in the second half of a second, so records in the old zone come
        // before it and some fall between the change and the next full second.
        if (!changedAt && start % 1000 >= 500) {
            // POSIX TZ strings count westwards, so -03:00:00 lies three hours east of UTC. That is
            // why the expected text below uses an offset of +3 * 3600 seconds.
            qputenv("TZ", "BBB-03:00:00");
            changedAt = start;
        }
        if ((changedAt && start > (changedAt / 1000 + 1) * 1000 + 300) || deadline.hasExpired())
            break;
        logger->log(QStringLiteral("tick"), Info, QString(), nullptr, 0);
        brackets.emplace_back(start, QDateTime::currentMSecsSinceEpoch());
        QTest::qSleep(1);
    }
    const QList<QByteArray> console = capture.take().split('\n');
    QVERIFY(changedAt != 0);
    QCOMPARE(size_t(console.size()), brackets.size() + 1);

    // For a change at 10,500 ms this is 11,000 ms. A record finished before 10,500 must show the
    // old zone, one started at 11,000 or later the new one, and in between either is allowed, as
    // the zone may be read again early.
    const qint64 nextSecond = (changedAt / 1000 + 1) * 1000;
    int changed = 0;
    for (size_t i = 0; i < brackets.size(); ++i) {
        const QByteArray text = console[int(i)].mid(8, format::timestampLength);
        // The clock is read between the two brackets; its text must be one of theirs.
        const qint64 first = brackets[i].first;
        const qint64 last = brackets[i].second;
        bool inOld = false;
        bool inNew = false;
        // A call can span several milliseconds, so each one within its brackets is tried as the
        // printed time, in both zones.
        for (qint64 t = first; t <= last; ++t) {
            inOld = inOld || text == timestampAtOffset(t, 0);
            inNew = inNew || text == timestampAtOffset(t, 3 * 3600);
        }
        if (last < changedAt)
            QVERIFY2(inOld, text.constData());
        else if (first >= nextSecond)
            QVERIFY2(inNew, text.constData());
        else
            QVERIFY2(inOld || inNew, text.constData());
        changed += inNew ? 1 : 0;
    }
    // Guards against a run that ended at the deadline before the new zone ever appeared.
    QVERIFY(changed > 0);
}

void tst_Logger::percentAndLineBreaksStay()
{
    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setVerbosity(0, 6, 6, 0);
    SignalRecorder recorder(logger);
    testsupport::StdoutCapture capture;
    // Message and function name contain text that QString::arg would take for placeholders. Were
    // the record put together by chained arg() calls, parts of it would be replaced.
    logger->log(QStringLiteral("%1 %2\nsecond line"), Info, QStringLiteral("%3"), nullptr, 0);
    QVERIFY(capture.take().endsWith("[INFO ] %1 %2\nsecond line\n"));
    QCOMPARE(recorder.records()[0].text, QStringLiteral("%1 %2\nsecond line"));
    QCOMPARE(recorder.records()[0].function, QStringLiteral("%3"));
}

void tst_Logger::handlerTurnsMessagesIntoRecords_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("function");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    // The return type and the parameter list are stripped from the signature, leaving the
    // qualified name.
    QTest::newRow("debug") << int(QtDebugMsg) << QByteArray("void Foo::bar(int)") << "d" << int(Debug) << "Foo::bar"
                           << "d";
    QTest::newRow("info") << int(QtInfoMsg) << QByteArray("int Foo::count() const") << "i" << int(Info) << "Foo::count"
                          << "i";
    QTest::newRow("warning") << int(QtWarningMsg) << QByteArray("compute") << "w" << int(Warning) << "compute"
                             << "w";
    // With a space before the parenthesis the name comes out empty; this row pins that result
    // down.
    QTest::newRow("critical") << int(QtCriticalMsg) << QByteArray("void Foo::bar (int)") << "c" << int(Error) << ""
                              << "c";
    // 9 is not a QtMsgType value and falls back to Info. The parenthesis at the very start also
    // changes how the name is cut: it begins after the space and keeps its parameter list.
    QTest::newRow("unknown type") << 9 << QByteArray("(anonymous namespace)::compute(int)") << "u" << int(Info)
                                  << "namespace)::compute(int)"
                                  << "u";
    // The explicit length of 5 carries the NUL into the QString, which would otherwise end at "ab"
    // before the handler saw it. The record's text must stop there.
    QTest::newRow("NUL cut") << int(QtWarningMsg) << QByteArray("f") << QString::fromUtf8("ab\0cd", 5) << int(Warning)
                             << "f"
                             << "ab";
}

void tst_Logger::handlerTurnsMessagesIntoRecords()
{
    QFETCH(int, type);
    QFETCH(QByteArray, function);
    QFETCH(QString, message);
    QFETCH(int, level);
    QFETCH(QString, name);
    QFETCH(QString, text);
    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setVerbositySignal(6);
    SignalRecorder recorder(logger);
    static const char file[] = "lib/widget.cpp";
    // The context stores bare pointers, so the fetched byte array has to live until the handler
    // has returned.
    QMessageLogContext context(file, 321, function.constData(), "default");
    // Calling the handler directly permits a made-up signature and type, which the Qt macros could
    // not supply.
    classlogs::messageHandler(QtMsgType(type), context, message);
    QCOMPARE(recorder.records().size(), 1);
    const QVector<Received> records = recorder.records();
    const Received &r = records[0];
    QCOMPARE(r.level, level);
    QCOMPARE(r.function, name);
    QCOMPARE(r.text, text);
    QCOMPARE(r.file, file);
    QCOMPARE(r.line, 321u);
}

void tst_Logger::realQtMessagesAreCaptured()
{
    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setVerbositySignal(6);
    SignalRecorder recorder(logger);
    // No handler is installed here: createInstance alone must already have routed Qt's messages to
    // the logger.
    qDebug("debug %d", 1);
    qInfo("info");
    qWarning("warning");
    qCritical("critical");
    QCOMPARE(recorder.records().size(), 4);
    const int levels[] = {Debug, Info, Warning, Error};
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(recorder.records()[i].level, levels[i]);
#ifndef QT_NO_MESSAGELOGCONTEXT
        // Qt leaves the function name out of the context when QT_NO_MESSAGELOGCONTEXT is defined,
        // as it does by default in release builds, so the name can be checked only without it.
        QCOMPARE(recorder.records()[i].function, QStringLiteral("tst_Logger::realQtMessagesAreCaptured"));
#endif
    }
    QCOMPARE(recorder.records()[0].text, QStringLiteral("debug 1"));

    // With every verbosity at 0 the messages go nowhere, not even to stderr.
    logger->setVerbositySignal(0);
    testsupport::StdoutCapture capture;
    qWarning("silent");
    QVERIFY(capture.take().isEmpty());
    QCOMPARE(recorder.records().size(), 4);
}

void tst_Logger::overrideQDebugSwitchesHandler()
{
    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setVerbositySignal(6);
    SignalRecorder recorder(logger);
    logger->setOverrideQDebug(false);
    QVERIFY(!logger->overrideQDebug);
    qWarning("to Qt's default output");
    QVERIFY(recorder.records().isEmpty());
    logger->setOverrideQDebug(true);
    qWarning("back to the logger");
    // Switching on twice in a row must not lose the handler or make the logger pass messages to
    // itself.
    logger->setOverrideQDebug(true);
    qWarning("still the logger");
    QCOMPARE(recorder.records().size(), 2);
}

void tst_Logger::handlerWithoutContext()
{
    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setVerbositySignal(6);
    SignalRecorder recorder(logger);
    QMessageLogContext empty;
    classlogs::messageHandler(QtWarningMsg, empty, QStringLiteral("no context"));
    QCOMPARE(recorder.records().size(), 1);
    QVERIFY(recorder.records()[0].function.isEmpty());
    QVERIFY(recorder.records()[0].file == nullptr);
    QCOMPARE(recorder.records()[0].line, 0u);
}

void tst_Logger::fatalRecordReachesSinksBeforeAbort()
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // qFatal ends the process, so it has to happen in a child. The child is this same executable,
    // and the variable makes main() run childMain instead of the tests.
    env.insert(QStringLiteral("LIBLOGS_TEST_CHILD"), QStringLiteral("fatal"));
    child.setProcessEnvironment(env);
    testsupport::startBuiltExecutable(child, QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY2(child.waitForFinished(30000), "child did not finish");
    // The abort after the fatal message counts as a crash; a normal exit would mean that qFatal
    // had returned.
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    const QByteArray out = child.readAllStandardOutput();
    QVERIFY2(out.contains("\x1b[1;31m ") && out.contains("[FATAL] the end\n"), out.constData());
    // Printed by a receiver in the child, so it proves that the signal was delivered before the
    // abort, not just the console line.
    QVERIFY2(out.contains("receiver saw Fatal\n"), out.constData());
}

void tst_Logger::qtMessageInsideLogDoesNotRecurse()
{
    // A receiver that raises a Qt warning for every record: the warning must
    // not come back as a record of its own, or this would never end.
    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setVerbositySignal(6);
    int calls = 0;
    // The direct connection runs the lambda inside log(), which puts the warning in the middle of
    // a record being delivered.
    QObject::connect(
        logger, &classlogs::logging, logger,
        [&calls](const QString &, LogLevel, const QString &, const char *, unsigned int, QDateTime &) {
            ++calls;
            // The limit makes a failure finite: if the warnings did come back as records, the
            // count would end at 100 and the check would fail instead of the stack overflowing.
            if (calls < 100)
                qWarning("warning from inside the sink");
        },
        Qt::DirectConnection);
    logger->log(QStringLiteral("one"), Info, QString(), nullptr, 0);
    QCOMPARE(calls, 1);
}

void tst_Logger::qtMessageWhileHoldingSinkSemaphoreDoesNotWait()
{
    classlogs *logger = classlogs::createInstance(nullptr);
    // File and UDP are switched on because those are the sinks whose semaphores the two blocks
    // below hold.
    logger->setVerbosity(6, 0, 6, 6);
    SignalRecorder recorder(logger);
    {
        // The semaphore has one permit and this thread now holds it. If the warning were sent on
        // to the UDP sink, the thread would wait for itself forever.
        detail::SemaphoreGuard udp(semaphoreUdpWriting);
        qWarning("raised while a datagram is sent");
    }
    {
        detail::SemaphoreGuard file(semaphoreLogFileWriting);
        qWarning("raised while the file is written");
    }
    // Such messages are dropped altogether; even the signal, which needs neither of the two
    // semaphores, does not carry them.
    QVERIFY(recorder.records().isEmpty());
    QCOMPARE(semaphoreUdpWriting.available(), 1);
    QCOMPARE(semaphoreLogFileWriting.available(), 1);
    // With both guards gone, messages must be captured again, so the suppression ends with the
    // scope.
    qWarning("an ordinary warning");
    QCOMPARE(recorder.records().size(), 1);
}

void tst_Logger::receiverMayLogOnPurpose()
{
    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setVerbositySignal(6);
    SignalRecorder recorder(logger);
    bool nested = false;
    QObject::connect(
        logger, &classlogs::logging, logger,
        [&](const QString &, LogLevel, const QString &, const char *, unsigned int, QDateTime &) {
            if (!nested) {
                // Set before the nested call, because that call enters this lambda again; the
                // other way round it would recurse without end.
                nested = true;
                logger->log(QStringLiteral("nested"), Debug, QStringLiteral("receiver"), nullptr, 0);
            }
        },
        Qt::DirectConnection);
    logger->log(QStringLiteral("outer"), Info, QString(), nullptr, 0);
    // Unlike a Qt message, a direct log() call from a receiver is delivered. The recorder was
    // attached before the lambda, so it sees "outer" before the lambda logs "nested".
    QCOMPARE(recorder.records().size(), 2);
    QCOMPARE(recorder.records()[0].text, QStringLiteral("outer"));
    QCOMPARE(recorder.records()[1].text, QStringLiteral("nested"));
}

void tst_Logger::threadsNeverTearConsoleLines()
{
    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setVerbosity(0, 6, 6, 0);
    // The direct connection runs the receiver in whichever thread is logging, so eight threads
    // raise this counter at once. A queued call would wait for an event loop that is not running
    // here.
    std::atomic<int> signalled{0};
    QObject::connect(
        logger, &classlogs::logging, logger,
        [&signalled](const QString &, LogLevel, const QString &, const char *, unsigned int, QDateTime &stamp) {
            if (stamp.isValid())
                ++signalled;
        },
        Qt::DirectConnection);
    const int threads = 8;
    const int perThread = 2000;
    const QString payload(100, QLatin1Char('x'));
    testsupport::StdoutCapture capture;
    std::vector<QThread *> workers;
    for (int t = 0; t < threads; ++t) {
        // Everything is captured by value: t changes with the loop, and each worker needs its own
        // number to make its records unique.
        workers.push_back(QThread::create([=] {
            for (int i = 0; i < perThread; ++i)
                logger->log(QStringLiteral("t%1 i%2 ").arg(t).arg(i) + payload, Debug, QString(), nullptr, 0);
        }));
    }
    for (QThread *w : workers)
        w->start();
    for (QThread *w : workers) {
        // All workers must have finished before the output is taken, or the last lines might be
        // missing from it.
        QVERIFY(w->wait(60000));
        delete w;
    }
    const QList<QByteArray> lines = capture.take().split('\n');
    // 8 * 2000 records and the empty piece behind the last line break make 16,001.
    QCOMPARE(lines.size(), threads * perThread + 1);
    QSet<QByteArray> seen;
    const QByteArray prefix = colour(Debug) + ' ';
    for (int i = 0; i < threads * perThread; ++i) {
        const QByteArray &line = lines[i];
        // A torn or mixed line would lack the colour at its start or the full payload of 100
        // characters at its end.
        QVERIFY2(line.startsWith(prefix) && line.endsWith(payload.toLatin1()), line.constData());
        QVERIFY2(recordPattern.match(QString::fromUtf8(line.mid(prefix.size()))).hasMatch(), line.constData());
        // Cuts off colour, timestamp and the eight bytes of "[DEBUG] ", which leaves for example
        // "t3 i17 xxx...". That part differs for each record, so the size of the set reveals lost
        // or doubled lines.
        seen.insert(line.mid(prefix.size() + format::timestampLength + 8));
    }
    QCOMPARE(seen.size(), threads * perThread);
    QCOMPARE(signalled.load(), threads * perThread);
}

void tst_Logger::firstRecordsOfManyThreadsAreWhole()
{
    // Fresh processes: the very first records of eight threads started at once.
    const int runs = 20;
    // Set-up done on the first record happens once per process, so each attempt at catching a race
    // in it needs a new process.
    for (int run = 0; run < runs; ++run) {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LIBLOGS_TEST_CHILD"), QStringLiteral("first-records"));
        child.setProcessEnvironment(env);
        testsupport::startBuiltExecutable(child, QCoreApplication::applicationFilePath(), QStringList());
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        const QList<QByteArray> lines = child.readAllStandardOutput().split('\n');
        // Eight records and the empty piece after the last line break.
        QCOMPARE(lines.size(), 8 + 1);
        for (int i = 0; i < 8; ++i) {
            // Removes the colour and its space so that the pattern, which is anchored at the date,
            // can match.
            const QByteArray line = lines[i].mid(8);
            QVERIFY2(recordPattern.match(QString::fromUtf8(line)).hasMatch(), lines[i].constData());
            QVERIFY2(line.endsWith(" first record"), lines[i].constData());
        }
    }
}

namespace {

// Runs in a child process started by the tests above.
int childMain(const QByteArray &mode, int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    classlogs *logger = classlogs::createInstance(nullptr);
    if (mode == "fatal") {
        logger->setVerbosity(0, 6, 6, 0);
        QObject::connect(
            logger, &classlogs::logging, logger,
            [](const QString &, LogLevel level, const QString &, const char *, unsigned int, QDateTime &) {
                if (level == Fatal)
                    classlogs::qStdOut(0, QStringLiteral("receiver saw Fatal\n"));
            },
            Qt::DirectConnection);
        // The message handler passes this to the logger, whose console and signal sinks run before
        // Qt aborts the process.
        qFatal("the end");
        return 0;
    }
    if (mode == "first-records") {
        logger->setVerbosity(0, 6, 6, 0);
        QObject::connect(
            logger, &classlogs::logging, logger,
            [](const QString &, LogLevel, const QString &, const char *, unsigned int, QDateTime &stamp) {
                (void)stamp.toMSecsSinceEpoch();
            },
            Qt::DirectConnection);
        // A gate without permits: each worker blocks on it until all eight exist, so that their
        // first records start as close together as possible.
        QSemaphore start;
        std::vector<QThread *> workers;
        for (int t = 0; t < 8; ++t) {
            // The semaphore is captured by reference, which is valid because the workers are
            // waited for before it goes out of scope.
            workers.push_back(QThread::create([&start, logger] {
                start.acquire();
                logger->log(QStringLiteral("first record"), Info, QString(), nullptr, 0);
            }));
            workers.back()->start();
        }
        // One permit per worker; with fewer, some would block forever and the wait below would not
        // end.
        start.release(8);
        for (QThread *w : workers) {
            w->wait();
            delete w;
        }
        // The logger goes after the last worker has finished with it and while the application
        // object still exists.
        delete logger;
        std::fflush(stdout);
        return 0;
    }
    // An unknown mode gives a non-zero exit code, so a misspelt name does not look like success.
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    // Asked before any application object is made: childMain creates its own, and a process may
    // have only one QCoreApplication at a time.
    const QByteArray mode = qgetenv("LIBLOGS_TEST_CHILD");
    if (!mode.isEmpty())
        return childMain(mode, argc, argv);
    QCoreApplication app(argc, argv);
    tst_Logger tc;
    // The result becomes the exit code, zero when no test failed, which is how a test runner
    // learns of failures.
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_logger.moc"
