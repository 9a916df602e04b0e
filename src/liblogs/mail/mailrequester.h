// SPDX-License-Identifier: MIT
#pragma once

// The mail requester: the logger's side of a mail of its log files. It owns
// the options of the next mailer, the mailer's place (the thread of the first
// request, or the background worker), and what a pending mail holds: the
// rotation token, the size-check hold and a request deferred while the mailer
// is inside its own dialogue. Private: not installed.
//
// Lock contract: a request takes semaphoreLogRotation, so that no rotation
// or purge moves the log files while they are gathered and mailed, and hands
// it to its mail (handOver), which gives it back exactly once (MailToken).
// deferredMutex guards the deferred request and the end of a hand-over; it
// ranks after the rotation token (a request may hold both), and nothing is
// called under it but the mailer's deletion. While the token is the
// request's or its mail's, records logged meanwhile (a Qt warning of the
// mailer) start no size check: the size check is held.
//
// Threads: with setMailInBackground the mailer lives in the worker thread
// "liblogs mail" (MailWorker), which ends with the requester (end()) or at
// the process's exit, whichever comes first (sync/processends.h).
// Otherwise the mailer belongs to the thread of the first request, and every
// mail blocks its requester while the dialogue runs.

#include <liblogs/classlogs.h>

#include "mail/mailrequest.h"
#include "mail/mailworker.h"
#include "mail/smtpdialogue.h"
#include "sync/processends.h"
#include "sync/sizecheckhold.h"

#include <QMutex>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>

namespace utility {
namespace logs {
namespace detail {

class SemaphoreGuard;

// What the next mailer is made with beyond the account of setSmtpConfig,
// which stays in the logger's public fields.
struct MailOptions
{
    SmtpMailer::Security security = SmtpMailer::PlainText;
    QString caCertificates;
    QString ehloName;
    SmtpMailer::Authentication authentication = SmtpMailer::AuthLogin;
    bool inBackground = false;
    bool compressLogFiles = false; // setMailCompressedLogFiles
};

class MailRequester : public EndParticipant
{
public:
    // Reads the account (smtpUser and the others) and the log file settings
    // from owner when it makes a mailer or gathers the files.
    explicit MailRequester(classlogs &owner) : owner(owner) { }
    ~MailRequester() { unlistFromEnds(this); }
    MailRequester(const MailRequester &) = delete;
    MailRequester &operator=(const MailRequester &) = delete;

    // The setters: each takes effect from the next mail request, which then
    // makes a new mailer.
    void setAccount(const QString &user, const QString &password, const QString &server, int port, int timeout);
    void setSecurity(SmtpMailer::Security security, const QString &caCertificates);
    void setEhloName(const QString &name);
    void setAuthentication(SmtpMailer::Authentication authentication);
    void setInBackground(bool enabled);
    void setCompressLogFiles(bool enabled);
    const MailOptions &options() const { return next; }

    // sendMail: dropped while a mail is pending, deferred while the mailer is
    // inside its own dialogue, sent otherwise.
    void request(MailRequest request);
    // A status of the mailer: the first ends the pending mail (its hold of
    // the size check, mailPending, its token) before statusMail is emitted.
    void endPendingMail();
    // The mail step of stopLogging: the mailer ends, and so does the pending
    // mail, but for its token, which stopLogging gives back last.
    void stop();
    // Gives back the token a mail holds, if one does: never the token of a
    // running rotation or purge.
    void giveBackToken() { token->giveBack(); }
    // The logger's end: its own mailer ends, and the worker's thread with it.
    void end();
    // Before the logger's end: an exit under way finishes first, none comes
    // after.
    void leaveProcessEnds() { unlistFromEnds(this); }
    // At the exit, as at stopLogging and the logger's end: the mail, its
    // token and the worker's thread end. Nothing at the application's end:
    // the worker needs no event to end (MailWorker::endMailer).
    void processEnds(ProcessEnd end) override;

    // The dialogue wait of every mailer made from now on (tests shorten it).
    void setDialogueWait(int msecs) { dialogueWaitMsecs = msecs; }
    // As the mail's hand-over does it: the size check held until the mail's
    // status (tests set up a pending mail with it).
    void keepSizeCheckHold(SizeCheckHold hold) { mailSizeCheckHold = std::move(hold); }

private:
    // The steps of one request, in their order. Each returns what the next
    // one needs; every step before the hand-over may throw, and the request
    // then ends as if it had not been made (undo).
    bool deferIfInDialogue(MailRequest &request);
    bool requestOnce(MailRequest &request);
    SmtpMailer *readyMailer();
    QStringList logFilesToMail() const;
    quint64 handOver(SemaphoreGuard &rotation, SizeCheckHold &hold);
    void sendInBackground(quint64 mail, const MailRequest &request);
    static bool sendHere(SmtpMailer *mailer, const MailRequest &request, const QPointer<classlogs> &alive);
    bool endHandOver(SmtpMailer *mailer, MailRequest &request);
    void undo(SizeCheckHold &hold);

    void makeMailer();
    void configure(SmtpMailer &mailer) const;
    // Ends smtpMailer (closes its connection and deletes it, or leaves it to
    // the request inside its hand-over); clears a deferred request.
    void endMailer();
    void backgroundStatus(quint64 mail, const QString &status);

    classlogs &owner;

    MailOptions next;
    // Counts the changes of the mail settings; a mailer made before the
    // latest one is replaced by the next request.
    std::atomic<quint64> settingsChanges{0};
    quint64 mailerSettings = 0; // settingsChanges when smtpMailer was made
    // Given to every mailer made.
    int dialogueWaitMsecs = smtp::defaultDialogueWaitMsecs;

    // A request's rotation token, once it belongs to a mail (see handOver).
    const std::shared_ptr<MailToken> token = std::make_shared<MailToken>();
    // The pending mail's hold of the size check, moved in by its request;
    // ended where mailPending is cleared, before it (the next request moves
    // its own in once it sees mailPending clear).
    SizeCheckHold mailSizeCheckHold;
    quint64 lastMail = 0;                // number of the latest mail handed over
    std::atomic<quint64> pendingMail{0}; // the pending one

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
};

} // namespace detail
} // namespace logs
} // namespace utility
