// SPDX-License-Identifier: MIT
#pragma once

/**
 * \file liblogs/smtpmailer.h
 * \brief The SMTP client SmtpMailer, with which the logger mails its log files, and the build-time mail settings.
 *
 * Applications normally mail through classlogs::sendMail() and never make a
 * mailer themselves; <liblogs/classlogs.h> includes this header.
 */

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

/**
 * \brief Default sender and recipient of log mails, and the default SMTP user.
 *
 * Fixed when the library is built: the CMake cache variable
 * `LIBLOGS_DEFAULT_MAIL_ADDRESS` (default "liblogs@localhost").
 */
LIBLOGS_EXPORT extern const QString defaultMailAddress;
/**
 * \brief Default SMTP server host.
 *
 * Fixed when the library is built: the CMake cache variable
 * `LIBLOGS_DEFAULT_SMTP_HOST` (default "localhost").
 */
LIBLOGS_EXPORT extern const QString defaultSmtpHost;
/**
 * \brief Default SMTP password.
 *
 * Fixed when the library is built: the CMake cache variable
 * `LIBLOGS_DEFAULT_MAIL_PASSWORD` (default empty: no password is built in
 * unless one is set; better pass it at run time with classlogs::setSmtpConfig()).
 */
LIBLOGS_EXPORT extern const QString defaultMailPassword;

/**
 * \brief The signals of SmtpMailer beyond its status.
 *
 * In a base class of their own, so that the mailer's own meta-object keeps
 * exactly its methods and their order. Not meant to be used on its own.
 */
class LIBLOGS_EXPORT SmtpMailerSignals : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

Q_SIGNALS:
    /**
     * \brief Progress of the message being sent.
     *
     * \p bytesSent counts the bytes of the message (everything after DATA up
     * to its closing boundary) handed to the system so far (with TLS: to the
     * encryption, which holds at most a few of them), of \p bytesTotal (by the
     * attachments' sizes when the mail began). Emitted when the message
     * starts (with 0), at least once per MiB, and once when it has all been
     * sent (with \p bytesTotal). Emitted in the mailer's thread.
     */
    void mailProgress(qint64 bytesSent, qint64 bytesTotal);
};

/**
 * \brief Sends one mail at a time over SMTP with AUTH LOGIN and reports every outcome through status().
 *
 * One MIME multipart/mixed message: the body as a plain text part, then every
 * file in Base64. Plain TCP unless #security says otherwise. Lives in, and
 * must be used from, the thread that created it; it has no parent and its
 * owner deletes it (the logger owns the one it makes). The attachments are
 * read from their files while the message is sent, so memory does not grow
 * with their size. It has no return values and no error codes: the texts of
 * status() are its whole report.
 */
class LIBLOGS_EXPORT SmtpMailer : public SmtpMailerSignals
{
    Q_OBJECT

public:
    /**
     * \brief How the connection to the server is secured. Both TLS modes verify the server's certificate.
     *
     * The chain is checked against the system's authorities (and those of
     * #caCertificates), the name against #host; there is no way to turn the
     * check off. A failed check ends the mail before the login is sent.
     */
    enum Security {
        PlainText, ///< TCP as it is (the default): the login and the message travel unencrypted.
        StartTls,  ///< STARTTLS after EHLO (port 587), then EHLO again; refused unless the server offers it.
        Tls        ///< TLS from the first byte (port 465); the handshake shares the connection's time limit.
    };
    Q_ENUM(Security)

    /**
     * How the mailer logs in after EHLO.
     */
    enum Authentication {
        AuthLogin,       ///< AUTH LOGIN with user and password, whatever the server offers (the default)
        AuthPlain,       ///< AUTH PLAIN (RFC 4616) with user and password
        AuthOffered,     ///< AUTH PLAIN when the server offers PLAIN and not LOGIN, AUTH LOGIN otherwise
        NoAuthentication ///< no AUTH at all: for a relay that accepts mail without a login
    };
    Q_ENUM(Authentication)

    /**
     * \brief Makes a mailer without a parent, not connected.
     *
     * Defaults: #user #defaultMailAddress, #password #defaultMailPassword,
     * #host #defaultSmtpHost, #port 25, #timeout 30000 ms, #security
     * #PlainText, no #caCertificates.
     */
    SmtpMailer();
    /** \brief Drops an open connection at once: no QUIT is sent and no status is emitted. */
    ~SmtpMailer() override;

    /**
     * \brief Composes one mail and sends it to #host, blocking until the dialogue with the server has ended.
     *
     * \param subject The Subject header.
     * \param body The text of the plain text part; every line end goes out as CR LF.
     * \param logFiles Files to attach first: a name without a file is skipped;
     *        a file that exists but cannot be opened (a FIFO, a device or a
     *        folder counts as one) stops the mail before it connects, with the
     *        Qt warning "Couldn't open the file" and the status
     *        "Failed to send message: noit possible to open attachment files".
     * \param addFiles Files to attach after them: a name without a file is
     *        skipped; one that cannot be opened gives the same warning, and it
     *        and every later entry are left out, without a status.
     * \param to The To header and the envelope recipient: one plain address.
     * \param from The From header and the envelope sender: one plain address.
     *
     * An address beyond ASCII goes out in UTF-8 with SMTPUTF8 (RFC 6531), so
     * only to a server that offers it; another one fails the mail after EHLO,
     * before anything of the mail is sent, with "Failed to send message:
     * SMTPUTF8 not offered (" and the server's EHLO reply + ")".
     *
     * Each attachment is announced by the last component of its path. All
     * files are opened before the connection is made; their content is read
     * while the message goes out, as it was when the mail began.
     *
     * Refused at once, with a status and without connecting: a line break in
     * \p to, \p from or \p subject ("Failed to send message: line break in
     * recipient, sender or subject"); a `<`, `>`, blank or control character
     * in \p to or \p from ("Failed to send message: invalid character in
     * recipient or sender"); TLS asked for where Qt has no OpenSSL
     * ("Connection failed: TLS is not available (Qt found no OpenSSL)"); a
     * #caCertificates file with no certificate in it ("Connection failed: no
     * certificate authority read from " and the file name).
     *
     * A connection that an earlier dialogue left open is closed first. Then it
     * connects, waiting at most #timeout milliseconds (with #Tls: for the
     * connection and the handshake), for the server's greeting within the
     * same #timeout, and then for the dialogue, up to two minutes from its
     * last progress (bytes the system took, a reply read), whatever #timeout
     * says. Once the outcome is known it waits at most 2 s (#timeout if that
     * is shorter) for the answer to QUIT, then drops the connection without
     * a further status. The socket's signals drive the dialogue inside these waits, so
     * every status of the mail, "Message sent" included, has been emitted,
     * and directly connected receivers have run, before this returns. A
     * failure is final: the connection is dropped (the server discards the
     * unfinished message) and nothing more is reported for the mail. Must be
     * called in the mailer's thread.
     */
    void sendMail(const QString &subject, const QString &body, QStringList logFiles, QStringList addFiles,
                  const QString &to, const QString &from);
    /**
     * \brief Ends the current mail's connection at once.
     *
     * Drops the rest of the message (closing its files), aborts the socket
     * (unsent data is discarded) and detaches the stream. Sends no QUIT and
     * emits no status; harmless when nothing is connected.
     */
    void closeConnection();
    /**
     * \brief Returns the connect time-out.
     * \return #timeout, in milliseconds.
     */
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

    /**
     * \brief Time-out in milliseconds for connecting (with #Tls: and the handshake). Default 30000.
     *
     * Read by each sendMail(); it bounds the wait for the greeting too, and
     * the wait for the answer to QUIT when shorter than 2 s. The wait for the
     * dialogue after the greeting is two minutes from its last progress.
     */
    int timeout;

private:
    QString message;
    QTextStream *textStream = nullptr;
    QTcpSocket *socket = nullptr;
    QString from;
    QString rcpt;
    QString response;

public:
    /** \brief Login user name for AUTH LOGIN (sent in Base64 of its UTF-8). Default #defaultMailAddress. */
    QString user;
    /** \brief Login password for AUTH LOGIN (sent in Base64 of its UTF-8). Default #defaultMailPassword. */
    QString password;
    /**
     * \brief Host name or address of the SMTP server; with TLS, the name its certificate is checked against.
     * Default #defaultSmtpHost.
     */
    QString host;
    /** \brief TCP port of the server, used as its low 16 bits. Default 25. */
    int port;

private:
    int state = 0;
    bool errorReported = false;

public:
    /** \brief How the connection of the next mail is secured. Default #PlainText. */
    Security security = PlainText;
    /**
     * \brief A PEM file of further certificate authorities to trust besides the system's, for a private relay.
     *
     * Empty (the default): the system's alone. Read by each sendMail() that uses TLS.
     */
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
    /**
     * \brief The outcome of a mail, and every socket error, as a text. Emitted in the mailer's thread.
     *
     * The texts:
     * - "Message sent": the server accepted the message; QUIT has been sent.
     * - "Failed to send message (" + the server's reply lines, joined by
     *   " / " + ")": a reply other than the one awaited (the mailer then
     *   sends QUIT); "Failed to send message: STARTTLS not offered (…)",
     *   "Failed to send message: SMTPUTF8 not offered (…)" and
     *   "Failed to send message: reply too long (…)" (the reply's start) are
     *   its variants; a line that is no reply line fails the mail the same way.
     *   A reply that quotes the login back (#password, its Base64, the Base64
     *   of #user or of AUTH PLAIN) shows "***" in its place, and the mail
     *   ends at once, without waiting for the answer to QUIT.
     * - "Connection failed: (%1) %2 ": every error signal of the socket, with
     *   Qt's error number and text (a refused connection, an unknown host, a
     *   certificate that does not check out: number 13), ending in a blank.
     * - "Connection failed: " + Qt's error text: no connection within
     *   #timeout, and the socket reported no error of its own.
     * - "Connection failed: (5) Network operation timed out ": no greeting
     *   within #timeout, or two minutes without progress in the dialogue.
     * - "Disconnected: (%1) %2 ": the wait for the dialogue failed otherwise,
     *   and the socket reported no error since the connection stood.
     * - "Failed to send message: noit possible to open attachment files",
     *   "Failed to send message: not enough memory", and the refusals listed
     *   at sendMail().
     *
     * Every status is one line: no CR or LF, whatever the server sent. One
     * mail gives one status, its outcome: a socket error that follows it
     * (the server closes after a 421 reply, or instead of answering QUIT) is
     * not reported.
     */
    void status(const QString &);

private Q_SLOTS:
    void stateChanged(QAbstractSocket::SocketState socketState);
    void errorReceived(QAbstractSocket::SocketError socketError);
    void disconnected();
    void connected();
    void readyRead();
};
