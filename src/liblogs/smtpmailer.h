#pragma once

#include <liblogs/liblogs_export.h>

#include <QAbstractSocket>
#include <QObject>
#include <QString>
#include <QStringList>

class QTcpSocket;
class QTextStream;

// Build-time mail settings (CMake cache variables LIBLOGS_DEFAULT_MAIL_ADDRESS,
// LIBLOGS_DEFAULT_SMTP_HOST and LIBLOGS_DEFAULT_MAIL_PASSWORD).
LIBLOGS_EXPORT extern const QString defaultMailAddress;
LIBLOGS_EXPORT extern const QString defaultSmtpHost;
LIBLOGS_EXPORT extern const QString defaultMailPassword;

// Sends one mail at a time over plain SMTP with AUTH LOGIN and reports every
// outcome through status(). Lives in, and must be used from, the thread that
// created it.
class LIBLOGS_EXPORT SmtpMailer : public QObject
{
    Q_OBJECT

public:
    SmtpMailer();
    ~SmtpMailer() override;

    void sendMail(const QString &subject, const QString &body, QStringList logFiles,
                  QStringList addFiles, const QString &to, const QString &from);
    void closeConnection();
    int getTimeout();

    int timeout;

private:
    QString message;
    QTextStream *textStream = nullptr;
    QTcpSocket *socket = nullptr;
    QString from;
    QString rcpt;
    QString response;

public:
    QString user;
    QString password;
    QString host;
    int port;

private:
    int state = 0;
    bool errorReported = false;

signals:
    void status(const QString &);

private slots:
    void stateChanged(QAbstractSocket::SocketState socketState);
    void errorReceived(QAbstractSocket::SocketError socketError);
    void disconnected();
    void connected();
    void readyRead();
};
