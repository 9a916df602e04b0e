// How many records sent as fast as one thread can log them reach a real
// collector: rsyslogd (imudp on loopback, started here in the foreground with
// a configuration of its own) counts what it stores, with the socket receive
// buffer it gets by default and with larger ones (imudp's rcvbufSize, which
// sets SO_RCVBUF, or SO_RCVBUFFORCE as root).
//
//   liblogs-udp-loss [--records N] [--rcvbuf BYTES]...   (BENCHMARKS.md)
#include <liblogs/classlogs.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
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

struct Result {
    bool ok = false;
    int stored = 0;
    double seconds = 0;
};

// One run: a fresh rsyslogd, records sent, rsyslogd stopped, lines counted.
Result run(const QString &rsyslogd, int records, qint64 rcvbuf)
{
    Result result;
    QTemporaryDir folder;
    QUdpSocket probePort;
    if (!folder.isValid() || !probePort.bind(QHostAddress(QHostAddress::LocalHost), 0))
        return result;
    const quint16 port = probePort.localPort();
    probePort.close();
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
                     .toUtf8());
    config.close();

    QProcess collector;
    collector.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    collector.start(rsyslogd, {QStringLiteral("-n"), QStringLiteral("-f"), config.fileName(), QStringLiteral("-i"),
                               folder.filePath(QStringLiteral("rsyslogd.pid"))});
    if (!collector.waitForStarted(5000))
        return result;

    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setOverrideQDebug(false);
    logger->setUDPsocket(QStringLiteral("127.0.0.1"), port);
    logger->setUdpSyslog(true, QStringLiteral("udp-loss"));
    logger->setVerbosityUdp(6);

    // Ready once a probe is stored.
    const QDeadlineTimer ready(15000);
    while (countLines(output, "probe") == 0 && !ready.hasExpired()) {
        logger->log(QStringLiteral("probe"), utility::logs::Info, QStringLiteral("run"), __FILE__, __LINE__);
        QThread::msleep(50);
    }
    if (countLines(output, "probe") == 0) {
        std::fprintf(stderr, "rsyslogd took no message\n");
        delete logger;
        return result;
    }

    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < records; ++i)
        logger->log(QStringLiteral("record %1 of a test of what a collector receives").arg(i),
                    utility::logs::Info, QStringLiteral("run"), __FILE__, __LINE__);
    result.seconds = double(timer.nsecsElapsed()) / 1e9;
    delete logger;

    // Done when the count has not moved for a second (at most 60 s).
    const QDeadlineTimer deadline(60000);
    int last = -1;
    while (!deadline.hasExpired()) {
        QThread::msleep(1000);
        const int now = countLines(output, "record ");
        if (now == last)
            break;
        last = now;
    }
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
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--records"))
            records = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--rcvbuf"))
            buffers << args[i + 1].toLongLong();
    }
    if (buffers.isEmpty())
        buffers = {0, 1 << 20, 8 << 20, 32 << 20};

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
    std::printf("%-26s %10s %10s %8s %12s\n", "receive buffer", "stored", "lost", "lost %", "records/s");
    for (qint64 buffer : buffers) {
        const Result r = run(rsyslogd, records, buffer);
        const QByteArray name = buffer > 0 ? "rcvbufSize " + QByteArray::number(buffer >> 10) + " KiB"
                                           : QByteArray("default (rsyslog's choice)");
        if (!r.ok) {
            std::printf("%-26s failed\n", name.constData());
            continue;
        }
        std::printf("%-26s %10d %10d %7.2f%% %12.0f\n", name.constData(), r.stored, records - r.stored,
                    100.0 * (records - r.stored) / records, records / r.seconds);
        std::fflush(stdout);
    }
    return 0;
}
