// SPDX-License-Identifier: MIT
#include "net/syslogqueue.h"

#include "sync/tsanannotations.h"

namespace utility {
namespace logs {
namespace detail {

using Locker = AnnotatedLocker;

// Holds records in a deque between giver threads and one taker, under one mutex. push() appends
// and take() moves a batch out; putBack() must then settle that batch, counting what was sent and
// returning the rest to the front. Whatever overflows the limits leaves from the front and adds to
// a pending count, which the next take() turns into a notice at the head of its batch.
QByteArray droppedRecordsText(quint64 count)
{
    return QByteArray::number(count) + " records dropped: the queue to the collector was full";
}

void SyslogQueue::setLimits(int records, qint64 bytes)
{
    const Locker lock(mutex);
    maxRecords = records > 0 ? records : defaultMaxRecords;
    maxBytes = bytes > 0 ? bytes : defaultMaxBytes;
    trimLocked();
}

bool SyslogQueue::push(QueuedRecord record)
{
    const qint64 cost = costOf(record);
    const Locker lock(mutex);
    ++totals.queued;
    if (closed) {
        dropLocked(1);
        return false;
    }
    isDrained = false;
    // Checked before appending: trimLocked() drops from the front, so an oversized record would
    // first push out every older one.
    if (cost > maxBytes) {
        dropLocked(1);
    } else {
        queuedBytes += cost;
        records.push_back(std::move(record));
        trimLocked();
    }
    if (!takerIdle)
        return false;
    takerIdle = false;
    return true;
}

std::vector<QueuedRecord> SyslogQueue::take(int batchRecords, qint64 batchBytes, qint64 nowMsecs)
{
    std::vector<QueuedRecord> batch;
    const Locker lock(mutex);
    if (droppedPending > 0) {
        batch.push_back({nowMsecs, noticeSeverity, droppedRecordsText(droppedPending), QByteArray(), droppedPending});
        droppedPending = 0;
    }
    qint64 taken = 0;
    // The byte limit is tested before a record is added, so the last one may overshoot: with
    // batchBytes 100 and two records costing 94 each, both are taken. A notice uses up one of
    // batchRecords but no bytes.
    while (!records.empty() && int(batch.size()) < batchRecords && taken < batchBytes) {
        const qint64 cost = costOf(records.front());
        taken += cost;
        queuedBytes -= cost;
        batch.push_back(std::move(records.front()));
        records.pop_front();
    }
    if (batch.empty()) {
        // Set under the same lock that found the queue empty, so a later push() sees it and asks
        // for a wake-up.
        takerIdle = true;
        isDrained = true;
    }
    return batch;
}

void SyslogQueue::putBack(std::vector<QueuedRecord> &batch, std::size_t sent)
{
    const Locker lock(mutex);
    for (std::size_t i = 0; i < sent && i < batch.size(); ++i)
        totals.sent += batch[i].dropNotice == 0 ? 1 : 0;
    // Runs backwards because push_front reverses: of A, B, C with sent 1, C goes in first, then B,
    // leaving B, C at the front.
    for (std::size_t i = batch.size(); i-- > sent;) {
        QueuedRecord &record = batch[i];
        if (record.dropNotice > 0) {
            // Bypasses dropLocked(), since totals.dropped already includes these records.
            droppedPending += record.dropNotice;
            continue;
        }
        // The cost is read before the move empties the record.
        queuedBytes += costOf(record);
        records.push_front(std::move(record));
    }
    if (batch.size() > sent)
        isDrained = false;
    trimLocked();
    batch.clear();
}

bool SyslogQueue::hasWork()
{
    const Locker lock(mutex);
    if (!records.empty() || droppedPending > 0)
        return true;
    takerIdle = true;
    return false;
}

void SyslogQueue::takerStarts()
{
    const Locker lock(mutex);
    takerIdle = false;
    closed = false;
}

void SyslogQueue::dropAll()
{
    const Locker lock(mutex);
    dropAllLocked();
}

void SyslogQueue::close()
{
    const Locker lock(mutex);
    dropAllLocked();
    closed = true;
}

void SyslogQueue::dropAllLocked()
{
    const quint64 left = records.size();
    records.clear();
    queuedBytes = 0;
    dropLocked(left);
}

QueueCounts SyslogQueue::counts() const
{
    const Locker lock(mutex);
    return totals;
}

int SyslogQueue::size() const
{
    const Locker lock(mutex);
    return int(records.size());
}

qint64 SyslogQueue::bytes() const
{
    const Locker lock(mutex);
    return queuedBytes;
}

quint64 SyslogQueue::pendingNotice() const
{
    const Locker lock(mutex);
    return droppedPending;
}

bool SyslogQueue::drained() const
{
    const Locker lock(mutex);
    return isDrained;
}

void SyslogQueue::trimLocked()
{
    while (!records.empty() && (int(records.size()) > maxRecords || queuedBytes > maxBytes)) {
        queuedBytes -= costOf(records.front());
        records.pop_front();
        dropLocked(1);
    }
}

void SyslogQueue::dropLocked(quint64 count)
{
    totals.dropped += count;
    droppedPending += count;
}

} // namespace detail
} // namespace logs
} // namespace utility
