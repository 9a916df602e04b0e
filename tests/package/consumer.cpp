#include <liblogs/classlogs.h>
#include <liblogs/smtpmailer.h>

#include <QCoreApplication>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    utility::logs::classlogs *logger = utility::logs::classlogs::createInstance(&app);
    logger->setVerbosityStdout(6);
    logger->setPlainStdout(true);
    logger->setLogcatTag(QStringLiteral("consumer")); // logcat builds only
    logger->log(QStringLiteral("consumer ") + logger->getVersion(), utility::logs::Info,
                QStringLiteral("main"), __FILE__, __LINE__);
    // The background mail and its progress, from the installed headers.
    logger->setMailInBackground(true);
    QObject::connect(logger, &utility::logs::classlogs::mailProgress, [](qint64, qint64) {});
    SmtpMailer mailer;
    QObject::connect(&mailer, &SmtpMailer::mailProgress, [](qint64, qint64) {});
    return mailer.getTimeout() == 30000 && logger->mailInBackground ? 0 : 1;
}
