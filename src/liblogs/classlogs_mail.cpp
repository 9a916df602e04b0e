// classlogs: the mail request. setSmtpConfig, sendMail and the mailer's
// status. A request takes semaphoreLogRotation, so no rotation or purge moves
// the log files while they are mailed; once the mail is handed over the token
// belongs to the mail and is given back exactly once (giveBackMailToken).

#include <liblogs/classlogs.h>

#include "classlogs_p.h"
#include "semaphoreguard.h"

#include <QFileInfo>

namespace utility {
namespace logs {

using detail::SemaphoreGuard;

void classlogs::setSmtpConfig(QString user, QString password, QString server, int port, int timeout)
{
    classlogs *const logger = processLogger();
    logger->smtpUser = user;
    logger->smtpPassword = password;
    logger->smtpServer = server;
    logger->smtpPort = port;
    logger->smtpTimeout = timeout;
}

void classlogs::setSmtpSecurity(SmtpMailer::Security security, const QString &caCertificates)
{
    classlogs *const logger = processLogger();
    logger->smtpSecurity = security;
    logger->smtpCaCertificates = caCertificates;
}

void classlogs::giveBackMailToken()
{
    if (mailHoldsToken.exchange(false))
        semaphoreLogRotation.release();
}

void classlogs::sendMail(const QString &subject, const QString &body, QStringList addFiles,
                         const QString &to, const QString &from)
{
    classlogs *const logger = processLogger();
    if (logger->mailPending)
        return;
    SemaphoreGuard token(semaphoreLogRotation);
    // A request that waited here may find the mailer busy with another mail.
    if (logger->mailPending)
        return;

    logger->holdSizeCheck = true;
    SmtpMailer *mailer = nullptr;
    try {
        if (!logger->smtpMailer) {
            mailer = new SmtpMailer;
            logger->smtpMailer = mailer;
            if (!logger->smtpUser.isEmpty())
                mailer->user = logger->smtpUser;
            if (!logger->smtpPassword.isEmpty())
                mailer->password = logger->smtpPassword;
            if (!logger->smtpServer.isEmpty())
                mailer->host = logger->smtpServer;
            if (logger->smtpPort > 0)
                mailer->port = logger->smtpPort;
            if (logger->smtpTimeout > 0)
                mailer->timeout = logger->smtpTimeout;
            mailer->security = logger->smtpSecurity;
            mailer->caCertificates = logger->smtpCaCertificates;
            connect(mailer, &SmtpMailer::status, logger, &classlogs::statusSmtpMailer);
        }
        mailer = logger->smtpMailer;
        // The current file as named, then the rotated ones by absolute path.
        QStringList logFiles{logger->getLogFileName(QString())};
        for (const QString &path : detail::rotatedFilePaths(logger)) {
            const QFileInfo info(path);
            if (info.exists())
                logFiles << info.absoluteFilePath();
        }

        // From here the token is the mail's (see giveBackMailToken).
        logger->mailHoldsToken = true;
        token.handOver();
        logger->mailPending = true;
        logger->mailerInHandOver = mailer;
        mailer->sendMail(subject, body, logFiles, addFiles, to, from);
    } catch (...) {
        logger->mailerInHandOver = nullptr;
        logger->mailPending = false;
        logger->holdSizeCheck = false;
        logger->giveBackMailToken(); // a token still in the guard goes back with it
        throw;
    }
    logger->mailerInHandOver = nullptr;
    // stopLogging ran during the hand-over and left this mailer to us.
    if (logger->smtpMailer != mailer)
        delete mailer;
    logger->giveBackMailToken();
}

void classlogs::statusSmtpMailer(const QString &status)
{
    classlogs *const logger = processLogger();
    if (logger->mailPending) {
        logger->mailPending = false;
        logger->holdSizeCheck = false;
        logger->giveBackMailToken();
    }
    emit statusMail(status);
}

} // namespace logs
} // namespace utility
