// SPDX-License-Identifier: MIT
// SmtpMailer: its life, its settings and sendMail, which refuses what cannot
// go out, sets up the message and starts the connection. The parts of a mail
// are in the files smtpmailer_p.h names.
#include <liblogs/smtpmailer.h>

#include "mail/mailtext.h"
#include "mail/smtpdialogue.h"
#include "mail/smtpmailer_p.h"
#include "maildefaults.h"

#include <QSslSocket>
#include <QTcpSocket>
#include <QTextStream>

#include <new>

const QString defaultMailAddress = QStringLiteral(LIBLOGS_DEFAULT_MAIL_ADDRESS_VALUE);
const QString defaultSmtpHost = QStringLiteral(LIBLOGS_DEFAULT_SMTP_HOST_VALUE);
const QString defaultMailPassword = QStringLiteral(LIBLOGS_DEFAULT_MAIL_PASSWORD_VALUE);

namespace smtp = utility::logs::smtp;
namespace mailtext = utility::logs::mailtext;
using utility::logs::detail::SmtpMailerPrivate;

SmtpMailer::SmtpMailer() : SmtpMailerSignals(nullptr), d(std::make_unique<SmtpMailerPrivate>(*this))
{
    qRegisterMetaType<QAbstractSocket::SocketState>();
    socket = new QTcpSocket(this);
    textStream = new QTextStream;
    attachSocket();
    user = defaultMailAddress;
    password = defaultMailPassword;
    host = defaultSmtpHost;
    timeout = 30000;
    port = 25;
}

SmtpMailer::~SmtpMailer()
{
    // Nothing of the socket's end reaches the mailer's half-destroyed parts.
    socket->disconnect(this);
    delete textStream;
    textStream = nullptr;
    delete socket;
    socket = nullptr;
}

void SmtpMailer::sendMail(const QString &subject, const QString &body, QStringList logFiles, QStringList addFiles,
                          const QString &to, const QString &from)
{
    // A line break would add header lines to the message and commands to the
    // dialogue.
    if (mailtext::hasLineBreak(to) || mailtext::hasLineBreak(from) || mailtext::hasLineBreak(subject)) {
        Q_EMIT status(QStringLiteral("Failed to send message: line break in recipient, sender or subject"));
        return;
    }
    // "to@x> NOTIFY=NEVER" would add a parameter to RCPT TO.
    if (mailtext::unfitForAddress(to) || mailtext::unfitForAddress(from)) {
        Q_EMIT status(QStringLiteral("Failed to send message: invalid character in recipient or sender"));
        return;
    }
    // The same for the EHLO name, which would add text to EHLO.
    if (mailtext::unfitForAddress(d->ehloName)) {
        Q_EMIT status(QStringLiteral("Failed to send message: invalid character in the EHLO name"));
        return;
    }
    // Never in plain text what was meant to go over TLS (an Android app that
    // ships no OpenSSL has no TLS).
    if (security != PlainText && !QSslSocket::supportsSsl()) {
        Q_EMIT status(QStringLiteral("Connection failed: TLS is not available (Qt found no OpenSSL)"));
        return;
    }

    // A dialogue that timed out may have left its connection open; this mail
    // would speak into the middle of it.
    if (socket->state() != QAbstractSocket::UnconnectedState)
        closeConnection();
    // Running out of memory fails the mail like any other failure.
    try {
        if (!d->openMessage(to, from, subject, body, logFiles, addFiles))
            return;
    } catch (const std::bad_alloc &) {
        Q_EMIT status(QStringLiteral("Failed to send message: not enough memory"));
        return;
    }

    this->from = from;
    rcpt = to;
    state = security == StartTls ? smtp::WaitGreetingBeforeTls : smtp::WaitGreeting;
    errorReported = false;
    d->outcomeReported = false;
    d->replies.clear();
    if (!prepareTls()) {
        d->dropMessage(); // closes the files
        return;
    }
    d->connectAndWait();
}

void SmtpMailer::closeConnection()
{
    d->dropMessage();
    if (!socket)
        return;
    // A socket closed already is left alone: Qt 6's QSslSocket::close sets up
    // its TLS backend again, which fails while the application is ending
    // (a logger that is the application's child goes then).
    if (socket->state() != QAbstractSocket::UnconnectedState || socket->isOpen()) {
        socket->abort();
        socket->close();
    }
    if (textStream)
        textStream->setDevice(nullptr);
    d->replies.clear();
}

int SmtpMailer::getTimeout()
{
    return timeout;
}

void SmtpMailer::setEhloName(const QString &name)
{
    d->ehloName = name;
}

QString SmtpMailer::ehloName() const
{
    return d->ehloName;
}

void SmtpMailer::setAuthentication(Authentication authentication)
{
    d->authentication = authentication;
}

SmtpMailer::Authentication SmtpMailer::authentication() const
{
    return d->authentication;
}

void SmtpMailer::stateChanged(QAbstractSocket::SocketState) { }

void SmtpMailer::disconnected() { }

void SmtpMailer::connected() { }
