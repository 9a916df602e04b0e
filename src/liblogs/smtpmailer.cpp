#include <liblogs/smtpmailer.h>

#include "maildefaults.h"

#include <QTcpSocket>
#include <QTextStream>

const QString defaultMailAddress = QStringLiteral(LIBLOGS_DEFAULT_MAIL_ADDRESS_VALUE);
const QString defaultSmtpHost = QStringLiteral(LIBLOGS_DEFAULT_SMTP_HOST_VALUE);
const QString defaultMailPassword = QStringLiteral(LIBLOGS_DEFAULT_MAIL_PASSWORD_VALUE);

SmtpMailer::SmtpMailer()
    : QObject(nullptr),
      timeout(30000),
      user(defaultMailAddress),
      password(defaultMailPassword),
      host(defaultSmtpHost),
      port(25)
{
}

SmtpMailer::~SmtpMailer() = default;

void SmtpMailer::sendMail(const QString &, const QString &, QStringList, QStringList, const QString &,
                          const QString &)
{
}

void SmtpMailer::closeConnection()
{
}

int SmtpMailer::getTimeout()
{
    return timeout;
}

void SmtpMailer::stateChanged(QAbstractSocket::SocketState)
{
}

void SmtpMailer::errorReceived(QAbstractSocket::SocketError)
{
}

void SmtpMailer::disconnected()
{
}

void SmtpMailer::connected()
{
}

void SmtpMailer::readyRead()
{
}
