// SPDX-License-Identifier: MIT
#include "net/syslogworker.h"

#include "net/syslogformat.h"
#include "net/tlsconfiguration.h"
#include "record/recordformat.h"
#include "sync/processends.h"
#include "sync/tsanannotations.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <vector>

namespace utility {
namespace logs {
namespace detail {

namespace {

using Locker = AnnotatedLocker;

// A batch: as many records as one write should carry.
constexpr int batchRecords = 512;
constexpr int batchBytes = 256 << 10;

int msecsLeft(const QDeadlineTimer &deadline)
{
    return int(std::min<qint64>(deadline.remainingTime(), INT_MAX));
}

} // namespace

QByteArray octetCountPrefix(int size)
{
    return QByteArray::number(size) + ' ';
}

// Lives in the stream's thread and does all its network work there. While
// its loop runs, the socket's signals and its timers drive it and nothing in
// it blocks; at its end (end()) the same signals come from blocking waits.
class SyslogStreamWorker : public QObject
{
    Q_OBJECT

public:
    SyslogStreamWorker(StreamCore &core, SyslogIdentity &identity, const StreamTarget &target,
                       const StreamTiming &timing, const StreamReporter &reporter) :
        core(core), identity(&identity), target(target), timing(timing), reporter(reporter)
    {
        if (target.tls) {
            QSslSocket *const tls = new QSslSocket(this);
            socket = tls;
            connect(tls, &QSslSocket::encrypted, this, [this] { onReady(); });
            connect(tls, &QSslSocket::encryptedBytesWritten, this, [this] {
                if (!batch.isEmpty())
                    stallTimer.start();
                checkBatchDone();
            });
        } else {
            socket = new QTcpSocket(this);
            connect(socket, &QTcpSocket::connected, this, [this] { onReady(); });
        }
        connect(socket, &QAbstractSocket::bytesWritten, this, [this](qint64 bytes) {
            flushed += bytes;
            stallTimer.start();
            checkBatchDone();
        });
        // A collector says nothing; whatever it sends is read and forgotten,
        // and its end of the connection is seen at once.
        connect(socket, &QAbstractSocket::readyRead, this, [this] { socket->readAll(); });
        connect(socket, &QAbstractSocket::disconnected, this,
                [this] { lost(QStringLiteral("the collector closed the connection")); });
        connect(socket, &QAbstractSocket::errorOccurred, this, [this] { lost(socket->errorString()); });

        for (QTimer *timer : {&retryTimer, &connectTimer, &stallTimer})
            timer->setSingleShot(true);
        connect(&retryTimer, &QTimer::timeout, this, [this] { retry(); });
        connectTimer.setInterval(timing.connectTimeoutMsecs);
        connect(&connectTimer, &QTimer::timeout, this,
                [this] { lost(QStringLiteral("no connection within %1 ms").arg(this->timing.connectTimeoutMsecs)); });
        stallTimer.setInterval(timing.stallTimeoutMsecs);
        connect(&stallTimer, &QTimer::timeout, this,
                [this] { lost(QStringLiteral("nothing sent for %1 ms").arg(this->timing.stallTimeoutMsecs)); });
        backoff = timing.firstRetryMsecs;
    }

    // New records, or the start. Posted by name: the call then travels
    // through QtCore alone, whose locks ThreadSanitizer cannot see.
    Q_INVOKABLE void pump()
    {
        if (state == Connected && batch.isEmpty())
            sendNext();
        else if (state == Disconnected && core.queue.hasWork())
            connectNow();
    }

    // After the loop: sends what it can by the deadline (one more connection
    // attempt if there is none), closes, then keeps or drops the rest. Every
    // wait is bounded by the deadline; a name lookup under way is not waited
    // for. No event needs to be delivered.
    void end(const StreamStop &stop)
    {
        stopping = true;
        header = stop.header;
        identity = nullptr;
        retryTimer.stop();
        connectTimer.stop();
        stallTimer.stop();
        bool retried = false;
        while (!stop.deadline.hasExpired()) {
            if (state == Waiting || state == Disconnected) {
                if (retried || !core.queue.hasWork())
                    break;
                retried = true;
                connectNow();
            } else if (state == Connecting) {
                if (socket->state() == QAbstractSocket::HostLookupState)
                    break;
                const bool ready = target.tls
                    ? static_cast<QSslSocket *>(socket)->waitForEncrypted(msecsLeft(stop.deadline))
                    : socket->waitForConnected(msecsLeft(stop.deadline));
                if (!ready && state == Connecting)
                    break;
            } else {
                if (batch.isEmpty())
                    sendNext();
                if (batch.isEmpty())
                    break; // all sent
                if (!socket->waitForBytesWritten(msecsLeft(stop.deadline)) && state == Connected)
                    break;
            }
        }
        const bool closeCleanly = state == Connected && batch.isEmpty() && !stop.deadline.hasExpired();
        QObject::disconnect(socket, nullptr, this, nullptr);
        restoreBatch();
        if (!stop.keepQueue)
            core.queue.close();
        if (closeCleanly) {
            socket->disconnectFromHost();
            if (socket->state() != QAbstractSocket::UnconnectedState)
                socket->waitForDisconnected(msecsLeft(stop.deadline));
        }
        socket->abort();
    }

private:
    enum State {
        Disconnected,
        Waiting,
        Connecting,
        Connected
    };

    void connectNow()
    {
        state = Connecting;
        flushed = 0;
        connectTimer.start();
        if (target.tls) {
            QSslSocket *const tls = static_cast<QSslSocket *>(socket);
            if (!QSslSocket::supportsSsl()) {
                // Never in plain text what was meant to go over TLS.
                lost(QStringLiteral("TLS is not available (Qt found no OpenSSL)"));
                return;
            }
            // The peer's chain and its name (the host as given) are verified.
            const TlsConfiguration configuration = tlsConfiguration(target.caCertificates);
            if (!configuration.error.isEmpty()) {
                lost(configuration.error);
                return;
            }
            tls->setSslConfiguration(configuration.configuration);
            tls->connectToHostEncrypted(target.host, target.port);
        } else {
            socket->connectToHost(target.host, target.port);
        }
        // Beside primeQtGlobals: whatever else of Qt's this attempt made first.
        if (!registeredAfterAttempt) {
            registeredAfterAttempt = true;
            registerExitHandler();
        }
    }

    void onReady()
    {
        connectTimer.stop();
        state = Connected;
        connectedFor.start();
        reportedFailure = false;
        core.connections.fetch_add(1, std::memory_order_relaxed);
        if (!registeredAfterConnecting) {
            registeredAfterConnecting = true;
            registerExitHandler();
        }
        sendNext();
    }

    // Takes the next batch off the queue (a drop notice first) and writes it.
    void sendNext()
    {
        batchEntries = core.queue.take(batchRecords, batchBytes, format::currentMSecsSinceEpoch());
        if (batchEntries.empty())
            return;
        if (identity)
            header = identity->current();
        batchEnds.clear();
        format::SyslogDatagram message;
        for (const QueuedRecord &entry : batchEntries) {
            message.build(header.facility, entry.severity, entry.msecs,
                          entry.msgId.isEmpty()
                              ? header.identity
                              : format::syslogIdentityWithMsgId(header.identity, QString::fromUtf8(entry.msgId)),
                          entry.message.constData(), entry.message.size());
            batch += octetCountPrefix(message.size());
            batch.append(message.data(), message.size());
            batchEnds.push_back(batch.size());
        }
        flushed = 0;
        socket->write(batch);
        stallTimer.start();
    }

    void checkBatchDone()
    {
        if (batch.isEmpty() || flushed < batch.size())
            return;
        if (target.tls && static_cast<QSslSocket *>(socket)->encryptedBytesToWrite() > 0)
            return;
        stallTimer.stop();
        core.queue.putBack(batchEntries, batchEntries.size());
        clearBatch();
        sendNext();
    }

    void clearBatch()
    {
        batch.clear();
        batchEntries.clear();
        batchEnds.clear();
        flushed = 0;
    }

    // The records of the batch that the system has not taken go back to the
    // front of the queue, in order; those it took count as sent: TCP tells
    // no more.
    void restoreBatch()
    {
        std::size_t taken = 0;
        while (taken < batchEnds.size() && batchEnds[taken] <= flushed)
            ++taken;
        core.queue.putBack(batchEntries, taken);
        clearBatch();
    }

    void lost(const QString &why)
    {
        if (state == Disconnected || state == Waiting)
            return;
        const bool wasConnected = state == Connected;
        state = Waiting; // before abort(), which may signal again
        connectTimer.stop();
        stallTimer.stop();
        restoreBatch();
        socket->abort();
        if (wasConnected && connectedFor.elapsed() >= timing.stableMsecs)
            backoff = timing.firstRetryMsecs;
        if (stopping)
            return;
        if (!reportedFailure) {
            reportedFailure = true;
            report(QStringLiteral("Syslog server %1 port %2 %3: %4; records are kept and sent when it is back")
                       .arg(target.host)
                       .arg(target.port)
                       .arg(wasConnected ? QStringLiteral("lost") : QStringLiteral("not reached"), why));
        }
        retryTimer.start(backoff);
        backoff = int(std::min<qint64>(qint64(backoff) * 2, timing.maxRetryMsecs));
    }

    void retry()
    {
        state = Disconnected;
        pump();
    }

    void report(const QString &text)
    {
        if (reporter)
            reporter(text);
    }

    StreamCore &core;
    SyslogIdentity *identity; // null from the end on
    SyslogIdentity::Header header{1, QByteArray()};
    const StreamTarget target;
    const StreamTiming timing;
    const StreamReporter reporter;
    QTcpSocket *socket = nullptr;
    QTimer retryTimer;
    QTimer connectTimer;
    QTimer stallTimer;
    State state = Disconnected;
    int backoff = 0;
    QElapsedTimer connectedFor;
    bool stopping = false;
    bool reportedFailure = false;
    bool registeredAfterAttempt = false;
    bool registeredAfterConnecting = false;
    // The batch in flight: its bytes, its records, where each ends, and how
    // many of its bytes the system has taken.
    QByteArray batch;
    std::vector<QueuedRecord> batchEntries;
    std::vector<int> batchEnds;
    qint64 flushed = 0;
};

void runStreamWorker(const std::shared_ptr<StreamCore> &core, SyslogIdentity &identity, const StreamTarget &target,
                     const StreamTiming &timing, const StreamReporter &reporter, const std::function<void()> &started)
{
    QEventLoop loop;
    SyslogStreamWorker worker(*core, identity, target, timing, reporter);
    {
        const Locker lock(core->mutex);
        core->worker = &worker;
    }
    worker.pump();
    primeQtGlobals();
    started();
    // A QThread::quit() before exec() makes it return at once.
    loop.exec();
    tsanAcquire(&core->stop); // after the stopper's quit (syslogstream.cpp)
    StreamStop stop;
    {
        const Locker lock(core->mutex);
        core->worker = nullptr;
        stop = core->stop;
    }
    worker.end(stop);
    // After the stopper's quit() has returned (syslogstream.cpp).
    const std::lock_guard<std::mutex> quitDone(core->quitMutex);
}

void wakeStreamWorker(StreamCore &core)
{
    const Locker lock(core.mutex);
    if (core.worker)
        QMetaObject::invokeMethod(core.worker, "pump", Qt::QueuedConnection);
}

} // namespace detail
} // namespace logs
} // namespace utility

#include "syslogworker.moc"
