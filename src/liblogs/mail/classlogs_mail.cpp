// SPDX-License-Identifier: MIT
// classlogs: the mail operations, which forward to the process-wide logger's
// mail requester (mailrequester.h).

#include <liblogs/classlogs.h>

#include "logger/classlogs_p.h"
#include "mail/mailrequester.h"

namespace utility {
namespace logs {

namespace {
// Every mail call goes through here to the requester of the logger that processLogger returns, so
// the object called need not be the one whose account is used. Settings and requests pass inward
// to that requester; statusSmtpMailer runs the other way and reports an outcome through the called
// object's own signal.
detail::MailRequester &requesterOf(classlogs *logger)
{
    return detail::LoggerPrivate::of(*detail::processLogger(logger)).mail;
}
} // namespace

void classlogs::setSmtpConfig(QString user, QString password, QString server, int port, int timeout)
{
    requesterOf(this).setAccount(user, password, server, port, timeout);
}

void classlogs::setMailInBackground(bool enabled)
{
    requesterOf(this).setInBackground(enabled);
}

void classlogs::setSmtpSecurity(SmtpMailer::Security security, const QString &caCertificates)
{
    requesterOf(this).setSecurity(security, caCertificates);
}

void classlogs::setSmtpEhloName(const QString &name)
{
    requesterOf(this).setEhloName(name);
}

void classlogs::setSmtpAuthentication(SmtpMailer::Authentication authentication)
{
    requesterOf(this).setAuthentication(authentication);
}

void classlogs::sendMail(const QString &subject, const QString &body, QStringList addFiles, const QString &to,
                         const QString &from)
{
    // Filled by position: the third field stays an empty list and addFiles is the fourth.
    requesterOf(this).request({subject, body, QStringList(), addFiles, to, from});
}

void classlogs::statusSmtpMailer(const QString &status)
{
    // Ended before the signal: a receiver that sends another mail finds this one already closed.
    requesterOf(this).endPendingMail();
    Q_EMIT statusMail(status);
}

} // namespace logs
} // namespace utility
