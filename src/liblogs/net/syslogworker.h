// SPDX-License-Identifier: MIT
#pragma once

// The sending side of the syslog stream: what the stream and the worker in
// its thread share, and the body of that thread. The worker only sends: it
// takes batches from the queue, frames them (RFC 5424, octet-counted as RFC
// 6587 3.4.1 asks: "LENGTH SP MESSAGE"), writes them over TCP or TLS (RFC
// 5425), and reconnects with capped exponential back-off. Private.

#include "net/syslogidentity.h"
#include "net/syslogqueue.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace utility {
namespace logs {
namespace detail {

struct StreamTarget
{
    QString host;
    quint16 port = 0;
    bool tls = false;
    QString caCertificates; // PEM file of authorities trusted beside the system's
};

struct StreamTiming
{
    int firstRetryMsecs = 500;
    int maxRetryMsecs = 30000;
    // A connection that lived this long resets the back-off; shorter ones
    // (a collector that closes at once) keep doubling it.
    int stableMsecs = 10000;
    int connectTimeoutMsecs = 10000;
    // No byte taken by the system for this long: the path is dead (a phone
    // that changed networks keeps a connection that nobody answers).
    int stallTimeoutMsecs = 30000;
};

// How a worker ends once its thread is asked to quit: what it can send by
// the deadline, then the rest kept for the next worker or dropped; the
// header as it was when the stop came (its logger may go meanwhile).
struct StreamStop
{
    QDeadlineTimer deadline{0};
    bool keepQueue = false;
    SyslogIdentity::Header header{1, QByteArray()};
};

// What the stream and its worker share. The worker holds it too, so that a
// worker whose stop outlasted its bound ends alone without harm.
struct StreamCore
{
    SyslogQueue queue;
    std::atomic<quint64> connections{0};
    // Guards worker and stop; a leaf lock (posting an event takes QtCore's own).
    QMutex mutex;
    QObject *worker = nullptr; // while its event loop runs
    StreamStop stop;
    // Held by the stopper around QThread::quit, taken by the worker as it
    // ends; a leaf.
    std::mutex quitMutex;
};

// What the worker reports (a failure to connect, a lost connection); it
// runs in the worker's thread, with no lock of the library's held.
using StreamReporter = std::function<void(const QString &)>;

// The body of the stream's thread: a worker for target, driven by its event
// loop until the thread is asked to quit (QThread::quit, which needs no
// event delivered: the application object may be gone), then its end as
// core.stop says, with blocking waits bounded by the stop's deadline. The
// identity is read while the loop runs, never after. started() runs once the
// worker has made its socket and its first attempt to connect.
void runStreamWorker(const std::shared_ptr<StreamCore> &core, SyslogIdentity &identity, const StreamTarget &target,
                     const StreamTiming &timing, const StreamReporter &reporter, const std::function<void()> &started);
// New records for an idle worker. The caller holds no lock.
void wakeStreamWorker(StreamCore &core);

// "LENGTH SP" of a message of size bytes.
QByteArray octetCountPrefix(int size);

} // namespace detail
} // namespace logs
} // namespace utility
