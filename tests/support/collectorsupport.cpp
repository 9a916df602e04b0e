// SPDX-License-Identifier: MIT
#include "collectorsupport.h"

#include "testsupport.h"

#include <liblogs/classlogs.h>

#include <QDeadlineTimer>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QUdpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

FrameCollector::FrameCollector()
{
    connect(&server, &QTcpServer::newConnection, this, [this] { take(); });
}

bool FrameCollector::listen(quint16 onPort)
{
    if (!server.listen(QHostAddress(QHostAddress::LocalHost), onPort))
        return false;
    port = server.serverPort();
    return true;
}

void FrameCollector::close()
{
    server.close();
    for (QTcpSocket *socket : buffers.keys()) {
        socket->abort();
        socket->deleteLater();
    }
    buffers.clear();
}

void FrameCollector::take()
{
    while (QTcpSocket *socket = server.nextPendingConnection()) {
        buffers.insert(socket, QByteArray());
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
    }
}

void FrameCollector::read(QTcpSocket *socket)
{
    QByteArray &buffer = buffers[socket];
    buffer += socket->readAll();
    for (;;) {
        const int blank = buffer.indexOf(' ');
        if (blank < 0)
            return;
        bool ok = false;
        const int length = buffer.left(blank).toInt(&ok);
        if (!ok || length <= 0) {
            malformed += buffer;
            buffer.clear();
            return;
        }
        if (buffer.size() < blank + 1 + length)
            return;
        messages << buffer.mid(blank + 1, length);
        buffer.remove(0, blank + 1 + length);
    }
}

SilentPort::SilentPort()
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), size) != 0
        || ::listen(listener, 0) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) != 0)
        return;
    // One connection fills a backlog of 0; the kernel drops later SYNs.
    filler = ::socket(AF_INET, SOCK_STREAM, 0);
    if (filler < 0 || ::connect(filler, reinterpret_cast<sockaddr *>(&address), size) != 0)
        return;
    port = ntohs(address.sin_port);
}

SilentPort::~SilentPort()
{
    if (filler >= 0)
        ::close(filler);
    if (listener >= 0)
        ::close(listener);
}

QByteArray syslogMessageText(const QByteArray &message)
{
    int at = 0;
    for (int field = 0; field < 7 && at >= 0; ++field)
        at = message.indexOf(' ', at) + 1;
    return at > 0 ? message.mid(at) : QByteArray();
}

quint16 freeLoopbackUdpPort()
{
    QUdpSocket probe;
    if (!probe.bind(QHostAddress(QHostAddress::LocalHost), 0))
        return 0;
    return probe.localPort();
}

quint16 freeLoopbackTcpPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress(QHostAddress::LocalHost), 0))
        return 0;
    return probe.serverPort();
}

bool startCollector(QProcess &process, const QString &program, const QStringList &arguments, QString *why)
{
    QString command = program;
    QStringList commandArguments = arguments;
    const QString timeout = QStandardPaths::findExecutable(QStringLiteral("timeout"));
    if (!timeout.isEmpty()) {
        commandArguments.prepend(program);
        commandArguments.prepend(QStringLiteral("120"));
        command = timeout;
    }
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(command, commandArguments);
    if (process.waitForStarted(5000))
        return true;
    *why = QStringLiteral("cannot start %1: %2").arg(program, process.errorString());
    return false;
}

void stopCollector(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

bool probeCollector(QProcess &process, const QByteArray &probe, quint16 port, const QString &outputFile)
{
    QUdpSocket prober;
    const QDeadlineTimer deadline(15000);
    while (!deadline.hasExpired() && process.state() == QProcess::Running) {
        prober.writeDatagram(probe, QHostAddress(QHostAddress::LocalHost), port);
        process.waitForFinished(100);
        if (readFile(outputFile).contains(collectorProbeText))
            return true;
    }
    return false;
}

QByteArray collectorOutput(const QString &outputFile)
{
    QByteArray all = readFile(outputFile);
    for (int end = all.indexOf('\n'); end >= 0 && all.left(end).contains(collectorProbeText); end = all.indexOf('\n'))
        all.remove(0, end + 1);
    return all;
}

QByteArray waitForCollectorOutput(const QString &outputFile, int size)
{
    const QDeadlineTimer deadline(15000);
    QByteArray output = collectorOutput(outputFile);
    while (output.size() < size && !deadline.hasExpired()) {
        QThread::msleep(50);
        output = collectorOutput(outputFile);
    }
    return output;
}

bool CollectorProcess::start(QString *why)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (startOnce(why))
            return true;
        stop();
    }
    return false;
}

void logCollectorTestRecords(utility::logs::classlogs *logger)
{
    using namespace utility::logs;
    const QString function = QStringLiteral("test");
    for (int level = Fatal; level <= Verbose; ++level)
        logger->log(QStringLiteral("level %1").arg(level), LogLevel(level), function, __FILE__, __LINE__);
    logger->log(QStringLiteral("Gr\u00fc\u00dfe \u2013 \u6e29\u5ea6 \U0001F321"), Info, function, __FILE__, __LINE__);
    logger->log(QStringLiteral("two lines:\nthe second\tafter a tab"), Error, function, __FILE__, __LINE__);
    logger->log(QString(2000, QLatin1Char('x')), Warning, function, __FILE__, __LINE__);
}

} // namespace testsupport
