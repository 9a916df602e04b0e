// SPDX-License-Identifier: MIT
#pragma once

// SmtpMailer's state beyond its public and listed fields, and its parts by
// concern: the connection and TLS (smtpmailer_connection.cpp), the
// reply-driven dialogue (smtpmailer_replies.cpp), the message fed to the
// socket after DATA (smtpmailer_message.cpp) and the wait for the end of the
// dialogue (smtpmailer_wait.cpp). Private: not installed, not exported.

#include <liblogs/smtpmailer.h>

#include "mail/mailheaders.h"
#include "mail/mailstream.h"
#include "mail/smtpdialogue.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>

#include <memory>

class QIODevice;
class QTextStream;

namespace utility {
namespace logs {
namespace detail {

struct SmtpMailerPrivate
{
    explicit SmtpMailerPrivate(SmtpMailer &mailer) : q(mailer) { }
    static SmtpMailerPrivate &of(SmtpMailer &mailer) { return *mailer.d; }
    // The socket the mailer's mails use (made now, for its security).
    static QTcpSocket *socketForMail(SmtpMailer &mailer) { return mailer.socketForMail(); }

    SmtpMailer &q;

    // The connection: connects (with Tls, and the handshake) within the
    // mailer's timeout, then waits for the dialogue.
    void connectAndWait();
    // Binds the stream to device, in UTF-8 whatever the locale.
    static void writeTo(QTextStream &stream, QIODevice *device);

    // The message after DATA (outgoing): its head, and the attachments as
    // opened files, read while the message is sent. False after it has
    // reported why it cannot.
    bool openMessage(const QString &to, const QString &from, const QString &subject, const QString &body,
                     const QStringList &logFiles, const QStringList &addFiles);
    void startMessage();
    bool sendMessage();
    void messageWritten(qint64 bytes);
    // Ends the message under way or set up, if any.
    void dropMessage();
    std::unique_ptr<mailtext::MessageStream> outgoing;
    bool messageUnderWay = false; // from DATA's go-ahead until all of it is written
    qint64 messageSent = 0;
    qint64 messageTotal = 0;
    qint64 nextProgress = 0;

    // Date and Message-ID of a message from this sender: the clock's, unless
    // fixed (tests): then this instant and unique part, the sender's domain.
    mailtext::HeadStamp headStamp(const QString &from) const;
    void fixHeadStamp(const QDateTime &instant, const QString &unique)
    {
        fixedStampInstant = instant;
        fixedStampUnique = unique;
    }
    QDateTime fixedStampInstant; // invalid: the clock
    QString fixedStampUnique;

    // The dialogue: one reply at a time, as the table of smtpdialogue.h says.
    // False when the bytes behind it are no replies (the TLS handshake).
    bool handleReply(const QByteArray &reply, smtp::ReplyReader::Result gathered);
    smtp::ReplyReader replies;
    QString ehloName; // empty: "localhost"
    SmtpMailer::Authentication authentication = SmtpMailer::AuthLogin;
    smtp::CommandData commandData() const { return {q.user, q.password, q.from, q.rcpt, ehloName}; }
    void reportSocketError();
    // Reports the outcome of this mail ("Message sent" or a failure), once;
    // from then on the dialogue waits quitWaitMsecs at most for its end.
    void reportOutcome(const QString &text);
    bool outcomeReported = false;
    QDeadlineTimer quitDeadline;

    // Waits for the end of the dialogue; a time-out reports the failure
    // (unless one is reported already) and drops the connection.
    void waitForDialogue(const QDeadlineTimer &connecting);
    // Limit of that wait, counted from the last progress: two minutes; tests
    // lower it to reach the time-out path.
    int dialogueWaitMsecs = smtp::defaultDialogueWaitMsecs;
    // Once the outcome is known: the answer to QUIT is waited for this long,
    // or the mailer's timeout if that is shorter.
    static constexpr int quitWaitMsecs = 2000;
    // The wait is made of slices this long, so that an outcome reported
    // inside one shortens it.
    static constexpr int waitSliceMsecs = 100;
    bool inDialogueWait = false;
    QElapsedTimer progress; // since the last bytes the system took, or the last reply read
};

} // namespace detail
} // namespace logs
} // namespace utility
