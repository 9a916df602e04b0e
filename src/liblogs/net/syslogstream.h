// SPDX-License-Identifier: MIT
#pragma once

// Syslog over a stream: RFC 5424 messages over TCP or TLS to one collector.
// write()/enqueue() is all a logging thread does: a copy of the message into
// the bounded queue (syslogqueue.h). The stream's thread ("liblogs syslog",
// the one thread of this class) runs the worker that sends
// (syslogworker.h); it ends with stop(), with the stream, with the
// application object (a post routine of QCoreApplication, run while its
// objects' event loops still work) and at the process's exit, whichever
// comes first, each within the stop time-out. Private.
//
// Locks (classlogs_p.h): the list of the ends' participants (the
// application's end and the exit hold it while they stop each stream, see
// sync/processends.h), then lifecycle (start and
// stop, one at a time), then StreamCore::mutex and the queue's, leaves. The
// caller of write()/enqueue() may hold any lock but those.

#include "net/syslogformat.h"
#include "net/syslogidentity.h"
#include "net/syslogqueue.h"
#include "net/syslogworker.h"
#include "record/entry.h"
#include "sync/processends.h"

#include <QMutex>

#include <atomic>
#include <memory>

class QThread;

namespace utility {
namespace logs {
namespace detail {

struct StreamCounters
{
    quint64 queued = 0;  // records taken by enqueue
    quint64 dropped = 0; // records dropped, oldest first
    quint64 sent = 0;    // records handed to the system (drop notices not counted)
    quint64 connections = 0;
};

class SyslogStream : public EndParticipant
{
public:
    using Reporter = StreamReporter;

    static constexpr int defaultMaxRecords = SyslogQueue::defaultMaxRecords;
    static constexpr qint64 defaultMaxBytes = SyslogQueue::defaultMaxBytes;
    static constexpr int defaultStopMsecs = 3000;
    static constexpr int entryOverhead = SyslogQueue::entryOverhead;

    // Frames with identity, which outlives the stream.
    explicit SyslogStream(SyslogIdentity &identity);
    ~SyslogStream();
    SyslogStream(const SyslogStream &) = delete;
    SyslogStream &operator=(const SyslogStream &) = delete;

    // Values below 1 keep the defaults; the queue is cut to the new limits.
    void setLimits(int maxRecords, qint64 maxBytes) { core->queue.setLimits(maxRecords, maxBytes); }
    void setTiming(const StreamTiming &timing);
    void setReporter(Reporter reporter);

    // Starts a worker for target; one that runs already ends first, at once.
    // The queue stays: its records go to the new target. Without a
    // QCoreApplication (none yet, or the end of one) no worker could run:
    // nothing starts, the reporter says so, and the result is false.
    bool start(const StreamTarget &target);
    // Sends what is queued for up to msecs, closes and ends the worker; what
    // is still queued then is dropped and counted. Any thread; bounded by
    // msecs (a name lookup under way is not waited for).
    void stop(int msecs);
    // stop() within the stop time-out (setSyslogStopTimeout).
    void stop() { stop(stopTimeoutMsecs.load(std::memory_order_relaxed)); }
    void setStopTimeout(int msecs) { stopTimeoutMsecs = msecs < 0 ? defaultStopMsecs : msecs; }
    bool active() const { return running.load(std::memory_order_relaxed); }

    // The record path: every record the UDP verbosity admits.
    void write(const Entry &entry)
    {
        if (!active())
            return;
        enqueue(entry.msecs, format::syslogSeverity(entry.level), entry.syslogMessage(), entry.syslogMessageSize(),
                entry.msgId());
    }

    // Any thread, never waits for the network.
    // msgId: the MSGID of the header (a Qt category), or none.
    void enqueue(qint64 msecsSinceEpoch, int severity, const char *message, int size, const char *msgId = nullptr);

    StreamCounters counters() const;
    // The application's end and the exit: stop() within the stop time-out.
    void processEnds(ProcessEnd end) override;
    // True once the worker has seen the queue empty with nothing in flight
    // since the last enqueue (the tests' "everything has left").
    bool drained() const { return core->queue.drained(); }

private:
    // Caller holds lifecycle. keepQueue: for the next worker.
    void stopLocked(int msecs, bool keepQueue);

    SyslogIdentity &identity;
    const std::shared_ptr<StreamCore> core;
    std::unique_ptr<QThread> thread;
    std::atomic<bool> running{false};
    std::atomic<int> stopTimeoutMsecs{defaultStopMsecs};
    QMutex lifecycle;
    // Read by start(); under lifecycle.
    StreamTiming timing;
    Reporter reporter;
};

} // namespace detail
} // namespace logs
} // namespace utility
