// SPDX-License-Identifier: MIT
#include <liblogs/classlogs.h>
#include <liblogs/smtpmailer.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QUdpSocket>

// The package must bring the Qt it was built with (liblogs: 5, liblogs-qt6: 6).
#if defined(LIBLOGS_CONSUMER_QT_MAJOR) && LIBLOGS_CONSUMER_QT_MAJOR != QT_VERSION_MAJOR
#error "the liblogs package brought another Qt major version than its own"
#endif

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The Qt loaded is the Qt compiled against (no second Qt on the link line won).
    if (QByteArray(qVersion()).split('.').constFirst().toInt() != QT_VERSION_MAJOR)
        return 1;
    utility::logs::classlogs *logger = utility::logs::classlogs::createInstance(&app);
    logger->setVerbosityStdout(6);
    logger->setPlainStdout(true);
    logger->setLogcatTag(QStringLiteral("consumer")); // logcat builds only
    logger->log(QStringLiteral("consumer ") + logger->getVersion(), utility::logs::Info, QStringLiteral("main"),
                __FILE__, __LINE__);
    // The syslog framing: one datagram to a receiver of the consumer's own.
    QUdpSocket receiver;
    if (!receiver.bind(QHostAddress(QHostAddress::LocalHost), 0))
        return 1;
    logger->setUDPsocket(QStringLiteral("127.0.0.1"), receiver.localPort());
    logger->setUdpSyslog(true, QStringLiteral("consumer"), 16);
    logger->writeUDP(QStringLiteral("framed\n"));
    if (!receiver.waitForReadyRead(5000))
        return 1;
    QByteArray datagram(int(receiver.pendingDatagramSize()), '\0');
    receiver.readDatagram(datagram.data(), datagram.size());
    const QByteArray tail = " consumer " + QByteArray::number(QCoreApplication::applicationPid()) + " - - framed";
    if (!datagram.startsWith("<134>1 ") || !datagram.endsWith(tail))
        return 1;
    // The asynchronous file sink: a record queued, then in the file (the
    // console, whose output the package test compares, off meanwhile).
    logger->setVerbosityStdout(0);
    QTemporaryDir folder;
    logger->setlogFolderName(folder.path());
    logger->setVerbosityFile(6);
    logger->setAsyncFileBufferSize(64 * 1024);
    logger->setAsyncFileDropWhenFull(false);
    logger->setAsyncFileSink(true);
    logger->initLogFile();
    logger->log(QStringLiteral("queued"), utility::logs::Info, QStringLiteral("main"), __FILE__, __LINE__);
    if (!logger->flushAsyncFileSink(5000))
        return 1;
    logger->setAsyncFileSink(false);
    QFile file(folder.filePath(QStringLiteral("logging.log")));
    if (!file.open(QIODevice::ReadOnly) || !file.readAll().contains("[INFO ] queued\n"))
        return 1;
    logger->setSmtpSecurity(SmtpMailer::StartTls);
    // The background mail and its progress, from the installed headers.
    logger->setMailInBackground(true);
    QObject::connect(logger, &utility::logs::classlogs::mailProgress, [](qint64, qint64) {});
    SmtpMailer mailer;
    QObject::connect(&mailer, &SmtpMailer::mailProgress, [](qint64, qint64) {});
    mailer.security = SmtpMailer::Tls;
    mailer.caCertificates = QStringLiteral("relay-ca.pem");
    return mailer.getTimeout() == 30000 && mailer.security == SmtpMailer::Tls ? 0 : 1;
}
