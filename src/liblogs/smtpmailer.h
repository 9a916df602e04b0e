#pragma once

#include <liblogs/liblogs_export.h>

#include <QAbstractSocket>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class QSslSocket;
class QTcpSocket;
class QTextStream;

namespace utility {
namespace logs {
namespace smtp {
class ReplyReader;
}
}
}

// Build-time mail settings (CMake cache variables LIBLOGS_DEFAULT_MAIL_ADDRESS,
// LIBLOGS_DEFAULT_SMTP_HOST and LIBLOGS_DEFAULT_MAIL_PASSWORD).
LIBLOGS_EXPORT extern const QString defaultMailAddress;
LIBLOGS_EXPORT extern const QString defaultSmtpHost;
LIBLOGS_EXPORT extern const QString defaultMailPassword;

// Sends one mail at a time over SMTP with AUTH LOGIN and reports every
// outcome through status(). Plain TCP unless security says otherwise. Lives
// in, and must be used from, the thread that created it.
class LIBLOGS_EXPORT SmtpMailer : public QObject
{
    Q_OBJECT

public:
    // PlainText: TCP as it is. StartTls: STARTTLS after EHLO (port 587),
    // refused unless the server offers it. Tls: TLS from the first byte
    // (port 465). Both TLS modes verify the server's certificate.
    enum Security { PlainText, StartTls, Tls };
    Q_ENUM(Security)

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

public:
    Security security = PlainText;
    // A PEM file of further certificate authorities to trust besides the
    // system's, for a private relay; empty: the system's alone.
    QString caCertificates;

private:
    void attachSocket();
    // Sets up TLS for this mail; false after it has reported why it cannot.
    bool prepareTls();
    QSslSocket *tlsSocket() const;
    void handshakeDone();
    std::unique_ptr<utility::logs::smtp::ReplyReader> replies;

signals:
    void status(const QString &);

private slots:
    void stateChanged(QAbstractSocket::SocketState socketState);
    void errorReceived(QAbstractSocket::SocketError socketError);
    void disconnected();
    void connected();
    void readyRead();
};
