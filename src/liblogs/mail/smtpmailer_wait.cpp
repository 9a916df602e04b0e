// SPDX-License-Identifier: MIT
// SmtpMailer: the wait for the end of the dialogue, inside which the socket's
// signals drive the whole dialogue, and its limits.
#include <liblogs/smtpmailer.h>

#include "mail/smtpdialogue.h"
#include "mail/smtpmailer_p.h"

#include <QTcpSocket>

namespace smtp = utility::logs::smtp;
using utility::logs::detail::SmtpMailerPrivate;

void SmtpMailerPrivate::waitForDialogue(const QDeadlineTimer &connecting)
{
    // The limit counts from the last progress (bytes the system took, a
    // reply read), so a slow mail that moves completes. Before the greeting
    // the connection's own limit holds: a server that does not speak first
    // (a STARTTLS mail to a TLS port) is no connection. Once the outcome is
    // known, the answer to QUIT gets a short while (RFC 5321 4.1.1.10 asks
    // the client to wait for it): a server that never answers holds nobody.
    const qint64 limit = dialogueWaitMsecs;
    QTcpSocket *const socket = q.socket;
    progress.start();
    inDialogueWait = true;
    for (;;) {
        qint64 left = limit - progress.elapsed();
        if ((q.state == smtp::WaitGreeting || q.state == smtp::WaitGreetingBeforeTls) && !connecting.isForever())
            left = qMin(left, connecting.remainingTime());
        if (outcomeReported)
            left = qMin(left, quitDeadline.remainingTime());
        if (left <= 0)
            break;
        if (socket->waitForDisconnected(int(qMin<qint64>(left, waitSliceMsecs)))) {
            inDialogueWait = false;
            return;
        }
        if (socket->state() == QAbstractSocket::UnconnectedState
            || socket->error() != QAbstractSocket::SocketTimeoutError) {
            inDialogueWait = false;
            // errorReceived has reported it, as a rule.
            if (!q.errorReported && !outcomeReported)
                Q_EMIT q.status(
                    smtp::statusLine(QStringLiteral("Disconnected: (%1) %2 ")
                                         .arg(QString::number(int(socket->error())), socket->errorString())));
            return;
        }
        // Timed out: again, unless it moved meanwhile.
    }
    inDialogueWait = false;
    // Out of time. Before the outcome, that is the failure, and it is final:
    // the server discards the unfinished message, and nothing of this mail is
    // reported after it. After the outcome, the answer to QUIT is overdue.
    if (!q.errorReported && !outcomeReported) {
        if (socket->error() == QAbstractSocket::SocketTimeoutError)
            reportSocketError();
        else // the limit had passed before any wait: the socket's own words
            reportOutcome(QStringLiteral("Connection failed: (%1) Network operation timed out ")
                              .arg(int(QAbstractSocket::SocketTimeoutError)));
    }
    q.closeConnection();
}
