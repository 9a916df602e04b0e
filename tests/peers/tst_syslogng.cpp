// SPDX-License-Identifier: MIT
// A second, independent collector: syslog-ng parses the library's RFC 5424
// datagrams (a network source with flags(syslog-protocol)) and writes their
// fields to a file, and files them by app and severity. Debian's syslog-ng
// cannot be installed beside rsyslog, so scripts/fetch-syslog-ng.sh (run by
// scripts/deps.sh test) unpacks it into build-deps/syslog-ng; an installed
// syslog-ng serves as well.
#include <liblogs/classlogs.h>

#include "collectorsupport.h"
#include "net/syslogformat.h"
#include "testcertificates.h"
#include "testsupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>
#include <QtTest>

using namespace utility::logs;

namespace {

// Where syslog-ng is: an unpacked package (LIBLOGS_SYSLOG_NG_ROOT, or the
// folder scripts/fetch-syslog-ng.sh fills), else an installed one.
struct SyslogNg
{
    // Callers judge by missing, not by this path: when the version query fails, program is set and
    // missing as well.
    QString program;
    // Starts as a copy of this process's environment; find() extends it for an unpacked package,
    // and both the version query and the collector run with it.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QStringList arguments;
    QString configVersion;
    QString missing; // why there is none

    // Prefers the program below root, then one on the PATH, then the sbin folders. A failure comes
    // back as text in missing, so the caller has to look at it before using the other fields.
    static SyslogNg find()
    {
        SyslogNg found;
        // The environment variable wins over the path of the same name that was set at compile
        // time.
        QString root = qEnvironmentVariable("LIBLOGS_SYSLOG_NG_ROOT", QStringLiteral(LIBLOGS_SYSLOG_NG_ROOT));
        if (QFileInfo(root + QStringLiteral("/usr/sbin/syslog-ng")).isExecutable()) {
            found.program = root + QStringLiteral("/usr/sbin/syslog-ng");
            // The loader searches this list from front to back. The package's own folders come
            // first and an inherited LD_LIBRARY_PATH last, so that the unpacked libraries are
            // found before others of the same name.
            QStringList libraries = {root + QStringLiteral("/usr/lib/syslog-ng")};
            // Unpacked, not installed: a package's /lib is not merged into /usr/lib.
            for (const QString &lib : {QStringLiteral("/usr/lib"), QStringLiteral("/lib")}) {
                // Matches the folders named by architecture, such as x86_64-linux-gnu, without
                // tying the test to one of them.
                for (const QFileInfo &dir : QDir(root + lib).entryInfoList({QStringLiteral("*-linux-*")}, QDir::Dirs))
                    libraries << dir.filePath();
            }
            if (found.environment.contains(QStringLiteral("LD_LIBRARY_PATH")))
                libraries << found.environment.value(QStringLiteral("LD_LIBRARY_PATH"));
            found.environment.insert(QStringLiteral("LD_LIBRARY_PATH"), libraries.join(QLatin1Char(':')));
            // The modules lie in a folder named by version, hence the leading digit.
            // entryInfoList() sorts by name, so with 3.35 and 3.38 present the last one, 3.38, is
            // taken.
            const QFileInfoList modules = QDir(root + QStringLiteral("/usr/lib/syslog-ng"))
                                              .entryInfoList({QStringLiteral("[0-9]*")}, QDir::Dirs);
            // Without such a folder no option is passed and the program falls back on its built-in
            // module path.
            if (!modules.isEmpty())
                found.arguments << QStringLiteral("--module-path=") + modules.last().filePath();
        } else {
            found.program = QStandardPaths::findExecutable(QStringLiteral("syslog-ng"));
            // An ordinary user's PATH often lacks the sbin folders, so they are searched by name
            // after the PATH has failed.
            if (found.program.isEmpty())
                found.program = QStandardPaths::findExecutable(QStringLiteral("syslog-ng"),
                                                               {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
        }
        if (found.program.isEmpty()) {
            found.missing = QStringLiteral("syslog-ng not found in %1 nor installed: run scripts/fetch-syslog-ng.sh "
                                           "(scripts/deps.sh test does) to unpack Debian's syslog-ng-core there")
                                .arg(root);
            return found;
        }
        // The configuration names the version of its syntax.
        QProcess version;
        version.setProcessChannelMode(QProcess::MergedChannels); // the loader's complaint, if any
        version.setProcessEnvironment(found.environment);
        version.start(found.program, found.arguments + QStringList(QStringLiteral("--version")));
        // Covers three failures: the program did not start, it ran longer than 10 seconds, or it
        // returned an error. The text it printed goes into missing, which is then shown as the
        // reason for the skip.
        if (!version.waitForFinished(10000) || version.exitCode() != 0) {
            found.missing
                = QStringLiteral("%1 --version failed: %2").arg(found.program, QString::fromUtf8(version.readAll()));
            return found;
        }
        // The pattern wants a line such as "Config version: 3.35" and captures "3.35", which later
        // stands behind @version: in the configuration.
        const QRegularExpressionMatch match = QRegularExpression(QStringLiteral("Config version: (\\d+\\.\\d+)"))
                                                  .match(QString::fromUtf8(version.readAllStandardOutput()));
        // Output without that line is no failure; 3.35 is then used as the syntax version.
        found.configVersion = match.hasMatch() ? match.captured(1) : QStringLiteral("3.35");
        return found;
    }
};

// syslog-ng in the foreground with a configuration, persist file, pid file and
// control socket of its own in folder, never the system's: a UDP source on
// 127.0.0.1 and a free port, each message's fields to fields.log and its text
// to by-app/PROGRAM/LEVEL.log. Stopped by stop() or the destructor.
class Collector : public testsupport::CollectorProcess
{
public:
    // Keeps copies of both arguments and starts nothing: ports, configuration and process come
    // with start().
    Collector(const SyslogNg &syslogNg, const QString &folder) : syslogNg(syslogNg), folder(folder) { }

    // A syslog() source on streamPort as well (octet-counted frames), plain
    // or TLS with the server certificate of certificates.
    void listenForStreams(const testsupport::TestCertificates *tlsCertificates)
    {
        // To be called before start(), since startOnce() reads both members when it writes the
        // configuration. A null pointer means plain TCP. The certificates are not copied and have
        // to outlive the collector.
        streams = true;
        certificates = tlsCertificates;
    }

    // Valid after start(); stays 0 without listenForStreams(). It is picked anew on each run of
    // startOnce(), so a value read earlier may be stale.
    quint16 streamPort = 0;

    // What a file below folder holds once it has size bytes after the probes.
    QByteArray waitFor(const QString &name, int size) const
    {
        return testsupport::waitForCollectorOutput(folder + QLatin1Char('/') + name, size);
    }

    // Reading the process output also empties it, so a second call shows just what was printed
    // since the first. The collector's own messages come from a file and appear each time.
    QString diagnostics()
    {
        return QStringLiteral("syslog-ng output:\n%1\nits own messages:\n%2")
            .arg(QString::fromUtf8(process.readAll()),
                 QString::fromUtf8(testsupport::readFile(folder + QStringLiteral("/syslog-ng.log"))));
    }

private:
    // One attempt: pick ports, write the configuration, start the process and wait for a probe
    // message to reach fields.log. On false, why holds the reason.
    bool startOnce(QString *why) override
    {
        port = testsupport::freeLoopbackUdpPort();
        streamPort = streams ? testsupport::freeLoopbackTcpPort() : 0;
        // A port of 0 stands for "none found". The stream port counts here just when streams are
        // wanted, as it is 0 by design otherwise.
        if (port == 0 || (streams && streamPort == 0)) {
            *why = QStringLiteral("no free port on 127.0.0.1");
            return false;
        }
        // Stays empty for a UDP-only collector, so that appending it below leaves the
        // configuration unchanged.
        QString streamSource;
        if (streams) {
            // The tests give the library an authority but no client certificate;
            // optional-untrusted lets such a client connect, while the server still presents its
            // own certificate.
            const QString tls = certificates
                ? QStringLiteral(" tls(key-file(\"%1\") cert-file(\"%2\") peer-verify(optional-untrusted))")
                      .arg(certificates->path(QStringLiteral("server.key")),
                           certificates->path(QStringLiteral("server.pem")))
                : QString();
            // The stream source feeds the same two destinations as the UDP source, so a test reads
            // the same files whatever the transport. Both are defined in the main text, to which
            // this part is appended.
            streamSource
                = QStringLiteral("source s_stream { syslog(ip(\"127.0.0.1\") port(%1) transport(\"%2\")%3); };\n"
                                 "log { source(s_stream); destination(d_fields); destination(d_by_app); };\n")
                      .arg(QString::number(streamPort), certificates ? QStringLiteral("tls") : QStringLiteral("tcp"),
                           tls);
        }
        // The same path is spelled out in the configuration text as %3/fields.log; the two have to
        // stay equal, or the probe below would watch a file that is never written.
        const QString fields = folder + QStringLiteral("/fields.log");
        // Output of an earlier attempt in this folder would otherwise pass for the answer to the
        // new probe.
        QFile::remove(fields);
        const QString config = folder + QStringLiteral("/syslog-ng.conf");
        QFile file(config);
        // In the text written below, $PROGRAM and $LEVEL choose the file: an Info record of
        // liblogs-test lands in by-app/liblogs-test/info.log. The three values are filled in by
        // one arg() call, so a percent sign in the folder's name is not taken for a placeholder.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            *why = file.errorString();
            return false;
        }
        // The header's host name as sent, the milliseconds of its timestamp.
        file.write(QStringLiteral("@version: %1\n"
                                  "options { stats_freq(0); keep_hostname(yes); chain_hostnames(no); use_dns(no);"
                                  " frac_digits(3); };\n"
                                  "source s_liblogs { network(ip(\"127.0.0.1\") port(%2) transport(\"udp\")"
                                  " flags(syslog-protocol)); };\n"
                                  "destination d_fields { file(\"%3/fields.log\" template(\"PRI=$PRI HOST=$HOST"
                                  " PROGRAM=$PROGRAM PID=$PID ISODATE=$ISODATE MSG=$MSG\\n\")); };\n"
                                  "destination d_by_app { file(\"%3/by-app/$PROGRAM/$LEVEL.log\" create_dirs(yes)"
                                  " template(\"$MSG\\n\")); };\n"
                                  "log { source(s_liblogs); destination(d_fields); destination(d_by_app); };\n"
                                  "source s_internal { internal(); };\n"
                                  "destination d_internal { file(\"%3/syslog-ng.log\"); };\n"
                                  "log { source(s_internal); destination(d_internal); };\n")
                       .arg(syslogNg.configVersion, QString::number(port), folder)
                       .toUtf8()
                   + streamSource.toUtf8());
        // Closing flushes the buffered text to disk; syslog-ng reads the file as soon as it
        // starts.
        file.close();

        // -F keeps syslog-ng in the foreground. Were it to go into the background, process would
        // no longer stand for the collector and could neither read its output nor stop it.
        QStringList arguments = syslogNg.arguments;
        arguments << QStringLiteral("-F") << QStringLiteral("--no-caps") << QStringLiteral("-f") << config
                  << QStringLiteral("-R") << folder + QStringLiteral("/syslog-ng.persist") << QStringLiteral("-p")
                  << folder + QStringLiteral("/syslog-ng.pid") << QStringLiteral("-c")
                  << folder + QStringLiteral("/syslog-ng.ctl");
        // An unpacked syslog-ng finds its libraries through this environment, just as it did for
        // the version query.
        process.setProcessEnvironment(syslogNg.environment);
        if (!testsupport::startCollector(process, syslogNg.program, arguments, why))
            return false;
        // A minimal RFC 5424 message: priority 12 is facility 1 * 8 + severity 4, then version 1
        // and six absent fields. As its app name is absent too, it stays out of
        // by-app/liblogs-test, whose files the tests compare byte for byte.
        const QByteArray probe = QByteArray("<12>1 - - - - - - ") + testsupport::collectorProbeText;
        // The probe goes to the UDP port even when streams are on. Its arrival in fields.log shows
        // that the configuration was accepted and the output is being written.
        if (testsupport::probeCollector(process, probe, port, fields))
            return true;
        *why = QStringLiteral("syslog-ng did not take a message on port %1\n%2").arg(port).arg(diagnostics());
        return false;
    }

    SyslogNg syslogNg;
    QString folder;
    // Kept apart from certificates, because a null certificates pointer with streams set means
    // plain TCP and not "no stream".
    bool streams = false;
    const testsupport::TestCertificates *certificates = nullptr;
};

using Record = testsupport::LoggedRecord;

} // namespace

// The rows share the syslog-ng found once and the certificates object. Each row has a collector, a
// folder and a logger of its own, so no output carries over from one row to the next.
class tst_SyslogNg : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void fieldsArriveAsSent_data();
    void fieldsArriveAsSent();
    void streamBurstArrivesWholeInOrder_data();
    void streamBurstArrivesWholeInOrder();

private:
    SyslogNg syslogNg;
    testsupport::TestCertificates certificates;
};

// A skip in initTestCase() skips all the tests of the class, so the others can rely on a working
// syslogNg.
void tst_SyslogNg::initTestCase()
{
    syslogNg = SyslogNg::find();
    if (!syslogNg.missing.isEmpty())
        QSKIP(qPrintable(syslogNg.missing));
}

// Runs after each row, also a failed one. The logger is a single instance, and deleting it here
// lets the next row's createInstance() begin with fresh settings.
void tst_SyslogNg::cleanup()
{
    delete classlogs::instance;
}

void tst_SyslogNg::fieldsArriveAsSent_data()
{
    // -1 stands for the datagrams; the other rows hold the library's own transport values, which
    // the test tells apart by transport >= 0.
    QTest::addColumn<int>("transport");
    QTest::newRow("udp") << -1;
    QTest::newRow("tcp") << int(classlogs::SyslogTcp);
    QTest::newRow("tls") << int(classlogs::SyslogTls);
}

// The datagrams, and the same records over TCP and TLS (setSyslogServer).
void tst_SyslogNg::fieldsArriveAsSent()
{
    QFETCH(int, transport);
    QTemporaryDir folder;
    QVERIFY2(folder.isValid(), qPrintable(folder.errorString()));
    Collector collector(syslogNg, folder.path());
    if (transport == classlogs::SyslogTls) {
        const QString error = certificates.make();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    if (transport >= 0)
        collector.listenForStreams(transport == classlogs::SyslogTls ? &certificates : nullptr);
    QString why;
    // The ports are chosen in here, so the logger can be pointed at the collector only afterwards.
    QVERIFY2(collector.start(&why), qPrintable(why));

    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setVerbosity(0, 0, 6, 6);
    // Collects the records as they are logged, with their time stamps. The expected lines are
    // built from these, as the times cannot be known beforehand.
    testsupport::LoggingRecorder recorder(logger);
    const int local5 = 21;
    // For the stream rows the first argument turns the datagrams off, yet name and facility still
    // matter: the same PROGRAM and PRI are expected over each transport.
    logger->setUdpSyslog(transport < 0, QStringLiteral("liblogs-test"), local5);
    if (transport < 0)
        logger->setUDPsocket(QStringLiteral("127.0.0.1"), collector.port);
    else if (transport == classlogs::SyslogTls)
        logger->setSyslogServer(QStringLiteral("localhost"), collector.streamPort, classlogs::SyslogTls,
                                certificates.path(QStringLiteral("ca.pem")));
    else
        logger->setSyslogServer(QStringLiteral("127.0.0.1"), collector.streamPort);

    testsupport::logCollectorTestRecords(logger);

    // The part of a line that is equal for all records. The host name passes through the library's
    // own formatting and length limit, because the collector keeps the name as it was sent.
    const QByteArray identity = " HOST=" + format::syslogName(QSysInfo::machineHostName(), format::syslogHostNameLength)
        + " PROGRAM=liblogs-test PID=" + QByteArray::number(QCoreApplication::applicationPid()) + " ISODATE=";
    QByteArray expected;
    QByteArray errors; // by-app/liblogs-test/err.log: Exception and Error
    for (const Record &record : recorder.records()) {
        // With facility 21, severity 3 gives PRI=171 and severity 6 gives PRI=174.
        const int severity = format::syslogSeverity(unsigned(record.level));
        expected += "PRI=" + QByteArray::number(local5 * 8 + severity) + identity
            + testsupport::syslogTimestampOf(record.stamp) + " MSG=" + record.text.toUtf8() + '\n';
        if (severity == 3)
            errors += record.text.toUtf8() + '\n';
    }
    // Guards the comparison below: with no records, an empty output would equal an empty
    // expectation.
    QCOMPARE(int(recorder.records().size()), 10);
    const QByteArray output = collector.waitFor(QStringLiteral("fields.log"), expected.size());
    // The two files are written separately, so a complete fields.log does not mean that this one
    // is complete too.
    const QByteArray filed = collector.waitFor(QStringLiteral("by-app/liblogs-test/err.log"), errors.size());
    // The stream ends first: a report of the collector's going would reach
    // the recorder from the stream's thread while it goes.
    logger->stopLogging();
    collector.stop();
    // The size is checked first because this message can show the collector's own output; a plain
    // comparison would report just the differing bytes.
    QVERIFY2(output.size() == expected.size(), qPrintable(collector.diagnostics() + QString::fromUtf8(output)));
    QCOMPARE(output, expected);
    // Written out instead of taken from the recorder, so the text is checked independently. The
    // line break and the tab inside the last message have to arrive unchanged.
    QCOMPARE(filed, QByteArray("level 1\nlevel 2\ntwo lines:\nthe second\tafter a tab\n"));
}

// There is no UDP row: datagrams may be lost in such a burst, so completeness can be asked of the
// streams alone.
void tst_SyslogNg::streamBurstArrivesWholeInOrder_data()
{
    QTest::addColumn<int>("transport");
    QTest::newRow("tcp") << int(classlogs::SyslogTcp);
    QTest::newRow("tls") << int(classlogs::SyslogTls);
}

// 100,000 records as fast as one thread logs them, all in order.
void tst_SyslogNg::streamBurstArrivesWholeInOrder()
{
    QFETCH(int, transport);
    const bool tls = transport == classlogs::SyslogTls;
    QTemporaryDir folder;
    QVERIFY2(folder.isValid(), qPrintable(folder.errorString()));
    Collector collector(syslogNg, folder.path());
    if (tls) {
        const QString error = certificates.make();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    collector.listenForStreams(tls ? &certificates : nullptr);
    QString why;
    QVERIFY2(collector.start(&why), qPrintable(why));

    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setVerbosityUdp(6);
    logger->setUdpSyslog(false, QStringLiteral("liblogs-test"));
    const int count = 100000;
    // The first limit equals the number of records, so the burst fits even if none has left yet.
    // 64 << 20 is 67,108,864, about 671 for each record.
    logger->setSyslogQueueLimits(count, 64 << 20);
    if (tls)
        logger->setSyslogServer(QStringLiteral("localhost"), collector.streamPort, classlogs::SyslogTls,
                                certificates.path(QStringLiteral("ca.pem")));
    else
        logger->setSyslogServer(QStringLiteral("127.0.0.1"), collector.streamPort);
    QByteArray expected;
    // The number in each text makes a lost, doubled or swapped record visible. The expected text
    // comes to 1,188,890 bytes: 7 fixed ones per line plus 488,890 digits.
    for (int i = 0; i < count; ++i) {
        logger->log(QStringLiteral("burst %1").arg(i), Info, QStringLiteral("test"), __FILE__, __LINE__);
        expected += "burst " + QByteArray::number(i) + '\n';
    }
    const QByteArray filed = collector.waitFor(QStringLiteral("by-app/liblogs-test/info.log"), expected.size());
    // No recorder listens in this test, so the collector may go before the logger does.
    collector.stop();
    // Comparing the sizes first reports how much is missing; the contents, over a megabyte, are
    // then compared without being printed.
    QCOMPARE(filed.size(), expected.size());
    QVERIFY(filed == expected);
}

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(tst_SyslogNg)

#include "tst_syslogng.moc"
