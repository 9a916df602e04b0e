// SPDX-License-Identifier: MIT
#include "net/syslogstream.h"

#include "sync/processends.h"
#include "sync/tsanannotations.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QSslSocket>
#include <QThread>

#include <algorithm>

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

// Beyond the stop's own bound, for the thread to wind down after its last
// wait (and a slow machine: a sanitizer, qemu).
constexpr int endSlackMsecs = 5000;

} // namespace

SyslogStream::SyslogStream(SyslogIdentity &identity) : identity(identity), core(std::make_shared<StreamCore>()) { }

SyslogStream::~SyslogStream()
{
    stop(0);
    unlistFromEnds(this);
}

void SyslogStream::processEnds(ProcessEnd)
{
    stop();
}

void SyslogStream::setTiming(const StreamTiming &newTiming)
{
    const Locker cycle(lifecycle);
    timing = newTiming;
}

void SyslogStream::setReporter(Reporter newReporter)
{
    const Locker cycle(lifecycle);
    reporter = std::move(newReporter);
}

bool SyslogStream::start(const StreamTarget &target)
{
    Reporter refused;
    {
        const Locker cycle(lifecycle);
        if (thread) {
            running = false;
            stopLocked(0, true);
        }
        if (!QCoreApplication::instance()) {
            refused = reporter;
        } else {
            // OpenSSL's globals in Qt, made before the exit handler below.
            if (target.tls)
                QSslSocket::supportsSsl();
            core->queue.takerStarts();
            QSemaphore started;
            thread.reset(new StreamThread(
                [core = core, &identity = identity, target, timing = timing, reporter = reporter, &started] {
                    runStreamWorker(core, identity, target, timing, reporter, [&started] {
                        tsanRelease(&started);
                        started.release();
                    });
                    tsanRelease(core.get());
                }));
            thread->setObjectName(QStringLiteral("liblogs syslog"));
            running = true;
            thread->start();
            // The Qt objects of the socket and those a first connection
            // attempt makes (primeQtGlobals) exist now: the exit handler
            // registered next runs before they go (std::exit right after this
            // call, or right after the first records).
            started.acquire();
            tsanAcquire(&started);
            registerExitHandler();
        }
    }
    if (!thread) {
        if (refused)
            refused(QStringLiteral("Syslog server %1 port %2 not used: the syslog stream needs a QCoreApplication")
                        .arg(target.host)
                        .arg(target.port));
        return false;
    }
    enlistForEnds(this);
    return true;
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
        const Locker lock(core->mutex);
        core->stop.deadline = QDeadlineTimer(std::max(0, msecs));
        core->stop.keepQueue = keepQueue;
        core->stop.header = identity.current();
    }
    // No queued call: the worker's loop ends whether or not events can still
    // be delivered.
    {
        // QThread::quit wakes the worker's event dispatcher, which the
        // worker's thread closes once its loop has ended: QtCore orders the
        // two under the thread's own mutex, which ThreadSanitizer cannot see;
        // this one, which the worker takes last, it can.
        const std::lock_guard<std::mutex> quitting(core->quitMutex);
        thread->quit();
    }
    tsanRelease(&core->stop);
    // A receiver of the worker's own report that stops the logger runs in
    // that thread: it cannot wait for itself.
    if (QThread::currentThread() == thread.get()) {
        QThread *const self = thread.release();
        QObject::connect(self, &QThread::finished, self, &QObject::deleteLater);
        return;
    }
    if (thread->wait(QDeadlineTimer(qint64(std::max(0, msecs)) + endSlackMsecs))) {
        tsanAcquire(core.get());
        thread.reset();
        return;
    }
    // Every wait of the worker's end is bounded by the deadline: only a fault
    // of QtCore's own gets here. The thread keeps the core it shares and ends
    // alone; its QThread is left to it.
    thread.release();
}

void SyslogStream::enqueue(qint64 msecsSinceEpoch, int severity, const char *message, int size, const char *msgId)
{
    if (!active())
        return;
    if (core->queue.push(
            {msecsSinceEpoch, severity, QByteArray(message, size), msgId ? QByteArray(msgId) : QByteArray(), 0}))
        wakeStreamWorker(*core);
}

StreamCounters SyslogStream::counters() const
{
    const QueueCounts counts = core->queue.counts();
    return {counts.queued, counts.dropped, counts.sent, core->connections.load(std::memory_order_relaxed)};
}

} // namespace detail
} // namespace logs
} // namespace utility
