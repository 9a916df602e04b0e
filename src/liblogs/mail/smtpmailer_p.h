// SPDX-License-Identifier: MIT
#pragma once

// SmtpMailer's state beyond its public and listed fields. Private: not
// installed, not exported.

#include <liblogs/smtpmailer.h>

#include "mail/mailstream.h"
#include "mail/smtpdialogue.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>

#include <memory>

namespace utility {
namespace logs {
namespace detail {

struct SmtpMailerPrivate
{
    explicit SmtpMailerPrivate(SmtpMailer &mailer) : q(mailer) { }
    static SmtpMailerPrivate &of(SmtpMailer &mailer) { return *mailer.d; }
    // The socket the mailer's mails use (made now, for its security).
    static QTcpSocket *socketForMail(SmtpMailer &mailer) { return mailer.socketForMail(); }

    // Sets up the message after DATA (outgoing): its head, and the
    // attachments as opened files, read while the message is sent. False
    // after it has reported why it cannot.
    bool openMessage(const QString &to, const QString &from, const QString &subject, const QString &body,
                     const QStringList &logFiles, const QStringList &addFiles);
    void startMessage();
    bool sendMessage();
    void messageWritten(qint64 bytes);
    // Ends the message under way or set up, if any.
    void dropMessage();

    SmtpMailer &q;

    // The message after DATA, its head and the attachments as opened files,
    // read while the message is sent.
    std::unique_ptr<mailtext::MessageStream> outgoing;
    bool messageUnderWay = false; // from DATA's go-ahead until all of it is written
    qint64 messageSent = 0;
    qint64 messageTotal = 0;
    qint64 nextProgress = 0;
    smtp::ReplyReader replies;
    // Limit of the wait for the end of a dialogue in sendMail, counted from
    // the last progress: two minutes; tests lower it to reach the time-out path.
    int dialogueWaitMsecs = smtp::defaultDialogueWaitMsecs;
    // Waits for the end of the dialogue; a time-out reports the failure
    // (unless one is reported already) and drops the connection.
    void waitForDialogue(const QDeadlineTimer &connecting);
    void reportSocketError();
    // Reports the outcome of this mail that is a failure.
    void reportFailure(const QString &text);
    QString ehloName; // empty: "localhost"
    SmtpMailer::Authentication authentication = SmtpMailer::AuthLogin;
    smtp::CommandData commandData() const { return {q.user, q.password, q.from, q.rcpt, ehloName}; }
    bool outcomeReported = false; // "Message sent" or a failure, for this mail
    bool inDialogueWait = false;
    QElapsedTimer progress; // since the last bytes the system took, or the last reply read
};

} // namespace detail
} // namespace logs
} // namespace utility
