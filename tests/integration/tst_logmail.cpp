// SPDX-License-Identifier: MIT
// The logger's mail of its log files: which files go, from whom to whom, the
// mailer's settings and life cycle, statusMail, and how a pending mail and the
// rotation token keep rotations, purges and further requests in step.
#include <liblogs/classlogs.h>

#include "emulation.h"
#include "logger/classlogs_p.h"
#include "mail/smtpdialogue.h"
#include "smtppeer.h"
#include "smtpserverfixture.h"
#include "testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

#include <sys/resource.h>

using namespace utility::logs;

namespace {

const QString user = QStringLiteral("logs@example.org");
const QString password = QStringLiteral("s3cret-logs");

using testsupport::writeFile;

struct Attached
{
    QString name;
    QByteArray content;
};

QVector<Attached> attachments(const QJsonObject &mail)
{
    QVector<Attached> found;
    for (const QJsonValue &value : mail.value(QLatin1String("parts")).toArray()) {
        const QJsonObject part = value.toObject();
        if (part.value(QLatin1String("disposition")).toString() == QLatin1String("attachment"))
            found.append({part.value(QLatin1String("filename")).toString(),
                          QByteArray::fromBase64(part.value(QLatin1String("payload")).toString().toLatin1())});
    }
    return found;
}

QStringList names(const QVector<Attached> &parts)
{
    QStringList all;
    for (const Attached &part : parts)
        all << part.name;
    return all;
}

QStringList texts(const QSignalSpy &spy)
{
    QStringList all;
    for (const QList<QVariant> &args : spy)
        all << args.at(0).toString();
    return all;
}

// A server that accepts everything; replies after delayMsecs each (0: at once).
SmtpPeer::Script peerScript(int delayMsecs = 0)
{
    SmtpPeer::Script script{
        SmtpPeer::onConnect("220 peer.example ESMTP\r\n"),
        SmtpPeer::onLine("250 peer.example\r\n"),
        SmtpPeer::onLine("334 VXNlcm5hbWU6\r\n"),
        SmtpPeer::onLine("334 UGFzc3dvcmQ6\r\n"),
        SmtpPeer::onLine("235 2.7.0 Authentication successful\r\n"),
        SmtpPeer::onLine("250 2.1.0 Ok\r\n"),
        SmtpPeer::onLine("250 2.1.5 Ok\r\n"),
        SmtpPeer::onLine("354 go ahead\r\n"),
        SmtpPeer::onData("250 2.0.0 queued\r\n"),
        SmtpPeer::onLineClose({"221 Bye\r\n"}),
    };
    if (delayMsecs > 0) {
        for (SmtpPeer::Step &step : script)
            step.chunks.prepend(QByteArray()); // nothing, then the reply one gap later
    }
    return script;
}

// Returns once the events posted so far to the thread of the logger's mailer
// (the logger's own when there is none) have run, and then those they posted
// to this thread: whatever the mailer had still to report has arrived.
bool mailerEventsDone(classlogs *logger)
{
    QObject *inMailerThread = logger->smtpMailer ? static_cast<QObject *>(logger->smtpMailer) : logger;
    bool done = false;
    QMetaObject::invokeMethod(
        inMailerThread,
        [logger, &done] {
            QMetaObject::invokeMethod(
                logger, [&done] { done = true; }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
    return QTest::qWaitFor([&done] { return done; }, 10000);
}

// Collects a signal's emissions with the thread each arrived in.
struct ThreadedSpy
{
    QStringList statuses;
    QVector<QThread *> threads;
    QList<QPair<qint64, qint64>> progress;
};

} // namespace

class tst_LogMail : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void logFilesInNameOrder();
    void missingFolderMailsCurrentFileAlone();
    void dottedBaseNameListedOnce();
    void defaultAddressesAndShorterForms();
    void settingsReachNextMail();
    void builtInValuesKept();
    void securityReachesNewMailer();
    void statusesPassUnchanged();
    void statusWithoutPendingMailOnlyReemitted();
    void sizeCheckHoldPasses();
    void pendingMailHoldsRotationAndRequests();
    void waitingRequestTestsPendingAgain();
    void stopLoggingGivesBackOnlyMailToken();
    void stopLoggingFromStatusReceiver();
    void statusReceiverDeletesLogger();
    void stopLoggingFromAnotherThread();
    void exceptionRestoresTokenAndFlags();
    void everythingRunsAfterMail();
    void recordsFromOtherThreadsDuringMail();

    void backgroundMailReturnsAtOnce();
    void stopLoggingEndsBackgroundMail_data();
    void stopLoggingEndsBackgroundMail();
    void destroyLoggerDuringBackgroundMail();
    void statusReceiverMailsAgain_data();
    void statusReceiverMailsAgain();
    void outOfMemoryIsFailedMail();
    void memoryDoesNotGrowWithAttachments();

private:
    classlogs *makeLogger();
    QSignalSpy *statusSpy = nullptr;

    testsupport::SmtpServerFixture server;
    QTemporaryDir dir;
    QString folder;
};

void tst_LogMail::initTestCase()
{
    QVERIFY(dir.isValid());
    const QString error = server.start(user, password);
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void tst_LogMail::init()
{
    folder = dir.filePath(QString::fromLatin1(QTest::currentTestFunction()));
    QVERIFY(QDir().mkpath(folder));
}

void tst_LogMail::cleanup()
{
    delete statusSpy;
    statusSpy = nullptr;
    delete classlogs::instance;
    QCOMPARE(semaphoreLogRotation.available(), 1);
}

classlogs *tst_LogMail::makeLogger()
{
    classlogs *logger = classlogs::createInstance(nullptr);
    // A fault fails in seconds rather than after the two-minute dialogue wait.
    detail::LoggerPrivate::of(*logger).mail.setDialogueWait(20000);
    logger->setlogFolderName(folder);
    logger->setSmtpConfig(user, password, QStringLiteral("127.0.0.1"), server.port(), 5000);
    statusSpy = new QSignalSpy(logger, &classlogs::statusMail);
    return logger;
}

void tst_LogMail::logFilesInNameOrder()
{
    classlogs *logger = makeLogger();
    const QStringList files{QStringLiteral("logging.log"), QStringLiteral("logging.1.log"),
                            QStringLiteral("logging.2.log"), QStringLiteral("logging.10.log"),
                            QStringLiteral("other.x.log")};
    for (const QString &name : files)
        writeFile(folder + QLatin1Char('/') + name, "content of " + name.toUtf8() + "\n");
    QVERIFY(QDir(folder).mkdir(QStringLiteral("folder.d.log"))); // a folder is no log file
    writeFile(folder + QStringLiteral("/.hidden.log"), "hidden\n");
    const QString extra = writeFile(dir.filePath(QStringLiteral("extra.txt")), "extra\n");

    const int before = server.mailCount();
    logger->sendMail(QStringLiteral("Logs"), QStringLiteral("Attached."), {extra}, QStringLiteral("ops@example.org"),
                     QStringLiteral("app@example.org"));
    QCOMPARE(statusSpy->size(), 1);
    QCOMPARE(statusSpy->at(0).at(0).toString(), QStringLiteral("Message sent"));
    QVERIFY(server.waitForMail(before + 1, 5000));

    const QVector<Attached> parts = attachments(server.parse(before + 1));
    QCOMPARE(
        names(parts),
        QStringList({"logging.log", "logging.1.log", "logging.10.log", "logging.2.log", "other.x.log", "extra.txt"}));
    for (const Attached &part : parts.mid(0, 5))
        QCOMPARE(part.content, "content of " + part.name.toUtf8() + "\n");
    QVERIFY(!logger->mailPending);
    QVERIFY(!logger->holdSizeCheck);
}

void tst_LogMail::missingFolderMailsCurrentFileAlone()
{
    classlogs *logger = makeLogger();
    logger->setlogFolderName(folder + QStringLiteral("/missing"));
    const int before = server.mailCount();
    logger->sendMail(QStringLiteral("Logs"), QStringLiteral("none"));
    QCOMPARE(statusSpy->size(), 1);
    QCOMPARE(statusSpy->at(0).at(0).toString(), QStringLiteral("Message sent"));
    QVERIFY(server.waitForMail(before + 1, 5000));
    // The current file is listed; as it does not exist, nothing is attached.
    QVERIFY(attachments(server.parse(before + 1)).isEmpty());

    // With the current file present it goes alone.
    logger->setlogFolderName(folder);
    writeFile(folder + QStringLiteral("/logging.log"), "only me\n");
    logger->sendMail(QStringLiteral("Logs"), QStringLiteral("one"));
    QVERIFY(server.waitForMail(before + 2, 5000));
    QCOMPARE(names(attachments(server.parse(before + 2))), QStringList{"logging.log"});
}

void tst_LogMail::dottedBaseNameListedOnce()
{
    classlogs *logger = makeLogger();
    logger->setLogFileName(QStringLiteral("my.app"), 100, 3);
    writeFile(folder + QStringLiteral("/my.app.log"), "current\n");
    writeFile(folder + QStringLiteral("/my.app.1.log"), "rotated\n");
    const int before = server.mailCount();
    logger->sendMail(QStringLiteral("Logs"), QStringLiteral("dotted"));
    QVERIFY(server.waitForMail(before + 1, 5000));
    QCOMPARE(names(attachments(server.parse(before + 1))), QStringList({"my.app.log", "my.app.1.log"}));
}

void tst_LogMail::defaultAddressesAndShorterForms()
{
    classlogs *logger = makeLogger();
    const int before = server.mailCount();
    logger->sendMail(QStringLiteral("two arguments"), QStringLiteral("body"));
    QVERIFY(server.waitForMail(before + 1, 5000));
    QJsonObject envelope = server.envelope(before + 1);
    QCOMPARE(envelope.value(QLatin1String("mail_from")).toString(), defaultMailAddress);
    QCOMPARE(envelope.value(QLatin1String("rcpt_tos")).toArray(), QJsonArray{defaultMailAddress});

    // Invoked by name: the meta-object's shorter forms take the same defaults.
    QVERIFY(QMetaObject::invokeMethod(logger, "sendMail", Q_ARG(QString, QStringLiteral("by name")),
                                      Q_ARG(QString, QStringLiteral("body"))));
    QVERIFY(QMetaObject::invokeMethod(logger, "sendMail", Q_ARG(QString, QStringLiteral("by name")),
                                      Q_ARG(QString, QStringLiteral("body")), Q_ARG(QStringList, QStringList()),
                                      Q_ARG(QString, QStringLiteral("ops@example.org"))));
    QVERIFY(server.waitForMail(before + 3, 5000));
    envelope = server.envelope(before + 2);
    QCOMPARE(envelope.value(QLatin1String("mail_from")).toString(), defaultMailAddress);
    QCOMPARE(envelope.value(QLatin1String("rcpt_tos")).toArray(), QJsonArray{defaultMailAddress});
    envelope = server.envelope(before + 3);
    QCOMPARE(envelope.value(QLatin1String("mail_from")).toString(), defaultMailAddress);
    QCOMPARE(envelope.value(QLatin1String("rcpt_tos")).toArray(), QJsonArray{"ops@example.org"});
    QCOMPARE(statusSpy->size(), 3);
}

void tst_LogMail::settingsReachNextMail()
{
    classlogs *logger = makeLogger();
    logger->sendMail(QStringLiteral("first"), QStringLiteral("body"));
    SmtpMailer *const first = logger->smtpMailer;
    QVERIFY(first);
    QCOMPARE(first->user, user);
    QCOMPARE(first->password, password);
    QCOMPARE(first->host, QStringLiteral("127.0.0.1"));
    QCOMPARE(first->port, int(server.port()));
    QCOMPARE(first->timeout, 5000);

    // The same settings: the same mailer.
    logger->sendMail(QStringLiteral("second"), QStringLiteral("body"));
    QCOMPARE(logger->smtpMailer, first);

    // A new account reaches the next mail, without stopLogging.
    logger->setSmtpConfig(user, QStringLiteral("wrong"), QStringLiteral("127.0.0.1"), server.port(), 4000);
    logger->sendMail(QStringLiteral("third"), QStringLiteral("body"));
    QVERIFY(logger->smtpMailer);
    QCOMPARE(logger->smtpMailer->password, QStringLiteral("wrong"));
    QCOMPARE(logger->smtpMailer->timeout, 4000);

    QStringList texts;
    for (const QList<QVariant> &args : qAsConst(*statusSpy))
        texts << args.at(0).toString();
    QCOMPARE(texts,
             QStringList({"Message sent", "Message sent",
                          "Failed to send message (535 5.7.8 Authentication credentials invalid)"}));
}

void tst_LogMail::builtInValuesKept()
{
    classlogs *logger = makeLogger();
    logger->setSmtpConfig(QString(), QString(), QString(), 0, -7);
    // The built-in server of this build; the connection's outcome is not the point.
    logger->sendMail(QStringLiteral("defaults"), QStringLiteral("body"));
    QVERIFY(logger->smtpMailer);
    QCOMPARE(logger->smtpMailer->user, defaultMailAddress);
    QCOMPARE(logger->smtpMailer->password, defaultMailPassword);
    QCOMPARE(logger->smtpMailer->host, defaultSmtpHost);
    QCOMPARE(logger->smtpMailer->port, 25);
    QCOMPARE(logger->smtpMailer->timeout, 30000);
    QVERIFY(!statusSpy->isEmpty());
    QVERIFY(!logger->mailPending);
}

// Like the account, the security reaches the next mail.
void tst_LogMail::securityReachesNewMailer()
{
    classlogs *logger = makeLogger();
    QCOMPARE(detail::LoggerPrivate::of(*logger).mail.options().security, SmtpMailer::PlainText);
    QCOMPARE(detail::LoggerPrivate::of(*logger).mail.options().caCertificates, QString());
    const QString authorities = dir.filePath(QStringLiteral("authorities.pem"));
    logger->setSmtpSecurity(SmtpMailer::StartTls, authorities);
    QCOMPARE(detail::LoggerPrivate::of(*logger).mail.options().security, SmtpMailer::StartTls);
    QCOMPARE(detail::LoggerPrivate::of(*logger).mail.options().caCertificates, authorities);
    // The test server offers no STARTTLS: the mail fails, never in plain text.
    logger->setSmtpSecurity(SmtpMailer::StartTls);
    logger->sendMail(QStringLiteral("first"), QStringLiteral("body"));
    QVERIFY(logger->smtpMailer);
    QCOMPARE(logger->smtpMailer->security, SmtpMailer::StartTls);
    QCOMPARE(logger->smtpMailer->caCertificates, QString());

    // The next mail goes with the new security, without stopLogging.
    logger->setSmtpSecurity(SmtpMailer::PlainText);
    logger->sendMail(QStringLiteral("second"), QStringLiteral("body"));
    QCOMPARE(logger->smtpMailer->security, SmtpMailer::PlainText);

    QStringList texts;
    for (const QList<QVariant> &args : qAsConst(*statusSpy))
        texts << args.at(0).toString();
    QCOMPARE(texts.size(), 2);
    QVERIFY2(texts[0].startsWith(QLatin1String("Failed to send message: STARTTLS not offered (250-")),
             qPrintable(texts[0]));
    QCOMPARE(texts[1], QStringLiteral("Message sent"));
}

void tst_LogMail::statusesPassUnchanged()
{
    classlogs *logger = makeLogger();
    logger->setSmtpConfig(user, QStringLiteral("not it"), QStringLiteral("127.0.0.1"), server.port(), 5000);
    logger->sendMail(QStringLiteral("refused"), QStringLiteral("body"));
    QCOMPARE(statusSpy->size(), 1);
    QCOMPARE(statusSpy->at(0).at(0).toString(),
             QStringLiteral("Failed to send message (535 5.7.8 Authentication credentials invalid)"));

    // A refused connection: the socket's own report, word for word.
    logger->stopLogging();
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const quint16 closedPort = closed.serverPort();
    closed.close();
    logger->setSmtpConfig(user, password, QStringLiteral("127.0.0.1"), closedPort, 5000);
    logger->sendMail(QStringLiteral("nobody there"), QStringLiteral("body"));
    QCOMPARE(statusSpy->size(), 2);
    QCOMPARE(statusSpy->at(1).at(0).toString(), QStringLiteral("Connection failed: (0) Connection refused "));
}

void tst_LogMail::statusWithoutPendingMailOnlyReemitted()
{
    classlogs *logger = makeLogger();
    logger->holdSizeCheck = true; // as a running purge has it
    QVERIFY(QMetaObject::invokeMethod(logger, "statusSmtpMailer", Q_ARG(QString, QStringLiteral("late news"))));
    QCOMPARE(statusSpy->size(), 1);
    QCOMPARE(statusSpy->at(0).at(0).toString(), QStringLiteral("late news"));
    QVERIFY(logger->holdSizeCheck);
    QCOMPARE(semaphoreLogRotation.available(), 1);

    // A pending mail whose request gave its token back already: the status
    // ends it and its hold of the size check, and gives nothing back.
    logger->mailPending = true;
    detail::LoggerPrivate::of(*logger).mail.keepSizeCheckHold(detail::SizeCheckHold(logger->holdSizeCheck));
    QVERIFY(QMetaObject::invokeMethod(logger, "statusSmtpMailer", Q_ARG(QString, QStringLiteral("Message sent"))));
    QVERIFY(!logger->mailPending);
    QVERIFY(!logger->holdSizeCheck);
    QCOMPARE(semaphoreLogRotation.available(), 1);
}

// The hold a request hands to the logger's state sets the flag until its
// last owner ends it, once; a new hold of the same flag keeps it set.
void tst_LogMail::sizeCheckHoldPasses()
{
    std::atomic<bool> flag{false};
    detail::SizeCheckHold kept;
    {
        detail::SizeCheckHold taken(flag);
        QVERIFY(flag);
        kept = std::move(taken);
    }
    QVERIFY(flag); // the moved-from hold ended nothing
    kept = detail::SizeCheckHold(flag);
    QVERIFY(flag); // the same flag: merged, not cleared
    detail::SizeCheckHold other(std::move(kept));
    kept.release();
    QVERIFY(flag);
    other.release();
    QVERIFY(!flag);
    flag = true; // as a purge would set it now
    other.release();
    QVERIFY(flag);
}

void tst_LogMail::pendingMailHoldsRotationAndRequests()
{
    classlogs *logger = makeLogger();
    logger->setLogFileName(QStringLiteral("logging"), 1, 3);
    logger->setVerbosityFile(6);
    logger->initLogFile();
    const QString current = logger->getLogFileName(QString());
    const QString rotated = logger->getLogFileName(QStringLiteral(".1"));

    // A mail whose status has not come yet.
    logger->mailPending = true;
    const int before = server.mailCount();
    logger->sendMail(QStringLiteral("dropped"), QStringLiteral("body"));
    QVERIFY(statusSpy->isEmpty());
    QVERIFY(logger->smtpMailer == nullptr);
    for (int i = 0; i < 200; ++i)
        logger->log(QStringLiteral("record %1 while a mail is pending").arg(i), Info, QString(), nullptr, 0);
    QVERIFY(QFileInfo(current).size() > 1024);
    QVERIFY(logger->rollingFile());
    QVERIFY(!QFile::exists(rotated));

    // The status ends the mail; the next size check rotates.
    QVERIFY(QMetaObject::invokeMethod(logger, "statusSmtpMailer", Q_ARG(QString, QStringLiteral("Message sent"))));
    QCOMPARE(statusSpy->size(), 1);
    for (int i = 0; i < 60 && !QFile::exists(rotated); ++i)
        logger->log(QStringLiteral("record after the mail"), Info, QString(), nullptr, 0);
    QVERIFY(QFile::exists(rotated));
    QCOMPARE(server.mailCount(), before);
}

void tst_LogMail::waitingRequestTestsPendingAgain()
{
    classlogs *logger = makeLogger();
    const int before = server.mailCount();
    // Runs what waits for the token while another thread holds it and hands
    // a mail over meanwhile.
    const auto whileAnotherMailIsHandedOver = [logger](const std::function<void()> &waiter) {
        logger->mailPending = false;
        QSemaphore held;
        bool waiterBlocked = false;
        const qint64 waiterTid = testsupport::currentThreadTid();
        std::thread other([&] {
            semaphoreLogRotation.acquire();
            held.release();
            waiterBlocked = testsupport::waitUntilBlocked(waiterTid);
            logger->mailPending = true;
            semaphoreLogRotation.release();
        });
        held.acquire();
        waiter();
        other.join();
        return waiterBlocked;
    };

    QVERIFY(whileAnotherMailIsHandedOver(
        [logger] { logger->sendMail(QStringLiteral("second mail"), QStringLiteral("body")); }));
    QVERIFY(logger->smtpMailer == nullptr);
    QVERIFY(statusSpy->isEmpty());

    // A rotation that waited the same way does nothing either.
    logger->setLogFileName(QStringLiteral("logging"), 1, 3);
    writeFile(logger->getLogFileName(QString()), QByteArray(4096, 'x'));
    QVERIFY(whileAnotherMailIsHandedOver([logger] { logger->checkFile(); }));
    QVERIFY(!QFile::exists(logger->getLogFileName(QStringLiteral(".1"))));
    logger->mailPending = false;
    QCOMPARE(server.mailCount(), before);
}

void tst_LogMail::stopLoggingGivesBackOnlyMailToken()
{
    classlogs *logger = makeLogger();
    // A rotation or purge in another thread holds the token.
    semaphoreLogRotation.acquire();
    logger->stopLogging();
    QCOMPARE(semaphoreLogRotation.available(), 0);
    semaphoreLogRotation.release();
    logger->stopLogging();
    QCOMPARE(semaphoreLogRotation.available(), 1);
}

void tst_LogMail::stopLoggingFromStatusReceiver()
{
    // The status arrives inside the mailer's own code; stopLogging there must
    // not delete the mailer under its feet.
    classlogs *logger = makeLogger();
    QObject::connect(logger, &classlogs::statusMail, logger, [logger] { logger->stopLogging(); });
    logger->sendMail(QStringLiteral("stop after"), QStringLiteral("body"));
    QCOMPARE(statusSpy->size(), 1);
    QVERIFY(logger->smtpMailer == nullptr);
    QVERIFY(!logger->mailPending);
    QCOMPARE(semaphoreLogRotation.available(), 1);
    // A further request makes a new mailer and works.
    QObject::disconnect(logger, &classlogs::statusMail, logger, nullptr);
    logger->sendMail(QStringLiteral("again"), QStringLiteral("body"));
    QCOMPARE(statusSpy->size(), 2);
    QCOMPARE(statusSpy->at(1).at(0).toString(), QStringLiteral("Message sent"));
}

// A statusMail receiver that deletes the logger inside a blocking mail: the
// request touches nothing of it afterwards (AddressSanitizer watches), and the
// mailer its stopLogging left behind is deleted, not leaked.
void tst_LogMail::statusReceiverDeletesLogger()
{
    classlogs *logger = makeLogger();
    bool mailerGone = false;
    QObject::connect(logger, &classlogs::statusMail, logger, [logger, &mailerGone] {
        QObject::connect(logger->smtpMailer, &QObject::destroyed, [&mailerGone] { mailerGone = true; });
        delete logger;
    });
    logger->sendMail(QStringLiteral("delete after"), QStringLiteral("body"));
    QVERIFY(classlogs::instance == nullptr);
    QVERIFY(mailerGone);
    QCOMPARE(semaphoreLogRotation.available(), 1);
}

namespace {
QMutex threadWarningsMutex;
QStringList threadWarnings;
void collectThreadWarnings(QtMsgType, const QMessageLogContext &, const QString &message)
{
    QMutexLocker lock(&threadWarningsMutex);
    if (message.contains(QLatin1String("thread")))
        threadWarnings << message;
}
} // namespace

// stopLogging in another thread than the blocking mail's: the connection is
// cut through a duplicate of its descriptor, the mailer's socket is touched
// only in its own thread (Qt warns otherwise), and the mail ends at once, not
// at the dialogue's limit.
void tst_LogMail::stopLoggingFromAnotherThread()
{
    SmtpPeer peer({SmtpPeer::Script{SmtpPeer::onConnect("220 peer.example ESMTP\r\n"),
                                    SmtpPeer::onLine("250 peer.example\r\n")}}); // then silent
    QVERIFY(peer.listen());
    classlogs *logger = makeLogger();
    detail::LoggerPrivate::of(*logger).mail.setDialogueWait(120000);
    logger->setSmtpConfig(user, password, QStringLiteral("127.0.0.1"), peer.port(), 5000);
    threadWarnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(collectThreadWarnings);
    QElapsedTimer clock;
    std::atomic<qint64> mailMsecs{-1};
    std::unique_ptr<QThread> mailing(QThread::create([&] {
        clock.start();
        logger->sendMail(QStringLiteral("cut short"), QStringLiteral("body"));
        mailMsecs = clock.elapsed();
    }));
    mailing->start();
    QTRY_VERIFY_WITH_TIMEOUT(peer.received().contains("AUTH LOGIN\r\n"), 10000);
    logger->stopLogging();
    QVERIFY(mailing->wait(30000));
    qInstallMessageHandler(previous);
    QVERIFY2(mailMsecs >= 0 && mailMsecs < 30000, QByteArray::number(qint64(mailMsecs)));
    QMutexLocker lock(&threadWarningsMutex);
    QCOMPARE(threadWarnings, QStringList());
    lock.unlock();
    QVERIFY(logger->smtpMailer == nullptr);
    QTRY_COMPARE_WITH_TIMEOUT(peer.closedConnections(), 1, 5000);
    QCOMPARE(semaphoreLogRotation.available(), 1);
}

namespace {
void throwingHandler(QtMsgType, const QMessageLogContext &, const QString &message)
{
    if (message == QLatin1String("Couldn't open the file"))
        throw std::runtime_error("handler refused");
}
} // namespace

void tst_LogMail::exceptionRestoresTokenAndFlags()
{
    classlogs *logger = makeLogger();
    // An exception out of the hand-over: the mailer's warning about an
    // unreadable log file meets a message handler that throws.
    QVERIFY(QDir(folder).mkdir(QStringLiteral("unreadable")));
    qInstallMessageHandler(throwingHandler);
    bool thrown = false;
    try {
        logger->sendMail(QStringLiteral("throws"), QStringLiteral("body"), {folder + QStringLiteral("/unreadable")});
    } catch (const std::runtime_error &) {
        thrown = true;
    }
    qInstallMessageHandler(classlogs::messageHandler);
    QVERIFY(thrown);
    QVERIFY(!logger->mailPending);
    QVERIFY(!logger->holdSizeCheck);
    QCOMPARE(semaphoreLogRotation.available(), 1);
    QVERIFY(logger->deleteRotationFiles());
}

void tst_LogMail::everythingRunsAfterMail()
{
    classlogs *logger = makeLogger();
    logger->setLogFileName(QStringLiteral("logging"), 1, 3);
    logger->setVerbosityFile(6);
    logger->initLogFile();
    for (int i = 0; i < 30; ++i)
        logger->log(QStringLiteral("before the mail %1").arg(i), Info, QString(), nullptr, 0);
    logger->sendMail(QStringLiteral("first"), QStringLiteral("body"));
    QCOMPARE(semaphoreLogRotation.available(), 1);

    QVERIFY(logger->rollingFile());
    QVERIFY(QFile::exists(logger->getLogFileName(QStringLiteral(".1"))));
    QCOMPARE(semaphoreLogRotation.available(), 1);
    QVERIFY(logger->deleteRotationFiles());
    QVERIFY(!QFile::exists(logger->getLogFileName(QStringLiteral(".1"))));
    QCOMPARE(semaphoreLogRotation.available(), 1);
    logger->sendMail(QStringLiteral("second"), QStringLiteral("body"));
    QCOMPARE(statusSpy->size(), 2);
    QCOMPARE(statusSpy->at(1).at(0).toString(), QStringLiteral("Message sent"));
    QCOMPARE(semaphoreLogRotation.available(), 1);
}

void tst_LogMail::recordsFromOtherThreadsDuringMail()
{
    // A peer that takes its time over the message: the mail is pending for
    // a while, during which another thread goes on logging.
    SmtpPeer::Script script = peerScript();
    script[8] = {"\r\n.\r\n", {"2", "5", "0 2.0.0 queued\r\n"}, false}; // the reply to the data in three gaps
    SmtpPeer peer({script}, 250);
    QVERIFY(peer.listen());
    classlogs *logger = makeLogger();
    logger->setSmtpConfig(user, password, QStringLiteral("127.0.0.1"), peer.port(), 5000);
    logger->setLogFileName(QStringLiteral("logging"), 4, 99);
    logger->setVerbosityFile(6);
    logger->initLogFile();

    const int records = 3000;
    std::atomic<bool> started{false};
    std::thread worker([&] {
        for (int i = 0; i < records; ++i) {
            logger->log(QStringLiteral("worker record %1").arg(i, 5, 10, QLatin1Char('0')), Debug, QString(), nullptr,
                        0);
            if (i == 10)
                started = true;
            if (i % 10 == 0)
                QThread::usleep(300);
        }
    });
    while (!started)
        QThread::msleep(1);
    logger->sendMail(QStringLiteral("while logging"), QStringLiteral("body"));
    worker.join();
    QCOMPARE(statusSpy->size(), 1);
    QCOMPARE(statusSpy->at(0).at(0).toString(), QStringLiteral("Message sent"));

    // Every record is in the current or a rotated file, once.
    QByteArray all;
    for (const QString &name : QDir(folder).entryList({QStringLiteral("logging*.log")}, QDir::Files))
        all += testsupport::readFile(folder + QLatin1Char('/') + name);
    for (int i = 0; i < records; ++i) {
        const QByteArray text = "[DEBUG] worker record " + QByteArray::number(i).rightJustified(5, '0') + "\n";
        QVERIFY2(all.count(text) == 1, text.constData());
    }
    QCOMPARE(semaphoreLogRotation.available(), 1);
    QCOMPARE(semaphoreLogFileWriting.available(), 1);
}

// With the mail in the background the request returns at once; everything
// else of a pending mail holds, and its status and progress come in the
// logger's thread.
void tst_LogMail::backgroundMailReturnsAtOnce()
{
    // The greeting after 2 s: a blocking request would take that long.
    SmtpPeer::Script script = peerScript();
    script[0].chunks = {QByteArray(), "220 slow.example ESMTP\r\n"};
    SmtpPeer peer({script}, 2000);
    QVERIFY(peer.listen());
    classlogs *logger = makeLogger();
    logger->setSmtpConfig(user, password, QStringLiteral("127.0.0.1"), peer.port(), 5000);
    logger->setMailInBackground(true);
    logger->setLogFileName(QStringLiteral("logging"), 1, 3);
    logger->setVerbosity(6, 0, 6, 0);
    logger->initLogFile();
    testsupport::LoggingRecorder recorder(logger);
    ThreadedSpy seen;
    QObject::connect(logger, &classlogs::statusMail, logger, [&seen](const QString &status) {
        seen.statuses << status;
        seen.threads << QThread::currentThread();
    });
    QObject::connect(logger, &classlogs::mailProgress, logger, [&seen](qint64 sent, qint64 total) {
        seen.progress << qMakePair(sent, total);
        seen.threads << QThread::currentThread();
    });
    writeFile(folder + QStringLiteral("/logging.1.log"), QByteArray(3 << 20, 'r')); // over 2 MiB

    // Back before the mail ends: still pending, and no status yet (a mail in
    // the caller's thread reports inside the call).
    logger->sendMail(QStringLiteral("background"), QStringLiteral("body"));
    QVERIFY(logger->mailPending);
    logger->sendMail(QStringLiteral("dropped"), QStringLiteral("body"));

    // Records go on flowing, to the file and the signal; rotation is put off.
    for (int i = 0; i < 200; ++i)
        logger->log(QStringLiteral("during the mail %1").arg(i), Info, QString(), nullptr, 0);
    QCOMPARE(recorder.count(QStringLiteral("during the mail")), 200);
    QCOMPARE(testsupport::readFile(logger->getLogFileName(QString())).count("during the mail"), 200);
    QVERIFY(seen.statuses.isEmpty());
    QVERIFY(QFileInfo(logger->getLogFileName(QString())).size() > 1024);
    QVERIFY(peer.stepsDone() == 0);

    QTRY_COMPARE_WITH_TIMEOUT(seen.statuses.size(), 1, 10000);
    QCOMPARE(seen.statuses, QStringList{"Message sent"});
    for (QThread *thread : qAsConst(seen.threads))
        QCOMPARE(thread, logger->thread());
    QVERIFY(!logger->mailPending);
    QVERIFY(!logger->holdSizeCheck);
    QVERIFY(seen.progress.size() >= 4); // start, two MiB, end
    QCOMPARE(seen.progress.first().first, qint64(0));
    QCOMPARE(seen.progress.last().first, seen.progress.last().second);
    QTRY_COMPARE_WITH_TIMEOUT(peer.closedConnections(), 1, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(semaphoreLogRotation.available(), 1, 5000);
    QVERIFY(mailerEventsDone(logger));
    QVERIFY(peer.sentinelIsConnection(1)); // the second request was dropped
    QCOMPARE(seen.statuses.size(), 1);
    QVERIFY(peer.received().contains("Subject: background\r\n"));
}

void tst_LogMail::stopLoggingEndsBackgroundMail_data()
{
    QTest::addColumn<SmtpMailer::Security>("security");
    QTest::newRow("plain") << SmtpMailer::PlainText;
    // The socket that can speak TLS is made for the first TLS mail: the one
    // cut short must be that one.
    QTest::newRow("STARTTLS, waiting for the greeting") << SmtpMailer::StartTls;
    QTest::newRow("TLS, in the handshake") << SmtpMailer::Tls;
}

// stopLogging ends a background mail in the middle of its dialogue at once,
// reports nothing more of it, and leaves the token free; a further request
// makes a new mailer in the same worker.
void tst_LogMail::stopLoggingEndsBackgroundMail()
{
    QFETCH(SmtpMailer::Security, security);
    SmtpPeer peer({peerScript(5000), peerScript()}, 5000);
    QVERIFY(peer.listen());
    classlogs *logger = makeLogger();
    logger->setSmtpConfig(user, password, QStringLiteral("127.0.0.1"), peer.port(), 5000);
    logger->setSmtpSecurity(security);
    logger->setMailInBackground(true);
    logger->sendMail(QStringLiteral("cut short"), QStringLiteral("body"));
    QTRY_COMPARE_WITH_TIMEOUT(peer.connections(), 1, 5000);
    QTest::qWait(100); // inside the dialogue's wait for the greeting

    // At once: each reply of the peer comes 5 s late, so a stop that waited
    // for the next reply, or for the whole dialogue, would take 5 s or more.
    QElapsedTimer clock;
    clock.start();
    logger->stopLogging();
    const qint64 elapsed = clock.elapsed();
    QVERIFY2(elapsed < 4000, QByteArray::number(elapsed));
    QVERIFY(logger->smtpMailer == nullptr);
    QVERIFY(!logger->mailPending);
    QVERIFY(!logger->holdSizeCheck);
    QCOMPARE(semaphoreLogRotation.available(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(peer.closedConnections(), 1, 5000);
    QVERIFY(mailerEventsDone(logger));
    QVERIFY(statusSpy->isEmpty());

    logger->setSmtpSecurity(SmtpMailer::PlainText); // the peer speaks no TLS
    logger->sendMail(QStringLiteral("again"), QStringLiteral("body"));
    QVERIFY(statusSpy->wait(10000));
    QCOMPARE(texts(*statusSpy), QStringList{"Message sent"});
    QTRY_COMPARE_WITH_TIMEOUT(semaphoreLogRotation.available(), 1, 5000);
}

// The logger goes while its background mail runs: the mailer is deleted in
// its thread, the thread ends, nothing reaches the gone logger (ASan).
void tst_LogMail::destroyLoggerDuringBackgroundMail()
{
    SmtpPeer peer({peerScript(5000)}, 5000);
    QVERIFY(peer.listen());
    classlogs *logger = makeLogger();
    logger->setSmtpConfig(user, password, QStringLiteral("127.0.0.1"), peer.port(), 5000);
    logger->setMailInBackground(true);
    logger->sendMail(QStringLiteral("orphan"), QStringLiteral("body"));
    QVERIFY(logger->smtpMailer);
    std::atomic<bool> mailerGone{false};
    QObject::connect(logger->smtpMailer, &QObject::destroyed, [&mailerGone] { mailerGone = true; });
    QTRY_COMPARE_WITH_TIMEOUT(peer.connections(), 1, 5000);
    QTest::qWait(100);

    delete statusSpy;
    statusSpy = nullptr;
    QElapsedTimer clock;
    clock.start();
    delete logger;
    // At once, as for stopLogging: the next reply would take 5 s.
    QVERIFY2(clock.elapsed() < 4000, QByteArray::number(clock.elapsed()));
    QVERIFY(classlogs::instance == nullptr);
    QVERIFY(mailerGone);
    QCOMPARE(semaphoreLogRotation.available(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(peer.closedConnections(), 1, 5000);
    // Any stray event for the gone logger, posted before the mailer's thread
    // ended, would run here.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::sendPostedEvents();
}

void tst_LogMail::statusReceiverMailsAgain_data()
{
    QTest::addColumn<bool>("background");
    QTest::newRow("blocking") << false;
    QTest::newRow("background") << true;
}

// "Mail again on failure": a request from a statusMail receiver runs once the
// failed mail's dialogue has ended, on a connection of its own; both mails
// report their own outcome.
void tst_LogMail::statusReceiverMailsAgain()
{
    QFETCH(bool, background);
    SmtpPeer::Script refusing = peerScript().mid(0, 5);
    refusing << SmtpPeer::onLine("550 5.1.0 Sender rejected\r\n") << SmtpPeer::onLineClose({"221 Bye\r\n"});
    SmtpPeer peer({refusing, peerScript()});
    QVERIFY(peer.listen());
    classlogs *logger = makeLogger();
    logger->setSmtpConfig(user, password, QStringLiteral("127.0.0.1"), peer.port(), 5000);
    logger->setMailInBackground(background);
    int retries = 0;
    QObject::connect(logger, &classlogs::statusMail, logger, [logger, &retries](const QString &status) {
        if (status.startsWith(QLatin1String("Failed")) && retries++ == 0)
            logger->sendMail(QStringLiteral("retry"), QStringLiteral("body"));
    });
    logger->sendMail(QStringLiteral("first"), QStringLiteral("body"));
    const QStringList expected{"Failed to send message (550 5.1.0 Sender rejected)", "Message sent"};
    QTRY_COMPARE_WITH_TIMEOUT(texts(*statusSpy), expected, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(peer.closedConnections(), 2, 5000);
    QVERIFY(mailerEventsDone(logger));
    QCOMPARE(texts(*statusSpy), expected);
    QVERIFY(peer.sentinelIsConnection(2));
    QVERIFY(peer.received(0).endsWith(">\r\nQUIT\r\n"));
    QVERIFY(!peer.received(0).contains("DATA"));
    QVERIFY(peer.received(1).startsWith("EHLO localhost\r\n"));
    QVERIFY(peer.received(1).contains("Subject: retry\r\n"));
    QVERIFY(!logger->mailPending);
    QTRY_COMPARE_WITH_TIMEOUT(semaphoreLogRotation.available(), 1, 5000);
}

namespace {

// The child of outOfMemoryIsFailedMail: a mail whose composition meets the
// end of the address space.
int outOfMemoryChild(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setSmtpConfig(user, password, QStringLiteral("127.0.0.1"), 9, 1000);
    QStringList statuses;
    QObject::connect(logger, &classlogs::statusMail, [&statuses](const QString &s) { statuses << s; });
    const QString body(24 << 20, QLatin1Char('x')); // 48 MB, copied while composed
    qint64 size = 0;
    for (const QByteArray &line : testsupport::readFile(QStringLiteral("/proc/self/status")).split('\n')) {
        if (line.startsWith("VmSize:"))
            size = line.mid(7).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    const rlimit limit{rlim_t(size + (16 << 20)), rlim_t(size + (16 << 20))};
    if (size == 0 || setrlimit(RLIMIT_AS, &limit) != 0)
        return 2;
    try {
        logger->sendMail(QStringLiteral("too big"), body);
    } catch (...) {
        std::printf("exception out of sendMail\n");
        return 1;
    }
    std::printf("statuses %s; pending %d hold %d tokens %d\n", qPrintable(statuses.join(QLatin1Char('|'))),
                int(logger->mailPending), int(logger->holdSizeCheck), semaphoreLogRotation.available());
    return 0;
}

} // namespace

void tst_LogMail::outOfMemoryIsFailedMail()
{
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("an address-space limit and the address sanitizer's shadow memory do not mix");
#endif
    LIBLOGS_SKIP_UNDER_EMULATOR("the emulator's own address space is under the limit too");
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LIBLOGS_TEST_CHILD"), QStringLiteral("oom"));
    child.setProcessEnvironment(env);
    testsupport::startBuiltExecutable(child, QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY2(child.waitForFinished(30000), "child did not finish");
    const QByteArray out = child.readAllStandardOutput();
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QVERIFY2(child.exitCode() == 0, out.constData());
    QCOMPARE(out, QByteArray("statuses Failed to send message: not enough memory; pending 0 hold 0 tokens 1\n"));
}

// The peak memory of a mail does not follow the size of its attachments:
// 12 MB of log files would take some 50 MB composed whole.
void tst_LogMail::memoryDoesNotGrowWithAttachments()
{
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("the address sanitizer keeps freed memory resident");
#endif
    LIBLOGS_SKIP_UNDER_EMULATOR("the emulator's resident memory is not the program's");
    classlogs *logger = makeLogger();
    for (int i = 1; i <= 3; ++i) {
        QFile file(folder + QStringLiteral("/logging.%1.log").arg(i));
        QVERIFY(file.open(QIODevice::WriteOnly));
        const QByteArray block(1 << 20, char('a' + i));
        for (int j = 0; j < 4; ++j)
            QVERIFY(file.write(block) == block.size());
    }
    if (!testsupport::resetPeakResident())
        QSKIP("the kernel cannot reset the peak resident memory (/proc/self/clear_refs)");
    const qint64 before = testsupport::peakResidentKiB();
    const int count = server.mailCount();
    logger->sendMail(QStringLiteral("12 MB"), QStringLiteral("body"));
    const qint64 peak = testsupport::peakResidentKiB() - before;
    QCOMPARE(texts(*statusSpy), QStringList{"Message sent"});
    QVERIFY(server.waitForMail(count + 1, 10000));
    QVERIFY2(peak < 8 * 1024, qPrintable(QStringLiteral("%1 KiB above the start").arg(peak)));
}

int main(int argc, char **argv)
{
    if (qgetenv("LIBLOGS_TEST_CHILD") == "oom")
        return outOfMemoryChild(argc, argv);
    QCoreApplication app(argc, argv);
    tst_LogMail tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_logmail.moc"
