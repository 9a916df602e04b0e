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
namespace detail {
class MailWorker;
struct SmtpMailerPrivate;
} // namespace detail
} // namespace logs
} // namespace utility

// Build-time mail settings (CMake cache variables LIBLOGS_DEFAULT_MAIL_ADDRESS,
// LIBLOGS_DEFAULT_SMTP_HOST and LIBLOGS_DEFAULT_MAIL_PASSWORD).
LIBLOGS_EXPORT extern const QString defaultMailAddress;
LIBLOGS_EXPORT extern const QString defaultSmtpHost;
LIBLOGS_EXPORT extern const QString defaultMailPassword;

// Signals of SmtpMailer beyond its status. In a base class of their own, so
// that the mailer's own meta-object keeps exactly its methods and their order.
class LIBLOGS_EXPORT SmtpMailerSignals : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

Q_SIGNALS:
    // Bytes of the message (everything after DATA up to its closing
    // boundary) handed to the system so far (with TLS: to the encryption,
    // which holds at most a few of them), of bytesTotal (by the attachments'
    // sizes when the mail began). Emitted when the message starts, at least
    // once per MiB, and once when it has all been sent.
    void mailProgress(qint64 bytesSent, qint64 bytesTotal);
};

// Sends one mail at a time over SMTP with AUTH LOGIN and reports every
// outcome through status(). Plain TCP unless security says otherwise. Lives
// in, and must be used from, the thread that created it. The attachments are
// read from their files while the message is sent, so memory does not grow
// with their size.
class LIBLOGS_EXPORT SmtpMailer : public SmtpMailerSignals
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
    LIBLOGS_NO_EXPORT void attachSocket();
    // Sets up TLS for this mail; false after it has reported why it cannot.
    LIBLOGS_NO_EXPORT bool prepareTls();
    LIBLOGS_NO_EXPORT QSslSocket *tlsSocket() const;
    LIBLOGS_NO_EXPORT void handshakeDone();
    // The socket this mail needs: a QSslSocket once security asks for TLS.
    // The background mail calls it when it adopts the mailer, to watch the
    // connection of the socket its mails use.
    LIBLOGS_NO_EXPORT QTcpSocket *socketForMail();
    friend class utility::logs::detail::MailWorker;
    // Bytes written to the socket that have not yet gone to the system,
    // encrypted ones included.
    LIBLOGS_NO_EXPORT qint64 unsentBytes() const;

    // Everything beyond the fields above (the message being streamed and its
    // steps, the reply reader, the dialogue wait) lives here, so that the
    // layout of this exported class does not change with the mailer's
    // internals.
    friend struct utility::logs::detail::SmtpMailerPrivate;
    std::unique_ptr<utility::logs::detail::SmtpMailerPrivate> d;

Q_SIGNALS:
    void status(const QString &);

private Q_SLOTS:
    void stateChanged(QAbstractSocket::SocketState socketState);
    void errorReceived(QAbstractSocket::SocketError socketError);
    void disconnected();
    void connected();
    void readyRead();
};
