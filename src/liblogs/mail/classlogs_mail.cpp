// SPDX-License-Identifier: MIT
// classlogs: the mail request. setSmtpConfig, sendMail and the mailer's
// status. A request takes semaphoreLogRotation, so no rotation or purge moves
// the log files while they are mailed; once the mail is handed over the token
// belongs to the mail and is given back exactly once (giveBackMailToken), as
// does its hold of the size check.
// With setMailInBackground the mailer lives in a worker thread (mailworker.h)
// and the hand-over returns at once.

#include <liblogs/classlogs.h>

#include "logger/classlogs_p.h"
#include "mail/mailrequester.h"
#include "mail/mailworker.h"
#include "mail/smtpmailer_p.h"
#include "sync/semaphoreguard.h"

#include <QFileInfo>
#include <QMutexLocker>
#include <QPointer>
#include <QThread>

#include <new>

namespace utility {
namespace logs {

using detail::ConnectionCut;
using detail::LoggerPrivate;
using detail::MailRequester;
using detail::SemaphoreGuard;
using detail::SizeCheckHold;
using detail::SmtpMailerPrivate;

void classlogs::setSmtpConfig(QString user, QString password, QString server, int port, int timeout)
{
    classlogs *const logger = detail::processLogger(this);
    logger->smtpUser = user;
    logger->smtpPassword = password;
    logger->smtpServer = server;
    logger->smtpPort = port;
    logger->smtpTimeout = timeout;
    ++LoggerPrivate::of(*logger).mail.mailSettings;
}

void classlogs::setMailInBackground(bool enabled)
{
    classlogs *const logger = detail::processLogger(this);
    LoggerPrivate::of(*logger).mail.mailInBackground = enabled;
    ++LoggerPrivate::of(*logger).mail.mailSettings;
}

void classlogs::setSmtpSecurity(SmtpMailer::Security security, const QString &caCertificates)
{
    classlogs *const logger = detail::processLogger(this);
    LoggerPrivate::of(*logger).mail.smtpSecurity = security;
    LoggerPrivate::of(*logger).mail.smtpCaCertificates = caCertificates;
    ++LoggerPrivate::of(*logger).mail.mailSettings;
}

void classlogs::setSmtpEhloName(const QString &name)
{
    classlogs *const logger = detail::processLogger(this);
    LoggerPrivate::of(*logger).mail.smtpEhloName = name;
    ++LoggerPrivate::of(*logger).mail.mailSettings;
}

void classlogs::setSmtpAuthentication(SmtpMailer::Authentication authentication)
{
    classlogs *const logger = detail::processLogger(this);
    LoggerPrivate::of(*logger).mail.smtpAuthentication = authentication;
    ++LoggerPrivate::of(*logger).mail.mailSettings;
}

void MailRequester::giveBackMailToken(classlogs &logger)
{
    LoggerPrivate::of(logger).mail.mailToken->giveBack();
}

void classlogs::sendMail(const QString &subject, const QString &body, QStringList addFiles, const QString &to,
                         const QString &from)
{
    classlogs *const logger = detail::processLogger(this);
    if (logger->mailPending)
        return;
    detail::MailRequest request{subject, body, QStringList(), addFiles, to, from};
    {
        // Called from inside the mailer's own dialogue, for instance by a
        // statusMail receiver that mails again: the mail would talk into that
        // dialogue's connection. It runs once the dialogue has ended.
        QMutexLocker lock(&LoggerPrivate::of(*logger).mail.deferredMutex);
        if (LoggerPrivate::of(*logger).mail.mailerInHandOver) {
            if (!LoggerPrivate::of(*logger).mail.deferredMail)
                LoggerPrivate::of(*logger).mail.deferredMail
                    = std::make_unique<detail::MailRequest>(std::move(request));
            return;
        }
    }
    MailRequester::requestMail(*logger, request);
}

void MailRequester::requestMail(classlogs &logger, MailRequest &request)
{
    MailRequester *const d = &LoggerPrivate::of(logger).mail;
    std::atomic<bool> &mailPending = logger.mailPending;
    for (;;) {
        if (mailPending)
            return;
        {
            SemaphoreGuard token(semaphoreLogRotation);
            // A request that waited here may find the mailer busy with another mail.
            if (mailPending)
                return;

            // Like the token: the request's until the mail has it.
            SizeCheckHold hold(logger.holdSizeCheck);
            // A receiver of the mail's status may delete the logger.
            const QPointer<classlogs> alive(&logger);
            SmtpMailer *mailer = nullptr;
            // A token still in the guard goes back with it.
            const auto undo = [&logger, d, &mailPending, &hold] {
                d->mailerInHandOver = nullptr;
                hold.release();
                d->mailSizeCheckHold.release();
                mailPending = false;
                giveBackMailToken(logger);
            };
            try {
                // A setting changed since the mailer was made: the next mail
                // goes with the new ones (no mail is under way now).
                if (logger.smtpMailer && d->mailerSettings != d->mailSettings)
                    endMailer(logger);
                if (!logger.smtpMailer)
                    makeMailer(logger);
                mailer = logger.smtpMailer;
                request.logFiles = logFilesToMail(logger);

                // From here the token is the mail's (see giveBackMailToken).
                const quint64 mail = ++d->lastMail;
                d->mailSizeCheckHold = std::move(hold);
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
                if (!alive) {
                    // A statusMail receiver deleted the logger; its stopLogging
                    // left this mailer to us, and nothing of the logger is left.
                    delete mailer;
                    return;
                }
                d->mailerConnection->release();
            } catch (const std::bad_alloc &) {
                if (!alive) {
                    delete mailer;
                    return;
                }
                undo();
                Q_EMIT logger.statusMail(QStringLiteral("Failed to send message: not enough memory"));
                return;
            } catch (...) {
                if (!alive) {
                    delete mailer;
                    throw;
                }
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
                if (logger.smtpMailer != mailer)
                    delete mailer;
                giveBackMailToken(logger);
                if (!next)
                    return;
            }
        }
        // The request deferred during that dialogue: a loop, not recursion, as
        // its own receiver may mail again.
    }
}

void MailRequester::makeMailer(classlogs &logger)
{
    MailRequester *const d = &LoggerPrivate::of(logger).mail;
    SmtpMailer *const mailer = new SmtpMailer;
    logger.smtpMailer = mailer;
    d->mailerSettings = d->mailSettings;
    if (!logger.smtpUser.isEmpty())
        mailer->user = logger.smtpUser;
    if (!logger.smtpPassword.isEmpty())
        mailer->password = logger.smtpPassword;
    if (!logger.smtpServer.isEmpty())
        mailer->host = logger.smtpServer;
    if (logger.smtpPort > 0)
        mailer->port = logger.smtpPort;
    if (logger.smtpTimeout > 0)
        mailer->timeout = logger.smtpTimeout;
    mailer->security = d->smtpSecurity;
    mailer->caCertificates = d->smtpCaCertificates;
    mailer->setEhloName(d->smtpEhloName);
    mailer->setAuthentication(d->smtpAuthentication);
    detail::SmtpMailerPrivate::of(*mailer).dialogueWaitMsecs = d->mailDialogueWaitMsecs;
    d->mailerInBackground = d->mailInBackground;
    classlogs *const receiver = &logger;
    if (!d->mailerInBackground) {
        QObject::connect(mailer, &SmtpMailer::status, receiver, LoggerPrivate::mailStatusSlot());
        QObject::connect(mailer, &SmtpMailer::mailProgress, receiver, &classlogs::mailProgress);
        // stopLogging in another thread cuts a mail under way through it.
        d->mailerConnection = std::make_shared<ConnectionCut>();
        ConnectionCut::watch(SmtpMailerPrivate::socketForMail(*mailer), d->mailerConnection);
        return;
    }
    if (!d->mailWorker)
        d->mailWorker = std::make_unique<MailWorker>(receiver);
    d->mailWorker->adopt(
        mailer, [receiver](quint64 mail, const QString &status) { backgroundStatus(*receiver, mail, status); },
        [receiver](qint64 sent, qint64 total) { Q_EMIT receiver->mailProgress(sent, total); });
}

QStringList MailRequester::logFilesToMail(classlogs &logger)
{
    // The current file as named, then the rotated ones by absolute path.
    QStringList logFiles{logger.getLogFileName(QString())};
    for (const QString &path : detail::rotatedFilePaths(&logger)) {
        const QFileInfo info(path);
        if (info.exists())
            logFiles << info.absoluteFilePath();
    }
    return logFiles;
}

void MailRequester::endMailer(classlogs &logger)
{
    MailRequester *const d = &LoggerPrivate::of(logger).mail;
    {
        QMutexLocker lock(&d->deferredMutex);
        d->deferredMail.reset();
    }
    SmtpMailer *const mailer = logger.smtpMailer;
    if (!mailer)
        return;
    logger.smtpMailer = nullptr;
    if (d->mailerInBackground) {
        d->mailWorker->endMailer(detail::mailWorkerWaitMsecs);
        return;
    }
    if (mailer->thread() != QThread::currentThread()) {
        // The mailer's socket belongs to the thread of the request: the
        // connection is cut, and the mail under way there ends at once and
        // deletes the mailer; an idle mailer goes when its thread gets to it.
        d->mailerConnection->cut();
        if (mailer != d->mailerInHandOver)
            mailer->deleteLater();
        return;
    }
    mailer->closeConnection();
    if (mailer != d->mailerInHandOver)
        delete mailer;
}

void MailRequester::backgroundStatus(classlogs &logger, quint64 mail, const QString &status)
{
    // A later status of an earlier mail ends nothing.
    if (mail != LoggerPrivate::of(logger).mail.pendingMail) {
        Q_EMIT logger.statusMail(status);
        return;
    }
    LoggerPrivate::mailStatus(logger, status);
}

void classlogs::statusSmtpMailer(const QString &status)
{
    classlogs *const logger = detail::processLogger(this);
    if (logger->mailPending) {
        // Before mailPending: the next request may move its own hold in.
        LoggerPrivate::of(*logger).mail.mailSizeCheckHold.release();
        logger->mailPending = false;
        LoggerPrivate::of(*logger).mail.pendingMail = 0;
        MailRequester::giveBackMailToken(*logger);
    }
    Q_EMIT statusMail(status);
}

} // namespace logs
} // namespace utility
