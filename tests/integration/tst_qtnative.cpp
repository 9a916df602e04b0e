// SPDX-License-Identifier: MIT
// Qt-native use of the logger: the record value and its signal across
// threads, the logging macros and their compile-time minimum, the early out,
// Qt categories, the previous message handler, and the console's colour
// modes and write-through off a terminal.

// Function, file and line in the macros' records and Qt's, whatever the build type.
#ifndef QT_MESSAGELOGCONTEXT
#define QT_MESSAGELOGCONTEXT
#endif

#include <liblogs/classlogs.h>
#include <liblogs/logmacros.h>

#include "record/recordformat.h"
#include "testsupport.h"

#include <QLoggingCategory>
#include <QMetaProperty>
#include <QNetworkDatagram>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>
#include <QtTest>

#include <cstdio>
#include <iostream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

using namespace utility::logs;

// The name is spelled out in the expected bytes of categoryInRecordOptIn_data() and
// categoryAsSyslogMsgId(), so a change here must be made there too.
Q_LOGGING_CATEGORY(lcNet, "dayapp.net")

// tst_qtnative_minlevel.cpp, compiled with LIBLOGS_MIN_LEVEL 3 (Warning):
// logs one record of every level through the macros, each argument counting.
int logEveryLevelBelowWarningCompiledOut(int &evaluated);

namespace {

using testsupport::LoggingRecorder;

// Every recordLogged value, from a direct connection.
class ValueRecorder
{
public:
    // The logger is the context object, so the connection ends with the logger and not with this
    // recorder. The lambda keeps a pointer to the recorder, so no record may reach the signal
    // after the recorder has gone out of scope.
    explicit ValueRecorder(classlogs *logger)
    {
        QObject::connect(
            logger, &classlogs::recordLogged, logger,
            [this](const LogRecord &record) {
                // A direct connection runs this in whichever thread logs, while the test reads
                // from its own, so both sides take the mutex.
                const QMutexLocker lock(&mutex);
                values.push_back(record);
            },
            Qt::DirectConnection);
    }
    // Returns a copy made under the lock, so a test can index it while more records arrive.
    std::vector<LogRecord> taken()
    {
        const QMutexLocker lock(&mutex);
        return values;
    }

private:
    QMutex mutex;
    std::vector<LogRecord> values;
};

// A receiver in the thread that makes it, for queued records.
class Receiver : public QObject
{
    Q_OBJECT
public:
    std::vector<LogRecord> records;
public slots:
    // With a queued connection this runs in the thread the receiver lives in, from its event loop.
    // That is why records needs no mutex, unlike ValueRecorder's vector.
    void take(const utility::logs::LogRecord &record) { records.push_back(record); }
};

// The message handler installed before the logger's, in the tests of chaining.
struct HandlerLog
{
    QStringList messages;
    // How many records the recorder already held when the handler ran; 1 for the first message
    // means the logger's signal came before the handler. It stays -1 while no recorder is set.
    int recordsWhenCalled = -1;
    LoggingRecorder *recorder = nullptr;
};
HandlerLog appHandlerLog;
// A plain function, as qInstallMessageHandler() takes no captures, so it leaves what it saw in the
// global appHandlerLog.
void appHandler(QtMsgType, const QMessageLogContext &, const QString &message)
{
    appHandlerLog.messages << message;
    if (appHandlerLog.recorder)
        appHandlerLog.recordsWhenCalled = appHandlerLog.recorder->records().size();
}

// Qt has no getter for the handler, but installing one returns the one before it. So this puts in
// Qt's default for a moment, then restores what it got; a message logged between the two calls
// would go to the default.
QtMessageHandler currentHandler()
{
    const QtMessageHandler current = qInstallMessageHandler(nullptr);
    qInstallMessageHandler(current);
    return current;
}

// Standard output redirected to a pipe for the scope; read() takes what has
// reached the pipe so far, without flushing anything.
class StdoutPipe
{
public:
    StdoutPipe()
    {
        // Text buffered earlier belongs to the real output, so it has to leave before the
        // descriptor changes.
        std::fflush(stdout);
        if (pipe(fds) != 0)
            qFatal("pipe");
        // This object keeps a write end open, so an empty pipe never reports end of file. Without
        // O_NONBLOCK the last round of read() would wait forever.
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        // The duplicate keeps the real output reachable, as dup2() on the next line closes
        // descriptor 1 before reusing it.
        saved = dup(STDOUT_FILENO);
        dup2(fds[1], STDOUT_FILENO);
    }
    ~StdoutPipe()
    {
        // Still the pipe at this point: what is left in the buffer is dropped with it instead of
        // showing up in the real output.
        std::fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        ::close(saved);
        ::close(fds[0]);
        ::close(fds[1]);
    }
    QByteArray read()
    {
        QByteArray bytes;
        char buffer[4096];
        ssize_t n;
        // Ends when the pipe is empty, as the non-blocking read then returns -1. What has been
        // read is gone from the pipe, so the next call gives only newer bytes.
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
            bytes.append(buffer, int(n));
        return bytes;
    }

private:
    int fds[2];
    int saved = -1;
};

// Standard output on a pseudo-terminal (raw: no "\r" added) for the scope.
class StdoutTerminal
{
public:
    StdoutTerminal()
    {
        std::fflush(stdout);
        // On failure saved stays -1, which makes isOpen() false and the destructor do nothing. The
        // caller has to check isOpen() before it relies on the redirection.
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
            return;
        struct termios raw;
        tcgetattr(slave, &raw);
        // Raw mode turns output processing off, so "\n" reaches the master as one byte and the
        // tests can compare line ends exactly.
        cfmakeraw(&raw);
        tcsetattr(slave, TCSANOW, &raw);
        // Lets read() poll the master; a blocking read would hang once everything shown has been
        // taken.
        fcntl(master, F_SETFL, O_NONBLOCK);
        saved = dup(STDOUT_FILENO);
        dup2(slave, STDOUT_FILENO);
    }
    ~StdoutTerminal()
    {
        if (saved < 0)
            return;
        // Flushed while descriptor 1 is still the terminal, so that the rest does not spill into
        // the real output.
        std::fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        ::close(saved);
        ::close(slave);
        ::close(master);
    }
    bool isOpen() const { return saved >= 0; }
    // What the terminal has shown once stdio's buffer is flushed.
    QByteArray read()
    {
        // Both buffers are emptied, so the result holds whether a line was written through
        // iostream or stdio.
        std::cout.flush();
        std::fflush(stdout);
        QByteArray bytes;
        char buffer[4096];
        // Waits for the first bytes with up to 100 sleeps of 10 ms, about one second in all. Once
        // something has arrived, the first read without data ends the loop. If nothing ever comes,
        // the result is empty.
        for (int round = 0; round < 100; ++round) {
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n > 0)
                bytes.append(buffer, int(n));
            else if (!bytes.isEmpty())
                break;
            else
                QThread::msleep(10);
        }
        return bytes;
    }

private:
    int master = -1;
    int slave = -1;
    int saved = -1;
};

// Copies the level's colour sequence into a byte array, so that the tests can join it with the
// expected output and compare.
QByteArray colourOf(LogLevel level)
{
    const QLatin1String colour = format::levelColour(unsigned(level));
    return QByteArray(colour.data(), colour.size());
}

// The record line without its timestamp: from "[LABEL]" on.
QByteArray withoutTimestamp(const QByteArray &line)
{
    // Relies on the timestamp having a fixed length. A line shorter than that gives an empty
    // array, which then fails the caller's comparison.
    return line.mid(format::timestampLength);
}

} // namespace

// The tests share process-wide state: classlogs::instance, Qt's message handler and appHandlerLog.
// Each test makes its own logger with createInstance() and sets the verbosities it needs, and
// cleanup() undoes all three, so no test depends on the one before it.
class tst_QtNative : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();

    void recordValueCarriesTheRecord();
    void recordValueGatedBySignalVerbosity();
    void recordsCrossThreadsInOrder();

    void macrosMakeLogsRecords_data();
    void macrosMakeLogsRecords();
    void streamFormWritesLikeQDebug();
    void macroArgumentsUnevaluatedWhenNoSinkTakes();
    void compiledOutLevelsEvaluateNothing();
    void earlyOutKeepsDueSizeCheck();

    void categoryAlwaysInValue();
    void categoryInRecordOptIn_data();
    void categoryInRecordOptIn();
    void categoryAsSyslogMsgId();

    void previousHandlerDroppedByDefault();
    void previousHandlerChainedOnRequest();

    void colourModesOffTerminal_data();
    void colourModesOffTerminal();
    void colourModesOnTerminal_data();
    void colourModesOnTerminal();
    void consoleWritesThroughOffTerminal();
};

// Qt Test calls this after each test function and each data row, also when one has failed halfway.
// Deleting the logger comes first because that can put appHandler back, as
// previousHandlerChainedOnRequest() shows; the reset to Qt's default must follow it. A test that
// has deleted its logger leaves instance null, and the delete then does nothing. Renewing
// appHandlerLog also drops its pointer to a recorder that no longer exists.
void tst_QtNative::cleanup()
{
    delete classlogs::instance;
    qInstallMessageHandler(nullptr);
    appHandlerLog = HandlerLog();
}

void tst_QtNative::recordValueCarriesTheRecord()
{
    classlogs *logger = classlogs::createInstance();
    // The third value is the signal's verbosity; with the other three at 0 the record goes to the
    // signals alone.
    logger->setVerbosity(0, 0, 6, 0);
    LoggingRecorder recorder(logger);
    ValueRecorder values(logger);

    logger->log(QStringLiteral("disk full"), Warning, QStringLiteral("Store::save"), "src/store.cpp", 42);

    const auto records = recorder.records();
    const auto taken = values.taken();
    QCOMPARE(records.size(), 1);
    QCOMPARE(int(taken.size()), 1);
    const LogRecord &value = taken[0];
    QCOMPARE(value.text, QStringLiteral("disk full"));
    QCOMPARE(value.level, Warning);
    QCOMPARE(value.functionName, QStringLiteral("Store::save"));
    QCOMPARE(value.fileName, QStringLiteral("src/store.cpp"));
    QCOMPARE(value.lineNumber, 42u);
    // Both signals must carry the same moment, so the stamp is compared with the one the logging
    // signal delivered and not with a clock read here.
    QCOMPARE(value.timestamp, records[0].stamp);
    QCOMPARE(value.category, QString());
    QCOMPARE(value.threadId, quint64(quintptr(QThread::currentThreadId())));

    // What QML reads: the gadget's properties.
    const QMetaObject &meta = LogRecord::staticMetaObject;
    // Looks the property up by name as QML does. An unknown name gives an invalid QVariant, so a
    // renamed property fails the comparison below.
    auto property = [&](const char *name) {
        const int index = meta.indexOfProperty(name);
        return index < 0 ? QVariant() : meta.property(index).readOnGadget(&value);
    };
    QCOMPARE(property("text").toString(), QStringLiteral("disk full"));
    QCOMPARE(property("level").toInt(), int(Warning));
    // The label is padded to five characters, so the space belongs to it.
    QCOMPARE(property("label").toString(), QStringLiteral("WARN "));
    QCOMPARE(property("functionName").toString(), QStringLiteral("Store::save"));
    QCOMPARE(property("fileName").toString(), QStringLiteral("src/store.cpp"));
    QCOMPARE(property("lineNumber").toUInt(), 42u);
    QCOMPARE(property("timestamp").toDateTime(), records[0].stamp);
    // The category is empty here, and an empty string would also be the result of converting an
    // invalid QVariant. Only isValid() tells that the property exists.
    QVERIFY(property("category").isValid());
    QCOMPARE(property("threadId").toULongLong(), value.threadId);
}

void tst_QtNative::recordValueGatedBySignalVerbosity()
{
    classlogs *logger = classlogs::createInstance();
    // Signal verbosity 3 stands for Warning: of the two records logged before it drops to 0, Info
    // is held back and Warning passes. Error then comes at 0 and is held back as well, which
    // leaves one value of three.
    logger->setVerbosity(6, 6, 3, 6);
    logger->setlogFolderName(QTemporaryDir().path()); // never written: file verbosity is set below
    logger->setVerbosityFile(0);
    logger->setVerbosityStdout(0);
    logger->setVerbosityUdp(0);
    ValueRecorder values(logger);

    logger->log(QStringLiteral("info"), Info, QString(), nullptr, 0);
    logger->log(QStringLiteral("warning"), Warning, QString(), nullptr, 0);
    logger->setVerbositySignal(0);
    logger->log(QStringLiteral("error"), Error, QString(), nullptr, 0);

    const auto taken = values.taken();
    QCOMPARE(int(taken.size()), 1);
    QCOMPARE(taken[0].text, QStringLiteral("warning"));
}

void tst_QtNative::recordsCrossThreadsInOrder()
{
    constexpr int threads = 4;
    constexpr int perThread = 10000;
    classlogs *logger = classlogs::createInstance();
    logger->setVerbositySignal(6);
    Receiver receiver;
    // No connection type is given, so Qt decides at each emission. The workers are not the
    // receiver's thread, so their records are copied and queued to it.
    QVERIFY(QObject::connect(logger, &classlogs::recordLogged, &receiver, &Receiver::take));

    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([logger, t] {
            for (int n = 0; n < perThread; ++n)
                logger->log(QStringLiteral("%1 %2").arg(t).arg(n), Info, QStringLiteral("worker"), __FILE__, __LINE__);
        });
    }
    // After the joins all 40000 records (4 threads of 10000) have been logged. They wait in this
    // thread's event queue, as nothing has run its event loop yet.
    for (std::thread &worker : workers)
        worker.join();
    // The macro processes events while it waits, and that is what delivers the queued records to
    // take().
    QTRY_COMPARE_WITH_TIMEOUT(int(receiver.records.size()), threads * perThread, 120000);

    // The number expected next from each worker. Order is checked within a worker only, as the
    // workers may interleave freely. For example, "2 17" passes only if next[2] is 17, and then
    // makes it 18, so a lost, repeated or swapped record fails at once.
    std::vector<int> next(threads, 0);
    std::vector<quint64> threadIds(threads, 0);
    for (const LogRecord &record : receiver.records) {
        const QStringList parts = record.text.split(QLatin1Char(' '));
        QCOMPARE(parts.size(), 2);
        const int t = parts[0].toInt();
        QVERIFY(t >= 0 && t < threads);
        QCOMPARE(parts[1].toInt(), next[size_t(t)]);
        ++next[size_t(t)];
        // Zero marks a worker not seen yet: its first record sets the id and the later ones must
        // repeat it. This shows that the id is that of the logging thread, not of the thread that
        // receives the record.
        if (threadIds[size_t(t)] == 0)
            threadIds[size_t(t)] = record.threadId;
        QCOMPARE(record.threadId, threadIds[size_t(t)]);
        QCOMPARE(record.functionName, QStringLiteral("worker"));
    }
    for (int t = 0; t < threads; ++t)
        QCOMPARE(next[size_t(t)], perThread);
}

void tst_QtNative::macrosMakeLogsRecords_data()
{
    QTest::addColumn<int>("level");
    for (int level = Fatal; level <= Verbose; ++level)
        QTest::addRow("%s", format::levelLabel(unsigned(level)).data()) << level;
}

void tst_QtNative::macrosMakeLogsRecords()
{
    QFETCH(int, level);
    const LogLevel logLevel = LogLevel(level);
    classlogs *logger = classlogs::createInstance();
    logger->setVerbositySignal(6);
    LoggingRecorder recorder(logger);
    const QString text = QStringLiteral("disk %1 full").arg(level);

    // Each pair on one line: the same function, file and line. The stream
    // form quotes a QString, as qDebug() does.
    const QString quoted = QLatin1Char('"') + text + QLatin1Char('"');
    // clang-format off
    switch (logLevel) {
    case Fatal:
        // The order on the line matters: the macro's record comes first and the direct one second,
        // so the four records form the pairs 0 and 1, 2 and 3. In the second line the stream has
        // to deliver its record by its own semicolon to keep that order.
        LIBLOGS_FATAL(text); logger->log(text, logLevel, classlogs::functionNameOf(Q_FUNC_INFO), __FILE__, __LINE__);
        LIBLOGS_FATAL_STREAM() << text; logger->log(quoted, logLevel, classlogs::functionNameOf(Q_FUNC_INFO), __FILE__, __LINE__);
        break;
    case Exception:
        LIBLOGS_EXCEPTION(text); logger->log(text, logLevel, classlogs::functionNameOf(Q_FUNC_INFO), __FILE__, __LINE__);
        LIBLOGS_EXCEPTION_STREAM() << text; logger->log(quoted, logLevel, classlogs::functionNameOf(Q_FUNC_INFO), __FILE__, __LINE__);
        break;
    case Error:
        LIBLOGS_ERROR(text); logger->log(text, logLevel, classlogs::functionNameOf(Q_FUNC_INFO), __FILE__, __LINE__);
        LIBLOGS_ERROR_STREAM() << text; logger->log(quoted, logLevel, classlogs::functionNameOf(Q_FUNC_INFO), __FILE__, __LINE__);
        break;
    case Warning:
        LIBLOGS_WARNING(text); logger->log(text, logLevel, classlogs::functionNameOf(Q_FUNC_INFO), __FILE__, __LINE__);
        LIBLOGS_WARNING_STREAM() << text; logger->log(quoted, logLevel, classlogs::functionNameOf(Q_FUNC_INFO), __FILE__, __LINE__);
        break;
    case Info:
        LIBLOGS_INFO(text); logger->log(text, logLevel, classlogs::functionNameOf(Q_FUNC_INFO), __FILE__, __LINE__);
        LIBLOGS_INFO_STREAM() << text; logger->log(quoted, logLevel, classlogs::functionNameOf(Q_FUNC_INFO), __FILE__, __LINE__);
        break;
    case Debug:
        LIBLOGS_DEBUG(text); logger->log(text, logLevel, classlogs::functionNameOf(Q_FUNC_INFO), __FILE__, __LINE__);
        LIBLOGS_DEBUG_STREAM() << text; logger->log(quoted, logLevel, classlogs::functionNameOf(Q_FUNC_INFO), __FILE__, __LINE__);
        break;
    case Verbose:
        LIBLOGS_VERBOSE(text); logger->log(text, logLevel, classlogs::functionNameOf(Q_FUNC_INFO), __FILE__, __LINE__);
        LIBLOGS_VERBOSE_STREAM() << text; logger->log(quoted, logLevel, classlogs::functionNameOf(Q_FUNC_INFO), __FILE__, __LINE__);
        break;
    }
    // clang-format on
    const auto records = recorder.records();
    QCOMPARE(records.size(), 4);
    // Even indexes are the macros' records and odd ones the direct calls'. Pair 0 is the plain
    // form, pair 2 the stream form with its quoted text.
    for (int pair = 0; pair < 4; pair += 2) {
        const testsupport::LoggedRecord &macro = records[pair];
        const testsupport::LoggedRecord &direct = records[pair + 1];
        QCOMPARE(macro.text, direct.text);
        QCOMPARE(macro.level, level);
        QCOMPARE(direct.level, level);
        QCOMPARE(macro.function, direct.function);
        QCOMPARE(macro.function, QStringLiteral("tst_QtNative::macrosMakeLogsRecords"));
        // As byte arrays the names are compared by content, not by pointer.
        QCOMPARE(QByteArray(macro.file), QByteArray(direct.file));
        QCOMPARE(macro.line, direct.line);
    }

    // As a captured Qt message from the same function names it.
    qWarning("from Qt");
    // The fifth record is a captured Warning in every row and stands on a line of its own, so only
    // its function and file are compared.
    QCOMPARE(recorder.records().size(), 5);
    QCOMPARE(recorder.records().at(4).function, records[0].function);
    QCOMPARE(QByteArray(recorder.records().at(4).file), QByteArray(records[0].file));
}

void tst_QtNative::streamFormWritesLikeQDebug()
{
    classlogs *logger = classlogs::createInstance();
    logger->setVerbositySignal(6);
    LoggingRecorder recorder(logger);
    const QStringList list{QStringLiteral("a"), QStringLiteral("b")};

    // The captured qDebug() records land at 0 and 2 and the macro's at 1 and 3, so each macro text
    // is compared with what Qt itself made of the same arguments.
    qDebug() << "disk" << 42 << QStringLiteral("full") << list << 1.5;
    LIBLOGS_DEBUG_STREAM() << "disk" << 42 << QStringLiteral("full") << list << 1.5;
    qDebug().nospace().noquote() << "a" << QStringLiteral("b") << 3;
    {
        // debug() gives access to the QDebug underneath, so its modifiers apply. Without spaces
        // and quotes "a", "b" and 3 become "ab3".
        LIBLOGS_DEBUG_STREAM().debug().nospace().noquote() << "a" << QStringLiteral("b") << 3;
    }

    const auto records = recorder.records();
    QCOMPARE(records.size(), 4);
    QCOMPARE(records[1].text, records[0].text);
    QCOMPARE(records[1].level, int(Debug));
    QCOMPARE(records[3].text, records[2].text);
    QCOMPARE(records[3].text, QStringLiteral("ab3"));
}

void tst_QtNative::macroArgumentsUnevaluatedWhenNoSinkTakes()
{
    classlogs *logger = classlogs::createInstance();
    logger->setVerbosity(0, 0, 3, 0);
    int evaluated = 0;
    // Each call raises the counter, so the counter tells how many macro arguments were really
    // evaluated.
    auto count = [&evaluated] { return QString::number(++evaluated); };

    LIBLOGS_INFO(count());
    LIBLOGS_DEBUG_STREAM() << count();
    // Info and Debug lie beyond signal verbosity 3 and the other sinks are at 0, so neither form
    // may touch its argument. Warning and Error below are taken, one evaluation each, which gives
    // 2.
    QCOMPARE(evaluated, 0);
    LIBLOGS_WARNING(count());
    LIBLOGS_ERROR_STREAM() << count();
    QCOMPARE(evaluated, 2);

    // No process-wide logger: nothing is evaluated, nothing crashes.
    delete logger;
    // Deleting the logger clears the instance pointer, and the macros depend on that to notice
    // that there is no logger.
    QVERIFY(!classlogs::instance);
    LIBLOGS_ERROR(count());
    LIBLOGS_ERROR_STREAM() << count();
    QCOMPARE(evaluated, 2);
}

void tst_QtNative::compiledOutLevelsEvaluateNothing()
{
    classlogs *logger = classlogs::createInstance();
    // The highest verbosity lets every level through at run time, so only the compile-time minimum
    // can hold a record back.
    logger->setVerbositySignal(6);
    LoggingRecorder recorder(logger);
    int evaluated = 0;

    const int warningLine = logEveryLevelBelowWarningCompiledOut(evaluated);

    // Fatal to Warning in both forms; Info, Debug and Verbose not at all.
    QCOMPARE(evaluated, 8);
    const auto records = recorder.records();
    QCOMPARE(records.size(), 8);
    for (const testsupport::LoggedRecord &record : records)
        QVERIFY2(record.level <= Warning, qPrintable(record.text));
    // Ties this test to the order of the calls in logEveryLevelBelowWarningCompiledOut(): its
    // fourth record must be the Warning whose line it returns.
    QCOMPARE(records[3].level, int(Warning));
    QCOMPARE(records[3].line, unsigned(warningLine));
}

void tst_QtNative::earlyOutKeepsDueSizeCheck()
{
    QTemporaryDir dir;
    classlogs *logger = classlogs::createInstance();
    logger->setlogFolderName(dir.path());
    logger->setIgnoreMap({{QStringLiteral("heartbeat"), 4}});

    // No sink takes anything, and no check is due: nothing happens.
    QVERIFY(!logger->wouldLog(Fatal));
    logger->log(QStringLiteral("quiet"), Info, QString(), nullptr, 0);
    QCOMPARE(logger->linesSinceCheck.load(), 0);

    // A check left due (by a hold, for instance) still runs with the next
    // record that passes the ignore map, whether a sink takes it or not.
    logger->linesSinceCheck = logger->checkInterval + 1;
    // No sink takes Verbose, yet the answer is now yes; otherwise the early out would skip the
    // record that has to run the check.
    QVERIFY(logger->wouldLog(Verbose));
    logger->log(QStringLiteral("heartbeat"), Info, QString(), nullptr, 0);
    // The ignored record neither runs the check nor counts as a line. The next one passes the map,
    // runs it and brings the counter back to 0.
    QCOMPARE(logger->linesSinceCheck.load(), logger->checkInterval + 1);
    logger->log(QStringLiteral("anything"), Info, QString(), nullptr, 0);
    QCOMPARE(logger->linesSinceCheck.load(), 0);
}

void tst_QtNative::categoryAlwaysInValue()
{
    classlogs *logger = classlogs::createInstance();
    logger->setVerbositySignal(6);
    ValueRecorder values(logger);
    LoggingRecorder recorder(logger);

    qCWarning(lcNet) << "link down";
    qWarning() << "no category";
    logger->log(QStringLiteral("direct"), Info, QString(), nullptr, 0);

    const auto taken = values.taken();
    QCOMPARE(int(taken.size()), 3);
    QCOMPARE(taken[0].category, QStringLiteral("dayapp.net"));
    QCOMPARE(taken[0].text, QStringLiteral("link down"));
    QCOMPARE(taken[0].level, Warning);
    // Qt puts a plain qWarning() in its "default" category, which the value reports as empty, just
    // like a direct log() call.
    QCOMPARE(taken[1].category, QString());
    QCOMPARE(taken[2].category, QString());
    // The logging signal and the record text stay as they were.
    QCOMPARE(recorder.records().at(0).text, QStringLiteral("link down"));
}

void tst_QtNative::categoryInRecordOptIn_data()
{
    QTest::addColumn<bool>("optIn");
    QTest::addColumn<bool>("plain");
    QTest::addColumn<QByteArray>("categorised");
    QTest::addColumn<QByteArray>("uncategorised");
    QTest::newRow("default") << false << false << QByteArray("[WARN ] link down\n") << QByteArray("[WARN ] plain\n");
    QTest::newRow("opt-in") << true << false << QByteArray("[WARN ] [dayapp.net] link down\n")
                            << QByteArray("[WARN ] plain\n");
    // A plain console leaves out the timestamp and the label, but not the category.
    QTest::newRow("opt-in, plain console")
        << true << true << QByteArray("[dayapp.net] link down\n") << QByteArray("plain\n");
}

void tst_QtNative::categoryInRecordOptIn()
{
    QFETCH(bool, optIn);
    QFETCH(bool, plain);
    QFETCH(QByteArray, categorised);
    QFETCH(QByteArray, uncategorised);
    QTemporaryDir dir;
    classlogs *logger = classlogs::createInstance();
    logger->setlogFolderName(dir.path());
    logger->setVerbosity(6, 6, 0, 0);
    logger->setPlainStdout(plain);
    logger->setConsoleColour(classlogs::ColourNever);
    if (optIn)
        logger->setQtCategories(classlogs::CategoryInRecord);

    testsupport::StdoutCapture capture;
    qCWarning(lcNet) << "link down";
    qWarning() << "plain";
    const QList<QByteArray> lines = capture.take().split('\n');
    // Two records, each ending in a newline, split into three parts, the last one empty.
    QCOMPARE(lines.size(), 3);
    // The split removed the newline, so it is added again to match the expected bytes.
    QCOMPARE((plain ? lines[0] : withoutTimestamp(lines[0])) + '\n', categorised);
    QCOMPARE((plain ? lines[1] : withoutTimestamp(lines[1])) + '\n', uncategorised);

    // The file has the same record.
    const QList<QByteArray> fileLines = testsupport::readFile(logger->getLogFileName(QString())).split('\n');
    // Counted from the end, as the file may start with other lines: the last part is empty, the
    // one before it is "plain", and the third from the end is the categorised record. In the plain
    // row the expected bytes describe the console only, so the file is not compared there.
    QVERIFY(fileLines.size() >= 3);
    if (!plain)
        QCOMPARE(withoutTimestamp(fileLines[fileLines.size() - 3]) + '\n', categorised);
}

void tst_QtNative::categoryAsSyslogMsgId()
{
    QUdpSocket collector;
    // Port 0 lets the system choose a free port, which localPort() then gives to the logger.
    QVERIFY(collector.bind(QHostAddress(QHostAddress::LocalHost), 0));
    classlogs *logger = classlogs::createInstance();
    logger->setVerbosityUdp(6);
    logger->setUDPsocket(QStringLiteral("127.0.0.1"), collector.localPort());
    logger->setUdpSyslog(true, QStringLiteral("dayapp"));

    // Sent before the option is switched on, so the first datagram shows the default and the
    // second the change, on the same logger.
    qCWarning(lcNet) << "off";
    logger->setQtCategories(classlogs::CategoryInRecord);
    qCWarning(lcNet) << "on";
    qWarning() << "default";

    std::vector<QByteArray> datagrams;
    // Stops at three datagrams or after 100 rounds of up to 100 ms each, so a lost one fails the
    // count below and does not hang the test.
    for (int round = 0; round < 100 && datagrams.size() < 3; ++round) {
        if (collector.hasPendingDatagrams())
            datagrams.push_back(collector.receiveDatagram().data());
        else
            collector.waitForReadyRead(100);
    }
    QCOMPARE(int(datagrams.size()), 3);
    const QByteArray pid = QByteArray::number(QCoreApplication::applicationPid());
    // After the application name and the process id come the message id and the structured data,
    // "-" where there is none. With the option on, the category fills the message id and also
    // stays in front of the text; the "default" category leaves "-" in place.
    QVERIFY2(datagrams[0].contains(" dayapp " + pid + " - - off"), datagrams[0].constData());
    QVERIFY2(datagrams[1].contains(" dayapp " + pid + " dayapp.net - [dayapp.net] on"), datagrams[1].constData());
    QVERIFY2(datagrams[2].contains(" dayapp " + pid + " - - default"), datagrams[2].constData());
}

void tst_QtNative::previousHandlerDroppedByDefault()
{
    // Has to be installed before the logger exists, so that it is the handler the logger
    // displaces.
    qInstallMessageHandler(appHandler);
    classlogs *logger = classlogs::createInstance();
    logger->setVerbositySignal(6);
    LoggingRecorder recorder(logger);

    qWarning("captured");
    QCOMPARE(recorder.records().size(), 1);
    QVERIFY(appHandlerLog.messages.isEmpty());

    logger->setOverrideQDebug(false);
    // With capture off, neither handler is current: the logger has taken itself out, but has not
    // brought back the one it dropped. The same must hold after the delete below.
    QVERIFY(currentHandler() != appHandler);
    QVERIFY(currentHandler() != &classlogs::messageHandler);
    logger->setOverrideQDebug(true);
    delete logger;
    QVERIFY(currentHandler() != appHandler);
    QVERIFY(currentHandler() != &classlogs::messageHandler);
}

void tst_QtNative::previousHandlerChainedOnRequest()
{
    qInstallMessageHandler(appHandler);
    classlogs *logger = classlogs::createInstance();
    // Asked for only after createInstance() has displaced the handler, so the logger must have
    // kept it from the start for "first" to arrive.
    logger->setChainPreviousMessageHandler(true);
    logger->setVerbositySignal(6);
    LoggingRecorder recorder(logger);
    appHandlerLog.recorder = &recorder;

    qWarning("first");
    QCOMPARE(recorder.records().size(), 1);
    QCOMPARE(appHandlerLog.messages, QStringList{QStringLiteral("first")});
    // After the logger's sinks.
    QCOMPARE(appHandlerLog.recordsWhenCalled, 1);

    // Capture off: the application's handler is back, and alone.
    logger->setOverrideQDebug(false);
    QVERIFY(currentHandler() == appHandler);
    qWarning("second");
    // Still 1 here while the handler's count goes to 2: the message reached the application's
    // handler without passing the logger.
    QCOMPARE(recorder.records().size(), 1);
    QCOMPARE(appHandlerLog.messages.size(), 2);

    // On again: still kept, not replaced by the library's own handler.
    logger->setOverrideQDebug(true);
    logger->setOverrideQDebug(true);
    qWarning("third");
    // One more on each side: after the repeated call the message still reaches the recorder once
    // and the application's handler once.
    QCOMPARE(recorder.records().size(), 2);
    QCOMPARE(appHandlerLog.messages.size(), 3);

    // The handler stays installed after this function returns, but the recorder does not live that
    // long.
    appHandlerLog.recorder = nullptr;
    delete logger;
    QVERIFY(currentHandler() == appHandler);
}

void tst_QtNative::colourModesOffTerminal_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("colour");
    QTest::newRow("always") << int(classlogs::ColourAlways) << true;
    QTest::newRow("never") << int(classlogs::ColourNever) << false;
    QTest::newRow("automatic") << int(classlogs::ColourAutomatic) << false;
}

void tst_QtNative::colourModesOffTerminal()
{
    QFETCH(int, mode);
    QFETCH(bool, colour);
    // Standard output is redirected before the logger is made, so the logger finds no terminal
    // from the start.
    testsupport::StdoutCapture capture;
    classlogs *logger = classlogs::createInstance();
    logger->setVerbosityStdout(6);
    logger->setConsoleColour(classlogs::ConsoleColour(mode));
    logger->log(QStringLiteral("disk full"), Error, QString(), nullptr, 0);
    // Whatever the logger writes at its end is then part of the captured bytes, so a stray reset
    // would be noticed.
    delete logger;
    const QByteArray out = capture.take();

    const QByteArray tail = "[ERROR] disk full\n";
    // The exact sizes below leave no room for extra bytes. This tail has 18, so the uncoloured
    // output is the timestamp's length plus 18; the coloured one adds the colour sequence and one
    // space.
    QVERIFY2(out.endsWith(tail), out.constData());
    // No reset off a terminal, whatever was written.
    if (colour)
        QCOMPARE(out.size(), colourOf(Error).size() + 1 + format::timestampLength + tail.size());
    else
        QCOMPARE(out.size(), format::timestampLength + tail.size());
    QCOMPARE(out.startsWith(colourOf(Error) + ' '), colour);
}

void tst_QtNative::colourModesOnTerminal_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("colour");
    QTest::newRow("always") << int(classlogs::ColourAlways) << true;
    QTest::newRow("never") << int(classlogs::ColourNever) << false;
    // The only row that differs from colourModesOffTerminal_data(): on a terminal the automatic
    // mode colours.
    QTest::newRow("automatic") << int(classlogs::ColourAutomatic) << true;
}

void tst_QtNative::colourModesOnTerminal()
{
    QFETCH(int, mode);
    QFETCH(bool, colour);
    StdoutTerminal terminal;
    if (!terminal.isOpen())
        QSKIP("no pseudo-terminal here");
    classlogs *logger = classlogs::createInstance();
    logger->setVerbosityStdout(6);
    logger->setConsoleColour(classlogs::ConsoleColour(mode));
    logger->log(QStringLiteral("one"), Error, QString(), nullptr, 0);
    logger->log(QStringLiteral("two"), Info, QString(), nullptr, 0);
    // The reset is written when the logger ends, so the delete has to come before the read.
    delete logger;
    const QByteArray out = terminal.read();

    const QByteArray reset = "\x1b[0m";
    if (colour) {
        QVERIFY2(out.startsWith(colourOf(Error) + ' '), out.constData());
        // The second record's colour follows the first one's newline directly, with no reset
        // between them.
        QVERIFY(out.contains("[ERROR] one\n" + colourOf(Info) + ' '));
        // One reset, at the logger's end.
        QVERIFY2(out.endsWith("[INFO ] two\n" + reset), out.constData());
        QCOMPARE(out.count(reset), 1);
    } else {
        // Looks for the escape byte itself, so any sequence at all fails, not just the colours or
        // the reset.
        QVERIFY2(!out.contains('\x1b'), out.constData());
        QVERIFY(out.endsWith("[INFO ] two\n"));
    }
}

void tst_QtNative::consoleWritesThroughOffTerminal()
{
    // Made before the logger and so destroyed after the test's last read; the logger itself is
    // deleted later, in cleanup(), when standard output is the real one again.
    StdoutPipe pipe;
    classlogs *logger = classlogs::createInstance();
    logger->setVerbosityStdout(6);
    logger->setConsoleColour(classlogs::ColourAlways); // looks at standard output again

    // Text the application left in stdio's buffer keeps its place.
    std::printf("before\n");
    logger->log(QStringLiteral("first"), Error, QString(), nullptr, 0);
    // StdoutPipe::read() flushes nothing, unlike the terminal's, so the bytes can only be here if
    // log() pushed them out itself, and "before" ahead of them.
    const QByteArray seen = pipe.read(); // nothing flushed meanwhile
    QVERIFY2(seen.startsWith("before\n" + colourOf(Error) + ' '), seen.constData());
    QVERIFY2(seen.endsWith("[ERROR] first\n"), seen.constData());

    logger->setPlainStdout(true);
    logger->log(QStringLiteral("second"), Error, QString(), nullptr, 0);
    // The read above emptied the pipe, so this is the second record alone. Plain output drops the
    // colour too, although the mode is still ColourAlways.
    QCOMPARE(pipe.read(), QByteArray("second\n"));
}

// Creates a QCoreApplication without a GUI, which the queued records need for their event loop.
QTEST_GUILESS_MAIN(tst_QtNative)
#include "tst_qtnative.moc"
