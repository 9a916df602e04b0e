// SPDX-License-Identifier: MIT
#pragma once

// What the tests' real log collectors (rsyslogd, syslog-ng) have in common:
// a free port, a foreground process that always ends, the probe that shows it
// takes messages, and the wait for what it wrote.

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTcpServer>

class QTcpSocket;

namespace utility {
namespace logs {
class classlogs;
}
} // namespace utility

namespace testsupport {

// The text of the probe message; every line a probe leaves in a collector's
// output contains it. A literal: other files' globals are made from it.
constexpr char collectorProbeText[] = "liblogs collector probe";

// A UDP port of 127.0.0.1 free a moment ago; 0 when there is none.
quint16 freeLoopbackUdpPort();
// The same for TCP.
quint16 freeLoopbackTcpPort();

// Starts program in the foreground, under timeout(1) where there is one, so
// that a test that dies without stopping it still ends it.
bool startCollector(QProcess &process, const QString &program, const QStringList &arguments, QString *why);
// Terminates it, then kills it if it does not end in time.
void stopCollector(QProcess &process);

// Sends probe to port until outputFile holds collectorProbeText (true), the
// process ends or 15 s pass.
bool probeCollector(QProcess &process, const QByteArray &probe, quint16 port, const QString &outputFile);

// The file's contents without the leading lines the probes left.
QByteArray collectorOutput(const QString &outputFile);
// collectorOutput once it holds size bytes, or after 15 s.
QByteArray waitForCollectorOutput(const QString &outputFile, int size);

// A collector process: started and seen to take a probe by startOnce, which
// a port taken meanwhile by someone else may fail, so start tries three
// times. Stopped by stop() or the destructor.
class CollectorProcess
{
public:
    CollectorProcess() = default;
    virtual ~CollectorProcess() { stop(); }
    CollectorProcess(const CollectorProcess &) = delete;
    CollectorProcess &operator=(const CollectorProcess &) = delete;

    bool start(QString *why);
    void stop() { stopCollector(process); }

    quint16 port = 0;

protected:
    virtual bool startOnce(QString *why) = 0;
    QProcess process;
};

// A syslog collector in the test's own thread: reads "LENGTH SP MESSAGE"
// frames (RFC 6587 octet counting) from every connection of 127.0.0.1.
class FrameCollector : public QObject
{
public:
    FrameCollector();
    bool listen(quint16 onPort = 0);
    // Stops listening and drops every connection: the collector is gone.
    void close();

    quint16 port = 0;
    QByteArrayList messages;
    QByteArray malformed;

private:
    void take();
    void read(QTcpSocket *socket);

    QTcpServer server;
    QHash<QTcpSocket *, QByteArray> buffers;
};

// A TCP port of 127.0.0.1 that takes no connection and refuses none: its
// listener's backlog is full, so a connect waits until it gives up.
class SilentPort
{
public:
    SilentPort();
    ~SilentPort();
    SilentPort(const SilentPort &) = delete;
    SilentPort &operator=(const SilentPort &) = delete;

    quint16 port = 0; // 0: none could be made

private:
    int listener = -1;
    int filler = -1;
};

// The MSG of an RFC 5424 message without structured data: after seven fields.
QByteArray syslogMessageText(const QByteArray &message);

// The records both collectors are shown: every level from Fatal to Verbose
// ("level N"), a UTF-8 message (Info), two lines with a tab (Error) and 2000
// characters (Warning).
void logCollectorTestRecords(utility::logs::classlogs *logger);

} // namespace testsupport
