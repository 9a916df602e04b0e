// SPDX-License-Identifier: MIT
#include <liblogs/classlogs.h>
#include <liblogs/logmacros.h>
#include <liblogs/smtpmailer.h>

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTimer>
#include <QUdpSocket>
#include <QUrl>

Q_LOGGING_CATEGORY(lcConsumer, "consumer.main")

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
    // Categories, the ring, the fold and the configuration from outside.
    logger->setVerbosityStdout(0);
    logger->setVerbositySignal(6);
    QStringList categories;
    QObject::connect(logger, &utility::logs::classlogs::recordLogged,
                     [&categories](const utility::logs::LogRecord &record) { categories << record.category; });
    LIBLOGS_CINFO(lcConsumer, QStringLiteral("categorised"));
    LIBLOGS_CDEBUG_STREAM(lcConsumer) << "streamed";
    if (categories != QStringList({"consumer.main", "consumer.main"})
        || !utility::logs::libraryCategory.isInfoEnabled())
        return 1;
    logger->setRecentRecords(10, utility::logs::Debug);
    if (utility::logs::recentRecordsThreshold.load() != 6)
        return 1;
    logger->setRecentRecordsTrigger(utility::logs::Error);
    logger->dumpRecentRecords();
    logger->setFoldRepeats(1000);
    logger->setCategoryRules(QStringLiteral("consumer.main.debug=false"));
    logger->setLoggingConfigurationFile(QString());
    logger->reloadLoggingConfiguration();
    logger->setFoldRepeats(0);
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
    logger->setSmtpSecurity(SmtpMailer::StartTls);
    // The background mail and its progress, from the installed headers.
    logger->setMailInBackground(true);
    QObject::connect(logger, &utility::logs::classlogs::mailProgress, [](qint64, qint64) {});
    // The upload, from the installed headers: an empty folder needs no
    // connection and ends with its one status.
    logger->setlogFolderName(QStringLiteral("consumer-empty-logs"));
    logger->setUploadTarget(QUrl(QStringLiteral("https://127.0.0.1:9/logs/")), {{"Authorization", "Bearer x"}});
    logger->setUploadFormField(QString());
    logger->setUploadCaCertificates(QString());
    logger->setRemoveUploadedFiles(false);
    QString uploaded;
    QObject::connect(logger, &utility::logs::classlogs::uploadProgress, [](qint64, qint64) {});
    QObject::connect(logger, &utility::logs::classlogs::statusUpload, [&](const QString &status) {
        uploaded = status;
        app.quit();
    });
    QMetaObject::invokeMethod(logger, "uploadLogs", Qt::QueuedConnection);
    QTimer::singleShot(10000, &app, &QCoreApplication::quit);
    app.exec();
    if (uploaded != QLatin1String("Upload complete: 0 files"))
        return 1;
    SmtpMailer mailer;
    QObject::connect(&mailer, &SmtpMailer::mailProgress, [](qint64, qint64) {});
    mailer.security = SmtpMailer::Tls;
    mailer.caCertificates = QStringLiteral("relay-ca.pem");
    return mailer.getTimeout() == 30000 && mailer.security == SmtpMailer::Tls ? 0 : 1;
}
