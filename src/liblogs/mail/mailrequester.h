// SPDX-License-Identifier: MIT
#pragma once

// The logger's side of a mail of its log files: the settings of the next
// mailer, the mailer's thread (the request's, or the background worker), the
// rotation token and the size-check hold a pending mail owns, and a request
// deferred while the mailer is inside its own dialogue. Private: not
// installed.
//
// Lock contract: a request takes semaphoreLogRotation and hands it to its
// mail, which gives it back exactly once (MailToken); deferredMutex guards
// the deferred request and the mailer in its hand-over. Nothing here is held
// while log() runs.

#include <liblogs/classlogs.h>

#include "mail/mailrequest.h"
#include "mail/mailworker.h"
#include "mail/smtpdialogue.h"
#include "sync/sizecheckhold.h"

#include <QMutex>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>

namespace utility {
namespace logs {
namespace detail {

struct MailRequester
{
    SmtpMailer::Security smtpSecurity = SmtpMailer::PlainText;
    QString smtpCaCertificates;
    QString smtpEhloName;
    SmtpMailer::Authentication smtpAuthentication = SmtpMailer::AuthLogin;
    bool mailInBackground = false;
    // Counts the changes of the mail settings; a mailer made before the
    // latest one is replaced by the next request.
    std::atomic<quint64> mailSettings{0};
    quint64 mailerSettings = 0; // mailSettings when smtpMailer was made

    // A mail request's rotation token passes to the mail: the request (or,
    // in the background, the end of the mail's dialogue), the mail's status
    // or stopLogging, whichever comes first, gives it back, exactly once.
    std::shared_ptr<MailToken> mailToken = std::make_shared<MailToken>();
    // The mailer inside SmtpMailer::sendMail; stopLogging leaves its deletion
    // to the request, which is still running code of it.
    std::atomic<SmtpMailer *> mailerInHandOver{nullptr};
    // A request made while the mailer is inside its own dialogue (from a
    // statusMail receiver) waits for that dialogue to end: the request that is
    // handing over runs it then. One at most; guarded by deferredMutex.
    QMutex deferredMutex;
    std::unique_ptr<MailRequest> deferredMail;
    // Where the mailer lives: in mailWorker's thread, or the first request's.
    std::unique_ptr<MailWorker> mailWorker;
    bool mailerInBackground = false;
    // The blocking mailer's connection, for a stopLogging in another thread.
    std::shared_ptr<ConnectionCut> mailerConnection;
    quint64 lastMail = 0;                // number of the latest mail handed over
    std::atomic<quint64> pendingMail{0}; // the pending one
    // The pending mail's hold of the size check, moved in by its request;
    // ended where mailPending is cleared, before it (the next request moves
    // its own in once it sees mailPending clear).
    SizeCheckHold mailSizeCheckHold;
    // Given to every mailer the logger makes (tests shorten it).
    int mailDialogueWaitMsecs = smtp::defaultDialogueWaitMsecs;

    // The mail's rotation token goes back exactly once.
    static void giveBackMailToken(classlogs &logger);
    // One request, from sendMail or from a request deferred meanwhile.
    static void requestMail(classlogs &logger, MailRequest &request);
    static void makeMailer(classlogs &logger);
    static QStringList logFilesToMail(classlogs &logger);
    // Ends smtpMailer (closes its connection and deletes it, or leaves it to
    // the request inside its hand-over); clears a deferred request.
    static void endMailer(classlogs &logger);
    static void backgroundStatus(classlogs &logger, quint64 mail, const QString &status);
};

} // namespace detail
} // namespace logs
} // namespace utility
