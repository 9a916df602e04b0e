// SPDX-License-Identifier: MIT
// The UDP sink: the bytes of each datagram, the destination rules, replaced
// sockets, sending from several threads, and its exception guard.
#include <liblogs/classlogs.h>

#include "collectorsupport.h"
#include "logger/classlogs_p.h"
#include "net/syslogformat.h"
#include "record/recordformat.h"
#include "sync/semaphoreguard.h"
#include "testsupport.h"

#include <QDeadlineTimer>
#include <QMutex>
#include <QNetworkDatagram>
#include <QPointer>
#include <QRegularExpression>
#include <QSemaphoreReleaser>
#include <QSysInfo>
#include <QTemporaryFile>
#include <QThread>
#include <QUdpSocket>
#include <QtTest>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace utility::logs;

namespace {

// A datagram receiver on a loopback address. Every wait is bounded.
class Receiver
{
public:
    // Port 0 lets the system choose a free port, which port() then reports; tests hand that number
    // to setUDPsocket. The result is false only when the address or port cannot be bound, and
    // error() then holds the reason.
    bool bind(const QHostAddress &address = QHostAddress(QHostAddress::LocalHost), quint16 port = 0)
    {
        if (!socket.bind(address, port))
            return false;
        // Room for a burst from many threads; as root the system limit does not apply.
        const int size = 8 << 20;
        // 8 << 20 is 8,388,608 bytes. The forced option needs a privilege; when it is refused, the
        // ordinary option asks for the same size and the system may grant less, which is why
        // bind() still reports success.
        if (setsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
            socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, size);
        return true;
    }
    quint16 port() const { return socket.localPort(); }
    QString error() const { return socket.errorString(); }

    // Moves everything already queued in the socket into received, in order of arrival, without
    // waiting. Qt does not fill received by itself, so each wait below is followed by a poll.
    void poll()
    {
        while (socket.hasPendingDatagrams())
            received.push_back(socket.receiveDatagram());
    }
    // True once count datagrams have arrived in all.
    bool waitFor(int count, int timeoutMs = 5000)
    {
        // count is a total over the whole of received, not a number of new arrivals: after one
        // datagram has been read, waiting for the next means waitFor(2).
        const QDeadlineTimer deadline(timeoutMs);
        poll();
        while (int(received.size()) < count && !deadline.hasExpired()) {
            // One wait lasts between 1 and 100 ms, so the queue is looked at again even when no
            // readyRead came, and the last slice does not run far past the deadline. With 250 ms
            // left the wait is 100 ms, with 40 ms left it is 40 ms.
            socket.waitForReadyRead(int(qBound(qint64(1), deadline.remainingTime(), qint64(100))));
            poll();
        }
        return int(received.size()) >= count;
    }
    // True when a sentinel sent now from a socket of its own is the next and
    // only datagram to arrive: a send on loopback has reached the receiving
    // socket when it returns, so whatever was sent before is here by then.
    bool getsNothingMore()
    {
        // Taken before the first poll, so a datagram still queued in the socket counts as an extra
        // one and makes the result false. A caller must first have collected everything it expects
        // with waitFor().
        const int before = int(received.size());
        // The receiver's own address is part of the text, so the sentinels of two receivers in one
        // test differ.
        const QByteArray sentinel = "sentinel " + QByteArray::number(quintptr(this));
        QUdpSocket from;
        if (from.writeDatagram(sentinel, socket.localAddress(), socket.localPort()) != sentinel.size())
            return false;
        const QDeadlineTimer deadline(5000);
        poll();
        while (!contains(sentinel, before) && !deadline.hasExpired()) {
            socket.waitForReadyRead(int(qBound(qint64(1), deadline.remainingTime(), qint64(100))));
            poll();
        }
        // Both halves are needed: with 2 datagrams before, the size must be exactly 3 and the last
        // one must be the sentinel. A stray datagram ahead of the sentinel gives size 4, one
        // behind it gives a different last entry.
        const bool onlySentinel = int(received.size()) == before + 1 && received.back().data() == sentinel;
        // The sentinel is taken out again so that received holds just what the logger sent, and
        // the check can be repeated. On failure everything stays in place.
        if (onlySentinel)
            received.pop_back();
        return onlySentinel;
    }

    QUdpSocket socket;
    std::vector<QNetworkDatagram> received;

private:
    // Looks from index from to the end, so datagrams collected before the sentinel was sent are
    // not compared.
    bool contains(const QByteArray &data, int from) const
    {
        for (size_t i = size_t(from); i < received.size(); ++i)
            if (received[i].data() == data)
                return true;
        return false;
    }
};

// Redirects file descriptor 2 into a temporary file until take().
class StderrCapture
{
public:
    StderrCapture()
    {
        // The temporary file must exist before descriptor 2 is pointed at it. There is no way to
        // report a failed test from a constructor, so a failure here ends the program.
        if (!file.open())
            qFatal("cannot create the capture file");
        // Text still buffered in stderr belongs to the time before the capture; without the flush
        // it would be written later and land in the file.
        std::fflush(stderr);
        // The duplicate keeps the real stderr open while dup2 makes descriptor 2 refer to the
        // file. Working on the descriptor catches output of the whole process, from every thread
        // and library, not just what goes through one stream object.
        saved = dup(STDERR_FILENO);
        dup2(file.handle(), STDERR_FILENO);
    }
    // A failed QCOMPARE or QVERIFY returns from the test function early, so the destructor must
    // give stderr back when take() was not reached. After take() it does nothing.
    ~StderrCapture() { restore(); }
    // Ends the capture and returns all that was written to descriptor 2 since the constructor. The
    // restore comes first because its flush pushes the last buffered text into the file that is
    // then read.
    QByteArray take()
    {
        restore();
        return testsupport::readFile(file.fileName());
    }

private:
    void restore()
    {
        // A negative value means stderr is already back in place; this lets take() and the
        // destructor both call restore() without closing a descriptor twice.
        if (saved < 0)
            return;
        // The flush has to come before dup2: afterwards the buffered text would go to the real
        // stderr and be lacking in the captured bytes.
        std::fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
        saved = -1;
    }
    QTemporaryFile file;
    int saved = -1;
};

using Received = testsupport::LoggedRecord;
using SignalRecorder = testsupport::LoggingRecorder;

// The datagram a record must give: its timestamp, label and message, then "\n".
QByteArray datagramOf(const QDateTime &stamp, const char *label, const QByteArray &message)
{
    return stamp.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")).toLatin1() + '[' + label + "] " + message + '\n';
}

// Anchored at both ends, so a datagram that holds two records, a part of one or a mixture from two
// threads does not match. The texts are those that threadsLogging() logs, all at level Info.
const QRegularExpression threadRecord(QStringLiteral(
    "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\[INFO \\] (thread \\d+ record \\d+|switch \\d+)\\n$"));

// Runs job in a thread of its own and waits a bounded time. A thread that
// waits for the UDP token it holds itself is set free with a token of its own,
// so that a deadlock fails the test instead of hanging it.
bool finishesInTime(std::function<void()> job)
{
    // The job must not use QTest macros that return from the test function, since it runs in
    // another thread; the callers check their results after this function has come back.
    QThread *worker = QThread::create(std::move(job));
    worker->start();
    const bool finished = worker->wait(10000);
    if (!finished) {
        // The extra token raises the count by one, so a job stuck on its own token can go on, take
        // it and finish. Once the job has given back both, the count is 2, and the acquire brings
        // it to the 1 that cleanup() demands.
        semaphoreUdpWriting.release();
        worker->wait(10000);
        semaphoreUdpWriting.acquire();
    }
    delete worker;
    return finished;
}

// The only lines Qt writes when a socket is first used from a thread other than its own.
bool isCrossThreadWarning(const QByteArray &line)
{
    return line.startsWith("QObject: Cannot create children for a parent that is in a different thread.")
        || line.startsWith("(Parent is QUdpSocket(");
}

} // namespace

// Qt Test runs each private slot as a test and takes its rows from the slot of the same name with
// _data added. A slot therefore has to be declared here to run, and both names must stay in step.
class tst_Udp : public QObject
{
    Q_OBJECT

private slots:
    // Run by Qt Test after each test, and after each row of a test with data, also when the test
    // failed.
    void cleanup();

    void datagramBytes_data();
    void datagramBytes();
    void detailedLayoutTravelsToo();
    void verbosityGatesDatagrams();
    void writeUdpSendsTextAsGiven();
    void writeUdpOnAnotherLoggerObject();
    void nothingBeforeSetUdpSocket();

    void destinationAddress_data();
    void destinationAddress();
    void portTakenModulo65536_data();
    void portTakenModulo65536();
    void portZeroLosesRecordQuietly();
    void secondSocketSendsFromNewPort();

    void setUdpSocketWaitsForSend();
    void threadsLogging_data();
    void threadsLogging();
    void stopLoggingFromAnotherThreadWhileOthersLog();
    void qtWarningWhileSendingFromOtherThread_data();
    void qtWarningWhileSendingFromOtherThread();
    void exceptionInSendIsLogged_data();
    void exceptionInSendIsLogged();

    void syslogDatagramOfRecord_data();
    void syslogDatagramOfRecord();
    void syslogWriteUdpIsInformational();
    void syslogOffGivesRawLineBack();
    void tooLongForOneDatagramIsCut_data();
    void tooLongForOneDatagramIsCut();
};

void tst_Udp::cleanup()
{
    // Each test makes the process-wide logger anew, so its settings and sockets must not outlive
    // the test. secondSocketSendsFromNewPort() deletes the logger itself, so the destructor has to
    // leave instance null for this second delete to be harmless.
    delete classlogs::instance;
    // The UDP token is shared by the whole process and exists once. A send that kept it would
    // block the next test, a release too many would let two sends run at once; either shows here,
    // in the test that caused it.
    QCOMPARE(semaphoreUdpWriting.available(), 1);
}

void tst_Udp::datagramBytes_data()
{
    // label is the five-character field between the brackets, bytes the message as UTF-8. They are
    // kept apart from level and text so that the expected bytes are spelled out and not computed
    // by the code under test.
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("label");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("Info") << 4 << "started" << QByteArray("INFO ") << QByteArray("started");
    QTest::newRow("Warning label ends in a blank")
        << 3 << "disk full" << QByteArray("WARN ") << QByteArray("disk full");
    QTest::newRow("Fatal") << 0 << "gone" << QByteArray("FATAL") << QByteArray("gone");
    QTest::newRow("Verbose") << 6 << "detail" << QByteArray("VERB ") << QByteArray("detail");
    // 7 has no name among the levels used here; the row shows that such a record is still sent,
    // with a label of its own.
    QTest::newRow("level 7 is OTHER") << 7 << "odd" << QByteArray("OTHER") << QByteArray("odd");
    QTest::newRow("placeholders stay") << 4 << "%1 and %2 stay" << QByteArray("INFO ") << QByteArray("%1 and %2 stay");
    QTest::newRow("line breaks: one datagram, several lines")
        << 2 << "first\nsecond\r\nthird" << QByteArray("ERROR") << QByteArray("first\nsecond\r\nthird");
    QTest::newRow("non-ASCII as UTF-8") << 4 << QStringLiteral("Gr\u00fc\u00dfe \u2013 \u6e29\u5ea6 \U0001F321")
                                        << QByteArray("INFO ")
                                        << QByteArray("Gr\xc3\xbc\xc3\x9f"
                                                      "e \xe2\x80\x93 \xe6\xb8\xa9\xe5\xba\xa6 \xf0\x9f\x8c\xa1");
    // The datagram then ends in "] " and the line feed: an empty message still gives a record and
    // is not held back.
    QTest::newRow("empty message") << 4 << "" << QByteArray("INFO ") << QByteArray();
}

void tst_Udp::datagramBytes()
{
    QFETCH(int, level);
    QFETCH(QString, text);
    QFETCH(QByteArray, label);
    QFETCH(QByteArray, bytes);

    Receiver receiver;
    QVERIFY2(receiver.bind(), qPrintable(receiver.error()));
    classlogs *logger = classlogs::createInstance(nullptr);
    // The fourth number is the verbosity of the UDP sink and the third that of the signal sink the
    // recorder listens to. Both are 7 because the row with level 7 would be stopped at 6.
    logger->setVerbosity(0, 0, 7, 7);
    SignalRecorder recorder(logger);
    logger->setUDPsocket(QStringLiteral("127.0.0.1"), receiver.port());

    logger->log(text, LogLevel(level), QStringLiteral("datagramBytes"), __FILE__, __LINE__);
    // A second plain record shows that the first one took exactly one datagram, even with line
    // breaks in it, and that an unusual text leaves nothing behind for the record that follows.
    logger->log(QStringLiteral("next"), Info, QStringLiteral("datagramBytes"), __FILE__, __LINE__);

    QVERIFY(receiver.waitFor(2));
    const QVector<Received> records = recorder.records();
    QCOMPARE(records.size(), 2);
    // The time of a record cannot be known beforehand, so it is taken from the recorder. This also
    // checks that both sinks were given the same timestamp, to the millisecond.
    QCOMPARE(receiver.received[0].data(), datagramOf(records[0].stamp, label.constData(), bytes));
    QCOMPARE(receiver.received[1].data(), datagramOf(records[1].stamp, "INFO ", "next"));
    QVERIFY(receiver.getsNothingMore());
}

void tst_Udp::detailedLayoutTravelsToo()
{
    Receiver receiver;
    QVERIFY2(receiver.bind(), qPrintable(receiver.error()));
    classlogs *logger = classlogs::createInstance(nullptr);
    logger->detailedFormat = true;
    logger->setVerbosity(0, 0, 6, 6);
    SignalRecorder recorder(logger);
    logger->setUDPsocket(QStringLiteral("127.0.0.1"), receiver.port());

    logger->log(QStringLiteral("ready"), Info, QStringLiteral("start"), "src/app/main.cpp", 42);

    QVERIFY(receiver.waitFor(1));
    const QString stamp = recorder.records().at(0).stamp.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    // The function name is filled with blanks to 35 characters (5 + 30), the line number with
    // zeros to five digits, and the file name, without its directories, to 20 characters (8 + 12).
    // 42 thus becomes "@00042".
    QCOMPARE(receiver.received[0].data(),
             stamp.toLatin1() + "[INFO ][start" + QByteArray(30, ' ') + "@00042 main.cpp" + QByteArray(12, ' ')
                 + "] ready\n");
}

void tst_Udp::verbosityGatesDatagrams()
{
    Receiver receiver;
    QVERIFY2(receiver.bind(), qPrintable(receiver.error()));
    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setUDPsocket(QStringLiteral("127.0.0.1"), receiver.port());

    logger->setVerbosity(0, 0, 6, 0);
    // Fatal is level 0, so a plain "level <= verbosity" test would let it through at verbosity 0.
    // The missing datagram shows that 0 switches the sink off.
    logger->log(QStringLiteral("udp off"), Fatal, QString(), nullptr, 0);
    // At 2 the Error record (level 2) passes and the Warning (level 3) does not. The signal
    // verbosity is 0 here, so the UDP sink is shown to have its own gate and not to depend on the
    // other one.
    logger->setVerbosity(0, 0, 0, 2);
    logger->log(QStringLiteral("warning"), Warning, QString(), nullptr, 0);
    logger->log(QStringLiteral("error"), Error, QString(), nullptr, 0);

    QVERIFY(receiver.waitFor(1));
    QVERIFY2(receiver.received[0].data().endsWith("[ERROR] error\n"), receiver.received[0].data().constData());
    QVERIFY(receiver.getsNothingMore());
}

void tst_Udp::writeUdpSendsTextAsGiven()
{
    Receiver receiver;
    QVERIFY2(receiver.bind(), qPrintable(receiver.error()));
    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setUDPsocket(QStringLiteral("127.0.0.1"), receiver.port());

    // No verbosity test and nothing added: the gate and the line feed are log()'s.
    logger->writeUDP(QStringLiteral("no line feed added"));
    logger->writeUDP(QStringLiteral("Gr\u00fc\u00dfe\n"));

    QVERIFY(receiver.waitFor(2));
    QCOMPARE(receiver.received[0].data(), QByteArray("no line feed added"));
    QCOMPARE(receiver.received[1].data(),
             QByteArray("Gr\xc3\xbc\xc3\x9f"
                        "e\n"));
}

void tst_Udp::writeUdpOnAnotherLoggerObject()
{
    // The socket is the object's own, the destination the process-wide logger's.
    Receiver processWide, own;
    QVERIFY2(processWide.bind(), qPrintable(processWide.error()));
    QVERIFY2(own.bind(), qPrintable(own.error()));
    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setVerbosityUdp(6);
    logger->setUDPsocket(QStringLiteral("127.0.0.1"), processWide.port());
    // A logger of its own beside the process-wide one, destroyed at the end of the test and so
    // before cleanup() deletes the instance.
    classlogs other;
    other.setUDPsocket(QStringLiteral("127.0.0.1"), own.port());

    other.writeUDP(QStringLiteral("through the other socket\n"));
    other.log(QStringLiteral("through the process-wide logger"), Info, QString(), nullptr, 0);

    QVERIFY(processWide.waitFor(2));
    QCOMPARE(processWide.received[0].data(), QByteArray("through the other socket\n"));
    // The sender port tells which socket was used, the receiver tells which destination:
    // writeUDP() on other uses its own socket but the address and port of the process-wide logger.
    QCOMPARE(quint16(processWide.received[0].senderPort()), other.udpSocket->localPort());
    QVERIFY(processWide.received[1].data().endsWith("] through the process-wide logger\n"));
    // log() differs from writeUDP() here: called on other, it still sends through the process-wide
    // logger's socket. Its destination at own is used by neither call, so own stays empty.
    QCOMPARE(quint16(processWide.received[1].senderPort()), logger->udpSocket->localPort());
    QVERIFY(own.getsNothingMore());
}

void tst_Udp::nothingBeforeSetUdpSocket()
{
    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setVerbosity(0, 0, 6, 6);
    SignalRecorder recorder(logger);

    logger->log(QStringLiteral("no destination yet"), Info, QString(), nullptr, 0);
    logger->writeUDP(QStringLiteral("nor here\n"));

    // Neither call may create a socket on the way: without setUDPsocket() there is no child socket
    // at all, not merely an unused one.
    QVERIFY(logger->udpSocket == nullptr);
    QVERIFY(logger->findChildren<QUdpSocket *>().isEmpty());
    QVERIFY(logger->udpAddress.isNull());
    // The record went on to the signal sink, and nothing was reported.
    const QVector<Received> records = recorder.records();
    QCOMPARE(records.size(), 1);
    QCOMPARE(records[0].text, QStringLiteral("no destination yet"));
}

void tst_Udp::destinationAddress_data()
{
    // arrivesAt names the receiver that must get the record; "either" accepts both, and an empty
    // text or "unresolved" means that no datagram is sent.
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("arrivesAt");
    QTest::newRow("IPv4 loopback") << "127.0.0.1"
                                   << "IPv4";
    QTest::newRow("IPv4-mapped IPv6") << "::ffff:127.0.0.1"
                                      << "IPv4";
    QTest::newRow("IPv6 loopback") << "::1"
                                   << "IPv6";
    // A host name is resolved when it is set; "unresolved" expects an Error
    // record naming it. A name with an empty label fails inside the
    // resolver, before any query leaves the machine.
    QTest::newRow("host name localhost") << "localhost"
                                         << "either";
    QTest::newRow("host name that does not resolve") << "no..such..host"
                                                     << "unresolved";
    QTest::newRow("empty text") << ""
                                << "";
}

void tst_Udp::destinationAddress()
{
    QFETCH(QString, address);
    QFETCH(QString, arrivesAt);

    // The same port on both loopback addresses: a datagram sent to the null
    // address lands on ::1 unless the sink holds it back.
    Receiver ipv4, ipv6;
    bool haveIpv6 = false;
    for (int attempt = 0; attempt < 10 && !haveIpv6; ++attempt) {
        // Port 0 gives ipv4 a free port, but the same number may be taken on ::1. Each of the at
        // most ten attempts then starts with another port, and a socket must be closed before it
        // can be bound again.
        ipv4.socket.close();
        QVERIFY2(ipv4.bind(), qPrintable(ipv4.error()));
        haveIpv6 = ipv6.bind(QHostAddress(QHostAddress::LocalHostIPv6), ipv4.port());
    }
    // Just the row that needs ::1 is skipped. The others still run without IPv6 and merely lose
    // the check that nothing strayed to the second receiver.
    if (!haveIpv6 && arrivesAt == QLatin1String("IPv6"))
        QSKIP("no IPv6 loopback here");
    if (!haveIpv6)
        qInfo("no IPv6 loopback here: only 127.0.0.1 is watched");

    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setVerbosity(0, 0, 6, 6);
    // Connected before setUDPsocket(), since the Error record about a name that does not resolve
    // is made inside that call.
    SignalRecorder recorder(logger);
    StderrCapture stderrCapture;
    logger->setUDPsocket(address, ipv4.port());
    logger->log(QStringLiteral("to ") + address, Info, QString(), nullptr, 0);
    const QByteArray errors = stderrCapture.take();

    const bool unresolved = arrivesAt == QLatin1String("unresolved");
    // A null address is how the logger marks that there is no destination. An empty text sets it
    // without a report, a failed name sets it with one Error record.
    QCOMPARE(logger->udpAddress.isNull(), arrivesAt.isEmpty() || unresolved);
    QCOMPARE(errors, QByteArray());
    const auto records = recorder.records();
    // With the failed name there are two records: the Error from setUDPsocket() first, then the
    // logged one. The missing destination does not keep either from the signal sink.
    QCOMPARE(records.size(), size_t(unresolved ? 2 : 1));
    if (unresolved) {
        QCOMPARE(records[0].level, int(Error));
        QCOMPARE(records[0].function, QStringLiteral("setUDPsocket"));
        QVERIFY2(records[0].text.startsWith(QStringLiteral("UDP destination no..such..host does not resolve")),
                 qPrintable(records[0].text));
    } else if (arrivesAt == QLatin1String("either")) {
        // The name's first address: 127.0.0.1 or ::1, whichever it lists first.
        for (int round = 0; round < 50 && ipv4.received.empty() && ipv6.received.empty(); ++round) {
            ipv4.waitFor(1, 100);
            if (haveIpv6)
                ipv6.waitFor(1, 100);
        }
        QVERIFY(!ipv4.received.empty() || !ipv6.received.empty());
        const QByteArray data = !ipv4.received.empty() ? ipv4.received[0].data() : ipv6.received[0].data();
        QVERIFY(data.endsWith("] to localhost\n"));
        ipv4.received.clear();
        ipv6.received.clear();
    } else if (arrivesAt == QLatin1String("IPv4")) {
        QVERIFY(ipv4.waitFor(1));
        QVERIFY(ipv4.received[0].data().endsWith("] to " + address.toLatin1() + '\n'));
    } else if (arrivesAt == QLatin1String("IPv6")) {
        QVERIFY(ipv6.waitFor(1));
        QVERIFY(ipv6.received[0].data().endsWith("] to ::1\n"));
    }
    QVERIFY(ipv4.getsNothingMore());
    if (haveIpv6)
        QVERIFY(ipv6.getsNothingMore());
}

void tst_Udp::portTakenModulo65536_data()
{
    // The port given is the receiver's port plus shift; 0 listens on a free one.
    QTest::addColumn<int>("listenOn");
    QTest::addColumn<int>("shift");
    // Port 65535 plus -65536 is -1, and -1 taken modulo 65536 is 65535 again. This row needs one
    // fixed port, while the others can listen on any free one.
    QTest::newRow("-1 is 65535") << 65535 << -65536;
    QTest::newRow("port + 65536") << 0 << 65536;
    QTest::newRow("port - 65536") << 0 << -65536;
    QTest::newRow("port + 16 * 65536") << 0 << 16 * 65536;
}

void tst_Udp::portTakenModulo65536()
{
    QFETCH(int, listenOn);
    QFETCH(int, shift);

    Receiver receiver;
    if (!receiver.bind(QHostAddress(QHostAddress::LocalHost), quint16(listenOn))) {
        // A fixed port may be in use by another program, which is a reason to skip. With port 0
        // the system chooses, so a failure there is a real one.
        QVERIFY(listenOn != 0);
        QSKIP(qPrintable(QStringLiteral("port %1 of 127.0.0.1 is not free (%2)").arg(listenOn).arg(receiver.error())));
    }
    const int given = receiver.port() + shift;
    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setVerbosityUdp(6);
    logger->setUDPsocket(QStringLiteral("127.0.0.1"), given);
    // The field keeps the number as given, such as -1 or 105536 for port 40000, and is not reduced
    // when it is stored. The arrival below shows that the reduction happens on the way to the
    // socket.
    QCOMPARE(logger->udpPort, given);

    logger->log(QStringLiteral("port %1").arg(given), Info, QString(), nullptr, 0);

    QVERIFY(receiver.waitFor(1));
    QVERIFY(receiver.received[0].data().endsWith("] port " + QByteArray::number(given) + '\n'));
}

void tst_Udp::portZeroLosesRecordQuietly()
{
    Receiver receiver;
    QVERIFY2(receiver.bind(), qPrintable(receiver.error()));
    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setVerbosity(0, 0, 6, 6);
    SignalRecorder recorder(logger);
    StderrCapture stderrCapture;

    // 65536 modulo 65536 is 0, so this is port 0 by the rule that portTakenModulo65536() checks,
    // and it also passes any test for a number that is merely not 0.
    logger->setUDPsocket(QStringLiteral("127.0.0.1"), 65536);
    logger->log(QStringLiteral("to port 0"), Info, QString(), nullptr, 0);

    QCOMPARE(stderrCapture.take(), QByteArray());
    QCOMPARE(recorder.records().size(), size_t(1));
    // The system refused it: a datagram to port 0 goes nowhere.
    QVERIFY(logger->udpSocket->error() != QAbstractSocket::UnknownSocketError);

    // A refused send must not leave the sink unusable or the token taken: after a new destination
    // the next record has to arrive.
    logger->setUDPsocket(QStringLiteral("127.0.0.1"), receiver.port());
    logger->log(QStringLiteral("sink still works"), Info, QString(), nullptr, 0);
    QVERIFY(receiver.waitFor(1));
    QVERIFY(receiver.received[0].data().endsWith("] sink still works\n"));
    QVERIFY(receiver.getsNothingMore());
}

void tst_Udp::secondSocketSendsFromNewPort()
{
    Receiver receiver;
    QVERIFY2(receiver.bind(), qPrintable(receiver.error()));
    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setVerbosityUdp(6);

    logger->setUDPsocket(QStringLiteral("127.0.0.1"), receiver.port());
    // A QPointer turns null when its object is deleted, so the test can follow both sockets after
    // the logger has replaced them and after it is gone.
    const QPointer<QUdpSocket> first = logger->udpSocket;
    logger->log(QStringLiteral("first"), Info, QString(), nullptr, 0);
    const quint16 firstPort = first->localPort(); // its descriptor is closed once it is replaced
    logger->setUDPsocket(QStringLiteral("127.0.0.1"), receiver.port());
    const QPointer<QUdpSocket> second = logger->udpSocket;
    QCOMPARE(first->state(), QAbstractSocket::UnconnectedState);
    QVERIFY(second != first);
    QCOMPARE(second->state(), QAbstractSocket::UnconnectedState); // bound by its first send
    logger->log(QStringLiteral("second"), Info, QString(), nullptr, 0);

    QVERIFY(receiver.waitFor(2));
    QVERIFY(receiver.received[0].data().endsWith("] first\n"));
    QVERIFY(receiver.received[1].data().endsWith("] second\n"));
    QCOMPARE(quint16(receiver.received[0].senderPort()), firstPort);
    QCOMPARE(quint16(receiver.received[1].senderPort()), second->localPort());
    QVERIFY(firstPort != second->localPort());
    // The replaced socket is closed but not deleted: it stays a child of the logger, so there are
    // two child sockets after two calls. Both go when the logger is deleted, as the null pointers
    // below show.
    QCOMPARE(first->parent(), logger);
    QCOMPARE(second->parent(), logger);
    QCOMPARE(logger->findChildren<QUdpSocket *>().size(), 2);

    delete logger;
    QVERIFY(first.isNull());
    QVERIFY(second.isNull());
}

void tst_Udp::setUdpSocketWaitsForSend()
{
    // A new destination is never written while a send may be reading it.
    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setUDPsocket(QStringLiteral("127.0.0.1"), 1000);
    QSemaphore held;
    QHostAddress seenWhileHeld;
    // The start values are those that make the test fail, here and in the flags below: if the
    // sending thread did not get as far as its snapshot, the comparisons at the end do not pass by
    // accident.
    int portSeenWhileHeld = 0;
    std::atomic<bool> setterReturned{false};
    bool returnedWhileHeld = true;
    bool setterBlocked = false;
    // The thread id must be taken here, in the thread that will call setUDPsocket(); inside the
    // lambda it would be that of the sender.
    const qint64 setter = testsupport::currentThreadTid();
    QThread *sender = QThread::create([&] {
        {
            // The sender stands for a send in progress: it holds the token exactly as long as this
            // inner block lasts, and the waiting setter can go on only after it.
            const detail::SemaphoreGuard guard(semaphoreUdpWriting);
            // Released after the token has been taken, so the main thread cannot call
            // setUDPsocket() too early and find the token free.
            held.release();
            // Without waiting until the main thread is really blocked, the snapshot could be taken
            // before setUDPsocket() began, and the old values would prove nothing.
            setterBlocked = testsupport::waitUntilBlocked(setter);
            seenWhileHeld = logger->udpAddress;
            portSeenWhileHeld = logger->udpPort;
            returnedWhileHeld = setterReturned;
        }
        // QThread::wait joins inside QtCore, where ThreadSanitizer cannot see it.
        detail::tsanRelease(&held);
    });
    sender->start();
    QVERIFY(held.tryAcquire(1, 5000));
    logger->setUDPsocket(QStringLiteral("::1"), 2000);
    // Set straight after the call, so the sender would see true if the setter had come back while
    // the token was held.
    setterReturned = true;
    QVERIFY(sender->wait(5000));
    // Pairs with the tsanRelease() in the sender and must come after the wait: from here on the
    // plain variables written there are read without a lock.
    detail::tsanAcquire(&held);
    delete sender;

    QCOMPARE(seenWhileHeld, QHostAddress(QStringLiteral("127.0.0.1")));
    QCOMPARE(portSeenWhileHeld, 1000);
    QVERIFY(setterBlocked);
    QVERIFY(!returnedWhileHeld);
    QCOMPARE(logger->udpAddress, QHostAddress(QStringLiteral("::1")));
    QCOMPARE(logger->udpPort, 2000);
}

void tst_Udp::threadsLogging_data()
{
    QTest::addColumn<bool>("replaceDestination");
    QTest::newRow("one destination") << false;
    QTest::newRow("destination replaced meanwhile") << true;
}

// stopLogging in a thread of its own while four others log through the
// datagrams and the syslog stream: every record the stream took is sent or
// counted as dropped, the stream ends, and the token is free.
void tst_Udp::stopLoggingFromAnotherThreadWhileOthersLog()
{
    Receiver receiver;
    QVERIFY2(receiver.bind(), qPrintable(receiver.error()));
    testsupport::FrameCollector collector;
    QVERIFY(collector.listen());
    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setVerbosityUdp(6);
    logger->setUDPsocket(QStringLiteral("127.0.0.1"), receiver.port());
    logger->setSyslogServer(QStringLiteral("127.0.0.1"), collector.port);
    // Limits how long stopLogging() waits for the stream. What is not sent by then is counted as
    // dropped, so the sum checked below holds whether or not the collector keeps up.
    logger->setSyslogStopTimeout(2000);

    const int threads = 4;
    const int perThread = 500;
    std::atomic<int> logged{0};
    std::atomic<bool> stopped{false};
    std::vector<QThread *> workers;
    for (int t = 0; t < threads; ++t) {
        workers.push_back(QThread::create([&, t] {
            for (int i = 0; i < perThread; ++i) {
                logger->log(QStringLiteral("thread %1 record %2").arg(t).arg(i), Info, QString(), nullptr, 0);
                // Counts calls to log(), not records taken: after the stop the workers go on to
                // their 500 calls each, 2,000 in all, while the sinks take no more.
                ++logged;
            }
            detail::tsanRelease(&logged); // QThread::wait is QtCore's, unseen
        }));
    }
    workers.push_back(QThread::create([&] {
        // The stop should fall in the middle of the logging, so it waits for 200 calls, a tenth of
        // them. The limit on the rounds keeps it from spinning for ever when the workers are slow.
        for (int round = 0; round < 100000 && logged.load() < 200; ++round)
            QThread::yieldCurrentThread();
        logger->stopLogging();
        detail::tsanRelease(&logged);
        stopped = true;
    }));
    for (QThread *worker : workers)
        worker->start();
    // The collector lives in this thread's event loop; the stop waits for it.
    QTRY_VERIFY_WITH_TIMEOUT(stopped.load(), 30000);
    for (QThread *worker : workers) {
        QVERIFY(worker->wait(30000));
        delete worker;
    }
    detail::tsanAcquire(&logged);
    const detail::StreamCounters counters = detail::LoggerPrivate::of(*logger).stream.counters();
    QVERIFY(!detail::LoggerPrivate::of(*logger).stream.active());
    // Guards the comparison that follows: with nothing queued, 0 + 0 == 0 would hold without
    // testing anything.
    QVERIFY(counters.queued > 0);
    QCOMPARE(counters.sent + counters.dropped, counters.queued);
    QCOMPARE(logger->verbosityUdp, 0u);
    QCOMPARE(semaphoreUdpWriting.available(), 1);
}

void tst_Udp::threadsLogging()
{
    QFETCH(bool, replaceDestination);
    const int threads = 8;
    const int perThread = 200;
    const int switches = replaceDestination ? 20 : 0;

    Receiver a, b;
    QVERIFY2(a.bind(), qPrintable(a.error()));
    QVERIFY2(b.bind(), qPrintable(b.error()));
    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setVerbosityUdp(6);
    logger->setUDPsocket(QStringLiteral("127.0.0.1"), a.port());
    // Sent before the workers start, so the first socket is bound by the thread it belongs to and
    // gives no Qt warning. It is the 1 in the expected number of datagrams below.
    logger->log(QStringLiteral("switch 0"), Info, QString(), nullptr, 0);

    StderrCapture stderrCapture;
    QSemaphore start;
    std::atomic<int> finished{0};
    std::vector<QThread *> workers;
    for (int t = 0; t < threads; ++t) {
        workers.push_back(QThread::create([&, t] {
            // Every worker waits here until all eight have been started, so that they log at the
            // same time and not one after the other.
            start.acquire();
            for (int i = 0; i < perThread; ++i)
                logger->log(QStringLiteral("thread %1 record %2").arg(t).arg(i), Info, QString(), nullptr, 0);
            ++finished;
        }));
        workers.back()->start();
    }
    start.release(threads);
    int switched = 0;
    const QDeadlineTimer deadline(30000);
    while (finished.load() < threads && !deadline.hasExpired()) {
        if (switched < switches) {
            ++switched;
            // Switch 1 goes to b, switch 2 to a, and so on, one for each pass of the loop. If the
            // workers finish early fewer than 20 are made, and so later checks use switched and
            // not switches.
            logger->setUDPsocket(QStringLiteral("127.0.0.1"), (switched % 2 ? b : a).port());
            logger->log(QStringLiteral("switch %1").arg(switched), Info, QString(), nullptr, 0);
        }
        // A short pause, after which both sockets are emptied while the workers still send. Left
        // until the end, the burst could overflow a receive buffer and the system would drop
        // datagrams.
        a.socket.waitForReadyRead(1);
        a.poll();
        b.poll();
    }
    for (QThread *w : workers) {
        QVERIFY(w->wait(10000));
        delete w;
    }
    const QByteArray errors = stderrCapture.take();

    // 8 threads with 200 records each, the record "switch 0" and the switches made: 1,600 + 1 + 20
    // = 1,621 when all of them took place, and 1,601 with one destination.
    const int expected = threads * perThread + 1 + switched;
    const QDeadlineTimer drained(10000);
    while (int(a.received.size() + b.received.size()) < expected && !drained.hasExpired()) {
        // Asks for one more than a has now, so the call serves as a wait of at most 10 ms for a,
        // and b is emptied after it. The records may be split between the two in any proportion.
        a.waitFor(int(a.received.size()) + 1, 10);
        b.poll();
    }
    QSet<QByteArray> seen;
    for (const Receiver *r : {&a, &b}) {
        for (const QNetworkDatagram &d : r->received) {
            QVERIFY2(threadRecord.match(QString::fromUtf8(d.data())).hasMatch(), d.data().constData());
            // Cuts off the timestamp and the 8 characters of "[INFO ] ", leaving a text that
            // exists once in the test, such as "thread 3 record 17".
            seen.insert(d.data().mid(format::timestampLength + 8));
        }
    }
    QCOMPARE(int(a.received.size() + b.received.size()), expected);
    // The total alone would still be right if one record were lost and another sent twice. With
    // equal numbers of datagrams and of different texts, each record arrived exactly once.
    QCOMPARE(seen.size(), expected);
    if (replaceDestination)
        QVERIFY(!b.received.empty());
    // A socket first used by a worker makes Qt warn; the warning went to stderr, once per socket.
    for (const QByteArray &line : errors.split('\n'))
        QVERIFY2(line.isEmpty() || isCrossThreadWarning(line), line.constData());
    // Each switch brings a new socket that a worker may be the first to use. With one destination
    // switched is 0, so no warning at all is allowed.
    QVERIFY(errors.count("Cannot create children") <= switched);
}

void tst_Udp::qtWarningWhileSendingFromOtherThread_data()
{
    QTest::addColumn<bool>("throughLog");
    QTest::newRow("writeUDP") << false;
    QTest::newRow("log") << true;
}

void tst_Udp::qtWarningWhileSendingFromOtherThread()
{
    // The socket belongs to this thread; its first send from another thread
    // makes Qt warn while that thread holds semaphoreUdpWriting.
    QFETCH(bool, throughLog);
    Receiver receiver;
    QVERIFY2(receiver.bind(), qPrintable(receiver.error()));
    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setVerbosity(0, 0, 6, 6);
    SignalRecorder recorder(logger);
    logger->setUDPsocket(QStringLiteral("127.0.0.1"), receiver.port());

    StderrCapture stderrCapture;
    // The socket has not been bound yet, so this first send from the other thread sets off the
    // warning. If the warning were sent through the UDP sink, the thread would wait for the token
    // it holds.
    const bool finished = finishesInTime([logger, throughLog] {
        if (throughLog)
            logger->log(QStringLiteral("from a second thread"), Info, QString(), nullptr, 0);
        else
            logger->writeUDP(QStringLiteral("from a second thread\n"));
    });
    const QByteArray errors = stderrCapture.take();

    QVERIFY2(finished, "the sending thread waited for its own token");
    // Exactly one: this proves that the warning was raised, without which the test would pass for
    // the wrong reason, and that it was not reported twice.
    QCOMPARE(errors.count("QObject: Cannot create children for a parent that is in a different thread."), 1);
    QCOMPARE(semaphoreUdpWriting.available(), 1);
    QVERIFY(receiver.waitFor(1));
    QVERIFY(receiver.received[0].data().endsWith("from a second thread\n"));
    // The warning became neither a record nor a datagram.
    QVERIFY(receiver.getsNothingMore());
    // writeUDP() makes no record, log() makes its own; a warning turned into a record would add
    // one to either number.
    QCOMPARE(recorder.records().size(), size_t(throughLog ? 1 : 0));
}

void tst_Udp::exceptionInSendIsLogged_data()
{
    QTest::addColumn<bool>("throughLog");
    QTest::newRow("writeUDP") << false;
    QTest::newRow("log") << true;
}

void tst_Udp::exceptionInSendIsLogged()
{
#if defined(Q_PROCESSOR_ARM_32)
    QSKIP("Qt Network for ARM has no unwind tables: no exception can pass through QUdpSocket");
#endif
    QFETCH(bool, throughLog);
    Receiver receiver;
    QVERIFY2(receiver.bind(), qPrintable(receiver.error()));
    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setVerbosity(0, 0, 6, 6);
    SignalRecorder recorder(logger);
    logger->setUDPsocket(QStringLiteral("127.0.0.1"), receiver.port());
    // Bound here, so that the sends of the worker below raise no Qt warning.
    logger->writeUDP(QStringLiteral("bound\n"));
    // bytesWritten is emitted inside the send, with the token taken.
    bool thrown = false;
    QObject::connect(
        logger->udpSocket, &QIODevice::bytesWritten, logger,
        [&thrown](qint64) {
            // Throws once. The exception record is itself sent through this socket and emits
            // bytesWritten again, so a second throw would start the same course anew.
            if (!thrown) {
                thrown = true;
                throw std::runtime_error("datagram rejected");
            }
        },
        Qt::DirectConnection);

    const bool finished = finishesInTime([logger, throughLog] {
        if (throughLog)
            logger->log(QStringLiteral("payload"), Info, QStringLiteral("caller"), __FILE__, __LINE__);
        else
            logger->writeUDP(QStringLiteral("payload\n"));
    });

    QVERIFY2(finished, "the exception record waited for the token of its own thread");
    QVERIFY(thrown);
    QCOMPARE(semaphoreUdpWriting.available(), 1);
    const QVector<Received> records = recorder.records();
    QCOMPARE(records.size(), size_t(throughLog ? 2 : 1));
    // The exception record comes first because it is made while the payload is still in the UDP
    // sink, before that reaches the signal sink. The datagrams have the other order: payload
    // first, then exception.
    const Received &exception = records[0];
    QCOMPARE(exception.text, QStringLiteral("Exception datagram rejected"));
    QCOMPARE(exception.level, int(Exception));
    QCOMPARE(exception.function, QStringLiteral("writeUDP"));
    QVERIFY2(QByteArray(exception.file).endsWith("classlogs_udp.cpp"), exception.file);
    // Its line is the catch site's, in that file.
    QFile site(testsupport::sourcePath(exception.file));
    QVERIFY2(site.open(QIODevice::ReadOnly), exception.file);
    const QList<QByteArray> siteLines = site.readAll().split('\n');
    // The line number counts from 1 and is used as an index below, so it must be checked against
    // both ends of the file first.
    QVERIFY(exception.line >= 1 && exception.line <= unsigned(siteLines.size()));
    const QByteArray siteLine = siteLines[int(exception.line) - 1];
    QVERIFY2(siteLine.contains("LIBLOGS_RECORD_EXCEPTION"), siteLine.constData());
    // The payload had gone out when the receiver threw; the exception record
    // came through the same sink, which found the token free again.
    QVERIFY(receiver.waitFor(3));
    QCOMPARE(receiver.received[0].data(), QByteArray("bound\n"));
    QCOMPARE(receiver.received[1].data(),
             throughLog ? datagramOf(records[1].stamp, "INFO ", "payload") : QByteArray("payload\n"));
    QCOMPARE(receiver.received[2].data(), datagramOf(exception.stamp, "EXCEP", "Exception datagram rejected"));
    QVERIFY(receiver.getsNothingMore());
}

void tst_Udp::syslogDatagramOfRecord_data()
{
    // The process's own zone throughout: a zone set here would show in the
    // record's text only from the next second on. The offsets: tst_syslogformat.
    QTest::addColumn<bool>("detailed");
    // The expected header begins with facility * 8 + severity: Error with facility 1 gives 1 * 8 +
    // 3 = 11, Warning with 16 gives 16 * 8 + 4 = 132. Severity is not the logger's own level:
    // level 2 becomes 3, level 4 becomes 6.
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("appName");
    QTest::addColumn<int>("facility");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("pri");
    QTest::addColumn<QByteArray>("app");
    QTest::addColumn<QByteArray>("msg");
    QTest::newRow("Error, user") << false << 2 << "myapp" << 1 << "disk full" << QByteArray("<11>")
                                 << QByteArray("myapp") << QByteArray("disk full");
    QTest::newRow("Warning, local0") << false << 3 << "myapp" << 16 << "hot" << QByteArray("<132>")
                                     << QByteArray("myapp") << QByteArray("hot");
    QTest::newRow("Verbose, a blank in the app name")
        << false << 6 << "my app" << 1 << "x" << QByteArray("<15>") << QByteArray("my_app") << QByteArray("x");
    // 99 is outside the range of syslog facilities and is taken as 1, so Info gives 1 * 8 + 6 =
    // 14.
    QTest::newRow("facility 99 is user") << false << 4 << "myapp" << 99 << "i" << QByteArray("<14>")
                                         << QByteArray("myapp") << QByteArray("i");
    // An empty name falls back to the application name, which for this program is the name of its
    // executable; renaming the test changes this row.
    QTest::newRow("no app name: the application's")
        << false << 0 << "" << 1 << "gone" << QByteArray("<10>") << QByteArray("tst_udp") << QByteArray("gone");
    QTest::newRow("lines and UTF-8 in one datagram")
        << false << 4 << "myapp" << 1 << QStringLiteral("a\nGr\u00fc\u00dfe") << QByteArray("<14>")
        << QByteArray("myapp")
        << QByteArray("a\nGr\xc3\xbc\xc3\x9f"
                      "e");
    // Function, line and file stay in the message, but the level label is gone, since the number
    // at the start of the header already carries the severity.
    QTest::newRow("detailed layout") << true << 4 << "myapp" << 1 << "ready" << QByteArray("<14>")
                                     << QByteArray("myapp")
                                     << "[start" + QByteArray(30, ' ') + "@00042 main.cpp" + QByteArray(12, ' ')
            + "] ready";
}

void tst_Udp::syslogDatagramOfRecord()
{
    QFETCH(bool, detailed);
    QFETCH(int, level);
    QFETCH(QString, appName);
    QFETCH(int, facility);
    QFETCH(QString, text);
    QFETCH(QByteArray, pri);
    QFETCH(QByteArray, app);
    QFETCH(QByteArray, msg);

    Receiver receiver;
    QVERIFY2(receiver.bind(), qPrintable(receiver.error()));
    classlogs *logger = classlogs::createInstance(nullptr);
    logger->detailedFormat = detailed;
    logger->setVerbosity(0, 0, 6, 6);
    SignalRecorder recorder(logger);
    logger->setUDPsocket(QStringLiteral("127.0.0.1"), receiver.port());
    logger->setUdpSyslog(true, appName, facility);
    QCOMPARE(detail::LoggerPrivate::of(*logger).udp.syslogFacility(), format::syslogFacility(facility));

    logger->log(text, LogLevel(level), QStringLiteral("start"), "src/app/main.cpp", 42);

    QVERIFY(receiver.waitFor(1));
    QCOMPARE(recorder.records().size(), 1);
    // Built with the same helper and limit that the header's host field needs, so the test holds
    // on machines whose name has characters syslog does not allow.
    const QByteArray host = format::syslogName(QSysInfo::machineHostName(), 255);
    // The header fields are version 1, time, host, application, process id, and two "-" for the
    // empty message id and structured data. The message follows without a line feed, unlike in the
    // raw line.
    QCOMPARE(receiver.received[0].data(),
             pri + "1 " + testsupport::syslogTimestampOf(recorder.records().at(0).stamp) + ' ' + host + ' ' + app + ' '
                 + QByteArray::number(QCoreApplication::applicationPid()) + " - - " + msg);
    QVERIFY(receiver.getsNothingMore());
}

void tst_Udp::syslogWriteUdpIsInformational()
{
    Receiver receiver;
    QVERIFY2(receiver.bind(), qPrintable(receiver.error()));
    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setUDPsocket(QStringLiteral("127.0.0.1"), receiver.port());
    logger->setUdpSyslog(true, QStringLiteral("myapp"), 3);

    logger->writeUDP(QStringLiteral("the record line\n"));
    logger->writeUDP(QStringLiteral("two line feeds\n\n"));

    QVERIFY(receiver.waitFor(2));
    const QRegularExpression header(QStringLiteral(
        "^<30>1 \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d \\S+ myapp \\d+ - - "));
    for (const QNetworkDatagram &datagram : receiver.received)
        QVERIFY2(header.match(QString::fromUtf8(datagram.data())).hasMatch(), datagram.data().constData());
    // The one line feed that ends a record line goes; what is text stays.
    QVERIFY(receiver.received[0].data().endsWith(" - - the record line"));
    QVERIFY(receiver.received[1].data().endsWith(" - - two line feeds\n"));
}

void tst_Udp::syslogOffGivesRawLineBack()
{
    Receiver receiver;
    QVERIFY2(receiver.bind(), qPrintable(receiver.error()));
    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setVerbosity(0, 0, 6, 6);
    SignalRecorder recorder(logger);
    logger->setUDPsocket(QStringLiteral("127.0.0.1"), receiver.port());
    // The facility is left to its default, which must be 1 for the "<14>" checked below: 1 * 8 +
    // 6.
    logger->setUdpSyslog(true, QStringLiteral("myapp"));
    logger->log(QStringLiteral("framed"), Info, QString(), nullptr, 0);
    logger->setUdpSyslog(false);
    logger->log(QStringLiteral("raw"), Info, QString(), nullptr, 0);
    logger->writeUDP(QStringLiteral("raw text\n"));

    QVERIFY(receiver.waitFor(3));
    QVERIFY(receiver.received[0].data().startsWith("<14>1 "));
    // Index 1 because the framed record was the first. The raw line has its label and line feed
    // again, so switching syslog off leaves no trace in later datagrams.
    QCOMPARE(receiver.received[1].data(), datagramOf(recorder.records().at(1).stamp, "INFO ", "raw"));
    QCOMPARE(receiver.received[2].data(), QByteArray("raw text\n"));
}

void tst_Udp::tooLongForOneDatagramIsCut_data()
{
    QTest::addColumn<bool>("syslog");
    QTest::newRow("record line") << false;
    QTest::newRow("RFC 5424") << true;
}

// A record longer than a datagram arrives cut on a character boundary so that
// it fits (65,507 bytes at most), the bare line still with its line feed; the
// other sinks keep it whole.
void tst_Udp::tooLongForOneDatagramIsCut()
{
    QFETCH(bool, syslog);
    Receiver receiver;
    QVERIFY2(receiver.bind(), qPrintable(receiver.error()));
    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setVerbosity(0, 0, 6, 6);
    SignalRecorder recorder(logger);
    logger->setUDPsocket(QStringLiteral("127.0.0.1"), receiver.port());
    logger->setUdpSyslog(syslog, QStringLiteral("myapp"));
    // Three bytes per character: a cut at a fixed size would split one.
    const QString text = QStringLiteral("start ") + QString(30000, QChar(0x20ac));
    logger->log(text, Info, QString(), nullptr, 0);
    logger->writeUDP(text + QLatin1Char('\n'));

    QVERIFY(receiver.waitFor(2));
    for (const QNetworkDatagram &datagram : receiver.received) {
        const QByteArray bytes = datagram.data();
        // 65,507 is 65,535 less 20 bytes of IPv4 header and 8 of UDP header. The lower bound
        // demands that as much as possible is kept: a cut may waste at most 2 bytes, since with 3
        // left another character would have fitted.
        QVERIFY2(bytes.size() <= 65507 && bytes.size() > 65507 - 3, qPrintable(QString::number(bytes.size())));
        // The line feed of the bare line is taken off first, so that the text before it can be
        // tested for ending in a whole character. A syslog datagram has none.
        const QByteArray body = syslog ? bytes : bytes.left(bytes.size() - 1);
        if (!syslog)
            QCOMPARE(bytes.right(1), QByteArray("\n"));
        // Whole characters only: UTF-8 back and forth gives the same bytes.
        QCOMPARE(QString::fromUtf8(body).toUtf8(), body);
        QVERIFY(body.endsWith("\xe2\x82\xac"));
    }
    // The beginning must survive, so the cut is made at the end. The first form is that of the
    // bare record line, the second that of the syslog message, which has no label before the text.
    QVERIFY(receiver.received[0].data().contains("] start \xe2\x82\xac")
            || receiver.received[0].data().contains(" - - start "));
    // Shortening is done on the UDP sink's own bytes; the record that goes to the signal sink must
    // still have all 30,006 characters.
    QCOMPARE(recorder.records().at(0).text, text);
}

// Runs the slots under a QCoreApplication, without a display. The application object supplies the
// event loop that the stream collector needs and the name used when no syslog application name is
// given.
QTEST_GUILESS_MAIN(tst_Udp)

#include "tst_udp.moc"
