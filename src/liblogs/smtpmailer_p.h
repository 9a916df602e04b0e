#pragma once

// SmtpMailer's state beyond its public and listed fields. Private: not
// installed, not exported.

#include <liblogs/smtpmailer.h>

#include "mailstream.h"
#include "smtpdialogue.h"

#include <memory>

namespace utility {
namespace logs {
namespace detail {

struct SmtpMailerPrivate
{
    explicit SmtpMailerPrivate(SmtpMailer &mailer) : q(mailer) {}
    static SmtpMailerPrivate &of(SmtpMailer &mailer) { return *mailer.d; }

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
    // Limit of the wait for the end of a dialogue in sendMail: two minutes;
    // tests lower it to reach the time-out path.
    int dialogueWaitMsecs = smtp::defaultDialogueWaitMsecs;
};

} // namespace detail
} // namespace logs
} // namespace utility
