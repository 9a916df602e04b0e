// SPDX-License-Identifier: MIT
// A real log collector: Debian's rsyslog receives the library's datagrams on
// loopback and writes each message to a file exactly as it arrived.
#include <liblogs/classlogs.h>

#include "collectorsupport.h"
#include "logger/classlogs_p.h"
#include "net/syslogformat.h"
#include "testcertificates.h"
#include "testsupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QSemaphore>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>
#include <QtTest>

#include <cstdio>
#include <vector>

using namespace utility::logs;

namespace {

QString findRsyslogd()
{
    const QString onPath = QStandardPaths::findExecutable(QStringLiteral("rsyslogd"));
    if (!onPath.isEmpty())
        return onPath;
    return QStandardPaths::findExecutable(QStringLiteral("rsyslogd"),
                                          {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
}

const QByteArray probeLine = QByteArray(testsupport::collectorProbeText) + '\n';

// What the collector writes of each message: an rsyslog template, and a filter
// in front of the action (empty: every message). The probe is a datagram that
// passes the filter; every line it leaves contains the probe text.
struct Output
{
    QString templateText;
    QString filter;
    QByteArray probe;
};

// Every message raw, as it arrived.
const Output rawOutput{QStringLiteral("%rawmsg%\\n"), QString(), probeLine};

// RFC 5424 probe: no header field but the priority, user.warning.
const QByteArray syslogProbe = QByteArray("<12>1 - - - - - - ") + testsupport::collectorProbeText;

// rsyslogd in the foreground with a configuration of its own, never the
// system's: imudp on 127.0.0.1 and a free port, every message of that input
// written to a file in folder through output's template. Stopped by stop() or
// the destructor.
class Collector : public testsupport::CollectorProcess
{
public:
    Collector(const QString &program, const QString &folder, const Output &output = rawOutput) :
        program(program), folder(folder), output(output)
    { }

    // An imtcp input on streamPort as well, plain or (with the named
    // certificate of certificates) TLS through rsyslog-openssl.
    void listenForStreams(const testsupport::TestCertificates *tlsCertificates = nullptr,
                          const QString &certificate = QStringLiteral("server"))
    {
        streams = true;
        certificates = tlsCertificates;
        certificateName = certificate;
    }

    // Stops it and starts it again on the same ports, appending to the same
    // file; false with why when it does not come back.
    bool restart(QString *why)
    {
        stop();
        restarting = true;
        const bool back = startOnce(why);
        restarting = false;
        return back;
    }

    quint16 streamPort = 0;

    // What rsyslog wrote after the probe messages.
    QByteArray received() const { return testsupport::collectorOutput(outputPath()); }

    QString diagnostics()
    {
        return QStringLiteral("rsyslogd output:\n%1\nits own messages:\n%2")
            .arg(QString::fromUtf8(process.readAll()),
                 QString::fromUtf8(testsupport::readFile(folder + QStringLiteral("/rsyslogd.log"))));
    }

    QString outputPath() const { return folder + QStringLiteral("/received.log"); }

private:
    bool startOnce(QString *why) override
    {
        if (!restarting) {
            port = testsupport::freeLoopbackUdpPort();
            streamPort = streams ? testsupport::freeLoopbackTcpPort() : 0;
            QFile::remove(outputPath());
        }
        if (port == 0 || (streams && streamPort == 0)) {
            *why = QStringLiteral("no free port on 127.0.0.1");
            return false;
        }
        QDir(folder).mkpath(QStringLiteral("work"));
        const QString config = folder + QStringLiteral("/rsyslog.conf");
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            *why = file.errorString();
            return false;
        }
        // Control characters kept as they are: a record with line breaks is one message.
        QString tls;
        QString stream;
        if (certificates) {
            tls = QStringLiteral(" defaultNetstreamDriverCAFile=\"%1\" defaultNetstreamDriverCertFile=\"%2\""
                                 " defaultNetstreamDriverKeyFile=\"%3\"")
                      .arg(certificates->path(QStringLiteral("ca.pem")),
                           certificates->path(certificateName + QStringLiteral(".pem")),
                           certificates->path(certificateName + QStringLiteral(".key")));
            stream = QStringLiteral("module(load=\"imtcp\" streamDriver.name=\"ossl\" streamDriver.mode=\"1\""
                                    " streamDriver.authMode=\"anon\")\n");
        } else if (streams) {
            stream = QStringLiteral("module(load=\"imtcp\")\n");
        }
        if (streams)
            stream
                += QStringLiteral("input(type=\"imtcp\" address=\"127.0.0.1\" port=\"%1\" ruleset=\"fromLiblogs\")\n")
                       .arg(streamPort);
        file.write(QStringLiteral("global(workDirectory=\"%1/work\" parser.escapeControlCharactersOnReceive=\"off\""
                                  " maxMessageSize=\"64k\"%6)\n"
                                  // One worker: two would write their batches in either order.
                                  "main_queue(queue.workerThreads=\"1\")\n"
                                  "module(load=\"imudp\")\n"
                                  "template(name=\"received\" type=\"string\" string=\"%4\")\n"
                                  "ruleset(name=\"fromLiblogs\") {\n"
                                  "    %5 action(type=\"omfile\" file=\"%2\" template=\"received\")\n"
                                  "}\n"
                                  "input(type=\"imudp\" address=\"127.0.0.1\" port=\"%3\" ruleset=\"fromLiblogs\")\n"
                                  "*.* action(type=\"omfile\" file=\"%1/rsyslogd.log\")\n")
                       .arg(folder, outputPath(), QString::number(port), output.templateText, output.filter, tls)
                       .toUtf8()
                   + stream.toUtf8());
        file.close();

        const QStringList arguments = {QStringLiteral("-n"), QStringLiteral("-f"), config, QStringLiteral("-i"),
                                       folder + QStringLiteral("/rsyslogd.pid")};
        if (!testsupport::startCollector(process, program, arguments, why))
            return false;
        if (testsupport::probeCollector(process, output.probe, port, outputPath()))
            return true;
        *why = QStringLiteral("rsyslogd did not take a message on port %1\n%2").arg(port).arg(diagnostics());
        return false;
    }

    QString program;
    QString folder;
    Output output;
    bool streams = false;
    bool restarting = false;
    const testsupport::TestCertificates *certificates = nullptr;
    QString certificateName;
};

using Record = testsupport::LoggedRecord;
using Recorder = testsupport::LoggingRecorder;

QByteArray label(LogLevel level)
{
    switch (level) {
    case Fatal: return "FATAL";
    case Exception: return "EXCEP";
    case Error: return "ERROR";
    case Warning: return "WARN ";
    case Info: return "INFO ";
    case Debug: return "DEBUG";
    case Verbose: return "VERB ";
    }
    return "OTHER";
}

// The record line and its line feed: what the datagram carried.
QByteArray lineOf(const Record &record)
{
    return record.stamp.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")).toLatin1() + '['
        + label(LogLevel(record.level)) + "] " + record.text.toUtf8() + '\n';
}

// Every header field and the message of each record.
const Output fieldsOutput{QStringLiteral("pri=%pri% facility=%syslogfacility% severity=%syslogseverity% "
                                         "time=%timereported:::date-rfc3339% host=%hostname% app=%app-name% "
                                         "procid=%procid% msgid=%msgid% msg=%msg%\\n"),
                          QString(), syslogProbe};

// Each message alone on its line.
const Output messageOutput{QStringLiteral("%msg%\\n"), QString(), syslogProbe};

// What fieldsOutput shows of records sent as app "liblogs-test" with facility.
QByteArray fieldsOf(const QVector<Record> &records, int facility)
{
    const QByteArray head = " host=" + format::syslogName(QSysInfo::machineHostName(), format::syslogHostNameLength)
        + " app=liblogs-test procid=" + QByteArray::number(QCoreApplication::applicationPid()) + " msgid=- msg=";
    QByteArray fields;
    for (const Record &record : records) {
        const int severity = format::syslogSeverity(unsigned(record.level));
        fields += "pri=" + QByteArray::number(facility * 8 + severity) + " facility=" + QByteArray::number(facility)
            + " severity=" + QByteArray::number(severity) + " time=" + testsupport::syslogTimestampOf(record.stamp)
            + head + record.text.toUtf8() + '\n';
    }
    return fields;
}

// The lines of a file without those the probes left, wherever they are.
QByteArrayList linesWithoutProbes(const QString &path)
{
    QByteArrayList lines;
    for (const QByteArray &line : testsupport::readFile(path).split('\n')) {
        if (!line.isEmpty() && !line.contains(testsupport::collectorProbeText))
            lines << line;
    }
    return lines;
}

// Waits until path holds count lines besides the probes' (15 s at most).
QByteArrayList waitForLines(const QString &path, int count, int msecs = 15000)
{
    const QDeadlineTimer deadline(msecs);
    QByteArrayList lines = linesWithoutProbes(path);
    while (lines.size() < count && !deadline.hasExpired()) {
        QThread::msleep(20);
        lines = linesWithoutProbes(path);
    }
    return lines;
}

// rsyslog's TLS driver, from Debian's rsyslog-openssl.
bool hasRsyslogOpenssl()
{
    for (const QFileInfo &dir :
         QDir(QStringLiteral("/usr/lib")).entryInfoList({QStringLiteral("*-linux-*")}, QDir::Dirs)) {
        if (QFileInfo::exists(dir.filePath() + QStringLiteral("/rsyslog/lmnsd_ossl.so")))
            return true;
    }
    return QFileInfo::exists(QStringLiteral("/usr/lib/rsyslog/lmnsd_ossl.so"));
}

// Retries at once: a test's collector comes back within a second.
detail::StreamTiming fastRetries()
{
    detail::StreamTiming timing;
    timing.firstRetryMsecs = 20;
    timing.maxRetryMsecs = 200;
    return timing;
}

// Waits until rsyslog has written size bytes after its probes.
QByteArray waitForOutput(const Collector &collector, int size)
{
    return testsupport::waitForCollectorOutput(collector.outputPath(), size);
}

} // namespace

class tst_Rsyslog : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void recordsArriveIntact();
    void recordsOfManyThreadsArriveWhole();
    void syslogFieldsArriveAsSent();
    void severityFilterKeepsWarningAndWorse();
    void streamFieldsArriveAsWithUdp_data();
    void streamFieldsArriveAsWithUdp();
    void streamBurstArrivesWholeInOrder_data();
    void streamBurstArrivesWholeInOrder();
    void streamCollectorAwayThenBack_data();
    void streamCollectorAwayThenBack();
    void streamCertificateForAnotherName();

private:
    // A collector that listens for streams too; with tls, through
    // rsyslog-openssl with the test certificate named certificate.
    bool startStreamCollector(Collector &collector, bool tls, const QString &certificate = QStringLiteral("server"));
    // A logger whose stream goes to the collector's stream input.
    classlogs *streamingLogger(const Collector &collector, bool tls);

    QString rsyslogd;
    testsupport::TestCertificates certificates;
    QString certificatesError;
    bool certificatesMade = false;
};

void tst_Rsyslog::init()
{
    rsyslogd = findRsyslogd();
    if (rsyslogd.isEmpty())
        QSKIP("rsyslogd not found: install Debian's rsyslog package to run this test");
}

void tst_Rsyslog::cleanup()
{
    delete classlogs::instance;
}

void tst_Rsyslog::recordsArriveIntact()
{
    QTemporaryDir folder;
    QVERIFY2(folder.isValid(), qPrintable(folder.errorString()));
    Collector collector(rsyslogd, folder.path());
    QString why;
    QVERIFY2(collector.start(&why), qPrintable(why));

    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setVerbosity(0, 0, 6, 6);
    Recorder recorder(logger);
    logger->setUDPsocket(QStringLiteral("127.0.0.1"), collector.port);

    logger->log(QStringLiteral("collector test: a plain record"), Info, QStringLiteral("test"), __FILE__, __LINE__);
    logger->log(QStringLiteral("disk full at 95%"), Warning, QStringLiteral("test"), __FILE__, __LINE__);
    logger->log(QStringLiteral("two lines:\nthe second\tafter a tab"), Error, QStringLiteral("test"), __FILE__,
                __LINE__);
    logger->log(QStringLiteral("Gr\u00fc\u00dfe \u2013 \u6e29\u5ea6 \U0001F321"), Info, QStringLiteral("test"),
                __FILE__, __LINE__);
    logger->log(QStringLiteral("%1 and %2 stay"), Debug, QStringLiteral("test"), __FILE__, __LINE__);
    logger->log(QString(2000, QLatin1Char('x')), Verbose, QStringLiteral("test"), __FILE__, __LINE__);
    qWarning("a Qt warning on its way to the collector");
    for (int i = 1; i <= 100; ++i)
        logger->log(QStringLiteral("record %1 of 100").arg(i), Info, QStringLiteral("test"), __FILE__, __LINE__);

    QByteArray expected;
    for (const Record &record : recorder.records())
        expected += lineOf(record);
    QCOMPARE(int(recorder.records().size()), 107);
    const QByteArray output = waitForOutput(collector, expected.size());
    collector.stop();
    QVERIFY2(output.size() == expected.size(), qPrintable(collector.diagnostics()));
    QCOMPARE(output, expected);
}

void tst_Rsyslog::recordsOfManyThreadsArriveWhole()
{
    QTemporaryDir folder;
    QVERIFY2(folder.isValid(), qPrintable(folder.errorString()));
    Collector collector(rsyslogd, folder.path());
    QString why;
    QVERIFY2(collector.start(&why), qPrintable(why));

    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setVerbosity(0, 0, 6, 6);
    Recorder recorder(logger);
    logger->setUDPsocket(QStringLiteral("127.0.0.1"), collector.port);
    logger->log(QStringLiteral("ready"), Info, QStringLiteral("test"), __FILE__, __LINE__);

    const int threads = 4;
    const int perThread = 50;
    QSemaphore start;
    std::vector<QThread *> workers;
    for (int t = 0; t < threads; ++t) {
        workers.push_back(QThread::create([&start, logger, t] {
            start.acquire();
            for (int i = 0; i < perThread; ++i)
                logger->log(QStringLiteral("thread %1 record %2").arg(t).arg(i), Info, QStringLiteral("worker"),
                            __FILE__, __LINE__);
        }));
        workers.back()->start();
    }
    start.release(threads);
    for (QThread *w : workers) {
        QVERIFY(w->wait(30000));
        delete w;
    }

    QByteArrayList expected;
    int size = 0;
    for (const Record &record : recorder.records()) {
        expected << lineOf(record);
        size += expected.last().size();
    }
    QCOMPARE(expected.size(), threads * perThread + 1);
    const QByteArray output = waitForOutput(collector, size);
    collector.stop();
    QVERIFY2(output.size() == size, qPrintable(collector.diagnostics()));
    // Arrival order is the collector's; each line is one whole record.
    QByteArrayList lines = output.split('\n');
    QCOMPARE(lines.takeLast(), QByteArray());
    for (QByteArray &line : lines)
        line += '\n';
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    QCOMPARE(lines, expected);
}

// rsyslog's RFC 5424 parser takes every field of the header as the library
// wrote it: priority, facility and severity, the timestamp with its
// milliseconds and offset, host, app, process id, no MSGID, and the message
// with its line breaks and UTF-8 as they were.
void tst_Rsyslog::syslogFieldsArriveAsSent()
{
    QTemporaryDir folder;
    QVERIFY2(folder.isValid(), qPrintable(folder.errorString()));
    Collector collector(rsyslogd, folder.path(), fieldsOutput);
    QString why;
    QVERIFY2(collector.start(&why), qPrintable(why));

    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setVerbosity(0, 0, 6, 6);
    Recorder recorder(logger);
    logger->setUDPsocket(QStringLiteral("127.0.0.1"), collector.port);
    const int local3 = 19;
    logger->setUdpSyslog(true, QStringLiteral("liblogs-test"), local3);

    testsupport::logCollectorTestRecords(logger);
    qWarning("a Qt warning framed as well");

    const QByteArray expected = fieldsOf(recorder.records(), local3);
    QCOMPARE(int(recorder.records().size()), 11);
    const QByteArray output = waitForOutput(collector, expected.size());
    collector.stop();
    QVERIFY2(output.size() == expected.size(), qPrintable(collector.diagnostics() + QString::fromUtf8(output)));
    QCOMPARE(output, expected);
}

// A collector's severity filter sees the library's levels: *.warning keeps
// Fatal, Exception, Error and Warning, and nothing less severe.
void tst_Rsyslog::severityFilterKeepsWarningAndWorse()
{
    QTemporaryDir folder;
    QVERIFY2(folder.isValid(), qPrintable(folder.errorString()));
    const Output severe{QStringLiteral("%syslogseverity-text% %msg%\\n"), QStringLiteral("*.warning"), syslogProbe};
    Collector collector(rsyslogd, folder.path(), severe);
    QString why;
    QVERIFY2(collector.start(&why), qPrintable(why));

    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setVerbosityUdp(6);
    logger->setUDPsocket(QStringLiteral("127.0.0.1"), collector.port);
    logger->setUdpSyslog(true, QStringLiteral("liblogs-test"));

    for (int round = 0; round < 2; ++round) {
        for (int level = Verbose; level >= Fatal; --level)
            logger->log(QStringLiteral("round %1 level %2").arg(round).arg(level), LogLevel(level),
                        QStringLiteral("test"), __FILE__, __LINE__);
        logger->writeUDP(QStringLiteral("writeUDP text is informational\n"));
    }
    // The last, severe record marks the end: everything before it has arrived.
    logger->log(QStringLiteral("end"), Error, QStringLiteral("test"), __FILE__, __LINE__);

    QByteArray expected;
    for (int round = 0; round < 2; ++round) {
        expected += "warning round " + QByteArray::number(round) + " level 3\n";
        expected += "err round " + QByteArray::number(round) + " level 2\n";
        expected += "err round " + QByteArray::number(round) + " level 1\n";
        expected += "crit round " + QByteArray::number(round) + " level 0\n";
    }
    expected += "err end\n";
    const QByteArray output = waitForOutput(collector, expected.size());
    collector.stop();
    QVERIFY2(output.size() == expected.size(), qPrintable(collector.diagnostics() + QString::fromUtf8(output)));
    QCOMPARE(output, expected);
}

bool tst_Rsyslog::startStreamCollector(Collector &collector, bool tls, const QString &certificate)
{
    if (tls) {
        if (!hasRsyslogOpenssl()) {
            QTest::qSkip("rsyslog's TLS driver not found: install Debian's rsyslog-openssl", __FILE__, __LINE__);
            return false;
        }
        if (!certificatesMade) {
            certificatesError = certificates.make();
            certificatesMade = true;
        }
        if (!certificatesError.isEmpty()) {
            QTest::qFail(qPrintable(certificatesError), __FILE__, __LINE__);
            return false;
        }
    }
    collector.listenForStreams(tls ? &certificates : nullptr, certificate);
    QString why;
    if (!collector.start(&why)) {
        QTest::qFail(qPrintable(why), __FILE__, __LINE__);
        return false;
    }
    return true;
}

classlogs *tst_Rsyslog::streamingLogger(const Collector &collector, bool tls)
{
    classlogs *logger = classlogs::createInstance(nullptr);
    detail::LoggerPrivate::of(*logger).stream.setTiming(fastRetries());
    logger->setUdpSyslog(false, QStringLiteral("liblogs-test"), 19);
    // The name that the test certificate carries.
    if (tls)
        logger->setSyslogServer(QStringLiteral("localhost"), collector.streamPort, classlogs::SyslogTls,
                                certificates.path(QStringLiteral("ca.pem")));
    else
        logger->setSyslogServer(QStringLiteral("127.0.0.1"), collector.streamPort);
    return logger;
}

void tst_Rsyslog::streamFieldsArriveAsWithUdp_data()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("tcp") << false;
    QTest::newRow("tls") << true;
}

// Over TCP and TLS rsyslog parses every field as it does the datagrams.
void tst_Rsyslog::streamFieldsArriveAsWithUdp()
{
    QFETCH(bool, tls);
    QTemporaryDir folder;
    QVERIFY2(folder.isValid(), qPrintable(folder.errorString()));
    Collector collector(rsyslogd, folder.path(), fieldsOutput);
    if (!startStreamCollector(collector, tls))
        return;
    classlogs *logger = streamingLogger(collector, tls);
    logger->setVerbosity(0, 0, 6, 6);
    Recorder recorder(logger);

    testsupport::logCollectorTestRecords(logger);
    qWarning("a Qt warning over the stream");

    const QByteArray expected = fieldsOf(recorder.records(), 19);
    QCOMPARE(int(recorder.records().size()), 11);
    const QByteArray output = waitForOutput(collector, expected.size());
    // The stream ends first: a report of the collector's going would reach
    // the recorder from the stream's thread while it goes.
    logger->stopLogging();
    collector.stop();
    QVERIFY2(output.size() == expected.size(), qPrintable(collector.diagnostics() + QString::fromUtf8(output)));
    QCOMPARE(output, expected);
}

void tst_Rsyslog::streamBurstArrivesWholeInOrder_data()
{
    streamFieldsArriveAsWithUdp_data();
}

// 100,000 records logged as fast as one thread can: all arrive, in order
// (the queue holds them all; rsyslog reads as fast as it can).
void tst_Rsyslog::streamBurstArrivesWholeInOrder()
{
    QFETCH(bool, tls);
    QTemporaryDir folder;
    QVERIFY2(folder.isValid(), qPrintable(folder.errorString()));
    Collector collector(rsyslogd, folder.path(), messageOutput);
    if (!startStreamCollector(collector, tls))
        return;
    classlogs *logger = streamingLogger(collector, tls);
    const int count = 100000;
    logger->setSyslogQueueLimits(count, 64 << 20);
    logger->setVerbosityUdp(6);

    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < count; ++i)
        logger->log(QStringLiteral("burst %1").arg(i), Info, QStringLiteral("test"), __FILE__, __LINE__);
    const qint64 logged = clock.elapsed();
    const QByteArrayList lines = waitForLines(collector.outputPath(), count, 60000);
    const qint64 arrived = clock.elapsed();
    collector.stop();
    QCOMPARE(lines.size(), count);
    for (int i = 0; i < count; ++i) {
        if (lines[i] != "burst " + QByteArray::number(i))
            QFAIL(qPrintable(QStringLiteral("line %1: %2").arg(i).arg(QString::fromUtf8(lines[i]))));
    }
    QCOMPARE(detail::LoggerPrivate::of(*logger).stream.counters().dropped, quint64(0));
    // The logger took Qt's messages over: the figures go to standard error.
    std::fprintf(stderr, "%s: %d records logged in %lld ms, all at rsyslog after %lld ms (%lld records/s)\n",
                 tls ? "TLS" : "TCP", count, logged, arrived, count * 1000 / qMax<qint64>(arrived, 1));
}

void tst_Rsyslog::streamCollectorAwayThenBack_data()
{
    QTest::addColumn<int>("maxRecords");
    QTest::addColumn<int>("logged");
    QTest::newRow("restart: 5000 wait") << 0 << 5000;
    QTest::newRow("overflow: 1000 of 3000") << 1000 << 3000;
}

// rsyslog stops; what is logged meanwhile arrives once it is back, in order,
// none twice, as far as the queue holds it; before the newest records, one
// with the exact number of the dropped ones.
void tst_Rsyslog::streamCollectorAwayThenBack()
{
    QFETCH(int, maxRecords);
    QFETCH(int, logged);
    QTemporaryDir folder;
    QVERIFY2(folder.isValid(), qPrintable(folder.errorString()));
    Collector collector(rsyslogd, folder.path(), messageOutput);
    if (!startStreamCollector(collector, false))
        return;
    classlogs *logger = streamingLogger(collector, false);
    logger->setSyslogQueueLimits(maxRecords, 0);
    // The stream's own report (a Warning) stays out of it; the signal shows it.
    logger->setVerbosity(0, 0, 6, Error);
    Recorder recorder(logger);

    logger->log(QStringLiteral("before"), Error, QStringLiteral("test"), __FILE__, __LINE__);
    QCOMPARE(waitForLines(collector.outputPath(), 1), QByteArrayList{"before"});
    collector.stop();
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count(QStringLiteral("Syslog server 127.0.0.1 port")), 1, 15000);
    const QString report = recorder.texts().filter(QRegularExpression(QStringLiteral("^Syslog server "))).value(0);
    QVERIFY2(report.contains(QLatin1String(" lost: ")), qPrintable(report));
    for (int i = 0; i < logged; ++i)
        logger->log(QStringLiteral("away %1").arg(i), Error, QStringLiteral("test"), __FILE__, __LINE__);
    QString why;
    QVERIFY2(collector.restart(&why), qPrintable(why));

    QByteArrayList expected{"before"};
    const int kept = maxRecords > 0 ? maxRecords : logged;
    if (kept < logged)
        expected << detail::droppedRecordsText(quint64(logged - kept));
    for (int i = logged - kept; i < logged; ++i)
        expected << "away " + QByteArray::number(i);
    // Once they are there, one more: the sentinel that shows nothing else
    // comes (logged earlier, into the full queue, it would drop one more).
    waitForLines(collector.outputPath(), expected.size(), 60000);
    logger->log(QStringLiteral("sentinel"), Error, QStringLiteral("test"), __FILE__, __LINE__);
    expected << "sentinel";
    const QByteArrayList lines = waitForLines(collector.outputPath(), expected.size(), 60000);
    logger->stopLogging();
    collector.stop();
    if (lines != expected) {
        // Where they part: the first line that differs, and the counts.
        int i = 0;
        while (i < lines.size() && i < expected.size() && lines[i] == expected[i])
            ++i;
        QFAIL(qPrintable(QStringLiteral("%1 lines for %2; line %3 is \"%4\", expected \"%5\"\n%6")
                             .arg(lines.size())
                             .arg(expected.size())
                             .arg(i)
                             .arg(QString::fromUtf8(lines.value(i)), QString::fromUtf8(expected.value(i)),
                                  recorder.texts().filter(QStringLiteral("Syslog server")).join(QLatin1Char('\n')))));
    }
}

// A certificate for another name: nothing is sent, log() stays quick, and
// the logger ends within its bound.
void tst_Rsyslog::streamCertificateForAnotherName()
{
    QTemporaryDir folder;
    QVERIFY2(folder.isValid(), qPrintable(folder.errorString()));
    Collector collector(rsyslogd, folder.path(), messageOutput);
    if (!startStreamCollector(collector, true, QStringLiteral("other")))
        return;
    classlogs *logger = streamingLogger(collector, true);
    logger->setVerbosity(0, 0, 6, Error);
    logger->setSyslogStopTimeout(500);
    Recorder recorder(logger);

    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 10000; ++i)
        logger->log(QStringLiteral("not for other.example %1").arg(i), Error, QStringLiteral("test"), __FILE__,
                    __LINE__);
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count(QStringLiteral("Syslog server localhost port")), 1, 15000);
    const QString report = recorder.texts().filter(QRegularExpression(QStringLiteral("^Syslog server "))).value(0);
    QVERIFY2(report.contains(QLatin1String("not reached")) && report.contains(QLatin1String("host name")),
             qPrintable(report));
    clock.restart();
    delete logger;
    // Its stop time-out, and room for a slow machine (a sanitizer; qemu,
    // where a TLS handshake under way takes seconds).
    QVERIFY2(clock.elapsed() < 500 + 15000, qPrintable(QString::number(clock.elapsed())));
    // No handshake ever completed: nothing can be on its way.
    QCOMPARE(linesWithoutProbes(collector.outputPath()), QByteArrayList());
    collector.stop();
}

QTEST_GUILESS_MAIN(tst_Rsyslog)

#include "tst_rsyslog.moc"
