// SPDX-License-Identifier: MIT
#include "mail/mailrequester.h"

#include "file/filesink.h"
#include "logger/classlogs_p.h"
#include "mail/smtpmailer_p.h"
#include "sync/semaphoreguard.h"

#include <QFileInfo>
#include <QMutexLocker>
#include <QThread>

#include <new>

namespace utility {
namespace logs {
namespace detail {

void MailRequester::setAccount(const QString &user, const QString &password, const QString &server, int port,
                               int timeout)
{
    owner.smtpUser = user;
    owner.smtpPassword = password;
    owner.smtpServer = server;
    owner.smtpPort = port;
    owner.smtpTimeout = timeout;
    ++settingsChanges;
}

void MailRequester::setSecurity(SmtpMailer::Security security, const QString &caCertificates)
{
    next.security = security;
    next.caCertificates = caCertificates;
    ++settingsChanges;
}

void MailRequester::setEhloName(const QString &name)
{
    next.ehloName = name;
    ++settingsChanges;
}

void MailRequester::setAuthentication(SmtpMailer::Authentication authentication)
{
    next.authentication = authentication;
    ++settingsChanges;
}

void MailRequester::setInBackground(bool enabled)
{
    next.inBackground = enabled;
    ++settingsChanges;
    if (enabled)
        enlistForEnds(this);
}

void MailRequester::setCompressLogFiles(bool enabled)
{
    next.compressLogFiles = enabled;
    ++settingsChanges;
}

void MailRequester::request(MailRequest request)
{
    if (owner.mailPending || deferIfInDialogue(request))
        return;
    // The requests deferred meanwhile, one after another: a loop, not
    // recursion, as each one's receiver may mail again. Nothing of this
    // object is touched once a step reports that the logger is gone.
    while (requestOnce(request)) { }
}

// Called from inside the mailer's own dialogue, for instance by a statusMail
// receiver that mails again: the mail would talk into that dialogue's
// connection. It runs once the dialogue has ended (endHandOver).
bool MailRequester::deferIfInDialogue(MailRequest &request)
{
    QMutexLocker lock(&deferredMutex);
    if (!mailerInHandOver)
        return false;
    if (!deferredMail)
        deferredMail = std::make_unique<MailRequest>(std::move(request));
    return true;
}

// One mail; true when a request deferred during its dialogue has been moved
// into request and comes next.
bool MailRequester::requestOnce(MailRequest &request)
{
    if (owner.mailPending)
        return false;
    SemaphoreGuard rotation(semaphoreLogRotation);
    // A request that waited here may find the mailer busy with another mail.
    if (owner.mailPending)
        return false;
    // Like the token: the request's until the mail has it.
    SizeCheckHold hold(owner.holdSizeCheck);
    // A receiver of the mail's status may delete the logger, and this object
    // with it.
    const QPointer<classlogs> alive(&owner);
    SmtpMailer *mailer = nullptr;
    try {
        mailer = readyMailer();
        request.logFiles = logFilesToMail();
        const quint64 mail = handOver(rotation, hold);
        if (mailerInBackground) {
            sendInBackground(mail, request);
            return false;
        }
        mailerInHandOver = mailer;
        if (!sendHere(mailer, request, alive))
            return false;
        mailerConnection->release();
    } catch (const std::bad_alloc &) {
        if (!alive) {
            delete mailer;
            return false;
        }
        undo(hold);
        Q_EMIT owner.statusMail(QStringLiteral("Failed to send message: not enough memory"));
        return false;
    } catch (...) {
        if (!alive) {
            delete mailer;
            throw;
        }
        undo(hold);
        throw;
    }
    return endHandOver(mailer, request);
}

// The mailer for this mail: a new one when a setting changed since the
// present one was made (no mail is under way now).
SmtpMailer *MailRequester::readyMailer()
{
    if (owner.smtpMailer && mailerSettings != settingsChanges)
        endMailer();
    if (!owner.smtpMailer)
        makeMailer();
    return owner.smtpMailer;
}

// The current file as named, then the rotated ones by absolute path. The
// caller holds the rotation token, so no rotation renames them meanwhile.
QStringList MailRequester::logFilesToMail() const
{
    LIBLOGS_ASSERT_HOLDS(HoldsRotation);
    QStringList logFiles{owner.getLogFileName(QString())};
    for (const QString &path : rotatedFilePaths(&owner)) {
        const QFileInfo info(path);
        if (info.exists())
            logFiles << info.absoluteFilePath();
    }
    return logFiles;
}

// The hand-over of the rotation token, the one place where it passes from a
// request to its mail. From here the token belongs to mail number mail, and
// whichever of these comes first gives it back, exactly once (MailToken):
// - the request, once SmtpMailer::sendMail has returned (endHandOver);
// - the mail's first status (endPendingMail), often inside sendMail;
// - in the background, the end of the mail's dialogue in the worker
//   (sendInBackground), as the logger's thread may itself wait for it;
// - stopLogging (giveBackToken).
// The size-check hold goes with it and ends with the first status or
// stopLogging. The caller holds the token.
quint64 MailRequester::handOver(SemaphoreGuard &rotation, SizeCheckHold &hold)
{
    LIBLOGS_ASSERT_HOLDS(HoldsRotation);
    const quint64 mail = ++lastMail;
    mailSizeCheckHold = std::move(hold);
    token->handTo(mail);
    rotation.handOver();
    pendingMail = mail;
    owner.mailPending = true;
    return mail;
}

void MailRequester::sendInBackground(quint64 mail, const MailRequest &request)
{
    const std::shared_ptr<MailToken> held = token;
    mailWorker->send(mail, request, [held, mail] { held->giveBack(mail); });
}

// The blocking mail: the dialogue runs in here. False when a statusMail
// receiver deleted the logger meanwhile: its stopLogging left this mailer to
// the request, and nothing of the logger is left.
bool MailRequester::sendHere(SmtpMailer *mailer, const MailRequest &request, const QPointer<classlogs> &alive)
{
    mailer->sendMail(request.subject, request.body, request.logFiles, request.addFiles, request.to, request.from);
    if (alive)
        return true;
    delete mailer;
    return false;
}

// After SmtpMailer::sendMail: the token goes back unless the status gave it
// back already, and a request deferred meanwhile comes next (true).
bool MailRequester::endHandOver(SmtpMailer *mailer, MailRequest &request)
{
    QMutexLocker lock(&deferredMutex);
    mailerInHandOver = nullptr;
    std::unique_ptr<MailRequest> deferred = std::move(deferredMail);
    if (deferred)
        request = std::move(*deferred);
    // stopLogging ran during the hand-over and left this mailer to us.
    if (owner.smtpMailer != mailer)
        delete mailer;
    token->giveBack();
    return bool(deferred);
}

// A request that failed before or inside its hand-over ends as if it had not
// been made; a token still in the request's guard goes back with the guard.
void MailRequester::undo(SizeCheckHold &hold)
{
    mailerInHandOver = nullptr;
    hold.release();
    mailSizeCheckHold.release();
    owner.mailPending = false;
    token->giveBack();
}

void MailRequester::makeMailer()
{
    SmtpMailer *const mailer = new SmtpMailer;
    owner.smtpMailer = mailer;
    mailerSettings = settingsChanges;
    configure(*mailer);
    // The worker choice, made once per mailer.
    mailerInBackground = next.inBackground;
    if (!mailerInBackground) {
        QObject::connect(mailer, &SmtpMailer::status, &owner, LoggerPrivate::mailStatusSlot());
        QObject::connect(mailer, &SmtpMailer::mailProgress, &owner, &classlogs::mailProgress);
        // stopLogging in another thread cuts a mail under way through it.
        mailerConnection = std::make_shared<ConnectionCut>();
        ConnectionCut::watch(SmtpMailerPrivate::socketForMail(*mailer), mailerConnection);
        return;
    }
    if (!mailWorker)
        mailWorker = std::make_unique<MailWorker>(&owner);
    classlogs *const receiver = &owner;
    mailWorker->adopt(
        mailer, [this](quint64 mail, const QString &status) { backgroundStatus(mail, status); },
        [receiver](qint64 sent, qint64 total) { Q_EMIT receiver->mailProgress(sent, total); });
}

// The account where the logger has one, the mailer's built-in values
// otherwise; then the options.
void MailRequester::configure(SmtpMailer &mailer) const
{
    if (!owner.smtpUser.isEmpty())
        mailer.user = owner.smtpUser;
    if (!owner.smtpPassword.isEmpty())
        mailer.password = owner.smtpPassword;
    if (!owner.smtpServer.isEmpty())
        mailer.host = owner.smtpServer;
    if (owner.smtpPort > 0)
        mailer.port = owner.smtpPort;
    if (owner.smtpTimeout > 0)
        mailer.timeout = owner.smtpTimeout;
    mailer.security = next.security;
    mailer.caCertificates = next.caCertificates;
    mailer.setEhloName(next.ehloName);
    mailer.setAuthentication(next.authentication);
    SmtpMailerPrivate::of(mailer).dialogueWaitMsecs = dialogueWaitMsecs;
    // Names of the log files end in ".gz" or ".zst" only where the file sink
    // compresses (rotatedFilePaths): without its options nothing changes.
    SmtpMailerPrivate::of(mailer).typedLogFiles = true;
    SmtpMailerPrivate::of(mailer).compressLogFiles = next.compressLogFiles;
}

void MailRequester::endMailer()
{
    // Under the lock that the end of a hand-over takes: a request ending in
    // another thread deletes a mailer it finds ended, so the mailer is looked
    // at only while that cannot happen.
    QMutexLocker lock(&deferredMutex);
    deferredMail.reset();
    SmtpMailer *const mailer = owner.smtpMailer;
    if (!mailer)
        return;
    owner.smtpMailer = nullptr;
    if (mailerInBackground) {
        lock.unlock(); // the worker's end is waited for, up to its bound
        mailWorker->endMailer(mailWorkerWaitMsecs);
        return;
    }
    if (mailer->thread() != QThread::currentThread()) {
        // The mailer's socket belongs to the thread of the request: the
        // connection is cut, and the mail under way there ends at once and
        // deletes the mailer; an idle mailer goes when its thread gets to it.
        mailerConnection->cut();
        if (mailer != mailerInHandOver)
            mailer->deleteLater();
        return;
    }
    // A mailer of this thread is deleted by this thread alone; its
    // connection's end may reach a receiver that mails again.
    lock.unlock();
    mailer->closeConnection();
    if (mailer != mailerInHandOver)
        delete mailer;
}

void MailRequester::backgroundStatus(quint64 mail, const QString &status)
{
    // A later status of an earlier mail ends nothing.
    if (mail != pendingMail) {
        Q_EMIT owner.statusMail(status);
        return;
    }
    LoggerPrivate::mailStatus(owner, status);
}

void MailRequester::endPendingMail()
{
    if (!owner.mailPending)
        return;
    // Before mailPending: the next request may move its own hold in.
    mailSizeCheckHold.release();
    owner.mailPending = false;
    pendingMail = 0;
    token->giveBack();
}

void MailRequester::stop()
{
    endMailer();
    mailSizeCheckHold.release();
    owner.mailPending = false;
    pendingMail = 0;
}

void MailRequester::end()
{
    endMailer();
    // Its thread ends, bounded, before the logger goes.
    mailWorker.reset();
}

void MailRequester::processEnds(ProcessEnd end)
{
    if (end != ProcessEnd::ProcessExits)
        return;
    stop();
    giveBackToken();
    mailWorker.reset();
}

} // namespace detail
} // namespace logs
} // namespace utility
