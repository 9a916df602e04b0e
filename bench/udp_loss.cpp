// SPDX-License-Identifier: MIT
// How many records sent as fast as one thread can log them reach a real
// collector: rsyslogd (imudp on loopback, started here in the foreground with
// a configuration of its own) counts what it stores, with the socket receive
// buffer it gets by default and with larger ones (imudp's rcvbufSize, which
// sets SO_RCVBUF, or SO_RCVBUFFORCE as root). With --transport tcp or tls the
// same records go through setSyslogServer to imtcp (tls: rsyslog-openssl,
// with a certificate for localhost made here by openssl), and the time until
// the last one is stored gives the records per second the worker sends.
//
//   liblogs-udp-loss [--records N] [--rcvbuf BYTES]... [--transport udp|tcp|tls]...   (BENCHMARKS.md)
#include <liblogs/classlogs.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>

#include <cstdio>

using utility::logs::classlogs;

namespace {

int countLines(const QString &path, const QByteArray &prefix)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    int count = 0;
    while (!file.atEnd()) {
        if (file.readLine().startsWith(prefix))
            ++count;
    }
    return count;
}

struct Result
{
    bool ok = false;
    int stored = 0;
    double seconds = 0;
    double storedAfter = 0; // seconds until the last record was stored
};

enum Transport {
    Udp,
    Tcp,
    Tls
};

// A self-signed certificate for localhost, key.pem and cert.pem in folder.
bool makeCertificate(const QString &folder)
{
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::MergedChannels); // its progress dots stay out of the table
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                   QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                   QStringLiteral("-keyout"), folder + QStringLiteral("/key.pem"), QStringLiteral("-out"),
                   folder + QStringLiteral("/cert.pem"), QStringLiteral("-days"), QStringLiteral("1"),
                   QStringLiteral("-subj"), QStringLiteral("/CN=localhost"), QStringLiteral("-addext"),
                   QStringLiteral("subjectAltName=DNS:localhost")});
    return openssl.waitForFinished(30000) && openssl.exitCode() == 0;
}

// One run: a fresh rsyslogd, records sent, rsyslogd stopped, lines counted.
Result run(const QString &rsyslogd, int records, qint64 rcvbuf, Transport transport)
{
    Result result;
    QTemporaryDir folder;
    QUdpSocket probePort;
    QTcpServer streamPort;
    if (!folder.isValid() || !probePort.bind(QHostAddress(QHostAddress::LocalHost), 0)
        || !streamPort.listen(QHostAddress(QHostAddress::LocalHost), 0))
        return result;
    const quint16 port = probePort.localPort();
    const quint16 tcpPort = streamPort.serverPort();
    probePort.close();
    streamPort.close();
    QString stream;
    if (transport == Tls) {
        if (!makeCertificate(folder.path()))
            return result;
        stream = QStringLiteral("global(defaultNetstreamDriverCAFile=\"%1/cert.pem\" defaultNetstreamDriverCertFile="
                                "\"%1/cert.pem\" defaultNetstreamDriverKeyFile=\"%1/key.pem\")\n"
                                "module(load=\"imtcp\" streamDriver.name=\"ossl\" streamDriver.mode=\"1\""
                                " streamDriver.authMode=\"anon\")\n")
                     .arg(folder.path());
    } else if (transport == Tcp) {
        stream = QStringLiteral("module(load=\"imtcp\")\n");
    }
    if (transport != Udp)
        stream += QStringLiteral("input(type=\"imtcp\" address=\"127.0.0.1\" port=\"%1\" ruleset=\"fromLiblogs\")\n")
                      .arg(tcpPort);
    const QString output = folder.filePath(QStringLiteral("stored.log"));
    QFile config(folder.filePath(QStringLiteral("rsyslog.conf")));
    if (!config.open(QIODevice::WriteOnly))
        return result;
    config.write(QStringLiteral("global(workDirectory=\"%1\")\n"
                                "module(load=\"imudp\")\n"
                                "template(name=\"message\" type=\"string\" string=\"%msg%\\n\")\n"
                                "ruleset(name=\"fromLiblogs\") {\n"
                                "    action(type=\"omfile\" file=\"%2\" template=\"message\")\n"
                                "}\n"
                                "input(type=\"imudp\" address=\"127.0.0.1\" port=\"%3\" ruleset=\"fromLiblogs\"%4)\n")
                     .arg(folder.path(), output, QString::number(port),
                          rcvbuf > 0 ? QStringLiteral(" rcvbufSize=\"%1\"").arg(rcvbuf) : QString())
                     .toUtf8()
                 + stream.toUtf8());
    config.close();

    QProcess collector;
    collector.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    collector.start(rsyslogd,
                    {QStringLiteral("-n"), QStringLiteral("-f"), config.fileName(), QStringLiteral("-i"),
                     folder.filePath(QStringLiteral("rsyslogd.pid"))});
    if (!collector.waitForStarted(5000))
        return result;

    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setOverrideQDebug(false);
    logger->setUDPsocket(QStringLiteral("127.0.0.1"), port);
    logger->setUdpSyslog(true, QStringLiteral("udp-loss"));
    logger->setVerbosityUdp(6);
    const bool useStream = transport != Udp;

    // Ready once a probe is stored.
    const QDeadlineTimer ready(15000);
    while (countLines(output, "probe") == 0 && !ready.hasExpired()) {
        logger->log(QStringLiteral("probe"), utility::logs::Info, QStringLiteral("run"), __FILE__, __LINE__);
        QThread::msleep(50);
    }
    // The stream from here on, its queue as large as the run; the probes
    // showed rsyslog up, the stream's own connection shows imtcp up.
    if (useStream) {
        logger->setUDPsocket(QString(), 0);
        logger->setSyslogQueueLimits(records + 1, qint64(records + 1) * 1024);
        logger->setSyslogStopTimeout(60000);
        if (transport == Tls)
            logger->setSyslogServer(QStringLiteral("localhost"), tcpPort, classlogs::SyslogTls,
                                    folder.filePath(QStringLiteral("cert.pem")));
        else
            logger->setSyslogServer(QStringLiteral("127.0.0.1"), tcpPort);
        const QDeadlineTimer streamReady(15000);
        while (countLines(output, "stream probe") == 0 && !streamReady.hasExpired()) {
            logger->log(QStringLiteral("stream probe"), utility::logs::Info, QStringLiteral("run"), __FILE__, __LINE__);
            QThread::msleep(50);
        }
    }
    if (countLines(output, "probe") == 0) {
        std::fprintf(stderr, "rsyslogd took no message\n");
        delete logger;
        return result;
    }

    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < records; ++i)
        logger->log(QStringLiteral("record %1 of a test of what a collector receives").arg(i), utility::logs::Info,
                    QStringLiteral("run"), __FILE__, __LINE__);
    result.seconds = double(timer.nsecsElapsed()) / 1e9;
    delete logger; // the stream's end waits until the queue is sent

    // Done when all are there, or the count has not moved for a second (at most 60 s).
    const QDeadlineTimer deadline(60000);
    QElapsedTimer still;
    still.start();
    int last = -1;
    while (!deadline.hasExpired()) {
        const int now = countLines(output, "record ");
        if (now == records)
            break;
        if (now != last) {
            last = now;
            still.restart();
        } else if (still.elapsed() > 1000) {
            break;
        }
        QThread::msleep(50);
    }
    result.storedAfter = double(timer.nsecsElapsed()) / 1e9;
    collector.terminate();
    if (!collector.waitForFinished(10000)) {
        collector.kill();
        collector.waitForFinished(5000);
    }
    result.stored = countLines(output, "record ");
    result.ok = true;
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int records = 100000;
    QList<qint64> buffers;
    QList<Transport> transports;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--records"))
            records = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--rcvbuf"))
            buffers << args[i + 1].toLongLong();
        else if (args[i] == QLatin1String("--transport"))
            transports << (args[i + 1] == QLatin1String("tls") ? Tls : args[i + 1] == QLatin1String("tcp") ? Tcp : Udp);
    }
    if (buffers.isEmpty())
        buffers = {0, 1 << 20, 8 << 20, 32 << 20};
    if (transports.isEmpty())
        transports = {Udp};

    QString rsyslogd = QStandardPaths::findExecutable(QStringLiteral("rsyslogd"));
    if (rsyslogd.isEmpty())
        rsyslogd = QStandardPaths::findExecutable(QStringLiteral("rsyslogd"), {QStringLiteral("/usr/sbin")});
    if (rsyslogd.isEmpty()) {
        std::fprintf(stderr, "rsyslogd not found (Debian: rsyslog)\n");
        return 1;
    }
    QFile rmem(QStringLiteral("/proc/sys/net/core/rmem_default"));
    const QByteArray rmemDefault = rmem.open(QIODevice::ReadOnly) ? rmem.readAll().trimmed() : QByteArray("?");

    std::printf("%d records, RFC 5424 framing, one thread, loopback; net.core.rmem_default = %s\n", records,
                rmemDefault.constData());
    std::printf("%-32s %10s %10s %8s %12s %12s\n", "transport, receive buffer", "stored", "lost", "lost %", "logged/s",
                "stored/s");
    for (Transport transport : transports) {
        for (qint64 buffer : transport == Udp ? buffers : QList<qint64>{0}) {
            const Result r = run(rsyslogd, records, buffer, transport);
            const QByteArray name = QByteArray(transport == Udp       ? "UDP, "
                                                   : transport == Tcp ? "TCP, "
                                                                      : "TLS, ")
                + (buffer > 0 ? "rcvbufSize " + QByteArray::number(buffer >> 10) + " KiB"
                              : QByteArray("default buffer"));
            if (!r.ok) {
                std::printf("%-32s failed\n", name.constData());
                continue;
            }
            // Records per second into rsyslog: where they all arrived (a lost
            // datagram leaves the end unknown).
            const QByteArray storedRate
                = r.stored == records ? QByteArray::number(r.stored / r.storedAfter, 'f', 0) : QByteArray("-");
            std::printf("%-32s %10d %10d %7.2f%% %12.0f %12s\n", name.constData(), r.stored, records - r.stored,
                        100.0 * (records - r.stored) / records, records / r.seconds, storedRate.constData());
            std::fflush(stdout);
        }
    }
    return 0;
}
