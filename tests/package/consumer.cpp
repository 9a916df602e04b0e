#include <liblogs/classlogs.h>
#include <liblogs/smtpmailer.h>

#include <QCoreApplication>

// The package must bring the Qt it was built with (liblogs: 5, liblogs-qt6: 6).
#if defined(LIBLOGS_CONSUMER_QT_MAJOR) && LIBLOGS_CONSUMER_QT_MAJOR != QT_VERSION_MAJOR
#error "the liblogs package brought another Qt major version than its own"
#endif

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    utility::logs::classlogs *logger = utility::logs::classlogs::createInstance(&app);
    logger->setVerbosityStdout(6);
    logger->setPlainStdout(true);
    logger->setLogcatTag(QStringLiteral("consumer")); // logcat builds only
    logger->log(QStringLiteral("consumer ") + logger->getVersion(), utility::logs::Info,
                QStringLiteral("main"), __FILE__, __LINE__);
    SmtpMailer mailer;
    return mailer.getTimeout() == 30000 ? 0 : 1;
}
