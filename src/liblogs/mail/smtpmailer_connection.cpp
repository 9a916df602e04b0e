// SPDX-License-Identifier: MIT
// SmtpMailer: the connection and TLS. The socket's signals, the socket a mail
// needs for its security, the one TLS configuration, the connection within
// the mailer's timeout and the handshake of STARTTLS.
#include <liblogs/smtpmailer.h>

#include "mail/smtpdialogue.h"
#include "mail/smtpmailer_p.h"
#include "net/tlsconfiguration.h"

#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTextStream>

namespace smtp = utility::logs::smtp;
using utility::logs::detail::SmtpMailerPrivate;

void SmtpMailer::attachSocket()
{
    connect(socket, SIGNAL(readyRead()), this, SLOT(readyRead()));
    connect(socket, SIGNAL(connected()), this, SLOT(connected()));
    connect(socket, SIGNAL(errorOccurred(QAbstractSocket::SocketError)), this,
            SLOT(errorReceived(QAbstractSocket::SocketError)));
    connect(socket, SIGNAL(stateChanged(QAbstractSocket::SocketState)), this,
            SLOT(stateChanged(QAbstractSocket::SocketState)));
    connect(socket, SIGNAL(disconnected()), this, SLOT(disconnected()));
    // Functors, not slots: the mailer's meta-object stays as it is.
    connect(socket, &QTcpSocket::bytesWritten, this, [this](qint64 bytes) {
        d->progress.start();
        d->messageWritten(bytes);
    });
    if (QSslSocket *tls = tlsSocket()) {
        connect(tls, &QSslSocket::encrypted, this, [this] { handshakeDone(); });
        // With TLS, bytesWritten tells what the encryption took, which it
        // hands on to the connection at once; what the system has taken is
        // told here. Inside the blocking waits nothing else moves what is
        // written next into the encryption: flushed. A flush made inside
        // this signal can hand all that is left to the system without a
        // signal of its own (a socket never signals bytesWritten inside
        // bytesWritten), and then no signal would ever come again: topped
        // up until the connection holds a buffer's worth or all is out.
        connect(tls, &QSslSocket::encryptedBytesWritten, this, [this, tls] {
            d->progress.start();
            while (d->sendMessage())
                tls->flush();
        });
    }
}

QSslSocket *SmtpMailer::tlsSocket() const
{
    return qobject_cast<QSslSocket *>(socket);
}

QTcpSocket *SmtpMailer::socketForMail()
{
    if (security != PlainText && !tlsSocket()) {
        // The first mail over TLS: the plain socket becomes one that can
        // speak TLS (and still plain TCP, for a later plain mail). Deleted
        // later: this may run inside one of its signals (a status receiver
        // that mails again).
        socket->disconnect(this);
        socket->setParent(nullptr);
        socket->deleteLater();
        socket = new QSslSocket(this);
        attachSocket();
    }
    return socket;
}

qint64 SmtpMailer::unsentBytes() const
{
    // Encrypted bytes wait in the connection beneath the TLS socket.
    const QSslSocket *const tls = tlsSocket();
    return socket->bytesToWrite() + (tls ? tls->encryptedBytesToWrite() : 0);
}

bool SmtpMailer::prepareTls()
{
    if (security == PlainText)
        return true;
    socketForMail();
    // The peer is verified against host (name or address).
    const utility::logs::detail::TlsConfiguration tls = utility::logs::detail::tlsConfiguration(caCertificates);
    if (!tls.error.isEmpty()) {
        Q_EMIT status(smtp::statusLine(QStringLiteral("Connection failed: ") + tls.error));
        return false;
    }
    tlsSocket()->setSslConfiguration(tls.configuration);
    return true;
}

void SmtpMailer::handshakeDone()
{
    // With Tls the handshake precedes the greeting, which comes next.
    if (state != smtp::WaitHandshake)
        return;
    const smtp::Step step = smtp::nextStep(state, smtp::handshakeDone);
    smtp::writeCommand(*textStream, step.command, d->commandData());
    textStream->flush();
    state = step.next;
}

void SmtpMailerPrivate::writeTo(QTextStream &stream, QIODevice *device)
{
    stream.setDevice(device);
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    // After setDevice, which puts the locale's codec back.
    stream.setCodec("UTF-8");
#else
    stream.setEncoding(QStringConverter::Utf8);
#endif
}

void SmtpMailerPrivate::connectAndWait()
{
    QTcpSocket *const socket = q.socket;
    const bool tls = q.security == SmtpMailer::Tls;
    const QDeadlineTimer connecting(q.timeout);
    if (tls)
        q.tlsSocket()->connectToHostEncrypted(q.host, quint16(q.port), QIODevice::ReadWrite,
                                              QAbstractSocket::AnyIPProtocol);
    else
        socket->connectToHost(q.host, quint16(q.port), QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    // Before the waits: with Tls the greeting may follow the handshake
    // before the wait for it returns.
    writeTo(*q.textStream, socket);

    // The socket's signals reach the slots directly inside both waits: the
    // whole dialogue runs in here. With Tls the handshake belongs to the
    // connection and shares its time limit.
    if (socket->waitForConnected(q.timeout)
        && (!tls || q.tlsSocket()->waitForEncrypted(int(connecting.remainingTime())))) {
        q.errorReported = false;
        waitForDialogue(connecting);
        return;
    }
    if (!q.errorReported)
        Q_EMIT q.status(smtp::statusLine(QStringLiteral("Connection failed: ") + socket->errorString()));
    // A TCP connection whose handshake failed or timed out.
    if (tls)
        q.closeConnection();
}
