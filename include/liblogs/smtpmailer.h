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

    /**
     * How the mailer logs in after EHLO.
     */
    enum Authentication {
        AuthLogin,  ///< AUTH LOGIN with user and password, whatever the server offers (the default)
        AuthPlain,  ///< AUTH PLAIN (RFC 4616) with user and password
        AuthOffered, ///< AUTH PLAIN when the server offers PLAIN and not LOGIN, AUTH LOGIN otherwise
        NoAuthentication ///< no AUTH at all: for a relay that accepts mail without a login
    };
    Q_ENUM(Authentication)

    SmtpMailer();
    ~SmtpMailer() override;

    void sendMail(const QString &subject, const QString &body, QStringList logFiles,
                  QStringList addFiles, const QString &to, const QString &from);
    void closeConnection();
    int getTimeout();

    /**
     * Sets the name the mailer gives in EHLO, from the next mail on: for a
     * server that wants a fully qualified name (the host's, for instance
     * "app1.example.org", or an address literal such as "[192.0.2.7]").
     * Empty (the default): "localhost". A name with a blank or a control
     * character fails the mail before it connects.
     */
    void setEhloName(const QString &name);
    /** The name set by setEhloName; empty: "localhost" is sent. */
    QString ehloName() const;
    /** Sets how the mailer logs in, from the next mail on (default AuthLogin). */
    void setAuthentication(Authentication authentication);
    /** The way of logging in set by setAuthentication. */
    Authentication authentication() const;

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
