// A real log collector: Debian's rsyslog receives the library's datagrams on
// loopback and writes each message to a file exactly as it arrived.
#include <liblogs/classlogs.h>

#include "collectorsupport.h"
#include "syslogformat.h"
#include "testsupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QSemaphore>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>
#include <QtTest>

#include <vector>

using namespace utility::logs;

namespace {

QString findRsyslogd()
{
    const QString onPath = QStandardPaths::findExecutable(QStringLiteral("rsyslogd"));
    if (!onPath.isEmpty())
        return onPath;
    // The sbin folders are often not on an ordinary user's PATH. An empty result makes init() skip
    // the test.
    return QStandardPaths::findExecutable(QStringLiteral("rsyslogd"),
                                          {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
}

const QByteArray probeLine = QByteArray(testsupport::collectorProbeText) + '\n';

// What the collector writes of each message: an rsyslog template, and a filter
// in front of the action (empty: every message). The probe is a datagram that
// passes the filter; every line it leaves contains the probe text.
struct Output {
    // Pasted between quotes in the configuration. The \\n of the C++ literals reaches rsyslog as
    // backslash and n, which it turns into a line feed.
    QString templateText;
    QString filter;
    // Has to pass the filter as well, or the collector would look dead at start.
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
    Collector(const QString &program, const QString &folder, const Output &output = rawOutput)
        : program(program), folder(folder), output(output)
    {
    }

    // What rsyslog wrote after the probe messages.
    QByteArray received() const { return testsupport::collectorOutput(outputPath()); }

    // Reading takes the output out of the process's buffer, so a second call shows only what came
    // since.
    QString diagnostics()
    {
        return QStringLiteral("rsyslogd output:\n%1\nits own messages:\n%2")
            .arg(QString::fromUtf8(process.readAll()),
                 QString::fromUtf8(testsupport::readFile(folder + QStringLiteral("/rsyslogd.log"))));
    }

    QString outputPath() const { return folder + QStringLiteral("/received.log"); }

private:
    // One attempt: a new port, a new configuration, a new process, then the probe. On false, why
    // holds the reason.
    bool startOnce(QString *why) override
    {
        port = testsupport::freeLoopbackUdpPort();
        if (port == 0) {
            *why = QStringLiteral("no free UDP port on 127.0.0.1");
            return false;
        }
        // The configuration names this folder as workDirectory, so it is made before rsyslogd
        // starts.
        QDir(folder).mkpath(QStringLiteral("work"));
        // Lines left from an earlier attempt would otherwise count as output of this one.
        QFile::remove(outputPath());
        // The UDP input has a ruleset of its own, so its messages go to received.log alone.
        // rsyslogd's own messages take the default ruleset into rsyslogd.log, which diagnostics()
        // quotes. An empty filter leaves the bare action, which takes every message. All five
        // values go in through one arg() call, which does not look for markers in inserted text,
        // so the percent signs of a template stay as they are.
        const QString config = folder + QStringLiteral("/rsyslog.conf");
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            *why = file.errorString();
            return false;
        }
        // Control characters kept as they are: a record with line breaks is one message.
        file.write(QStringLiteral(
                       "global(workDirectory=\"%1/work\" parser.escapeControlCharactersOnReceive=\"off\")\n"
                       "module(load=\"imudp\")\n"
                       "template(name=\"received\" type=\"string\" string=\"%4\")\n"
                       "ruleset(name=\"fromLiblogs\") {\n"
                       "    %5 action(type=\"omfile\" file=\"%2\" template=\"received\")\n"
                       "}\n"
                       "input(type=\"imudp\" address=\"127.0.0.1\" port=\"%3\" ruleset=\"fromLiblogs\")\n"
                       "*.* action(type=\"omfile\" file=\"%1/rsyslogd.log\")\n")
                       .arg(folder, outputPath(), QString::number(port), output.templateText, output.filter)
                       .toUtf8());
        // Closing writes out what QFile still buffers, so rsyslogd finds the whole configuration.
        file.close();

        // -n keeps rsyslogd in the foreground, where the QProcess can watch and end it. -i gives
        // it its own pid file, apart from that of a system rsyslogd.
        const QStringList arguments = {QStringLiteral("-n"), QStringLiteral("-f"), config, QStringLiteral("-i"),
                                       folder + QStringLiteral("/rsyslogd.pid")};
        if (!testsupport::startCollector(process, program, arguments, why))
            return false;
        // A started process may not have bound its port yet, and UDP reports no connection. So the
        // start counts only once the probe has gone the whole way to the output file.
        if (testsupport::probeCollector(process, output.probe, port, outputPath()))
            return true;
        *why = QStringLiteral("rsyslogd did not take a message on port %1\n%2").arg(port).arg(diagnostics());
        return false;
    }

    QString program;
    QString folder;
    Output output;
};

using Record = testsupport::LoggedRecord;
using Recorder = testsupport::LoggingRecorder;

// Each label is five characters wide, with a space behind the short ones, and must match the
// library's own text byte for byte. OTHER covers values outside the enumeration.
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
    // A Warning "disk full at 95%" logged at noon ends in "12:00:00.000[WARN ] disk full at 95%"
    // and a line feed, with no space before the bracket.
    return record.stamp.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")).toLatin1() + '[' + label(LogLevel(record.level))
        + "] " + record.text.toUtf8() + '\n';
}

// Waits until rsyslog has written size bytes after its probes.
QByteArray waitForOutput(const Collector &collector, int size)
{
    return testsupport::waitForCollectorOutput(collector.outputPath(), size);
}

} // namespace

// Each test starts its own collector and logger; only the path found by init() is a member. Most
// of them build the expected bytes from what the recorder saw and compare them with the
// collector's file.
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

private:
    QString rsyslogd;
};

void tst_Rsyslog::init()
{
    // Runs before each test function, so a missing rsyslogd skips each of them instead of failing
    // it.
    rsyslogd = findRsyslogd();
    if (rsyslogd.isEmpty())
        QSKIP("rsyslogd not found: install Debian's rsyslog package to run this test");
}

void tst_Rsyslog::cleanup()
{
    // Runs after a failed test too, so the next one creates a fresh logger. The test's local
    // recorder and collector are already gone by then.
    delete classlogs::instance;
}

void tst_Rsyslog::recordsArriveIntact()
{
    // Declared before the collector, so it is destroyed after it: rsyslogd has ended before its
    // folder is removed.
    QTemporaryDir folder;
    QVERIFY2(folder.isValid(), qPrintable(folder.errorString()));
    Collector collector(rsyslogd, folder.path());
    QString why;
    QVERIFY2(collector.start(&why), qPrintable(why));

    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setVerbosity(0, 0, 6, 6);
    // Attached before the first record, because the expected output is built from what it
    // collects.
    Recorder recorder(logger);
    logger->setUDPsocket(QStringLiteral("127.0.0.1"), collector.port);

    logger->log(QStringLiteral("collector test: a plain record"), Info, QStringLiteral("test"), __FILE__, __LINE__);
    // A text taken for a printf format would lose or change its percent sign.
    logger->log(QStringLiteral("disk full at 95%"), Warning, QStringLiteral("test"), __FILE__, __LINE__);
    logger->log(QStringLiteral("two lines:\nthe second\tafter a tab"), Error, QStringLiteral("test"), __FILE__,
                __LINE__);
    // Covers UTF-8 sequences of two bytes (the umlaut), three (the dash and the Chinese
    // characters) and four (the last character).
    logger->log(QStringLiteral("Gr\u00fc\u00dfe \u2013 \u6e29\u5ea6 \U0001F321"), Info, QStringLiteral("test"),
                __FILE__, __LINE__);
    // These markers would be replaced if the text went through QString::arg() on its way.
    logger->log(QStringLiteral("%1 and %2 stay"), Debug, QStringLiteral("test"), __FILE__, __LINE__);
    logger->log(QString(2000, QLatin1Char('x')), Verbose, QStringLiteral("test"), __FILE__, __LINE__);
    qWarning("a Qt warning on its way to the collector");
    for (int i = 1; i <= 100; ++i)
        logger->log(QStringLiteral("record %1 of 100").arg(i), Info, QStringLiteral("test"), __FILE__, __LINE__);

    QByteArray expected;
    for (const Record &record : recorder.records())
        expected += lineOf(record);
    // Six log calls, one qWarning and the loop's 100 make 107. A record that was never emitted
    // would be missing from both sides of the comparison, so only this count shows it.
    QCOMPARE(int(recorder.records().size()), 107);
    const QByteArray output = waitForOutput(collector, expected.size());
    collector.stop();
    // The size is checked first because a failure here prints rsyslogd's own messages, which
    // QCOMPARE would not.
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
    // Holds all workers back until release(4) below, so that they log at the same time rather than
    // one after the other.
    QSemaphore start;
    std::vector<QThread *> workers;
    for (int t = 0; t < threads; ++t) {
        // The semaphore is captured by reference and has to outlive the threads. t is copied
        // because the loop goes on changing it.
        workers.push_back(QThread::create([&start, logger, t] {
            start.acquire();
            for (int i = 0; i < perThread; ++i)
                logger->log(QStringLiteral("thread %1 record %2").arg(t).arg(i), Info, QStringLiteral("worker"),
                            __FILE__, __LINE__);
        }));
        workers.back()->start();
    }
    start.release(threads);
    // QThread::create leaves the thread to its caller, so each is deleted here, and only after it
    // has ended.
    for (QThread *w : workers) {
        QVERIFY(w->wait(30000));
        delete w;
    }

    QByteArrayList expected;
    int size = 0;
    // Read after all workers have ended, so the list is complete.
    for (const Record &record : recorder.records()) {
        expected << lineOf(record);
        size += expected.last().size();
    }
    // Four threads with 50 records each and the "ready" record make 201.
    QCOMPARE(expected.size(), threads * perThread + 1);
    const QByteArray output = waitForOutput(collector, size);
    collector.stop();
    QVERIFY2(output.size() == size, qPrintable(collector.diagnostics()));
    // Arrival order is the collector's; each line is one whole record.
    QByteArrayList lines = output.split('\n');
    // The output ends in a line feed, so split() leaves an empty last piece: "a\nb\n" gives "a",
    // "b" and "". Anything else there would be a record cut short.
    QCOMPARE(lines.takeLast(), QByteArray());
    // Puts back the line feed that split() removed, since lineOf() includes it.
    for (QByteArray &line : lines)
        line += '\n';
    // Sorting both sides takes the order out of the comparison, while a lost, doubled or mixed-up
    // record still shows. It relies on texts without line breaks, so that one line is one record.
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
    // Writes each parsed field under its name, so a field that ended up in the wrong place shows
    // in the comparison.
    const Output fields{QStringLiteral("pri=%pri% facility=%syslogfacility% severity=%syslogseverity% "
                                       "time=%timereported:::date-rfc3339% host=%hostname% app=%app-name% "
                                       "procid=%procid% msgid=%msgid% msg=%msg%\\n"),
                        QString(), syslogProbe};
    Collector collector(rsyslogd, folder.path(), fields);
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

    // The same for every record, so built once. The host name goes through the library's own
    // syslogName(), with its length limit, because the raw machine name may differ from what is
    // sent. The "-" is the syslog sign for a field without a value.
    const QByteArray head = " host=" + format::syslogName(QSysInfo::machineHostName(), format::syslogHostNameLength)
        + " app=liblogs-test procid=" + QByteArray::number(QCoreApplication::applicationPid()) + " msgid=- msg=";
    QByteArray expected;
    for (const Record &record : recorder.records()) {
        const int severity = format::syslogSeverity(unsigned(record.level));
        // Priority is facility times 8 plus severity: a Warning has severity 4, so it reads 19 * 8
        // + 4 = 156.
        expected += "pri=" + QByteArray::number(local3 * 8 + severity) + " facility=" + QByteArray::number(local3)
            + " severity=" + QByteArray::number(severity) + " time=" + testsupport::syslogTimestampOf(record.stamp)
            + head + record.text.toUtf8() + '\n';
    }
    // The qWarning is one of them, so logCollectorTestRecords() has to supply ten. Changing its
    // records means changing this number.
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
    // The probe's priority 12 is 1 * 8 + 4, severity warning, which just passes this filter. A
    // milder probe would be dropped and the collector would never count as started.
    const Output severe{QStringLiteral("%syslogseverity-text% %msg%\\n"), QStringLiteral("*.warning"),
                        syslogProbe};
    Collector collector(rsyslogd, folder.path(), severe);
    QString why;
    QVERIFY2(collector.start(&why), qPrintable(why));

    classlogs *logger = classlogs::createInstance(nullptr);
    // Lets the milder levels out of the library, so that it is rsyslog's filter that drops them.
    logger->setVerbosityUdp(6);
    logger->setUDPsocket(QStringLiteral("127.0.0.1"), collector.port);
    logger->setUdpSyslog(true, QStringLiteral("liblogs-test"));

    for (int round = 0; round < 2; ++round) {
        // Goes from the least to the most severe, so the kept records of a round come in the order
        // 3, 2, 1, 0.
        for (int level = Verbose; level >= Fatal; --level)
            logger->log(QStringLiteral("round %1 level %2").arg(round).arg(level), LogLevel(level),
                        QStringLiteral("test"), __FILE__, __LINE__);
        // Sent as informational, so the filter drops it and the expected output has no line for
        // it.
        logger->writeUDP(QStringLiteral("writeUDP text is informational\n"));
    }
    // The last, severe record marks the end: everything before it has arrived.
    logger->log(QStringLiteral("end"), Error, QStringLiteral("test"), __FILE__, __LINE__);

    // Written out by hand rather than taken from a recorder, so it also fixes the mapping of
    // levels: Error and Exception both become err, Fatal becomes crit. Two rounds of four lines
    // and the end line make nine.
    QByteArray expected;
    for (int round = 0; round < 2; ++round) {
        expected += "warning round " + QByteArray::number(round) + " level 3\n";
        expected += "err round " + QByteArray::number(round) + " level 2\n";
        expected += "err round " + QByteArray::number(round) + " level 1\n";
        expected += "crit round " + QByteArray::number(round) + " level 0\n";
    }
    expected += "err end\n";
    // A record that wrongly passed the filter would stand before the end line, so it changes the
    // bytes compared even if the wait stops at the expected size.
    const QByteArray output = waitForOutput(collector, expected.size());
    collector.stop();
    QVERIFY2(output.size() == expected.size(), qPrintable(collector.diagnostics() + QString::fromUtf8(output)));
    QCOMPARE(output, expected);
}

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(tst_Rsyslog)

#include "tst_rsyslog.moc"
