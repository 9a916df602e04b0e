// SPDX-License-Identifier: MIT
// SmtpMailer against a scripted SMTP peer on 127.0.0.1: the exact bytes it
// writes, the statuses it reports, and how it ends when the server fails.
#include <liblogs/smtpmailer.h>

#include "mail/mailstream.h"
#include "mail/mailtext.h"
#include "mail/smtpdialogue.h"
#include "mail/smtpmailer_p.h"
#include "smtppeer.h"
#include "smtpserverfixture.h"
#include "testsupport.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaMethod>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <thread>

using namespace utility::logs;
using Script = SmtpPeer::Script;

Q_DECLARE_METATYPE(Script)
Q_DECLARE_METATYPE(SmtpMailer::Security)

namespace {

const QString user = QStringLiteral("mailer@example.org");
const QString password = QStringLiteral("s3cret-Pa55");
const QString mailSender = QStringLiteral("app@example.org");
const QString recipient = QStringLiteral("ops@example.org");

// A mail with subject, a body without line breaks and, if wanted, one attachment.
const QByteArray plainHead = "To: ops@example.org\r\n"
                             "From: app@example.org\r\n"
                             "Subject: Logs\r\n"
                             "MIME-Version: 1.0\r\n"
                             "Content-Type: multipart/mixed; boundary=frontier\r\n"
                             "Date: Wed, 1 May 2024 12:00:00 +0200\r\n"
                             "Message-ID: <unique@example.org>\r\n"
                             "\r\n"
                             "--frontier\r\n"
                             "Content-Type: text/plain\r\n"
                             "\r\n"
                             "Here they are\r\n"
                             "\r\n";
const QByteArray onePart = "--frontier\r\n"
                           "Content-Type: application/octet-stream\r\n"
                           "Content-Disposition: attachment; filename=logging.1.log;\r\n"
                           "Content-Transfer-Encoding: base64\r\n"
                           "\r\n"
                           "b25lCnR3bwo=\r\n";
const QByteArray closingBoundary = "--frontier--\r\n";

// The head of a mail with boundary "frontier" as the server receives it, the
// subject as sent and textPart, the text part after its boundary line; Date
// and Message-ID as Mailer fixes them.
QByteArray mailHead(const QString &to, const QString &from, const QByteArray &sentSubject, const QByteArray &textPart)
{
    return "To: " + to.toUtf8() + "\r\nFrom: " + from.toUtf8() + "\r\nSubject: " + sentSubject
        + "\r\nMIME-Version: 1.0\r\n"
          "Content-Type: multipart/mixed; boundary=frontier\r\n"
          "Date: Wed, 1 May 2024 12:00:00 +0200\r\n"
          "Message-ID: "
        + mailtext::messageIdText(QStringLiteral("unique"), from).toUtf8()
        + "\r\n"
          "\r\n"
          "--frontier\r\n"
        + textPart;
}

// The text part of a non-ASCII body: its sent lines in UTF-8, in Base64.
QByteArray utf8TextPart(const QByteArray &lines)
{
    return "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" + lines.toBase64()
        + "\r\n";
}

// The parameter after "attachment; " for a short name that is an RFC 2045
// token when ASCII: a non-ASCII one in RFC 2231 form alone.
QByteArray fileNameParameter(const QString &name)
{
    if (name.toUtf8() == name.toLatin1())
        return "filename=" + name.toLatin1();
    return "filename*=utf-8''" + name.toUtf8().toPercentEncoding("!#$&+^`|");
}

// An attachment part of the mail for a file named name (an RFC 2045 token
// once ASCII), its content in Base64 lines of 76 characters, one empty line
// when empty.
QByteArray attachmentPart(const QString &name, const QByteArray &content)
{
    QByteArray part = "--frontier\r\n"
                      "Content-Type: application/octet-stream\r\n"
                      "Content-Disposition: attachment; "
        + fileNameParameter(name)
        + ";\r\n"
          "Content-Transfer-Encoding: base64\r\n"
          "\r\n";
    const QByteArray base64 = content.toBase64();
    int at = 0;
    do {
        part += base64.mid(at, 76) + "\r\n";
        at += 76;
    } while (at < base64.size());
    return part;
}

// plainHead, a part for each file (path, content) and the closing boundary.
QByteArray plainMail(const QList<QPair<QString, QByteArray>> &files)
{
    QByteArray mail = plainHead;
    for (const auto &file : files)
        mail += attachmentPart(QFileInfo(file.first).fileName(), file.second);
    return mail + closingBoundary;
}

// The message of a mail the peer received, taken apart by Python's email
// parser (tests/support/mailparts.py): the data between DATA and the line of one
// ".", dot-stuffing undone.
QJsonObject parsedMessage(const QByteArray &received)
{
    const int start = received.indexOf("\r\nDATA\r\n") + 8;
    const int end = received.indexOf("\r\n.\r\n", start);
    if (start < 8 || end < 0)
        return QJsonObject();
    QByteArray data = received.mid(start, end + 2 - start).replace("\r\n..", "\r\n.");
    if (data.startsWith(".."))
        data.remove(0, 1);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("mail.eml"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
        return QJsonObject();
    file.close();
    QProcess parser;
    parser.start(testsupport::SmtpServerFixture::python(),
                 {testsupport::SmtpServerFixture::script(QStringLiteral("mailparts.py")), path});
    if (!parser.waitForFinished(20000) || parser.exitCode() != 0) {
        parser.kill();
        parser.waitForFinished(5000);
        return QJsonObject();
    }
    return QJsonDocument::fromJson(parser.readAllStandardOutput()).object();
}

QByteArray base64Line(const QString &text)
{
    return text.toUtf8().toBase64() + "\r\n";
}

// What the mailer writes for a mail, command after command: MAIL FROM names
// SMTPUTF8 when an address goes out beyond ASCII.
QList<QByteArray> commands(const QByteArray &message, const QString &from = mailSender, const QString &to = recipient)
{
    const bool utf8 = from.toUtf8() != from.toLatin1() || to.toUtf8() != to.toLatin1();
    return {"EHLO localhost\r\n",
            "AUTH LOGIN\r\n",
            base64Line(user),
            base64Line(password),
            "MAIL FROM:<" + from.toUtf8() + (utf8 ? "> SMTPUTF8\r\n" : ">\r\n"),
            "RCPT TO:<" + to.toUtf8() + ">\r\n",
            "DATA\r\n",
            message + "\r\n.\r\n",
            "QUIT\r\n"};
}

QByteArray joined(const QList<QByteArray> &parts, int count = -1)
{
    QByteArray all;
    for (int i = 0; i < parts.size() && (count < 0 || i < count); ++i)
        all += parts[i];
    return all;
}

// A well-behaved server; ehlo is the reply to EHLO in the chunks it is sent in.
Script goodScript(const QList<QByteArray> &ehlo = {"250-peer.example\r\n250-AUTH LOGIN\r\n250 HELP\r\n"})
{
    return {SmtpPeer::onConnect("220 peer.example ESMTP\r\n"),
            SmtpPeer::onLine(ehlo),
            SmtpPeer::onLine("334 VXNlcm5hbWU6\r\n"),
            SmtpPeer::onLine("334 UGFzc3dvcmQ6\r\n"),
            SmtpPeer::onLine("235 2.7.0 Authentication successful\r\n"),
            SmtpPeer::onLine("250 2.1.0 Ok\r\n"),
            SmtpPeer::onLine("250 2.1.5 Ok\r\n"),
            SmtpPeer::onLine("354 End data with <CR><LF>.<CR><LF>\r\n"),
            SmtpPeer::onData("250 2.0.0 Ok: queued\r\n"),
            SmtpPeer::onLineClose({"221 2.0.0 Bye\r\n"})};
}

// The dialogue wait of the mailers made next: a mailer left waiting for the
// server fails its test in seconds, not minutes.
int dialogueWaitMsecs = 10000;

struct Mailer
{
    explicit Mailer(quint16 port, int timeout = 5000) :
        mailer(new SmtpMailer), statuses(mailer.get(), &SmtpMailer::status)
    {
        setDialogueWait(dialogueWaitMsecs);
        // Date and Message-ID as the expected texts have them.
        utility::logs::detail::SmtpMailerPrivate::of(*mailer).fixHeadStamp(
            QDateTime(QDate(2024, 5, 1), QTime(12, 0), Qt::OffsetFromUTC, 7200), QStringLiteral("unique"));
        mailer->host = QStringLiteral("127.0.0.1");
        mailer->port = port;
        mailer->user = user;
        mailer->password = password;
        mailer->timeout = timeout;
    }

    void setDialogueWait(int msecs) { utility::logs::detail::SmtpMailerPrivate::of(*mailer).dialogueWaitMsecs = msecs; }

    void send(const QString &subject, const QString &body, const QStringList &logFiles = {},
              const QStringList &addFiles = {}, const QString &to = recipient, const QString &from = mailSender)
    {
        QElapsedTimer clock;
        clock.start();
        mailer->sendMail(subject, body, logFiles, addFiles, to, from);
        elapsed = clock.elapsed();
    }

    QStringList texts() const
    {
        QStringList all;
        for (const QList<QVariant> &args : statuses)
            all << args.at(0).toString();
        return all;
    }

    QTcpSocket *socket() const { return mailer->findChild<QTcpSocket *>(); }

    std::unique_ptr<SmtpMailer> mailer;
    QSignalSpy statuses;
    qint64 elapsed = 0;
};

// Collects Qt's messages while it lives.
class MessageCapture
{
public:
    MessageCapture() { previous = qInstallMessageHandler(&MessageCapture::handler); }
    ~MessageCapture() { qInstallMessageHandler(previous); }
    static QStringList &messages()
    {
        static QStringList all;
        return all;
    }

private:
    static void handler(QtMsgType, const QMessageLogContext &, const QString &text) { messages() << text; }
    QtMessageHandler previous;
};

QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &content)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

// An unused loopback port: nothing listens there once this returns.
quint16 closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress(QHostAddress::LocalHost), 0);
    return server.serverPort();
}

// A loopback listener whose accept queue is full, so that the kernel drops
// further SYNs and a connect there hangs until the client gives up.
class FullBacklog
{
public:
    FullBacklog()
    {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr *>(&address), length) != 0 || ::listen(listener, 0) != 0
            || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        port = ntohs(address.sin_port);
        // Fill the queue: stop at the first connection the kernel no longer completes.
        for (int i = 0; i < 8; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            fillers.push_back(fd);
            ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
            pollfd entry{fd, POLLOUT, 0};
            if (::poll(&entry, 1, 300) == 0) {
                full = true;
                break;
            }
        }
    }
    ~FullBacklog()
    {
        for (int fd : fillers)
            ::close(fd);
        if (listener >= 0)
            ::close(listener);
    }
    bool full = false;
    quint16 port = 0;

private:
    int listener = -1;
    std::vector<int> fillers;
};

} // namespace

class tst_SmtpMailer : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void newMailer();
    void successfulMail_data();
    void successfulMail();
    void replySegmentation_data();
    void replySegmentation();
    void bufferedRepliesAllHandled();
    void unexpectedCode_data();
    void unexpectedCode();
    void refusedConnection();
    void serverCloses_data();
    void serverCloses();
    void serviceClosing_data();
    void serviceClosing();
    void silentQuit_data();
    void silentQuit();
    void connectTimeout();
    void silentServerThenDelete();
    void slowButMovingDialogue();
    void failureStaysFailure();
    void noGreetingWithinConnectionTimeout_data();
    void noGreetingWithinConnectionTimeout();
    void mailAfterTimedOutDialogue();
    void unopenableLogFile();
    void unopenableAdditionalFile();
    void lineBreakRefused_data();
    void lineBreakRefused();
    void twoMailsInARow();
    void utf8WhateverTheLocale_data();
    void utf8WhateverTheLocale();
    void nonAsciiAddressWithoutSmtpUtf8_data();
    void nonAsciiAddressWithoutSmtpUtf8();
    void passwordNeverReported();
    void credentialsQuoted_data();
    void credentialsQuoted();
    void closeConnectionIsHarmless();
    void streamedMessage_data();
    void streamedMessage();
    void attachmentChangesSize_data();
    void attachmentChangesSize();
    void specialFileNeverWaits_data();
    void specialFileNeverWaits();
    void malformedReply_data();
    void malformedReply();
    void replyTooLong_data();
    void replyTooLong();
    void addressRefused_data();
    void addressRefused();
    void startTlsRefused_data();
    void startTlsRefused();
    void startTlsDropsPlainTextAfterReply();
    void tlsNeverFallsBackToPlainText_data();
    void tlsNeverFallsBackToPlainText();
    void tlsHandshakeTimeLimits_data();
    void tlsHandshakeTimeLimits();
    void chosenLogin_data();
    void chosenLogin();
};

void tst_SmtpMailer::init()
{
    dialogueWaitMsecs = 10000;
}

void tst_SmtpMailer::cleanup()
{
    MessageCapture::messages().clear();
}

void tst_SmtpMailer::newMailer()
{
    SmtpMailer mailer;
    QCOMPARE(mailer.getTimeout(), 30000);
    QCOMPARE(mailer.timeout, 30000);
    QCOMPARE(mailer.port, 25);
    QCOMPARE(mailer.user, defaultMailAddress);
    QCOMPARE(mailer.password, defaultMailPassword);
    QCOMPARE(mailer.host, defaultSmtpHost);
    QCOMPARE(mailer.parent(), nullptr);
    mailer.timeout = 1234;
    QCOMPARE(mailer.getTimeout(), 1234);

    // The signal, then the five socket slots, reachable by their signatures.
    const QMetaObject *meta = mailer.metaObject();
    QStringList methods;
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i)
        methods << QString::fromLatin1(meta->method(i).methodSignature());
    QCOMPARE(
        methods,
        QStringList({"status(QString)", "stateChanged(QAbstractSocket::SocketState)",
                     "errorReceived(QAbstractSocket::SocketError)", "disconnected()", "connected()", "readyRead()"}));
    QCOMPARE(meta->method(meta->methodOffset()).methodType(), QMetaMethod::Signal);
    QCOMPARE(meta->method(meta->methodOffset() + 1).access(), QMetaMethod::Private);

    QCOMPARE(mailer.children().size(), 1);
    QVERIFY(qobject_cast<QTcpSocket *>(mailer.children().first()));
}

void tst_SmtpMailer::successfulMail_data()
{
    QTest::addColumn<bool>("withAttachment");
    QTest::newRow("no attachment") << false;
    QTest::newRow("one attachment") << true;
}

void tst_SmtpMailer::successfulMail()
{
    QFETCH(bool, withAttachment);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString attachment = writeFile(dir, QStringLiteral("logging.1.log"), "one\ntwo\n");

    SmtpPeer peer({goodScript()});
    QVERIFY(peer.listen());
    Mailer m(peer.port());
    int stepsAtMessageSent = -1;
    QObject::connect(m.mailer.get(), &SmtpMailer::status, [&](const QString &text) {
        if (text == QLatin1String("Message sent"))
            stepsAtMessageSent = peer.stepsDone();
    });

    m.send(QStringLiteral("Logs"), QStringLiteral("Here they are"),
           withAttachment ? QStringList{attachment} : QStringList{});

    QCOMPARE(m.texts(), QStringList{"Message sent"});
    // Reported on the answer to the message, before the one to QUIT.
    QCOMPARE(stepsAtMessageSent, 9);
    QTRY_COMPARE_WITH_TIMEOUT(peer.closedConnections(), 1, 5000);
    const QByteArray message = plainHead + (withAttachment ? onePart : QByteArray()) + closingBoundary;
    QCOMPARE(peer.received(), joined(commands(message)));
    QCOMPARE(m.socket()->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(peer.connections(), 1);
}

void tst_SmtpMailer::replySegmentation_data()
{
    QTest::addColumn<QList<QByteArray>>("ehlo");
    QTest::newRow("one packet") << QList<QByteArray>{"250-peer\r\n250-SIZE 1000\r\n250 AUTH LOGIN\r\n"};
    QTest::newRow("a packet per line") << QList<QByteArray>{"250-peer\r\n", "250-SIZE 1000\r\n", "250 AUTH LOGIN\r\n"};
    QTest::newRow("split in a continuation line") << QList<QByteArray>{"250-pe", "er\r\n250 AUTH LOGIN\r\n"};
    QTest::newRow("split in the final line") << QList<QByteArray>{"250-peer\r\n250 A", "UTH LOGIN\r\n"};
    QTest::newRow("split in the final code") << QList<QByteArray>{"250-peer\r\n25", "0 AUTH LOGIN\r\n"};
    QTest::newRow("split before the LF") << QList<QByteArray>{"250-peer\r\n250 AUTH LOGIN\r", "\n"};
    QTest::newRow("continuation lines with another code")
        << QList<QByteArray>{"354-peer\r\n", "354-SIZE\r\n", "250 AUTH LOGIN\r\n"};
}

// However the reply to EHLO is cut into segments, it is handled once, on its
// final line, and the mail goes through.
void tst_SmtpMailer::replySegmentation()
{
    QFETCH(QList<QByteArray>, ehlo);
    SmtpPeer peer({goodScript(ehlo)}, 60);
    QVERIFY(peer.listen());
    Mailer m(peer.port());
    m.send(QStringLiteral("Logs"), QStringLiteral("Here they are"));
    QCOMPARE(m.texts(), QStringList{"Message sent"});
    QTRY_COMPARE_WITH_TIMEOUT(peer.closedConnections(), 1, 5000);
    QCOMPARE(peer.received(), joined(commands(plainHead + closingBoundary)));
}

// The answer to the message and an early answer to QUIT arrive together: the
// second, still buffered, closes the connection without further data.
void tst_SmtpMailer::bufferedRepliesAllHandled()
{
    Script script = goodScript();
    script[8] = SmtpPeer::onData("250 2.0.0 Ok: queued\r\n221 2.0.0 Bye\r\n");
    script.removeLast(); // and no answer to QUIT, nor a close
    SmtpPeer peer({script});
    QVERIFY(peer.listen());
    Mailer m(peer.port());
    m.send(QStringLiteral("Logs"), QStringLiteral("Here they are"));
    QCOMPARE(m.texts(), QStringList{"Message sent"});
    QVERIFY2(m.elapsed < 5000, QByteArray::number(m.elapsed));
    QCOMPARE(m.socket()->state(), QAbstractSocket::UnconnectedState);
    QTRY_COMPARE_WITH_TIMEOUT(peer.closedConnections(), 1, 5000);
}

void tst_SmtpMailer::unexpectedCode_data()
{
    QTest::addColumn<int>("step"); // the step of the script that refuses
    const char *states[]
        = {"WaitGreeting",    "WaitEhloReply",      "WaitUserPrompt", "WaitPasswordPrompt", "WaitAuthResult",
           "WaitSenderReply", "WaitRecipientReply", "WaitDataReply",  "WaitMessageReply"};
    for (int step = 0; step < 9; ++step)
        QTest::newRow(states[step]) << step;
}

// An unexpected code in any state: the one failure status with the reply
// lines as read, on one line, then QUIT, and the server's answer ends
// sendMail at once.
void tst_SmtpMailer::unexpectedCode()
{
    QFETCH(int, step);
    const QByteArray refusal = "554-5.7.1 first line\r\n554 5.7.1 second line\r\n";
    Script script = goodScript().mid(0, step + 1);
    script[step].chunks = {refusal};
    script << SmtpPeer::onLineClose({"221 2.0.0 Bye\r\n"});
    SmtpPeer peer({script});
    QVERIFY(peer.listen());
    Mailer m(peer.port());
    m.send(QStringLiteral("Logs"), QStringLiteral("Here they are"));

    QCOMPARE(m.texts(), QStringList{"Failed to send message (554-5.7.1 first line / 554 5.7.1 second line)"});
    QVERIFY2(m.elapsed < 5000, QByteArray::number(m.elapsed));
    QCOMPARE(m.socket()->state(), QAbstractSocket::UnconnectedState);
    QTRY_COMPARE_WITH_TIMEOUT(peer.closedConnections(), 1, 5000);
    QCOMPARE(peer.received(), joined(commands(plainHead + closingBoundary), step) + "QUIT\r\n");
}

void tst_SmtpMailer::refusedConnection()
{
    Mailer m(closedPort());
    m.send(QStringLiteral("Logs"), QStringLiteral("body"));
    QCOMPARE(m.texts(), QStringList{"Connection failed: (0) Connection refused "});
    QCOMPARE(m.socket()->state(), QAbstractSocket::UnconnectedState);
}

void tst_SmtpMailer::serverCloses_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<int>("written"); // commands the mailer got to write
    const Script good = goodScript();
    QTest::newRow("before the greeting") << Script{{QByteArray(), {}, true}} << 0;
    QTest::newRow("after EHLO") << Script{good[0], SmtpPeer::onLineClose()} << 1;
    QTest::newRow("after continuation lines")
        << Script{good[0], SmtpPeer::onLineClose({"250-peer\r\n250-SIZE 1000\r\n"})} << 1;
    QTest::newRow("after half a final line") << Script{good[0], SmtpPeer::onLineClose({"250-peer\r\n250 AUTH"})} << 1;
    QTest::newRow("after half a prompt") << Script{good[0], good[1], SmtpPeer::onLineClose({"334 VXNl"})} << 2;
    QTest::newRow("during the message") << good.mid(0, 8) + Script{{"\r\n.\r\n", {}, true}} << 8;
}

// A server that closes mid-dialogue gives one status, from errorReceived, and
// a reply left incomplete is never acted on.
void tst_SmtpMailer::serverCloses()
{
    QFETCH(Script, script);
    QFETCH(int, written);
    SmtpPeer peer({script});
    QVERIFY(peer.listen());
    Mailer m(peer.port());
    m.send(QStringLiteral("Logs"), QStringLiteral("Here they are"));
    QCOMPARE(m.texts(), QStringList{"Connection failed: (1) The remote host closed the connection "});
    QVERIFY2(m.elapsed < 5000, QByteArray::number(m.elapsed));
    QTRY_COMPARE_WITH_TIMEOUT(peer.closedConnections(), 1, 5000);
    QCOMPARE(peer.received(), joined(commands(plainHead + closingBoundary), written));
}

void tst_SmtpMailer::serviceClosing_data()
{
    QTest::addColumn<int>("step"); // of the script that answers 421 and closes
    QTest::newRow("greeting") << 0;
    QTest::newRow("after EHLO") << 1;
    QTest::newRow("after MAIL FROM") << 5;
    QTest::newRow("after the message") << 8;
}

// RFC 5321 3.8: a server that ends the service answers 421 and closes. One
// mail, one status: the 421, and not the closed connection after it.
void tst_SmtpMailer::serviceClosing()
{
    QFETCH(int, step);
    Script script = goodScript().mid(0, step + 1);
    script[step].chunks = {"421 4.3.2 Service shutting down\r\n"};
    script[step].close = true;
    SmtpPeer peer({script});
    QVERIFY(peer.listen());
    Mailer m(peer.port());
    m.send(QStringLiteral("Logs"), QStringLiteral("Here they are"));
    QVERIFY2(m.elapsed < 5000, QByteArray::number(m.elapsed));
    QTRY_COMPARE_WITH_TIMEOUT(peer.closedConnections(), 1, 5000);
    // Whatever the socket still reports once the event loop runs.
    QCoreApplication::processEvents();
    QCOMPARE(m.texts(), QStringList{"Failed to send message (421 4.3.2 Service shutting down)"});
    QCOMPARE(m.socket()->state(), QAbstractSocket::UnconnectedState);
}

void tst_SmtpMailer::silentQuit_data()
{
    QTest::addColumn<int>("step"); // of the script after which the server falls silent
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<int>("bound"); // of the wait for the answer to QUIT
    QTest::newRow("after Message sent") << 8 << QByteArray("250 2.0.0 Ok: queued\r\n") << 5000 << 2000;
    QTest::newRow("after a refusal") << 5 << QByteArray("550 5.1.0 Sender rejected\r\n") << 1000 << 1000;
    QTest::newRow("connect time-out shorter") << 8 << QByteArray("250 2.0.0 Ok: queued\r\n") << 500 << 500;
}

// A server that never answers QUIT, and keeps the connection: once the
// outcome is known, sendMail waits a short bound for the answer, not the
// dialogue's two minutes, drops the connection and reports nothing more.
void tst_SmtpMailer::silentQuit()
{
    QFETCH(int, step);
    QFETCH(QByteArray, reply);
    QFETCH(int, timeout);
    QFETCH(int, bound);
    Script script = goodScript().mid(0, step + 1);
    script[step].chunks = {reply};
    SmtpPeer peer({script});
    QVERIFY(peer.listen());
    dialogueWaitMsecs = 120000;
    Mailer m(peer.port(), timeout);
    QElapsedTimer clock;
    qint64 outcomeAt = -1;
    QObject::connect(m.mailer.get(), &SmtpMailer::status, [&] { outcomeAt = clock.elapsed(); });
    clock.start();
    m.send(QStringLiteral("Logs"), QStringLiteral("Here they are"));
    const qint64 afterOutcome = clock.elapsed() - outcomeAt;
    QCOMPARE(m.statuses.size(), 1);
    QVERIFY2(afterOutcome >= bound - 50 && afterOutcome < bound + 1000, QByteArray::number(afterOutcome));
    QCOMPARE(m.socket()->state(), QAbstractSocket::UnconnectedState);
    QTRY_COMPARE_WITH_TIMEOUT(peer.closedConnections(), 1, 5000);
    QVERIFY(peer.received().endsWith("QUIT\r\n"));
    QCoreApplication::processEvents();
    QCOMPARE(m.statuses.size(), 1);
}

// No connection within the mailer's timeout: sendMail's own status, once.
void tst_SmtpMailer::connectTimeout()
{
    FullBacklog backlog;
    if (!backlog.full)
        QSKIP("the loopback listener completed every connection; no way to make a connect hang");
    Mailer m(backlog.port, 300);
    m.send(QStringLiteral("Logs"), QStringLiteral("body"));
    QCOMPARE(m.texts(), QStringList{"Connection failed: Socket operation timed out"});
    QVERIFY2(m.elapsed >= 250 && m.elapsed < 5000, QByteArray::number(m.elapsed));
    QCOMPARE(m.socket()->state(), QAbstractSocket::UnconnectedState);
}

// A server that falls silent after EHLO: the dialogue wait ends with the
// socket's time-out error and drops the connection at once, without QUIT;
// deleting the mailer then reports nothing further.
void tst_SmtpMailer::silentServerThenDelete()
{
    SmtpPeer peer({{SmtpPeer::onConnect("220 peer.example ESMTP\r\n")}});
    QVERIFY(peer.listen());
    dialogueWaitMsecs = 300;
    Mailer m(peer.port());
    m.send(QStringLiteral("Logs"), QStringLiteral("body"));
    QCOMPARE(m.texts(), QStringList{"Connection failed: (5) Network operation timed out "});
    QVERIFY2(m.elapsed >= 250 && m.elapsed < 5000, QByteArray::number(m.elapsed));
    QCOMPARE(m.socket()->state(), QAbstractSocket::UnconnectedState);
    QTRY_COMPARE_WITH_TIMEOUT(peer.closedConnections(), 1, 5000);

    m.mailer.reset();
    QCOMPARE(m.statuses.size(), 1);
    QCOMPARE(peer.received(), QByteArray("EHLO localhost\r\n"));
}

// The dialogue's limit counts from the last reply: a dialogue that takes
// far longer than the limit, each reply within it, completes.
void tst_SmtpMailer::slowButMovingDialogue()
{
    Script slow;
    for (SmtpPeer::Step step : goodScript()) {
        step.chunks.prepend(QByteArray()); // each reply one gap late
        slow << step;
    }
    SmtpPeer peer({slow}, 400);
    QVERIFY(peer.listen());
    dialogueWaitMsecs = 1000;
    Mailer m(peer.port());
    m.send(QStringLiteral("Logs"), QStringLiteral("Here they are"));
    QCOMPARE(m.texts(), QStringList{"Message sent"});
    QVERIFY2(m.elapsed > 1000, QByteArray::number(m.elapsed));
}

// A server that accepts the message only after the limit has passed: the
// failure is reported, the connection dropped at once (the server discards
// the message), and nothing follows the failure, "Message sent" least of all.
void tst_SmtpMailer::failureStaysFailure()
{
    Script late = goodScript();
    for (SmtpPeer::Step &step : late) {
        if (step.until == "\r\n.\r\n")
            step.chunks.prepend(QByteArray());
    }
    SmtpPeer peer({late}, 1500);
    QVERIFY(peer.listen());
    dialogueWaitMsecs = 300;
    Mailer m(peer.port());
    m.send(QStringLiteral("Logs"), QStringLiteral("Here they are"));
    QCOMPARE(m.texts(), QStringList{"Connection failed: (5) Network operation timed out "});
    QCOMPARE(m.socket()->state(), QAbstractSocket::UnconnectedState);
    QTRY_COMPARE_WITH_TIMEOUT(peer.closedConnections(), 1, 5000);
    // The server's late acceptance is due now (its step counted).
    QTRY_COMPARE_WITH_TIMEOUT(peer.stepsDone(), late.size() - 1, 10000);
    QCoreApplication::processEvents();
    QCOMPARE(m.texts(), QStringList{"Connection failed: (5) Network operation timed out "});
    QVERIFY(!peer.received().contains("QUIT"));
}

void tst_SmtpMailer::noGreetingWithinConnectionTimeout_data()
{
    QTest::addColumn<SmtpMailer::Security>("security");
    QTest::newRow("plain") << SmtpMailer::PlainText;
    QTest::newRow("STARTTLS") << SmtpMailer::StartTls;
}

// A server that does not speak first (a STARTTLS mail sent to a TLS port,
// where both sides wait): a failure of the connection within its time-out,
// not a wait of the dialogue's limit.
void tst_SmtpMailer::noGreetingWithinConnectionTimeout()
{
    QFETCH(SmtpMailer::Security, security);
    SmtpPeer peer({Script{}});
    QVERIFY(peer.listen());
    dialogueWaitMsecs = 60000;
    Mailer m(peer.port(), 500);
    m.mailer->security = security;
    m.send(QStringLiteral("Logs"), QStringLiteral("body"));
    QCOMPARE(m.texts(), QStringList{"Connection failed: (5) Network operation timed out "});
    QVERIFY2(m.elapsed >= 400 && m.elapsed < 30000, QByteArray::number(m.elapsed));
    QCOMPARE(m.socket()->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(peer.received(), QByteArray());
}

// After a timed-out dialogue the next mail starts a dialogue of its own from
// the greeting, on a connection of its own.
void tst_SmtpMailer::mailAfterTimedOutDialogue()
{
    SmtpPeer peer({{SmtpPeer::onConnect("220 peer.example ESMTP\r\n")}, goodScript()});
    QVERIFY(peer.listen());
    dialogueWaitMsecs = 300;
    Mailer m(peer.port());
    m.send(QStringLiteral("Logs"), QStringLiteral("body"));
    QCOMPARE(m.socket()->state(), QAbstractSocket::UnconnectedState);

    m.setDialogueWait(10000);
    m.send(QStringLiteral("Logs"), QStringLiteral("Here they are"));
    QCOMPARE(m.texts(), QStringList({"Connection failed: (5) Network operation timed out ", "Message sent"}));
    QCOMPARE(peer.connections(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(peer.closedConnections(), 2, 5000);
    QCOMPARE(peer.received(0), QByteArray("EHLO localhost\r\n"));
    QCOMPARE(peer.received(1), joined(commands(plainHead + closingBoundary)));
}

// An unopenable log file stops the mail before any connection is made.
void tst_SmtpMailer::unopenableLogFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString readable = writeFile(dir, QStringLiteral("logging.log"), "text\n");
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("logging.1.log"))); // exists, cannot be opened as a file
    SmtpPeer peer({goodScript()});
    QVERIFY(peer.listen());
    Mailer m(peer.port());
    {
        MessageCapture capture;
        m.send(QStringLiteral("Logs"), QStringLiteral("body"),
               {readable, dir.filePath(QStringLiteral("missing.log")), dir.filePath(QStringLiteral("logging.1.log")),
                readable});
    }
    QCOMPARE(MessageCapture::messages(), QStringList{"Couldn't open the file"});
    QCOMPARE(m.texts(), QStringList{"Failed to send message: noit possible to open attachment files"});
    QCOMPARE(m.socket()->state(), QAbstractSocket::UnconnectedState);
    QVERIFY(peer.sentinelIsConnection(0)); // no connection before it
}

// An unopenable file in the middle of the extra files ends that list only.
void tst_SmtpMailer::unopenableAdditionalFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString log = writeFile(dir, QStringLiteral("logging.log"), "log line\n");
    const QString first = writeFile(dir, QStringLiteral("first.txt"), "first");
    const QString last = writeFile(dir, QStringLiteral("last.txt"), "last");
    const QString folder = dir.filePath(QStringLiteral("folder.txt"));
    QVERIFY(QDir().mkdir(folder));
    SmtpPeer peer({goodScript()});
    QVERIFY(peer.listen());
    Mailer m(peer.port());
    {
        MessageCapture capture;
        m.send(QStringLiteral("Logs"), QStringLiteral("Here they are"), {dir.filePath(QStringLiteral("gone.log")), log},
               {first, dir.filePath(QStringLiteral("gone.txt")), folder, last, first});
    }
    QCOMPARE(MessageCapture::messages(), QStringList{"Couldn't open the file"});
    QCOMPARE(m.texts(), QStringList{"Message sent"});
    QTRY_COMPARE_WITH_TIMEOUT(peer.closedConnections(), 1, 5000);
    QCOMPARE(peer.received(), joined(commands(plainMail({{log, "log line\n"}, {first, "first"}}))));
}

void tst_SmtpMailer::lineBreakRefused_data()
{
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("subject");
    QTest::newRow("LF in to") << "ops@example.org>\nRCPT TO:<x@example.org" << mailSender << "Logs";
    QTest::newRow("CR in to") << "ops@example.org\r" << mailSender << "Logs";
    QTest::newRow("CR LF in from") << recipient << "app@example.org\r\nBcc: x@example.org"
                                   << "Logs";
    QTest::newRow("LF in subject") << recipient << mailSender << "Logs\n\n.\nDATA";
    QTest::newRow("CR in subject") << recipient << mailSender << "Logs\rX-Injected: yes";
}

void tst_SmtpMailer::lineBreakRefused()
{
    QFETCH(QString, to);
    QFETCH(QString, from);
    QFETCH(QString, subject);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir().mkdir(dir.filePath(QStringLiteral("unopenable.log"))));
    SmtpPeer peer({goodScript()});
    QVERIFY(peer.listen());
    Mailer m(peer.port());
    {
        MessageCapture capture;
        m.send(subject, QStringLiteral("body"), {dir.filePath(QStringLiteral("unopenable.log"))}, {}, to, from);
    }
    QCOMPARE(m.texts(), QStringList{"Failed to send message: line break in recipient, sender or subject"});
    QCOMPARE(MessageCapture::messages(), QStringList()); // refused before any file is read
    QCOMPARE(m.socket()->state(), QAbstractSocket::UnconnectedState);
    QVERIFY(peer.sentinelIsConnection(0)); // no connection before it
}

// One socket and stream for every mail; each starts afresh from the greeting.
void tst_SmtpMailer::twoMailsInARow()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString attachment = writeFile(dir, QStringLiteral("logging.1.log"), "one\ntwo\n");
    Script refusing = goodScript().mid(0, 6);
    refusing[5].chunks = {"550 5.1.0 Sender rejected\r\n"};
    refusing << SmtpPeer::onLineClose({"221 Bye\r\n"});
    SmtpPeer peer({goodScript(), refusing, goodScript()});
    QVERIFY(peer.listen());
    Mailer m(peer.port());
    QTcpSocket *socket = m.socket();

    m.send(QStringLiteral("Logs"), QStringLiteral("Here they are"), {attachment});
    m.send(QStringLiteral("Second"), QStringLiteral("again"), {}, {}, QStringLiteral("second@example.org"));
    m.send(QStringLiteral("Logs"), QStringLiteral("Here they are"));

    QCOMPARE(m.texts(),
             QStringList({"Message sent", "Failed to send message (550 5.1.0 Sender rejected)", "Message sent"}));
    QCOMPARE(m.socket(), socket);
    QTRY_COMPARE_WITH_TIMEOUT(peer.closedConnections(), 3, 5000);
    QCOMPARE(peer.received(0), joined(commands(plainHead + onePart + closingBoundary)));
    QCOMPARE(peer.received(1), joined(commands(QByteArray()), 5) + "QUIT\r\n");
    QCOMPARE(peer.received(2), joined(commands(plainHead + closingBoundary)));
}

// The commands go out in UTF-8 even when the locale's codec is another one.
// Text that is no valid UTF-16 goes out as QString::toUtf8 writes it: a lone
// surrogate becomes '?', under Qt 5 and Qt 6 alike (Qt 6's text stream alone
// would write U+FFFD).
void tst_SmtpMailer::utf8WhateverTheLocale_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QByteArrayList>("sent"); // parts of what the server receives
    QTest::addColumn<QByteArray>("sentSubject");
    QTest::addColumn<QByteArray>("textPart");
    QTest::newRow("non-ASCII") << QString::fromUtf8("jörg@exämple.org") << QString::fromUtf8("łukasz@example.org")
                               << QString::fromUtf8("Grüße") << QString::fromUtf8("Käse €\n.ünd")
                               << QByteArrayList{"MAIL FROM:<j\xc3\xb6rg@ex\xc3\xa4mple.org> SMTPUTF8\r\n",
                                                 "RCPT TO:<\xc5\x82ukasz@example.org>\r\n"}
                               << QByteArray("=?utf-8?B?R3LDvMOfZQ==?=")
                               << utf8TextPart("K\xc3\xa4se \xe2\x82\xac\r\n.\xc3\xbcnd\r\n");
    const QChar high(0xD800);
    const QChar low(0xDC00);
    QTest::newRow("lone surrogates") << QStringLiteral("a") + high + QStringLiteral("b@example.org")
                                     << QStringLiteral("c") + low + QStringLiteral("@example.org")
                                     << QStringLiteral("s") + low + high
                                     << QStringLiteral("body ") + high + QStringLiteral(" end")
            + high << QByteArrayList{"MAIL FROM:<a?b@example.org>\r\n", "RCPT TO:<c?@example.org>\r\n"}
                                     << QByteArray("=?utf-8?B?cz8/?=") << utf8TextPart("body ? end?\r\n");
}

void tst_SmtpMailer::utf8WhateverTheLocale()
{
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QString, subject);
    QFETCH(QString, body);
    QFETCH(QByteArrayList, sent);
    QFETCH(QByteArray, sentSubject);
    QFETCH(QByteArray, textPart);
    const testsupport::Latin1LocaleCodec latin1;
    // A non-ASCII address needs SMTPUTF8, offered here.
    SmtpPeer peer({goodScript({"250-peer.example\r\n250-AUTH LOGIN\r\n250-SMTPUTF8\r\n250 HELP\r\n"})});
    QVERIFY(peer.listen());
    Mailer m(peer.port());
    m.send(subject, body, {}, {}, to, from);
    QCOMPARE(m.texts(), QStringList{"Message sent"});
    QTRY_COMPARE_WITH_TIMEOUT(peer.closedConnections(), 1, 5000);
    QCOMPARE(peer.received(), joined(commands(mailHead(to, from, sentSubject, textPart) + closingBoundary, from, to)));
    for (const QByteArray &part : sent)
        QVERIFY2(peer.received().contains(part), part.constData());
}

void tst_SmtpMailer::nonAsciiAddressWithoutSmtpUtf8_data()
{
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("from");
    QTest::newRow("sender") << recipient << QString::fromUtf8("jörg@example.org");
    QTest::newRow("recipient") << QString::fromUtf8("ops@exämple.org") << mailSender;
}

// RFC 6531: an address beyond ASCII goes out only with SMTPUTF8. A server that
// does not offer it gets no MAIL FROM: the mail fails after EHLO, with the
// offer in the status, and QUIT ends it.
void tst_SmtpMailer::nonAsciiAddressWithoutSmtpUtf8()
{
    QFETCH(QString, to);
    QFETCH(QString, from);
    const QByteArray ehlo = "250-peer.example\r\n250-AUTH LOGIN\r\n250 8BITMIME\r\n";
    Script script = goodScript({ehlo}).mid(0, 2);
    script << SmtpPeer::onLineClose({"221 2.0.0 Bye\r\n"});
    SmtpPeer peer({script});
    QVERIFY(peer.listen());
    Mailer m(peer.port());
    m.send(QStringLiteral("Logs"), QStringLiteral("Here they are"), {}, {}, to, from);
    QCOMPARE(m.texts(),
             QStringList{"Failed to send message: SMTPUTF8 not offered (250-peer.example / 250-AUTH LOGIN "
                         "/ 250 8BITMIME)"});
    QVERIFY2(m.elapsed < 5000, QByteArray::number(m.elapsed));
    QTRY_COMPARE_WITH_TIMEOUT(peer.closedConnections(), 1, 5000);
    QCOMPARE(peer.received(), QByteArray("EHLO localhost\r\nQUIT\r\n"));
}

// Neither the password nor its Base64 form shows in a status or a Qt message.
void tst_SmtpMailer::passwordNeverReported()
{
    Script script = goodScript().mid(0, 5);
    script[4].chunks = {"535 5.7.8 Authentication credentials invalid\r\n"};
    script << SmtpPeer::onLineClose({"221 Bye\r\n"});
    SmtpPeer peer({script, {SmtpPeer::onConnect("220 peer\r\n"), SmtpPeer::onLineClose()}});
    QVERIFY(peer.listen());
    Mailer m(peer.port());
    {
        MessageCapture capture;
        m.send(QStringLiteral("Logs"), QStringLiteral("body"));
        m.send(QStringLiteral("Logs"), QStringLiteral("body"));
    }
    QCOMPARE(m.texts(),
             QStringList({"Failed to send message (535 5.7.8 Authentication credentials invalid)",
                          "Connection failed: (1) The remote host closed the connection "}));
    QTRY_COMPARE_WITH_TIMEOUT(peer.closedConnections(), 2, 5000);
    QVERIFY(peer.received(0).contains(base64Line(password)));
    const QString encoded = QString::fromLatin1(password.toUtf8().toBase64());
    for (const QString &text : m.texts() + MessageCapture::messages()) {
        QVERIFY2(!text.contains(password), qPrintable(text));
        QVERIFY2(!text.contains(encoded), qPrintable(text));
    }
}

Q_DECLARE_METATYPE(SmtpMailer::Authentication)

void tst_SmtpMailer::credentialsQuoted_data()
{
    QTest::addColumn<SmtpMailer::Authentication>("authentication");
    QTest::addColumn<QByteArray>("quoted"); // what the refusal quotes of the login
    QTest::addColumn<QString>("shown");     // in the status instead
    const QByteArray plain = QByteArray('\0' + user.toUtf8() + '\0' + password.toUtf8()).toBase64();
    QTest::newRow("the password") << SmtpMailer::AuthLogin << password.toUtf8() << "***";
    QTest::newRow("its Base64") << SmtpMailer::AuthLogin << password.toUtf8().toBase64() << "***";
    QTest::newRow("the user's Base64") << SmtpMailer::AuthLogin << user.toUtf8().toBase64() << "***";
    QTest::newRow("AUTH PLAIN's Base64") << SmtpMailer::AuthPlain << plain << "***";
    QTest::newRow("the user's Base64 and the password")
        << SmtpMailer::AuthLogin << user.toUtf8().toBase64() + " " + password.toUtf8() << "*** ***";
}

// A 535 that quotes the login back, then silence (no answer to QUIT, no
// close): the status shows none of it, and the mail ends at once, without
// waiting for that server.
void tst_SmtpMailer::credentialsQuoted()
{
    QFETCH(SmtpMailer::Authentication, authentication);
    QFETCH(QByteArray, quoted);
    QFETCH(QString, shown);
    Script script = goodScript().mid(0, authentication == SmtpMailer::AuthPlain ? 3 : 5);
    script.last().chunks
        = {"535-5.7.8 Authentication credentials invalid:\r\n535 5.7.8 you sent " + quoted + ", try again\r\n"};
    SmtpPeer peer({script});
    QVERIFY(peer.listen());
    dialogueWaitMsecs = 120000;
    Mailer m(peer.port());
    m.mailer->setAuthentication(authentication);
    {
        MessageCapture capture;
        m.send(QStringLiteral("Logs"), QStringLiteral("body"));
    }
    QCOMPARE(m.texts(),
             QStringList{"Failed to send message (535-5.7.8 Authentication credentials invalid: / 535 5.7.8 "
                         "you sent "
                         + shown + ", try again)"});
    QVERIFY2(m.elapsed < 1000, QByteArray::number(m.elapsed));
    QCOMPARE(m.socket()->state(), QAbstractSocket::UnconnectedState);
    QTRY_COMPARE_WITH_TIMEOUT(peer.closedConnections(), 1, 5000);
    QVERIFY(peer.received().endsWith("QUIT\r\n"));
    for (const QString &text : m.texts() + MessageCapture::messages()) {
        QVERIFY2(!text.contains(password), qPrintable(text));
        QVERIFY2(!text.contains(QString::fromLatin1(password.toUtf8().toBase64())), qPrintable(text));
        QVERIFY2(!text.contains(QString::fromLatin1(user.toUtf8().toBase64())), qPrintable(text));
    }
}

void tst_SmtpMailer::closeConnectionIsHarmless()
{
    SmtpPeer peer({goodScript()});
    QVERIFY(peer.listen());
    Mailer m(peer.port());
    m.mailer->closeConnection();
    m.mailer->closeConnection();
    QCOMPARE(m.statuses.size(), 0);
    // The detached stream is bound again by the next mail.
    m.send(QStringLiteral("Logs"), QStringLiteral("Here they are"));
    QCOMPARE(m.texts(), QStringList{"Message sent"});
    m.mailer->closeConnection();
    QCOMPARE(m.statuses.size(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(peer.closedConnections(), 1, 5000);
    QCOMPARE(peer.received(), joined(commands(plainHead + closingBoundary)));
}

// Content that is the same for a size wherever it is made.
QByteArray content(int size, int seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 x = 2463534242u + quint32(seed);
    for (char &c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x);
    }
    return bytes;
}

void tst_SmtpMailer::streamedMessage_data()
{
    QTest::addColumn<QList<int>>("sizes");
    const int line = mailtext::base64LineBytes;
    const int chunk = mailtext::MessageStream::chunkBytes;
    QTest::newRow("empty") << QList<int>{0};
    QTest::newRow("one byte") << QList<int>{1};
    QTest::newRow("two bytes") << QList<int>{2};
    QTest::newRow("around one line") << QList<int>{line - 1, line, line + 1};
    QTest::newRow("around one chunk") << QList<int>{chunk - 1, chunk, chunk + 1};
    QTest::newRow("several chunks and empty files") << QList<int>{0, 3 * chunk + 5, 0};
    // More than the socket is given at once: the buffer is topped up as it drains.
    QTest::newRow("3 MB") << QList<int>{3 << 20, 1000, 1 << 20};
}

// The message goes out as it is composed, file by file in chunks: byte for
// byte the expected text, whole to a mail reader, and its progress reported
// on the way.
void tst_SmtpMailer::streamedMessage()
{
    QFETCH(QList<int>, sizes);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QStringList files;
    QList<QPair<QString, QByteArray>> attachments;
    for (int i = 0; i < sizes.size(); ++i) {
        const QByteArray bytes = content(sizes[i], i);
        // A name that is not ASCII: its encoded bytes count in the total.
        files << writeFile(dir, QString::fromUtf8("f\xc3\xa4il%1.log").arg(i), bytes);
        attachments.append({files.last(), bytes});
    }
    SmtpPeer peer({goodScript()});
    QVERIFY(peer.listen());
    Mailer m(peer.port());
    QSignalSpy progress(m.mailer.get(), &SmtpMailer::mailProgress);
    m.send(QStringLiteral("Logs"), QStringLiteral("Here they are"), files.mid(0, 1), files.mid(1));
    QCOMPARE(m.texts(), QStringList{"Message sent"});
    QTRY_COMPARE_WITH_TIMEOUT(peer.closedConnections(), 1, 5000);
    const QByteArray message = plainMail(attachments);
    QCOMPARE(peer.received(), joined(commands(message)));
    // What a mail reader makes of it: the text and every file, whole.
    const QJsonObject parsed = parsedMessage(peer.received());
    QVERIFY2(!parsed.isEmpty(), "mailparts.py failed");
    QCOMPARE(parsed.value(QLatin1String("defects")).toArray(), QJsonArray());
    const QJsonArray parts = parsed.value(QLatin1String("parts")).toArray();
    QCOMPARE(parts.size(), 1 + attachments.size());
    QCOMPARE(parts.at(0).toObject().value(QLatin1String("payload")).toString(),
             QString::fromLatin1(QByteArray("Here they are\r\n").toBase64()));
    for (int i = 0; i < attachments.size(); ++i) {
        const QJsonObject part = parts.at(i + 1).toObject();
        // The name itself, from RFC 2231, and no other.
        const QString name = QFileInfo(attachments[i].first).fileName();
        QCOMPARE(part.value(QLatin1String("filenames")).toArray(), QJsonArray({name}));
        QCOMPARE(part.value(QLatin1String("filename")).toString(), name);
        QCOMPARE(part.value(QLatin1String("header_defects")).toArray(), QJsonArray());
        QCOMPARE(part.value(QLatin1String("disposition")).toString(), QStringLiteral("attachment"));
        QVERIFY(QByteArray::fromBase64(part.value(QLatin1String("payload")).toString().toLatin1())
                == attachments[i].second);
    }

    QVERIFY(progress.size() >= 2);
    const qint64 total = message.size();
    QCOMPARE(progress.first(), (QList<QVariant>{qint64(0), total}));
    QCOMPARE(progress.last(), (QList<QVariant>{total, total}));
    qint64 before = 0;
    for (const QList<QVariant> &args : qAsConst(progress)) {
        const qint64 sent = args.at(0).toLongLong();
        QCOMPARE(args.at(1).toLongLong(), total);
        QVERIFY(sent >= before);
        QVERIFY2(sent - before <= (1 << 20) + mailtext::MessageStream::chunkBytes * 2, QByteArray::number(sent));
        before = sent;
    }
}

void tst_SmtpMailer::attachmentChangesSize_data()
{
    QTest::addColumn<bool>("grows");
    QTest::newRow("grows") << true;
    QTest::newRow("is cut short") << false;
}

// A log file written to, or emptied, after the mail has opened it: its part
// holds what the file had then, or what is left of it, and the message stays
// well formed.
void tst_SmtpMailer::attachmentChangesSize()
{
    QFETCH(bool, grows);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray original = content(200000, 7);
    const QString path = writeFile(dir, QStringLiteral("logging.log"), original);
    // The greeting comes late, so the file changes between its opening and the message.
    Script script = goodScript();
    script[0].chunks = {QByteArray(), "220 peer.example ESMTP\r\n"};
    SmtpPeer peer({script}, 600);
    QVERIFY(peer.listen());
    Mailer m(peer.port());
    std::thread change([&] {
        // The files are open before the mailer connects; the greeting comes
        // 600 ms after that.
        for (int i = 0; i < 10000 && peer.connections() == 0; ++i)
            QThread::msleep(1);
        QFile file(path);
        if (grows) {
            if (file.open(QIODevice::Append))
                file.write(content(100000, 8));
        } else {
            file.resize(1000);
        }
    });
    m.send(QStringLiteral("Logs"), QStringLiteral("Here they are"), {path});
    change.join();
    QCOMPARE(m.texts(), QStringList{"Message sent"});
    QTRY_COMPARE_WITH_TIMEOUT(peer.closedConnections(), 1, 5000);
    const QByteArray sent = grows ? original : original.left(1000);
    QCOMPARE(peer.received(), joined(commands(plainMail({{path, sent}}))));
}

void tst_SmtpMailer::specialFileNeverWaits_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("logFile"); // in the first list, or the second
    for (const char *kind : {"FIFO without a writer", "device", "folder"}) {
        QTest::addRow("%s, log file", kind) << QString::fromLatin1(kind) << true;
        QTest::addRow("%s, extra file", kind) << QString::fromLatin1(kind) << false;
    }
}

// A special file where an attachment should be is a file that cannot be
// opened: nothing waits for a writer, nothing reads a device without end.
void tst_SmtpMailer::specialFileNeverWaits()
{
    QFETCH(QString, kind);
    QFETCH(bool, logFile);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString special = dir.filePath(QStringLiteral("special.log"));
    if (kind.startsWith(QLatin1String("FIFO")))
        QVERIFY(::mkfifo(QFile::encodeName(special).constData(), 0600) == 0);
    else if (kind == QLatin1String("device"))
        special = QStringLiteral("/dev/zero");
    else
        QVERIFY(QDir().mkdir(special));
    // Should the open wait for a writer after all, this one ends the wait
    // and the test fails instead of hanging.
    std::atomic<bool> done{false};
    std::thread rescue([&] {
        for (int i = 0; i < 500 && !done; ++i)
            QThread::msleep(10);
        if (!done && kind.startsWith(QLatin1String("FIFO"))) {
            const int fd = ::open(QFile::encodeName(special).constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
        }
    });
    const QString log = writeFile(dir, QStringLiteral("logging.log"), "log line\n");
    SmtpPeer peer({goodScript()});
    QVERIFY(peer.listen());
    Mailer m(peer.port());
    {
        MessageCapture capture;
        if (logFile)
            m.send(QStringLiteral("Logs"), QStringLiteral("Here they are"), {log, special});
        else
            m.send(QStringLiteral("Logs"), QStringLiteral("Here they are"), {log}, {special, log});
    }
    done = true;
    rescue.join();
    QVERIFY2(m.elapsed < 4000, QByteArray::number(m.elapsed));
    QCOMPARE(MessageCapture::messages(), QStringList{"Couldn't open the file"});
    if (logFile) {
        QCOMPARE(m.texts(), QStringList{"Failed to send message: noit possible to open attachment files"});
        QCOMPARE(peer.connections(), 0);
        return;
    }
    QCOMPARE(m.texts(), QStringList{"Message sent"});
    QTRY_COMPARE_WITH_TIMEOUT(peer.closedConnections(), 1, 5000);
    QCOMPARE(peer.received(), joined(commands(plainMail({{log, "log line\n"}}))));
}

void tst_SmtpMailer::malformedReply_data()
{
    QTest::addColumn<int>("step"); // of the script, answered with reply
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("lines"); // in the status, on one line
    QTest::newRow("four digits") << 0 << QByteArray("2200 x\r\n") << QByteArray("2200 x");
    QTest::newRow("two digits") << 0 << QByteArray("22 short\r\n") << QByteArray("22 short");
    QTest::newRow("NUL after the code") << 0 << QByteArray("220\0 x\r\n", 8) << QByteArray("220\0 x", 6);
    QTest::newRow("no code") << 0 << QByteArray("hello\r\n220 x\r\n") << QByteArray("hello");
    QTest::newRow("after continuation lines")
        << 1 << QByteArray("250-peer\r\n250x AUTH\r\n250 HELP\r\n") << QByteArray("250-peer / 250x AUTH");
    QTest::newRow("bare LF and bare CR line ends")
        << 0 << QByteArray("220-a\n220-b\r220 c\r\n") << QByteArray("220-a / 220-b / 220 c");
}

// A line that is no reply line fails the mail at once, where waiting for a
// final line would wait out the dialogue.
void tst_SmtpMailer::malformedReply()
{
    QFETCH(int, step);
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, lines);
    Script script = goodScript().mid(0, step + 1);
    script[step].chunks = {reply};
    script << SmtpPeer::onLineClose({"221 2.0.0 Bye\r\n"});
    SmtpPeer peer({script});
    QVERIFY(peer.listen());
    Mailer m(peer.port());
    m.send(QStringLiteral("Logs"), QStringLiteral("Here they are"));
    QCOMPARE(m.texts(), QStringList{"Failed to send message (" + QString::fromUtf8(lines) + ")"});
    QVERIFY2(m.elapsed < 5000, QByteArray::number(m.elapsed));
    QTRY_COMPARE_WITH_TIMEOUT(peer.closedConnections(), 1, 5000);
    QCOMPARE(peer.received(), joined(commands(QByteArray()), step) + "QUIT\r\n");
}

void tst_SmtpMailer::replyTooLong_data()
{
    QTest::addColumn<QByteArray>("ehlo");
    QByteArray lines;
    for (int i = 0; i < 20000; ++i)
        lines += "250-a continuation line\r\n";
    QTest::newRow("endless continuation lines") << lines;
    QTest::newRow("a line without end") << QByteArray(1024 * 1024, 'x');
    QTest::newRow("a long line") << "250 " + QByteArray(8192, 'x') + "\r\n";
}

// A server that sends without end gets the failure status and QUIT as soon as
// the reply is over the limits, not when it stops.
void tst_SmtpMailer::replyTooLong()
{
    QFETCH(QByteArray, ehlo);
    Script script = goodScript().mid(0, 2);
    script[1].chunks = {ehlo, ehlo};
    script << SmtpPeer::onLineClose({"221 2.0.0 Bye\r\n"});
    SmtpPeer peer({script});
    QVERIFY(peer.listen());
    Mailer m(peer.port());
    m.send(QStringLiteral("Logs"), QStringLiteral("Here they are"));
    QCOMPARE(m.statuses.size(), 1);
    const QString status = m.texts().first();
    QVERIFY2(status.startsWith("Failed to send message: reply too long ("
                               + smtp::statusLine(QString::fromLatin1(ehlo.left(40)))),
             qPrintable(status.left(100)));
    QVERIFY(!status.contains(QLatin1Char('\r')) && !status.contains(QLatin1Char('\n')));
    QVERIFY2(status.size() < 600, QByteArray::number(status.size()));
    QVERIFY2(m.elapsed < 5000, QByteArray::number(m.elapsed));
    QTRY_COMPARE_WITH_TIMEOUT(peer.closedConnections(), 1, 5000);
    QCOMPARE(peer.received(), QByteArray("EHLO localhost\r\nQUIT\r\n"));
}

void tst_SmtpMailer::addressRefused_data()
{
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("from");
    QTest::newRow("parameter added to RCPT") << "to@example.org> NOTIFY=NEVER" << mailSender;
    QTest::newRow("parameter added to MAIL") << recipient << "app@example.org> SMTPUTF8";
    QTest::newRow("angle bracket") << "<ops@example.org" << mailSender;
    QTest::newRow("blank") << "ops@example.org, x@example.org" << mailSender;
    QTest::newRow("tab") << recipient << "app@example.org\t";
    QTest::newRow("NUL") << recipient << QString("app@example.org") + QChar(0);
}

// An address that would end or extend itself in MAIL FROM or RCPT TO is
// refused before any file is read or any connection made.
void tst_SmtpMailer::addressRefused()
{
    QFETCH(QString, to);
    QFETCH(QString, from);
    SmtpPeer peer({goodScript()});
    QVERIFY(peer.listen());
    Mailer m(peer.port());
    m.send(QStringLiteral("Logs"), QStringLiteral("body"), {}, {}, to, from);
    QCOMPARE(m.texts(), QStringList{"Failed to send message: invalid character in recipient or sender"});
    QVERIFY(peer.sentinelIsConnection(0)); // no connection before it
}

void tst_SmtpMailer::startTlsRefused_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QByteArray>("written");
    const QByteArray ehlo = "250-peer.example\r\n250-AUTH LOGIN\r\n250 HELP\r\n";
    QTest::newRow("not offered") << Script{SmtpPeer::onConnect("220 peer.example ESMTP\r\n"), SmtpPeer::onLine(ehlo),
                                           SmtpPeer::onLineClose({"221 Bye\r\n"})}
                                 << "Failed to send message: STARTTLS not offered (250-peer.example / 250-AUTH LOGIN / "
                                    "250 HELP)"
                                 << QByteArray("EHLO localhost\r\nQUIT\r\n");
    QTest::newRow("refused") << Script{SmtpPeer::onConnect("220 peer.example ESMTP\r\n"),
                                       SmtpPeer::onLine("250-peer.example\r\n250-STARTTLS\r\n250 AUTH LOGIN\r\n"),
                                       SmtpPeer::onLine("454 4.7.0 TLS not available due to temporary reason\r\n"),
                                       SmtpPeer::onLineClose({"221 Bye\r\n"})}
                             << "Failed to send message (454 4.7.0 TLS not available due to temporary reason)"
                             << QByteArray("EHLO localhost\r\nSTARTTLS\r\nQUIT\r\n");
}

// Without TLS no AUTH, no password: the mail fails, and QUIT ends it.
void tst_SmtpMailer::startTlsRefused()
{
    QFETCH(Script, script);
    QFETCH(QString, status);
    QFETCH(QByteArray, written);
    SmtpPeer peer({script});
    QVERIFY(peer.listen());
    Mailer m(peer.port());
    m.mailer->security = SmtpMailer::StartTls;
    m.send(QStringLiteral("Logs"), QStringLiteral("Here they are"));
    QCOMPARE(m.texts(), QStringList{status});
    QVERIFY2(m.elapsed < 5000, QByteArray::number(m.elapsed));
    QTRY_COMPARE_WITH_TIMEOUT(peer.closedConnections(), 1, 5000);
    QCOMPARE(peer.received(), written);
}

// RFC 3207 5: replies that a man in the middle puts behind the 220 in plain
// text are dropped; what follows STARTTLS is the TLS handshake, nothing else.
void tst_SmtpMailer::startTlsDropsPlainTextAfterReply()
{
    SmtpPeer peer({{SmtpPeer::onConnect("220 peer.example ESMTP\r\n"),
                    SmtpPeer::onLine("250-peer.example\r\n250 STARTTLS\r\n"),
                    SmtpPeer::onLine("220 Go ahead\r\n250 injected\r\n334 injected\r\n"),
                    {"\x16\x03", {}, true}}}); // a TLS record: close
    QVERIFY(peer.listen());
    Mailer m(peer.port());
    m.mailer->security = SmtpMailer::StartTls;
    m.send(QStringLiteral("Logs"), QStringLiteral("Here they are"));
    QCOMPARE(m.statuses.size(), 1);
    QVERIFY2(m.texts().first().startsWith("Connection failed: "), qPrintable(m.texts().first()));
    QTRY_COMPARE_WITH_TIMEOUT(peer.closedConnections(), 1, 5000);
    const QByteArray plain = "EHLO localhost\r\nSTARTTLS\r\n";
    QVERIFY(peer.received().startsWith(plain + "\x16\x03"));
    QVERIFY(!peer.received().contains("EHLO localhost\r\nEHLO"));
    QVERIFY(!peer.received().contains("QUIT"));
}

void tst_SmtpMailer::tlsNeverFallsBackToPlainText_data()
{
    QTest::addColumn<SmtpMailer::Security>("security");
    QTest::newRow("TLS") << SmtpMailer::Tls;
    QTest::newRow("STARTTLS") << SmtpMailer::StartTls;
}

// A server that answers TLS in plain text fails the handshake; nothing of the
// dialogue goes out in plain text after it.
void tst_SmtpMailer::tlsNeverFallsBackToPlainText()
{
    QFETCH(SmtpMailer::Security, security);
    Script script{SmtpPeer::onConnect("220 peer.example ESMTP\r\n"),
                  SmtpPeer::onLine("250-peer.example\r\n250 STARTTLS\r\n"),
                  SmtpPeer::onLine("220 Go ahead\r\n"),
                  {"\x16\x03", {"250 plain text where TLS should be\r\n"}, false}};
    if (security == SmtpMailer::Tls)
        script = {{"\x16\x03", {"220 plain text where TLS should be\r\n"}, false}};
    SmtpPeer peer({script});
    QVERIFY(peer.listen());
    Mailer m(peer.port());
    m.mailer->security = security;
    m.send(QStringLiteral("Logs"), QStringLiteral("Here they are"));
    QCOMPARE(m.statuses.size(), 1);
    QVERIFY2(m.texts().first().startsWith("Connection failed: (13) "), qPrintable(m.texts().first()));
    QVERIFY2(m.elapsed < 5000, QByteArray::number(m.elapsed));
    QTRY_COMPARE_WITH_TIMEOUT(peer.closedConnections(), 1, 5000);
    const QByteArray plain = security == SmtpMailer::StartTls ? "EHLO localhost\r\nSTARTTLS\r\n" : "";
    QVERIFY(peer.received().startsWith(plain + "\x16\x03"));
    QVERIFY(!peer.received().mid(plain.size()).contains("EHLO"));
    QVERIFY(!peer.received().contains("QUIT"));
    QCOMPARE(m.socket()->state(), QAbstractSocket::UnconnectedState);
}

void tst_SmtpMailer::tlsHandshakeTimeLimits_data()
{
    QTest::addColumn<SmtpMailer::Security>("security");
    QTest::addColumn<QString>("status");
    QTest::newRow("TLS: the connection's limit")
        << SmtpMailer::Tls << "Connection failed: (5) Network operation timed out ";
    QTest::newRow("STARTTLS: the dialogue's limit")
        << SmtpMailer::StartTls << "Connection failed: (5) Network operation timed out ";
}

// A server that never answers the handshake: the mail ends at the limit.
void tst_SmtpMailer::tlsHandshakeTimeLimits()
{
    QFETCH(SmtpMailer::Security, security);
    QFETCH(QString, status);
    Script script{SmtpPeer::onConnect("220 peer.example ESMTP\r\n"),
                  SmtpPeer::onLine("250-peer.example\r\n250 STARTTLS\r\n"), SmtpPeer::onLine("220 Go ahead\r\n")};
    if (security == SmtpMailer::Tls)
        script = {};
    SmtpPeer peer({script});
    QVERIFY(peer.listen());
    dialogueWaitMsecs = 300;
    Mailer m(peer.port(), 300);
    m.mailer->security = security;
    m.send(QStringLiteral("Logs"), QStringLiteral("Here they are"));
    QCOMPARE(m.texts(), QStringList{status});
    QVERIFY2(m.elapsed >= 250 && m.elapsed < 5000, QByteArray::number(m.elapsed));
    QVERIFY(!peer.received().contains("AUTH"));
}

void tst_SmtpMailer::chosenLogin_data()
{
    QTest::addColumn<SmtpMailer::Authentication>("authentication");
    QTest::addColumn<QString>("ehloName");
    QTest::addColumn<QByteArray>("offered");      // the EHLO reply's AUTH line
    QTest::addColumn<QList<QByteArray>>("login"); // what the mailer writes between EHLO and MAIL
    const QByteArray plain
        = "AUTH PLAIN " + QByteArray('\0' + user.toUtf8() + '\0' + password.toUtf8()).toBase64() + "\r\n";
    const QList<QByteArray> authLogin{"AUTH LOGIN\r\n", base64Line(user), base64Line(password)};
    QTest::newRow("default") << SmtpMailer::AuthLogin << "" << QByteArray("AUTH PLAIN") << authLogin;
    QTest::newRow("PLAIN chosen") << SmtpMailer::AuthPlain << "" << QByteArray("AUTH LOGIN PLAIN")
                                  << QList<QByteArray>{plain};
    QTest::newRow("PLAIN offered alone") << SmtpMailer::AuthOffered << "" << QByteArray("AUTH PLAIN")
                                         << QList<QByteArray>{plain};
    QTest::newRow("LOGIN offered too") << SmtpMailer::AuthOffered << "" << QByteArray("AUTH PLAIN LOGIN") << authLogin;
    QTest::newRow("relay without AUTH") << SmtpMailer::NoAuthentication << "" << QByteArray("SIZE 10240000")
                                        << QList<QByteArray>{};
    QTest::newRow("fully qualified EHLO name")
        << SmtpMailer::AuthLogin << "app1.example.org" << QByteArray("AUTH LOGIN") << authLogin;
}

// The opt-ins: AUTH PLAIN chosen or where it alone is offered, no AUTH for a
// relay, a settable EHLO name; the default stays AUTH LOGIN and "localhost".
void tst_SmtpMailer::chosenLogin()
{
    QFETCH(SmtpMailer::Authentication, authentication);
    QFETCH(QString, ehloName);
    QFETCH(QByteArray, offered);
    QFETCH(QList<QByteArray>, login);
    Script script{SmtpPeer::onConnect("220 peer.example ESMTP\r\n"),
                  SmtpPeer::onLine("250-peer.example\r\n250-" + offered + "\r\n250 HELP\r\n")};
    if (login.size() == 3)
        script << SmtpPeer::onLine("334 VXNlcm5hbWU6\r\n") << SmtpPeer::onLine("334 UGFzc3dvcmQ6\r\n");
    if (!login.isEmpty())
        script << SmtpPeer::onLine("235 2.7.0 Authentication successful\r\n");
    script << SmtpPeer::onLine("250 2.1.0 Ok\r\n") << SmtpPeer::onLine("250 2.1.5 Ok\r\n")
           << SmtpPeer::onLine("354 End data with <CR><LF>.<CR><LF>\r\n")
           << SmtpPeer::onData("250 2.0.0 Ok: queued\r\n") << SmtpPeer::onLineClose({"221 2.0.0 Bye\r\n"});
    SmtpPeer peer({script});
    QVERIFY(peer.listen());
    Mailer m(peer.port());
    m.mailer->setAuthentication(authentication);
    m.mailer->setEhloName(ehloName);
    m.send(QStringLiteral("Logs"), QStringLiteral("Here they are"));
    QCOMPARE(m.texts(), QStringList{"Message sent"});
    QTRY_COMPARE_WITH_TIMEOUT(peer.closedConnections(), 1, 5000);
    QList<QByteArray> expected = commands(plainMail({}));
    expected[0] = "EHLO " + (ehloName.isEmpty() ? QByteArray("localhost") : ehloName.toUtf8()) + "\r\n";
    expected = expected.mid(0, 1) + login + expected.mid(4);
    QCOMPARE(peer.received(), joined(expected));
}

QTEST_GUILESS_MAIN(tst_SmtpMailer)
#include "tst_smtpmailer.moc"
