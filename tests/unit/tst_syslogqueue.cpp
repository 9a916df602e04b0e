// SPDX-License-Identifier: MIT
// The syslog stream's queue alone: its two bounds, the oldest dropped first
// and counted exactly, the drop notice, the batches taken and put back in
// order, and when the taker must be woken.
#include "net/syslogqueue.h"

#include <QtTest>

using utility::logs::detail::droppedRecordsText;
using utility::logs::detail::QueueCounts;
using utility::logs::detail::QueuedRecord;
using utility::logs::detail::SyslogQueue;

namespace {

QueuedRecord record(const QByteArray &text, const QByteArray &msgId = QByteArray())
{
    return {1700000000000, 6, text, msgId, 0};
}

// "r0".."r<n-1>", each 2 or 3 bytes.
QByteArrayList names(int first, int count)
{
    QByteArrayList list;
    for (int i = first; i < first + count; ++i)
        list << "r" + QByteArray::number(i);
    return list;
}

// What the batch carries: the records' texts, a notice as "notice N".
QByteArrayList texts(const std::vector<QueuedRecord> &batch)
{
    QByteArrayList list;
    for (const QueuedRecord &entry : batch)
        list << (entry.dropNotice > 0 ? "notice " + QByteArray::number(entry.dropNotice) : entry.message);
    return list;
}

QByteArrayList drain(SyslogQueue &queue)
{
    QByteArrayList all;
    for (int round = 0; round < 100; ++round) {
        std::vector<QueuedRecord> batch = queue.take(1000, 1 << 20, 0);
        if (batch.empty())
            break;
        all += texts(batch);
        queue.putBack(batch, batch.size());
    }
    return all;
}

} // namespace

class tst_SyslogQueue : public QObject
{
    Q_OBJECT

private slots:
    void boundsDropTheOldest_data();
    void boundsDropTheOldest();
    void batchesComeInOrderWithinTheirBounds_data();
    void batchesComeInOrderWithinTheirBounds();
    void putBackRestoresOrderAndCounts_data();
    void putBackRestoresOrderAndCounts();
    void putBackStillHonoursTheBounds();
    void noticeIsStampedAndGradedAsAWarning();
    void takerIsWokenOnceAfterItWentIdle();
    void dropAllCountsWhatIsLeft();
    void closedQueueCountsLatePushesAsDropped();
    void narrowerLimitsCutTheQueue();
};

void tst_SyslogQueue::boundsDropTheOldest_data()
{
    QTest::addColumn<int>("maxRecords");
    QTest::addColumn<qint64>("maxBytes");
    QTest::addColumn<QByteArrayList>("pushed");
    QTest::addColumn<QByteArrayList>("kept");
    const qint64 cost2 = 2 + SyslogQueue::entryOverhead; // "r0".."r9"
    QTest::newRow("within both bounds") << 10 << qint64(1 << 20) << names(0, 5) << names(0, 5);
    QTest::newRow("records bound") << 3 << qint64(1 << 20) << names(0, 8) << names(5, 3);
    QTest::newRow("bytes bound") << 100 << 4 * cost2 << names(0, 8) << names(4, 4);
    QTest::newRow("bytes bound, one byte short") << 100 << 4 * cost2 - 1 << names(0, 8) << names(5, 3);
    QTest::newRow("a record alone over the bytes bound")
        << 100 << 3 * cost2 << (QByteArrayList{"r0", "r1", QByteArray(3 * cost2, 'x'), "r3"})
        << (QByteArrayList{"r0", "r1", "r3"});
    QTest::newRow("below 1: the defaults") << 0 << qint64(-1) << names(0, 5) << names(0, 5);
}

void tst_SyslogQueue::boundsDropTheOldest()
{
    QFETCH(int, maxRecords);
    QFETCH(qint64, maxBytes);
    QFETCH(QByteArrayList, pushed);
    QFETCH(QByteArrayList, kept);
    SyslogQueue queue;
    queue.setLimits(maxRecords, maxBytes);
    for (const QByteArray &text : pushed)
        queue.push(record(text));
    const quint64 dropped = quint64(pushed.size() - kept.size());
    QCOMPARE(queue.size(), kept.size());
    QCOMPARE(queue.counts().queued, quint64(pushed.size()));
    QCOMPARE(queue.counts().dropped, dropped);
    QCOMPARE(queue.pendingNotice(), dropped);
    QByteArrayList expected = kept;
    if (dropped > 0)
        expected.prepend("notice " + QByteArray::number(dropped));
    QCOMPARE(drain(queue), expected);
    QCOMPARE(queue.bytes(), qint64(0));
    QCOMPARE(queue.counts().sent, quint64(kept.size()));
    // Counted once: the next batch has no notice.
    queue.push(record("after"));
    QCOMPARE(drain(queue), QByteArrayList{"after"});
}

void tst_SyslogQueue::batchesComeInOrderWithinTheirBounds_data()
{
    QTest::addColumn<int>("batchRecords");
    QTest::addColumn<qint64>("batchBytes");
    QTest::addColumn<QList<int>>("sizes");
    const qint64 cost2 = 2 + SyslogQueue::entryOverhead;
    QTest::newRow("by records") << 4 << qint64(1 << 20) << QList<int>{4, 4, 2};
    // A batch ends once it holds batchBytes or more.
    QTest::newRow("by bytes") << 100 << 3 * cost2 << QList<int>{3, 3, 3, 1};
    QTest::newRow("by bytes, a little more") << 100 << 3 * cost2 + 1 << QList<int>{4, 4, 2};
    QTest::newRow("everything at once") << 100 << qint64(1 << 20) << QList<int>{10};
}

void tst_SyslogQueue::batchesComeInOrderWithinTheirBounds()
{
    QFETCH(int, batchRecords);
    QFETCH(qint64, batchBytes);
    QFETCH(QList<int>, sizes);
    SyslogQueue queue;
    for (const QByteArray &text : names(0, 10))
        queue.push(record(text));
    QByteArrayList all;
    QList<int> taken;
    for (int round = 0; round < 20; ++round) {
        std::vector<QueuedRecord> batch = queue.take(batchRecords, batchBytes, 0);
        if (batch.empty())
            break;
        taken << int(batch.size());
        all += texts(batch);
        queue.putBack(batch, batch.size());
    }
    QCOMPARE(taken, sizes);
    QCOMPARE(all, names(0, 10));
    QVERIFY(queue.drained());
}

void tst_SyslogQueue::putBackRestoresOrderAndCounts_data()
{
    QTest::addColumn<int>("sent");
    QTest::addColumn<quint64>("sentRecords");
    QTest::addColumn<QByteArrayList>("after");
    // The batch: the notice of 2 drops, r2, r3, r4; r5 stays queued.
    QTest::newRow("nothing sent") << 0 << quint64(0) << (QByteArrayList{"notice 2", "r2", "r3", "r4", "r5"});
    QTest::newRow("the notice sent") << 1 << quint64(0) << (QByteArrayList{"r2", "r3", "r4", "r5"});
    QTest::newRow("part sent") << 3 << quint64(2) << (QByteArrayList{"r4", "r5"});
    QTest::newRow("all sent") << 4 << quint64(3) << (QByteArrayList{"r5"});
}

// What the system did not take goes back in front of what came meanwhile;
// a notice not sent becomes a count again, for the next batch.
void tst_SyslogQueue::putBackRestoresOrderAndCounts()
{
    QFETCH(int, sent);
    QFETCH(quint64, sentRecords);
    QFETCH(QByteArrayList, after);
    SyslogQueue queue;
    queue.setLimits(3, 1 << 20);
    for (const QByteArray &text : names(0, 5))
        queue.push(record(text));
    std::vector<QueuedRecord> batch = queue.take(1000, 1 << 20, 0);
    QCOMPARE(texts(batch), (QByteArrayList{"notice 2", "r2", "r3", "r4"}));
    queue.push(record("r5"));
    queue.setLimits(10, 1 << 20);
    queue.putBack(batch, std::size_t(sent));
    QVERIFY(batch.empty());
    QCOMPARE(queue.counts().sent, sentRecords);
    QCOMPARE(queue.counts().dropped, quint64(2));
    QCOMPARE(drain(queue), after);
}

// Put back into a queue that filled meanwhile: the oldest, the records put
// back, are the ones dropped, and counted.
void tst_SyslogQueue::putBackStillHonoursTheBounds()
{
    SyslogQueue queue;
    queue.setLimits(4, 1 << 20);
    for (const QByteArray &text : names(0, 3))
        queue.push(record(text));
    std::vector<QueuedRecord> batch = queue.take(1000, 1 << 20, 0);
    for (const QByteArray &text : names(3, 3))
        queue.push(record(text));
    queue.putBack(batch, 0);
    QCOMPARE(queue.counts().dropped, quint64(2));
    QCOMPARE(drain(queue), (QByteArrayList{"notice 2", "r2", "r3", "r4", "r5"}));
}

void tst_SyslogQueue::noticeIsStampedAndGradedAsAWarning()
{
    SyslogQueue queue;
    queue.setLimits(1, 1 << 20);
    queue.push(record("old"));
    queue.push(record("new"));
    const std::vector<QueuedRecord> batch = queue.take(1000, 1 << 20, 1234);
    QCOMPARE(batch.size(), std::size_t(2));
    QCOMPARE(batch[0].message, droppedRecordsText(1));
    QCOMPARE(batch[0].message, QByteArray("1 records dropped: the queue to the collector was full"));
    QCOMPARE(batch[0].severity, 4);
    QCOMPARE(batch[0].msecs, qint64(1234));
    QVERIFY(batch[0].msgId.isEmpty());
    QCOMPARE(batch[1].message, QByteArray("new"));
    QCOMPARE(batch[1].dropNotice, quint64(0));
}

// The taker is woken by the first push after it found nothing, once; a new
// taker starts awake.
void tst_SyslogQueue::takerIsWokenOnceAfterItWentIdle()
{
    SyslogQueue queue;
    QVERIFY(!queue.push(record("a")));
    QVERIFY(queue.hasWork());
    QVERIFY(!queue.push(record("b")));
    std::vector<QueuedRecord> batch = queue.take(1000, 1 << 20, 0);
    queue.putBack(batch, batch.size());
    QVERIFY(queue.take(1000, 1 << 20, 0).empty());
    QVERIFY(queue.drained());
    QVERIFY(queue.push(record("c")));
    QVERIFY(!queue.drained());
    QVERIFY(!queue.push(record("d")));
    batch = queue.take(1000, 1 << 20, 0);
    queue.putBack(batch, batch.size());
    QVERIFY(!queue.hasWork());
    QVERIFY(queue.push(record("e")));
    queue.take(1000, 1 << 20, 0);
    QVERIFY(!queue.hasWork());
    queue.takerStarts();
    QVERIFY(!queue.push(record("f")));
}

// The end drops what is left and counts it; a later taker says so first.
void tst_SyslogQueue::dropAllCountsWhatIsLeft()
{
    SyslogQueue queue;
    for (const QByteArray &text : names(0, 3))
        queue.push(record(text, "net.ssl"));
    queue.dropAll();
    QCOMPARE(queue.size(), 0);
    QCOMPARE(queue.bytes(), qint64(0));
    QCOMPARE(queue.counts().dropped, quint64(3));
    queue.push(record("later"));
    QCOMPARE(drain(queue), (QByteArrayList{"notice 3", "later"}));
    const QueueCounts counts = queue.counts();
    QCOMPARE(counts.queued, quint64(4));
    QCOMPARE(counts.sent, quint64(1));
}

// The stream's end closes its queue: a record pushed after it (by a thread
// that saw the stream running just before) is counted as dropped, not left
// queued and uncounted; the next taker opens it again and says so first.
void tst_SyslogQueue::closedQueueCountsLatePushesAsDropped()
{
    SyslogQueue queue;
    queue.push(record("before"));
    queue.close();
    QVERIFY(!queue.push(record("late 1")));
    QVERIFY(!queue.push(record("late 2")));
    QCOMPARE(queue.size(), 0);
    QCOMPARE(queue.bytes(), qint64(0));
    QueueCounts counts = queue.counts();
    QCOMPARE(counts.queued, quint64(3));
    QCOMPARE(counts.dropped, quint64(3));
    QCOMPARE(counts.sent + counts.dropped, counts.queued);

    queue.takerStarts();
    queue.push(record("after"));
    QCOMPARE(drain(queue), (QByteArrayList{"notice 3", "after"}));
    counts = queue.counts();
    QCOMPARE(counts.queued, quint64(4));
    QCOMPARE(counts.sent, quint64(1));
    QCOMPARE(counts.dropped, quint64(3));
}

// The MSGID counts toward the bytes, and narrower limits apply at once.
void tst_SyslogQueue::narrowerLimitsCutTheQueue()
{
    SyslogQueue queue;
    for (const QByteArray &text : names(0, 6))
        queue.push(record(text, "cat"));
    QCOMPARE(queue.bytes(), qint64(6 * (2 + 3 + SyslogQueue::entryOverhead)));
    queue.setLimits(100, 2 * (2 + 3 + SyslogQueue::entryOverhead));
    QCOMPARE(queue.size(), 2);
    QCOMPARE(queue.counts().dropped, quint64(4));
    QCOMPARE(drain(queue), (QByteArrayList{"notice 4", "r4", "r5"}));
}

QTEST_APPLESS_MAIN(tst_SyslogQueue)

#include "tst_syslogqueue.moc"
