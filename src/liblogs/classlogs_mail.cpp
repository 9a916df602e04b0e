// classlogs: the mail request. setSmtpConfig, sendMail and the mailer's
// status. A request takes semaphoreLogRotation, so no rotation or purge moves
// the log files while they are mailed; once the mail is handed over the token
// belongs to the mail and is given back exactly once (giveBackMailToken).
// With setMailInBackground the mailer lives in a worker thread (mailworker.h)
// and the hand-over returns at once.

#include <liblogs/classlogs.h>

#include "classlogs_p.h"
#include "mailworker.h"
#include "semaphoreguard.h"

#include <QFileInfo>
#include <QMutexLocker>

#include <new>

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

void classlogs::setMailInBackground(bool enabled)
{
    processLogger()->d->mailInBackground = enabled;
}

void classlogs::setSmtpSecurity(SmtpMailer::Security security, const QString &caCertificates)
{
    classlogs *const logger = processLogger();
    logger->d->smtpSecurity = security;
    logger->d->smtpCaCertificates = caCertificates;
}

void classlogs::giveBackMailToken()
{
    d->mailToken->giveBack();
}

void classlogs::sendMail(const QString &subject, const QString &body, QStringList addFiles,
                         const QString &to, const QString &from)
{
    classlogs *const logger = processLogger();
    if (logger->mailPending)
        return;
    detail::MailRequest request{subject, body, QStringList(), addFiles, to, from};
    {
        // Called from inside the mailer's own dialogue, for instance by a
        // statusMail receiver that mails again: the mail would talk into that
        // dialogue's connection. It runs once the dialogue has ended.
        QMutexLocker lock(&logger->d->deferredMutex);
        if (logger->d->mailerInHandOver) {
            if (!logger->d->deferredMail)
                logger->d->deferredMail = std::make_unique<detail::MailRequest>(std::move(request));
            return;
        }
    }
    logger->requestMail(request);
}

void classlogs::requestMail(detail::MailRequest &request)
{
    for (;;) {
        if (mailPending)
            return;
        {
            SemaphoreGuard token(semaphoreLogRotation);
            // A request that waited here may find the mailer busy with another mail.
            if (mailPending)
                return;

            holdSizeCheck = true;
            SmtpMailer *mailer = nullptr;
            // A token still in the guard goes back with it.
            const auto undo = [this] {
                d->mailerInHandOver = nullptr;
                mailPending = false;
                holdSizeCheck = false;
                giveBackMailToken();
            };
            try {
                if (!smtpMailer)
                    makeMailer();
                mailer = smtpMailer;
                request.logFiles = logFilesToMail();

                // From here the token is the mail's (see giveBackMailToken).
                const quint64 mail = ++d->lastMail;
                d->mailToken->handTo(mail);
                token.handOver();
                d->pendingMail = mail;
                mailPending = true;
                if (d->mailerInBackground) {
                    // The end of the dialogue gives the token back from the
                    // worker: the logger's thread may itself be waiting for it.
                    const std::shared_ptr<detail::MailToken> held = d->mailToken;
                    d->mailWorker->send(mail, request, [held, mail] { held->giveBack(mail); });
                    return;
                }
                d->mailerInHandOver = mailer;
                mailer->sendMail(request.subject, request.body, request.logFiles, request.addFiles, request.to,
                                 request.from);
            } catch (const std::bad_alloc &) {
                undo();
                Q_EMIT statusMail(QStringLiteral("Failed to send message: not enough memory"));
                return;
            } catch (...) {
                undo();
                throw;
            }
            {
                QMutexLocker lock(&d->deferredMutex);
                d->mailerInHandOver = nullptr;
                std::unique_ptr<detail::MailRequest> next = std::move(d->deferredMail);
                if (next)
                    request = std::move(*next);
                // stopLogging ran during the hand-over and left this mailer to us.
                if (smtpMailer != mailer)
                    delete mailer;
                giveBackMailToken();
                if (!next)
                    return;
            }
        }
        // The request deferred during that dialogue: a loop, not recursion, as
        // its own receiver may mail again.
    }
}

void classlogs::makeMailer()
{
    SmtpMailer *const mailer = new SmtpMailer;
    smtpMailer = mailer;
    if (!smtpUser.isEmpty())
        mailer->user = smtpUser;
    if (!smtpPassword.isEmpty())
        mailer->password = smtpPassword;
    if (!smtpServer.isEmpty())
        mailer->host = smtpServer;
    if (smtpPort > 0)
        mailer->port = smtpPort;
    if (smtpTimeout > 0)
        mailer->timeout = smtpTimeout;
    mailer->security = d->smtpSecurity;
    mailer->caCertificates = d->smtpCaCertificates;
    d->mailerInBackground = d->mailInBackground;
    if (!d->mailerInBackground) {
        connect(mailer, &SmtpMailer::status, this, &classlogs::statusSmtpMailer);
        connect(mailer, &SmtpMailer::mailProgress, this, &classlogs::mailProgress);
        return;
    }
    if (!d->mailWorker)
        d->mailWorker = std::make_unique<detail::MailWorker>(this);
    d->mailWorker->adopt(
        mailer, [this](quint64 mail, const QString &status) { backgroundStatus(mail, status); },
        [this](qint64 sent, qint64 total) { Q_EMIT mailProgress(sent, total); });
}

QStringList classlogs::logFilesToMail()
{
    // The current file as named, then the rotated ones by absolute path.
    QStringList logFiles{getLogFileName(QString())};
    for (const QString &path : detail::rotatedFilePaths(this)) {
        const QFileInfo info(path);
        if (info.exists())
            logFiles << info.absoluteFilePath();
    }
    return logFiles;
}

void classlogs::endMailer()
{
    {
        QMutexLocker lock(&d->deferredMutex);
        d->deferredMail.reset();
    }
    SmtpMailer *const mailer = smtpMailer;
    if (!mailer)
        return;
    smtpMailer = nullptr;
    if (d->mailerInBackground) {
        d->mailWorker->endMailer(detail::mailWorkerWaitMsecs);
        return;
    }
    mailer->closeConnection();
    if (mailer != d->mailerInHandOver)
        delete mailer;
}

void classlogs::backgroundStatus(quint64 mail, const QString &status)
{
    // A later status of an earlier mail ends nothing.
    if (mail != d->pendingMail) {
        Q_EMIT statusMail(status);
        return;
    }
    statusSmtpMailer(status);
}

void classlogs::statusSmtpMailer(const QString &status)
{
    classlogs *const logger = processLogger();
    if (logger->mailPending) {
        logger->mailPending = false;
        logger->d->pendingMail = 0;
        logger->holdSizeCheck = false;
        logger->giveBackMailToken();
    }
    Q_EMIT statusMail(status);
}

} // namespace logs
} // namespace utility
