// SPDX-License-Identifier: MIT
#pragma once

// The syslog stream's queue: the records logging threads hand over, bounded
// by a number of records and of bytes, the oldest dropped first and counted
// exactly, the pending drop notice, the batch a sender takes and puts back in
// order. No sockets, no threads: the stream's worker is its one taker, any
// thread a giver. Every member takes the queue's own mutex (a leaf lock) and
// calls nothing outside. Private.

#include <QByteArray>
#include <QMutex>

#include <deque>
#include <vector>

namespace utility {
namespace logs {
namespace detail {

struct QueuedRecord
{
    qint64 msecs;
    int severity;
    QByteArray message;
    QByteArray msgId; // the MSGID of the header (a Qt category), or empty
    // A drop notice stands for this many dropped records; a record has 0.
    quint64 dropNotice = 0;
};

struct QueueCounts
{
    quint64 queued = 0;  // records pushed
    quint64 dropped = 0; // records dropped, oldest first, or at the end
    quint64 sent = 0;    // records handed to the system (drop notices not counted)
};

// The text of the record that stands for dropped records.
QByteArray droppedRecordsText(quint64 count);

class SyslogQueue
{
public:
    static constexpr int defaultMaxRecords = 10000;
    static constexpr qint64 defaultMaxBytes = 4 << 20;
    // Each queued record costs its message and MSGID and about this much besides.
    static constexpr int entryOverhead = 64;
    // The severity of a drop notice (warning).
    static constexpr int noticeSeverity = 4;

    static qint64 costOf(const QueuedRecord &record)
    {
        return record.message.size() + record.msgId.size() + entryOverhead;
    }

    // Values below 1 keep the defaults; what is queued is cut to the new limits.
    void setLimits(int maxRecords, qint64 maxBytes);
    // A record that does not fit even alone is dropped at once. True when the
    // taker is idle and must be woken: it counts as awake from then on.
    bool push(QueuedRecord record);

    // The next batch, in order: the drop notice first (stamped nowMsecs) when
    // records were dropped since the last one, then records while the batch
    // holds fewer than maxRecords and fewer than maxBytes. Empty when nothing
    // waits: the taker is idle then, and the queue drained.
    std::vector<QueuedRecord> take(int maxRecords, qint64 maxBytes, qint64 nowMsecs);
    // The first sent of batch went out (counted, notices aside); the others go
    // back to the front in their order, a notice back to the pending count,
    // and the limits then apply again. Empties batch.
    void putBack(std::vector<QueuedRecord> &batch, std::size_t sent);
    // Whether records or a notice wait; when none does, the taker is idle.
    bool hasWork();
    // A new taker starts awake: it looks at the queue itself. Opens a closed
    // queue.
    void takerStarts();
    // The end: every queued record is dropped and counted, and stands in the
    // pending notice for a later taker.
    void dropAll();
    // dropAll(), and every record pushed from now until the next taker starts
    // is dropped and counted too: a giver that saw the stream running just
    // before its end must not leave a record that is neither sent nor
    // counted.
    void close();

    QueueCounts counts() const;
    int size() const;
    qint64 bytes() const;
    quint64 pendingNotice() const;
    // True once the taker found nothing left since the last push.
    bool drained() const;

private:
    // Caller holds mutex.
    void trimLocked();
    void dropLocked(quint64 count);
    void dropAllLocked();

    mutable QMutex mutex;
    std::deque<QueuedRecord> records;
    qint64 queuedBytes = 0;
    int maxRecords = defaultMaxRecords;
    qint64 maxBytes = defaultMaxBytes;
    quint64 droppedPending = 0; // dropped since the last notice was taken
    QueueCounts totals;
    bool takerIdle = false;
    bool isDrained = true;
    bool closed = false;
};

} // namespace detail
} // namespace logs
} // namespace utility
