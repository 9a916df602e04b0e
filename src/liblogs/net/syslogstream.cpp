// SPDX-License-Identifier: MIT
#include "net/syslogstream.h"

#include "net/syslogformat.h"
#include "net/tlsconfiguration.h"
#include "record/recordformat.h"
#include "sync/tsanannotations.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSemaphore>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <vector>

namespace utility {
namespace logs {
namespace detail {

namespace {

using Locker = AnnotatedLocker;

// QThread::create would bring std::future (and libstdc++'s call_once) along.
class StreamThread : public QThread
{
public:
    explicit StreamThread(std::function<void()> body) : body(std::move(body)) { }

protected:
    void run() override { body(); }

private:
    std::function<void()> body;
};

// A batch: as many records as one write should carry.
constexpr int batchRecords = 512;
constexpr int batchBytes = 256 << 10;
constexpr int warningSeverity = 4;

} // namespace

QByteArray droppedRecordsText(quint64 count)
{
    return QByteArray::number(count) + " records dropped: the queue to the collector was full";
}

QByteArray octetCountPrefix(int size)
{
    return QByteArray::number(size) + ' ';
}

// Lives in the stream's thread and does all its network work there, driven by
// the socket's signals and its timers: nothing in it ever blocks.
class SyslogStreamWorker : public QObject
{
    Q_OBJECT

public:
    SyslogStreamWorker(SyslogStream &stream, const StreamTarget &target, const StreamTiming &timing, QEventLoop &loop) :
        stream(stream), target(target), timing(timing), loop(loop)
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

        for (QTimer *timer : {&retryTimer, &connectTimer, &stallTimer, &stopTimer})
            timer->setSingleShot(true);
        connect(&retryTimer, &QTimer::timeout, this, [this] { retry(); });
        connectTimer.setInterval(timing.connectTimeoutMsecs);
        connect(&connectTimer, &QTimer::timeout, this,
                [this] { lost(QStringLiteral("no connection within %1 ms").arg(this->timing.connectTimeoutMsecs)); });
        stallTimer.setInterval(timing.stallTimeoutMsecs);
        connect(&stallTimer, &QTimer::timeout, this,
                [this] { lost(QStringLiteral("nothing sent for %1 ms").arg(this->timing.stallTimeoutMsecs)); });
        connect(&stopTimer, &QTimer::timeout, this, [this] { finish(); });
        backoff = timing.firstRetryMsecs;
    }

    // New records, or the start. Posted by name: the call then travels
    // through QtCore alone, whose locks ThreadSanitizer cannot see.
    Q_INVOKABLE void pump()
    {
        if (finished)
            return;
        switch (state) {
        case Connected:
            if (batch.isEmpty())
                sendNext();
            return;
        case Disconnected:
            if (hasWork())
                connectNow();
            else if (stopping)
                finish();
            return;
        case Waiting:
        case Connecting:
        case Closing: return;
        }
    }

    // The stop the stream asked for (stopMsecs, stopKeepsQueue: the stream
    // goes on with another worker, which takes the queue). Posted without
    // arguments, like pump: Qt would copy them inside QtCore.
    Q_INVOKABLE void beginStop()
    {
        int msecs;
        {
            const Locker lock(stream.mutex);
            msecs = stream.stopMsecs;
            keepQueueAtEnd = stream.stopKeepsQueue;
        }
        stopping = true;
        stopTimer.start(std::max(0, msecs));
        if (state == Waiting) {
            retryTimer.stop();
            state = Disconnected;
        }
        pump();
    }

private:
    enum State {
        Disconnected,
        Waiting,
        Connecting,
        Connected,
        Closing
    };

    bool hasWork() const
    {
        const Locker lock(stream.mutex);
        if (!stream.queue.empty() || stream.droppedPending > 0)
            return true;
        stream.workerIdle = true;
        return false;
    }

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
    }

    void onReady()
    {
        connectTimer.stop();
        state = Connected;
        connectedFor.start();
        reportedFailure = false;
        {
            const Locker lock(stream.mutex);
            ++stream.totals.connections;
        }
        sendNext();
    }

    // Takes the next batch off the queue (a drop notice first) and writes it.
    void sendNext()
    {
        std::vector<SyslogStream::Entry> entries;
        int facility;
        QByteArray identity;
        {
            const Locker lock(stream.mutex);
            if (stream.droppedPending > 0) {
                entries.push_back({format::currentMSecsSinceEpoch(), warningSeverity,
                                   droppedRecordsText(stream.droppedPending), stream.droppedPending, QByteArray()});
                stream.droppedPending = 0;
            }
            qint64 bytes = 0;
            while (!stream.queue.empty() && int(entries.size()) < batchRecords && bytes < batchBytes) {
                bytes += SyslogStream::costOf(stream.queue.front());
                stream.queuedBytes -= SyslogStream::costOf(stream.queue.front());
                entries.push_back(std::move(stream.queue.front()));
                stream.queue.pop_front();
            }
            if (entries.empty()) {
                stream.workerIdle = true;
                stream.isDrained = true;
            }
            facility = stream.facility;
            identity = stream.identity;
        }
        if (entries.empty()) {
            if (stopping)
                closeGracefully();
            return;
        }
        batchEntries = std::move(entries);
        batchEnds.clear();
        format::SyslogDatagram message;
        for (const SyslogStream::Entry &entry : batchEntries) {
            message.build(facility, entry.severity, entry.msecs,
                          entry.msgId.isEmpty()
                              ? identity
                              : format::syslogIdentityWithMsgId(identity, QString::fromUtf8(entry.msgId)),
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
        {
            const Locker lock(stream.mutex);
            stream.totals.sent += recordsIn(batchEntries.size());
        }
        clearBatch();
        sendNext();
    }

    // The first count entries of the batch without its drop notice.
    quint64 recordsIn(std::size_t count) const
    {
        quint64 records = 0;
        for (std::size_t i = 0; i < count; ++i)
            records += batchEntries[i].droppedBefore == 0 ? 1 : 0;
        return records;
    }

    void clearBatch()
    {
        batch.clear();
        batchEntries.clear();
        batchEnds.clear();
        flushed = 0;
    }

    // The records of the batch that the system has not taken go back to the
    // front of the queue, in order; a drop notice among them becomes a count
    // again. Those it took count as sent: TCP tells no more.
    void restoreBatch()
    {
        const Locker lock(stream.mutex);
        std::size_t first = 0;
        while (first < batchEnds.size() && batchEnds[first] <= flushed)
            ++first;
        stream.totals.sent += recordsIn(first);
        for (std::size_t i = batchEntries.size(); i-- > first;) {
            SyslogStream::Entry &entry = batchEntries[i];
            if (entry.droppedBefore > 0) {
                stream.droppedPending += entry.droppedBefore;
                continue;
            }
            stream.queuedBytes += SyslogStream::costOf(entry);
            stream.queue.push_front(std::move(entry));
        }
        stream.trimLocked();
        clearBatch();
    }

    void lost(const QString &why)
    {
        if (state == Closing)
            finish();
        if (finished || state == Disconnected || state == Waiting)
            return;
        const bool wasConnected = state == Connected;
        state = Waiting; // before abort(), which may signal again
        connectTimer.stop();
        stallTimer.stop();
        restoreBatch();
        socket->abort();
        if (wasConnected && connectedFor.elapsed() >= timing.stableMsecs)
            backoff = timing.firstRetryMsecs;
        if (!stopping && !reportedFailure) {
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

    void closeGracefully()
    {
        socket->disconnectFromHost();
        if (socket->state() == QAbstractSocket::UnconnectedState)
            finish();
        else
            state = Closing; // the disconnected signal ends it, or the stop timer
    }

    // The end: whatever is still queued is dropped and counted, unless the
    // next worker takes it.
    void finish()
    {
        if (finished)
            return;
        finished = true;
        state = Waiting;
        restoreBatch();
        if (!keepQueueAtEnd) {
            const Locker lock(stream.mutex);
            const quint64 left = stream.queue.size();
            stream.queue.clear();
            stream.queuedBytes = 0;
            stream.totals.dropped += left;
            stream.droppedPending += left;
        }
        socket->abort();
        loop.quit();
    }

    void report(const QString &text)
    {
        SyslogStream::Reporter reporter;
        {
            const Locker lock(stream.mutex);
            reporter = stream.reporter;
        }
        if (reporter)
            reporter(text);
    }

    SyslogStream &stream;
    const StreamTarget target;
    const StreamTiming timing;
    QEventLoop &loop;
    QTcpSocket *socket = nullptr;
    QTimer retryTimer;
    QTimer connectTimer;
    QTimer stallTimer;
    QTimer stopTimer;
    State state = Disconnected;
    int backoff = 0;
    QElapsedTimer connectedFor;
    bool stopping = false;
    bool keepQueueAtEnd = false;
    bool finished = false;
    bool reportedFailure = false;
    // The batch in flight: its bytes, its records, where each ends, and how
    // many of its bytes the system has taken.
    QByteArray batch;
    std::vector<SyslogStream::Entry> batchEntries;
    std::vector<int> batchEnds;
    qint64 flushed = 0;
};

SyslogStream::SyslogStream() = default;

SyslogStream::~SyslogStream()
{
    stop(0);
}

void SyslogStream::setLimits(int records, qint64 bytes)
{
    const Locker lock(mutex);
    maxRecords = records > 0 ? records : defaultMaxRecords;
    maxBytes = bytes > 0 ? bytes : defaultMaxBytes;
    trimLocked();
}

void SyslogStream::setIdentity(int newFacility, const QByteArray &newIdentity)
{
    const Locker lock(mutex);
    facility = newFacility;
    identity = newIdentity;
}

void SyslogStream::setTiming(const StreamTiming &newTiming)
{
    const Locker lock(mutex);
    timing = newTiming;
}

void SyslogStream::setReporter(Reporter newReporter)
{
    const Locker lock(mutex);
    reporter = std::move(newReporter);
}

void SyslogStream::start(const StreamTarget &target)
{
    const Locker cycle(lifecycle);
    if (thread) {
        running = false;
        stopLocked(0, true);
    }
    StreamTiming copy;
    {
        const Locker lock(mutex);
        copy = timing;
    }
    QSemaphore ready;
    thread.reset(new StreamThread([this, target, copy, &ready] {
        QEventLoop loop;
        SyslogStreamWorker worker(*this, target, copy, loop);
        {
            const Locker lock(mutex);
            this->worker = &worker;
            workerIdle = false;
        }
        tsanRelease(&ready);
        ready.release();
        worker.pump();
        loop.exec();
        const Locker lock(mutex);
        this->worker = nullptr;
        tsanRelease(&running);
    }));
    thread->setObjectName(QStringLiteral("liblogs syslog"));
    thread->start();
    ready.acquire();
    tsanAcquire(&ready);
    running = true;
}

void SyslogStream::stop(int msecs)
{
    const Locker cycle(lifecycle);
    running = false;
    stopLocked(msecs, false);
}

void SyslogStream::stopLocked(int msecs, bool keepQueue)
{
    if (!thread)
        return;
    {
        const Locker lock(mutex);
        if (worker) {
            stopMsecs = msecs;
            stopKeepsQueue = keepQueue;
            QMetaObject::invokeMethod(worker, "beginStop", Qt::QueuedConnection);
        }
    }
    // A receiver of the worker's own report that stops the logger runs in
    // that thread: it cannot wait for itself.
    if (QThread::currentThread() == thread.get()) {
        QThread *const self = thread.release();
        QObject::connect(self, &QThread::finished, self, &QObject::deleteLater);
        return;
    }
    // The stop timer ends the worker; only a name lookup in progress outlasts it.
    if (!thread->wait(QDeadlineTimer(qint64(msecs) + 2000)))
        thread->wait();
    tsanAcquire(&running);
    thread.reset();
}

void SyslogStream::enqueue(qint64 msecsSinceEpoch, int severity, const char *message, int size, const char *msgId)
{
    if (!active())
        return;
    Entry entry{msecsSinceEpoch, severity, QByteArray(message, size), 0, msgId ? QByteArray(msgId) : QByteArray()};
    const Locker lock(mutex);
    ++totals.queued;
    isDrained = false;
    if (costOf(entry) > maxBytes) {
        ++totals.dropped;
        ++droppedPending;
    } else {
        queuedBytes += costOf(entry);
        queue.push_back(std::move(entry));
        trimLocked();
    }
    wakeLocked();
}

void SyslogStream::trimLocked()
{
    while (!queue.empty() && (int(queue.size()) > maxRecords || queuedBytes > maxBytes)) {
        queuedBytes -= costOf(queue.front());
        queue.pop_front();
        ++totals.dropped;
        ++droppedPending;
    }
}

void SyslogStream::wakeLocked()
{
    if (!worker || !workerIdle)
        return;
    workerIdle = false;
    QMetaObject::invokeMethod(worker, "pump", Qt::QueuedConnection);
}

StreamCounters SyslogStream::counters() const
{
    const Locker lock(mutex);
    return totals;
}

bool SyslogStream::drained() const
{
    const Locker lock(mutex);
    return isDrained;
}

} // namespace detail
} // namespace logs
} // namespace utility

#include "syslogstream.moc"
