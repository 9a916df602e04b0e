// SPDX-License-Identifier: MIT
#pragma once

// Syslog over a stream: RFC 5424 messages (the framing of syslogformat.h),
// octet-counted as RFC 6587 3.4.1 asks ("LENGTH SP MESSAGE"), over TCP or TLS
// (RFC 5425) to one collector. enqueue() is all a logging thread does: a copy
// of the message into a bounded queue. A worker thread of the stream's own,
// with an event loop, connects, sends in order, reconnects with capped
// exponential back-off and, when the queue is full, drops the oldest records
// and tells the collector how many before the next record. Private.

#include <liblogs/liblogs_export.h>

#include "net/syslogformat.h"
#include "record/entry.h"

#include <QByteArray>
#include <QMutex>
#include <QString>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>

class QThread;

namespace utility {
namespace logs {
namespace detail {

class SyslogStreamWorker;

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

struct StreamCounters
{
    quint64 queued = 0;  // records taken by enqueue
    quint64 dropped = 0; // records dropped, oldest first
    quint64 sent = 0;    // records handed to the system (drop notices not counted)
    quint64 connections = 0;
};

// The text of the record that stands for dropped records.
QByteArray droppedRecordsText(quint64 count);
// "LENGTH SP" of a message of size bytes.
QByteArray octetCountPrefix(int size);

class SyslogStream
{
public:
    // What the worker reports (a failure to connect, a lost connection); it
    // runs in the worker's thread, never while the stream's lock is held.
    using Reporter = std::function<void(const QString &)>;

    static constexpr int defaultMaxRecords = 10000;
    static constexpr qint64 defaultMaxBytes = 4 << 20;
    static constexpr int defaultStopMsecs = 3000;
    // Each queued record costs its message and about this much besides.
    static constexpr int entryOverhead = 64;

    SyslogStream();
    ~SyslogStream();
    SyslogStream(const SyslogStream &) = delete;
    SyslogStream &operator=(const SyslogStream &) = delete;

    // Values below 1 keep the defaults; the queue is cut to the new limits.
    void setLimits(int maxRecords, qint64 maxBytes);
    void setIdentity(int facility, const QByteArray &identity);
    void setTiming(const StreamTiming &timing);
    void setReporter(Reporter reporter);

    // Starts a worker for target; one that runs already ends first, at once.
    // The queue stays: its records go to the new target.
    void start(const StreamTarget &target);
    // Sends what is queued for up to msecs, closes and ends the worker; what
    // is still queued then is dropped and counted. Bounded by msecs, plus a
    // name lookup under way (the resolver's own time-out).
    void stop(int msecs);
    // stop() within the stop time-out (setSyslogStopTimeout).
    void stop() { stop(stopTimeoutMsecs.load(std::memory_order_relaxed)); }
    void setStopTimeout(int msecs) { stopTimeoutMsecs = msecs < 0 ? defaultStopMsecs : msecs; }
    bool active() const { return running.load(std::memory_order_relaxed); }

    // The record path: every record the UDP verbosity admits.
    void write(const Entry &entry)
    {
        enqueue(entry.msecs, format::syslogSeverity(entry.level), entry.syslogMessage(), entry.syslogMessageSize(),
                entry.msgId());
    }

    // Any thread, never waits for the network.
    // msgId: the MSGID of the header (a Qt category), or none.
    void enqueue(qint64 msecsSinceEpoch, int severity, const char *message, int size, const char *msgId = nullptr);

    StreamCounters counters() const;
    // True once the worker has seen the queue empty with nothing in flight
    // since the last enqueue (the tests' "everything has left").
    bool drained() const;

private:
    friend class SyslogStreamWorker;

    struct Entry
    {
        qint64 msecs;
        int severity;
        QByteArray message;
        quint64 droppedBefore; // a drop notice: the count it stands for
        QByteArray msgId;
    };

    static qint64 costOf(const Entry &entry) { return entry.message.size() + entry.msgId.size() + entryOverhead; }
    // Caller holds lifecycle. keepQueue: for the next worker.
    void stopLocked(int msecs, bool keepQueue);
    // Caller holds mutex.
    void trimLocked();
    void wakeLocked();

    mutable QMutex mutex;
    std::deque<Entry> queue;
    qint64 queuedBytes = 0;
    int maxRecords = defaultMaxRecords;
    qint64 maxBytes = defaultMaxBytes;
    quint64 droppedPending = 0; // dropped since the last notice went out
    StreamCounters totals;
    int facility = 1;
    QByteArray identity = "- - - - - ";
    StreamTiming timing;
    Reporter reporter;
    // The worker is idle: the next record must wake it.
    bool workerIdle = false;
    bool isDrained = true;
    // What the worker's beginStop is to do.
    int stopMsecs = 0;
    bool stopKeepsQueue = false;
    SyslogStreamWorker *worker = nullptr; // lives in thread; read under mutex
    std::unique_ptr<QThread> thread;
    std::atomic<bool> running{false};
    std::atomic<int> stopTimeoutMsecs{defaultStopMsecs};
    QMutex lifecycle; // start and stop, one at a time
};

} // namespace detail
} // namespace logs
} // namespace utility
