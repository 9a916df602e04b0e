// SPDX-License-Identifier: MIT
// The syslog stream against scripted collectors on loopback (a QTcpServer
// that reads octet-counted frames, one that never reads, one that closes at
// once): framing, order across a collector's restart, the bounded queue and
// its drop count, the stop bound, and no growth over many reconnections.
#include "net/syslogformat.h"
#include "net/syslogqueue.h"
#include "net/syslogstream.h"
#include "testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#ifdef __SANITIZE_ADDRESS__
// The ASan runtime's; GCC ships no header for it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

using namespace utility::logs;
using detail::StreamCounters;
using detail::SyslogStream;

namespace {

// A collector in the test's thread: reads "LENGTH SP MESSAGE" frames from
// every connection, or never reads (its connections wait in the backlog), or
// closes each connection as soon as it comes.
class FramePeer : public QObject
{
public:
    enum Mode {
        Reads,
        NeverReads,
        ClosesAtOnce
    };

    explicit FramePeer(Mode mode = Reads) : mode(mode)
    {
        connect(&server, &QTcpServer::newConnection, this, [this] { take(); });
    }

    bool listen(quint16 onPort = 0)
    {
        if (!server.listen(QHostAddress(QHostAddress::LocalHost), onPort))
            return false;
        port = server.serverPort();
        if (mode == NeverReads)
            server.pauseAccepting();
        return true;
    }

    // Stops listening and closes every connection: the collector is away.
    void close()
    {
        server.close();
        for (QTcpSocket *socket : buffers.keys()) {
            socket->abort();
            socket->deleteLater();
        }
        buffers.clear();
    }

    Mode mode;
    quint16 port = 0;
    int connections = 0;
    QByteArrayList messages;
    QByteArray malformed;

private:
    void take()
    {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            ++connections;
            if (mode == ClosesAtOnce) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            buffers.insert(socket, QByteArray());
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
        }
    }

    void read(QTcpSocket *socket)
    {
        QByteArray &buffer = buffers[socket];
        buffer += socket->readAll();
        for (;;) {
            const int blank = buffer.indexOf(' ');
            if (blank < 0)
                return;
            bool ok = false;
            const int length = buffer.left(blank).toInt(&ok);
            if (!ok || length <= 0) {
                malformed += buffer;
                buffer.clear();
                return;
            }
            if (buffer.size() < blank + 1 + length)
                return;
            messages << buffer.mid(blank + 1, length);
            buffer.remove(0, blank + 1 + length);
        }
    }

    QTcpServer server;
    QHash<QTcpSocket *, QByteArray> buffers;
};

// MSG of an RFC 5424 message without structured data: after seven fields.
QByteArray messageText(const QByteArray &message)
{
    int at = 0;
    for (int field = 0; field < 7 && at >= 0; ++field)
        at = message.indexOf(' ', at) + 1;
    return at > 0 ? message.mid(at) : QByteArray();
}

QByteArrayList messageTexts(const QByteArrayList &messages)
{
    QByteArrayList texts;
    for (const QByteArray &message : messages)
        texts << messageText(message);
    return texts;
}

// A port of 127.0.0.1 where nobody listens (free a moment ago).
quint16 closedPort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress(QHostAddress::LocalHost), 0) ? probe.serverPort() : 0;
}

detail::StreamTarget loopback(quint16 port)
{
    detail::StreamTarget target;
    target.host = QStringLiteral("127.0.0.1");
    target.port = port;
    return target;
}

void enqueueText(SyslogStream &stream, const QByteArray &text, int severity = 6)
{
    stream.enqueue(1700000000000, severity, text.constData(), text.size());
}

int entriesIn(const QString &folder)
{
    return int(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size());
}

// Memory in use: what the allocator holds for the program (ASan keeps freed
// blocks in quarantine, which resident memory would count), else resident.
qint64 residentKiB()
{
#ifdef __SANITIZE_ADDRESS__
    return qint64(__sanitizer_get_current_allocated_bytes() >> 10);
#endif
    for (const QByteArray &line : testsupport::readFile(QStringLiteral("/proc/self/status")).split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

} // namespace

class tst_SyslogStream : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void framesAreOctetCountedRfc5424();
    void recordsWhileAwayArriveInOrderOnce();
    void fullQueueKeepsNewestAndCountsExactly_data();
    void fullQueueKeepsNewestAndCountsExactly();
    void deadCollectorNeverBlocksNorHangs_data();
    void deadCollectorNeverBlocksNorHangs();
    void reconnectionsLeaveNothingBehind();
    void anotherServerTakesTheQueue();

private:
    detail::StreamTiming fast;
    detail::SyslogIdentity identity;
};

void tst_SyslogStream::init()
{
    fast.firstRetryMsecs = 10;
    fast.maxRetryMsecs = 100;
    fast.stableMsecs = 60000;
    fast.connectTimeoutMsecs = 5000;
}

// Each record is one frame: its length, a blank and the RFC 5424 message the
// UDP framing makes of the same values, line breaks and UTF-8 unchanged.
void tst_SyslogStream::framesAreOctetCountedRfc5424()
{
    FramePeer peer;
    QVERIFY(peer.listen());
    const QByteArray identity = format::syslogIdentity(QStringLiteral("host"), QStringLiteral("app"), 42);
    detail::SyslogIdentity header;
    header.set({16, identity});
    SyslogStream stream(header);
    stream.start(loopback(peer.port));
    const QByteArrayList texts
        = {"plain", "two lines:\nthe second", QStringLiteral("Gr\u00fc\u00dfe \U0001F321").toUtf8(),
           QByteArray(70000, 'x'), QByteArray()};
    for (int i = 0; i < texts.size(); ++i)
        stream.enqueue(1700000000000 + i, 3 + i, texts[i].constData(), texts[i].size());
    // A Qt category travels as MSGID, as in the datagram.
    stream.enqueue(1700000000100, 6, "categorised", 11, "net.ssl");
    QTRY_COMPARE_WITH_TIMEOUT(peer.messages.size(), texts.size() + 1, 15000);
    for (int i = 0; i < texts.size(); ++i) {
        format::SyslogDatagram expected;
        expected.build(16, 3 + i, 1700000000000 + i, identity, texts[i].constData(), texts[i].size());
        QCOMPARE(peer.messages[i], QByteArray(expected.data(), expected.size()));
    }
    format::SyslogDatagram categorised;
    categorised.build(16, 6, 1700000000100, format::syslogIdentityWithMsgId(identity, QStringLiteral("net.ssl")),
                      "categorised", 11);
    QCOMPARE(peer.messages.last(), QByteArray(categorised.data(), categorised.size()));
    QVERIFY(peer.malformed.isEmpty());
    stream.stop(1000);
    QCOMPARE(stream.counters().sent, quint64(texts.size() + 1));
    QCOMPARE(stream.counters().dropped, quint64(0));
}

// The collector goes away: what is logged meanwhile waits in the queue and
// arrives once it is back, in order, none twice.
void tst_SyslogStream::recordsWhileAwayArriveInOrderOnce()
{
    FramePeer peer;
    QVERIFY(peer.listen());
    SyslogStream stream(identity);
    stream.setTiming(fast);
    QStringList reports;
    stream.setReporter(
        [&reports](const QString &text) { QMetaObject::invokeMethod(qApp, [&reports, text] { reports << text; }); });
    stream.start(loopback(peer.port));
    enqueueText(stream, "before");
    QTRY_COMPARE_WITH_TIMEOUT(peer.messages.size(), 1, 15000);

    const quint16 port = peer.port;
    peer.close();
    QTRY_COMPARE_WITH_TIMEOUT(reports.size(), 1, 15000);
    QVERIFY2(reports.first().contains(QLatin1String(" lost: ")), qPrintable(reports.first()));
    for (int i = 0; i < 5000; ++i)
        enqueueText(stream, "away " + QByteArray::number(i));
    QVERIFY(peer.listen(port));
    QTRY_COMPARE_WITH_TIMEOUT(peer.messages.size(), 5001, 15000);
    QByteArrayList expected{"before"};
    for (int i = 0; i < 5000; ++i)
        expected << "away " + QByteArray::number(i);
    QCOMPARE(messageTexts(peer.messages), expected);
    stream.stop(1000);
    QCOMPARE(stream.counters().dropped, quint64(0));
}

void tst_SyslogStream::fullQueueKeepsNewestAndCountsExactly_data()
{
    QTest::addColumn<int>("maxRecords");
    QTest::addColumn<qint64>("maxBytes");
    QTest::addColumn<int>("logged");
    QTest::addColumn<int>("kept");
    QTest::newRow("records") << 100 << qint64(1 << 20) << 300 << 100;
    // "record NNN" is 10 bytes, each 74 with the overhead.
    QTest::newRow("bytes") << 1000 << qint64(74 * 50) << 300 << 50;
}

// A queue of N and 3N records while the collector is away: the newest N
// arrive, after one record with the exact number dropped.
void tst_SyslogStream::fullQueueKeepsNewestAndCountsExactly()
{
    QFETCH(int, maxRecords);
    QFETCH(qint64, maxBytes);
    QFETCH(int, logged);
    QFETCH(int, kept);
    const quint16 port = closedPort();
    QVERIFY(port != 0);
    SyslogStream stream(identity);
    stream.setTiming(fast);
    stream.setLimits(maxRecords, maxBytes);
    stream.start(loopback(port));
    for (int i = 0; i < logged; ++i)
        enqueueText(stream, "record " + QByteArray::number(100 + i));
    QCOMPARE(stream.counters().dropped, quint64(logged - kept));

    FramePeer peer;
    QVERIFY(peer.listen(port));
    QTRY_COMPARE_WITH_TIMEOUT(peer.messages.size(), kept + 1, 15000);
    QByteArrayList expected{detail::droppedRecordsText(quint64(logged - kept))};
    for (int i = logged - kept; i < logged; ++i)
        expected << "record " + QByteArray::number(100 + i);
    QCOMPARE(messageTexts(peer.messages), expected);
    QVERIFY(peer.messages.first().startsWith("<12>1 ")); // user.warning
    // Counted once: the next record comes alone.
    enqueueText(stream, "after");
    QTRY_COMPARE_WITH_TIMEOUT(peer.messages.size(), kept + 2, 15000);
    QCOMPARE(messageText(peer.messages.last()), QByteArray("after"));
    stream.stop(1000);
}

void tst_SyslogStream::deadCollectorNeverBlocksNorHangs_data()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("accepts and never reads") << int(FramePeer::NeverReads);
    QTest::newRow("closes at once") << int(FramePeer::ClosesAtOnce);
}

// A collector that takes nothing: enqueue stays a copy, the queue stays
// within its bound, and stop returns within its bound.
void tst_SyslogStream::deadCollectorNeverBlocksNorHangs()
{
    QFETCH(int, mode);
    FramePeer peer{FramePeer::Mode(mode)};
    QVERIFY(peer.listen());
    SyslogStream stream(identity);
    stream.setTiming(fast);
    stream.setLimits(1000, 0);
    stream.start(loopback(peer.port));
    const QByteArray text(1000, 'r');
    QElapsedTimer clock;
    clock.start();
    // 100 MB: more than any socket buffer takes.
    for (int i = 0; i < 100000; ++i) {
        enqueueText(stream, text);
        if (i % 1000 == 0)
            QCoreApplication::processEvents();
    }
    const qint64 logging = clock.elapsed();
    QTRY_VERIFY_WITH_TIMEOUT(stream.counters().connections >= 1, 15000);
    // A copy and a lock each, a few microseconds; never a wait for the socket.
    QVERIFY2(logging < 20000, qPrintable(QString::number(logging)));
    const StreamCounters counters = stream.counters();
    QVERIFY(counters.dropped > 0);
    QVERIFY(counters.dropped + counters.sent <= 100000);
    clock.restart();
    stream.stop(500);
    // Its stop time-out, and room for a slow machine (a sanitizer, qemu).
    QVERIFY2(clock.elapsed() < 500 + 5000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(!stream.active());
    // What is left counts as dropped; the queue is empty.
    QCOMPARE(stream.counters().dropped + stream.counters().sent, quint64(100000));
}

// A collector that closes every connection at once, a thousand times: the
// stream keeps one socket, one thread, and no memory.
void tst_SyslogStream::reconnectionsLeaveNothingBehind()
{
    FramePeer peer{FramePeer::ClosesAtOnce};
    QVERIFY(peer.listen());
    SyslogStream stream(identity);
    detail::StreamTiming timing = fast;
    timing.firstRetryMsecs = 0;
    timing.maxRetryMsecs = 0;
    stream.setTiming(timing);
    stream.start(loopback(peer.port));

    const auto reconnect = [&](int times) {
        const quint64 until = stream.counters().connections + quint64(times);
        for (int round = 0; round < times * 100 && stream.counters().connections < until; ++round) {
            enqueueText(stream, "again");
            QTest::qWait(1);
        }
        return stream.counters().connections >= until;
    };
    QVERIFY(reconnect(50));
    QTRY_VERIFY(stream.drained());
    const int descriptors = entriesIn(QStringLiteral("/proc/self/fd"));
    const int threads = entriesIn(QStringLiteral("/proc/self/task"));
    const qint64 resident = residentKiB();
    QVERIFY(reconnect(1000));
    QTRY_VERIFY(stream.drained());
    // The peer's closed sockets go with the next turns of the event loop; the
    // stream's own may be open at one count and closed at the other.
    QTRY_VERIFY(entriesIn(QStringLiteral("/proc/self/fd")) <= descriptors + 1);
    QCOMPARE(entriesIn(QStringLiteral("/proc/self/task")), threads);
    QVERIFY2(residentKiB() - resident < 2048, qPrintable(QString::number(residentKiB() - resident)));
    stream.stop(500);
}

// A new target while records wait for the old one: they go to the new one,
// in order, none dropped.
void tst_SyslogStream::anotherServerTakesTheQueue()
{
    const quint16 away = closedPort();
    QVERIFY(away != 0);
    SyslogStream stream(identity);
    stream.setTiming(fast);
    stream.start(loopback(away));
    for (int i = 0; i < 10; ++i)
        enqueueText(stream, "waiting " + QByteArray::number(i));
    FramePeer peer;
    QVERIFY(peer.listen());
    stream.start(loopback(peer.port));
    enqueueText(stream, "after the move");
    QTRY_COMPARE_WITH_TIMEOUT(peer.messages.size(), 11, 15000);
    QByteArrayList expected;
    for (int i = 0; i < 10; ++i)
        expected << "waiting " + QByteArray::number(i);
    expected << "after the move";
    QCOMPARE(messageTexts(peer.messages), expected);
    QCOMPARE(stream.counters().dropped, quint64(0));
    stream.stop(1000);
}

QTEST_GUILESS_MAIN(tst_SyslogStream)

#include "tst_syslogstream.moc"
