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
    logger->setSmtpSecurity(SmtpMailer::StartTls);
    SmtpMailer mailer;
    mailer.security = SmtpMailer::Tls;
    mailer.caCertificates = QStringLiteral("relay-ca.pem");
    const bool secure = logger->smtpSecurity == SmtpMailer::StartTls && mailer.security == SmtpMailer::Tls;
    return mailer.getTimeout() == 30000 && secure ? 0 : 1;
}
