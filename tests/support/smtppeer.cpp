// SPDX-License-Identifier: MIT
#include "smtppeer.h"

#include "sync/tsanannotations.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

#include <sys/socket.h>
#include <unistd.h>

namespace {
// A QMutexLocker that ThreadSanitizer can follow (QtCore is not instrumented).
using Locker = utility::logs::detail::AnnotatedLocker;
} // namespace

SmtpPeer::SmtpPeer(const QVector<Script> &scripts, int gapMsecs) : scripts(scripts), gapMsecs(gapMsecs) { }

SmtpPeer::~SmtpPeer()
{
    quit();
    wait(10000);
}

bool SmtpPeer::listen()
{
    start();
    if (!ready.tryAcquire(1, 10000))
        return false;
    // The semaphore is QtCore's, which ThreadSanitizer cannot see.
    utility::logs::detail::tsanAcquire(&ready);
    return serverPort != 0;
}

int SmtpPeer::connections() const
{
    const Locker lock(mutex);
    return records.size();
}

int SmtpPeer::closedConnections() const
{
    const Locker lock(mutex);
    int closed = 0;
    for (const Record &record : records)
        closed += record.closed ? 1 : 0;
    return closed;
}

int SmtpPeer::stepsDone(int connection) const
{
    const Locker lock(mutex);
    return connection < records.size() ? records[connection].stepsDone : 0;
}

QByteArray SmtpPeer::received(int connection) const
{
    const Locker lock(mutex);
    return connection < records.size() ? records[connection].received : QByteArray();
}

bool SmtpPeer::sentinelIsConnection(int expected)
{
    static const QByteArray sentinel = "sentinel\r\n";
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), serverPort);
    if (!socket.waitForConnected(5000))
        return false;
    socket.write(sentinel);
    if (!socket.waitForBytesWritten(5000))
        return false;
    const QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        {
            const Locker lock(mutex);
            for (int i = 0; i < records.size(); ++i) {
                if (records[i].received.contains(sentinel))
                    return i == expected;
            }
        }
        QThread::msleep(1);
    }
    return false;
}

void SmtpPeer::run()
{
    QTcpServer server;
    if (server.listen(QHostAddress(QHostAddress::LocalHost), 0))
        serverPort = server.serverPort();
    utility::logs::detail::tsanRelease(&ready);
    ready.release();
    if (serverPort == 0)
        return;

    struct Connection
    {
        int index;
        Script script;
        int next = 0;      // next step of the script
        int scanFrom = 0;  // where the text awaited by the next step is looked for
        qint64 freeAt = 0; // when the chunks of the steps so far are all out
        QByteArray received;
        int spare = -1; // the connection's descriptor once more, until it closes
        ~Connection()
        {
            if (spare >= 0)
                ::close(spare);
        }
    };

    QElapsedTimer clock;
    clock.start();
    // A step starts once the chunks of the one before are out, as a server
    // finishes one reply before it answers the next command.
    const auto perform = [this, &clock](QTcpSocket *socket, const Step &step, Connection &c) {
        QPointer<QTcpSocket> guarded(socket);
        const QList<QByteArray> chunks = step.chunks.isEmpty() ? QList<QByteArray>{QByteArray()} : step.chunks;
        const int index = c.index;
        const qint64 now = clock.elapsed();
        const qint64 start = qMax(now, c.freeAt);
        c.freeAt = start + (chunks.size() - 1) * gapMsecs + 1;
        for (int i = 0; i < chunks.size(); ++i) {
            const bool last = i == chunks.size() - 1;
            const bool close = last && step.close;
            const QByteArray chunk = chunks[i];
            QTimer::singleShot(int(start - now) + i * gapMsecs, socket, [this, guarded, chunk, last, close, index] {
                if (last) {
                    // Counted before the client can see the step's last byte.
                    const Locker lock(mutex);
                    ++records[index].stepsDone;
                }
                if (!guarded || guarded->state() != QAbstractSocket::ConnectedState)
                    return;
                if (!chunk.isEmpty()) {
                    guarded->write(chunk);
                    guarded->flush();
                }
                if (close)
                    guarded->disconnectFromHost();
            });
        }
    };

    // Runs every step whose awaited text has arrived.
    const auto advance = [perform](QTcpSocket *socket, Connection &c) {
        while (c.next < c.script.size()) {
            const Step &step = c.script[c.next];
            if (!step.until.isEmpty()) {
                const int found = c.received.indexOf(step.until, c.scanFrom);
                if (found < 0)
                    return;
                c.scanFrom = found + step.until.size();
            }
            ++c.next;
            perform(socket, step, c);
        }
    };

    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            auto c = std::make_shared<Connection>();
            {
                const Locker lock(mutex);
                c->index = records.size();
                records.append(Record());
            }
            c->script = scripts.isEmpty() ? Script() : scripts[qMin(c->index, scripts.size() - 1)];
            const auto take = [this, c](const QByteArray &bytes) {
                c->received += bytes;
                const Locker lock(mutex);
                records[c->index].received += bytes;
            };
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, c, advance, take] {
                take(socket->readAll());
                advance(socket, *c);
            });
            // A client that resets the connection while a chunk is going out
            // (it quits a reply that is too long) makes Qt's write fail, and Qt
            // closes the socket with what came before the reset unread. A
            // second descriptor of the connection keeps that readable.
            c->spare = ::dup(int(socket->socketDescriptor()));
            QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, c, take] {
                char buffer[4096];
                for (int round = 0; c->spare >= 0 && round < 1024; ++round) {
                    const ssize_t got = ::recv(c->spare, buffer, sizeof buffer, MSG_DONTWAIT);
                    if (got <= 0)
                        break;
                    take(QByteArray(buffer, int(got)));
                }
                // The last descriptor: the client sees the close now.
                if (c->spare >= 0)
                    ::close(c->spare);
                c->spare = -1;
                const Locker lock(mutex);
                records[c->index].closed = true;
            });
            advance(socket, *c);
        }
    });
    exec();
}
