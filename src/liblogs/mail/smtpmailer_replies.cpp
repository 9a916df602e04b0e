// SPDX-License-Identifier: MIT
// SmtpMailer: the reply-driven dialogue. Whole replies gathered from the
// socket, each acted on by the table of smtpdialogue.h, and the reports of
// the socket's errors.
#include <liblogs/smtpmailer.h>

#include "mail/smtpdialogue.h"
#include "mail/smtpmailer_p.h"

#include <QSslSocket>
#include <QTcpSocket>
#include <QTextStream>

namespace smtp = utility::logs::smtp;
using utility::logs::detail::SmtpMailerPrivate;

namespace {

smtp::Login loginOf(SmtpMailer::Authentication authentication)
{
    switch (authentication) {
    case SmtpMailer::AuthPlain: return smtp::Login::Plain;
    case SmtpMailer::AuthOffered: return smtp::Login::Offered;
    case SmtpMailer::NoAuthentication: return smtp::Login::None;
    case SmtpMailer::AuthLogin: break;
    }
    return smtp::Login::Login;
}

} // namespace

void SmtpMailer::readyRead()
{
    d->progress.start();
    // Every byte goes to the reader once; only whole replies are acted on,
    // however the server's bytes were split into segments, and every
    // complete reply buffered is handled.
    d->replies.append(socket->readAll());
    while (socket->state() == QAbstractSocket::ConnectedState) {
        QByteArray reply;
        const smtp::ReplyReader::Result gathered = d->replies.take(reply);
        if (gathered == smtp::ReplyReader::Incomplete || !d->handleReply(reply, gathered))
            return;
    }
}

bool SmtpMailerPrivate::handleReply(const QByteArray &reply, smtp::ReplyReader::Result gathered)
{
    QTcpSocket *const socket = q.socket;
    QTextStream &out = *q.textStream;
    const bool tooLong = gathered == smtp::ReplyReader::TooLong;
    const smtp::CommandData data = commandData();
    // A server may quote what it was sent, the login included (a 535 that
    // names the password): that never reaches a status. Hidden before a
    // reply too long to be one is cut to its start, which the status carries.
    bool quotesCredentials = false;
    q.response = smtp::hideCredentials(QString::fromUtf8(reply), data, &quotesCredentials);
    if (tooLong)
        q.response.truncate(smtp::ReplyReader::maxLineLength / 8);

    // What is no whole reply has no code: awaited nowhere, it fails the mail.
    const QByteArray code = gathered == smtp::ReplyReader::Reply ? smtp::replyCode(reply) : QByteArray();
    const smtp::Step step = smtp::nextStep(q.state, code, reply, loginOf(authentication), smtp::needsSmtpUtf8(data));
    switch (step.outcome) {
    case smtp::Outcome::Close:
        q.closeConnection();
        q.response.clear();
        break;
    case smtp::Outcome::Failed:
    case smtp::Outcome::NotOffered: {
        q.state = step.next;
        // A refusal while the message is still going out ends it.
        dropMessage();
        const QString why = step.outcome == smtp::Outcome::NotOffered
            ? QLatin1String(": ") + QLatin1String(step.missing) + QLatin1String(" not offered")
            : tooLong ? QStringLiteral(": reply too long")
                      : QString();
        // The reply's lines on one line (a status is one line).
        reportOutcome(QLatin1String("Failed to send message") + why + QLatin1String(" (") + smtp::statusLine(q.response)
                      + QLatin1Char(')'));
        q.response.clear();
        // What is buffered behind a failed reply is no answer to QUIT.
        replies.clear();
        // The answer to QUIT makes the server close, so sendMail returns.
        if (out.device() && socket->state() == QAbstractSocket::ConnectedState) {
            smtp::writeCommand(out, step.command, data);
            out.flush();
            socket->flush(); // out now: more data of a hostile server would drop the connection first
        }
        // A server that quotes the login back is not waited for.
        if (quotesCredentials)
            q.closeConnection();
        break;
    }
    case smtp::Outcome::Handshake:
        q.state = step.next;
        q.response.clear();
        // RFC 3207 5: text that came in plain text after the 220 could
        // pass for replies of the TLS session; it is dropped.
        replies.clear();
        socket->readAll();
        if (QSslSocket *tls = q.tlsSocket())
            tls->startClientEncryption();
        else
            q.closeConnection();
        return false;
    case smtp::Outcome::Proceed:
    case smtp::Outcome::Sent:
        q.state = step.next;
        if (step.command == smtp::Command::Message) {
            startMessage();
            q.response.clear();
            break;
        }
        smtp::writeCommand(out, step.command, data);
        out.flush();
        q.response.clear();
        if (step.outcome == smtp::Outcome::Sent)
            reportOutcome(QStringLiteral("Message sent"));
        break;
    }
    return true;
}

void SmtpMailer::errorReceived(QAbstractSocket::SocketError socketError)
{
    // Inside the dialogue's wait a time-out only ends a slice of it; the
    // wait judges the limit itself.
    if (d->inDialogueWait && socketError == QAbstractSocket::SocketTimeoutError)
        return;
    // One mail, one status: what the socket tells after the outcome (the
    // close that follows a 421, a server that closes instead of answering
    // QUIT) is no news of this mail.
    if (d->outcomeReported) {
        errorReported = true;
        return;
    }
    d->reportSocketError();
}

void SmtpMailerPrivate::reportSocketError()
{
    q.errorReported = true;
    reportOutcome(QStringLiteral("Connection failed: (%1) %2 ")
                      .arg(QString::number(int(q.socket->error())), q.socket->errorString()));
}

void SmtpMailerPrivate::reportOutcome(const QString &text)
{
    outcomeReported = true;
    quitDeadline = QDeadlineTimer(q.timeout > 0 ? qMin(quitWaitMsecs, q.timeout) : quitWaitMsecs);
    // One line, whatever Qt's error texts hold.
    Q_EMIT q.status(smtp::statusLine(text));
}
