// SPDX-License-Identifier: MIT
#include <liblogs/smtpmailer.h>

#include "mail/mailstream.h"
#include "mail/mailtext.h"
#include "mail/smtpdialogue.h"
#include "mail/smtpmailer_p.h"
#include "maildefaults.h"
#include "net/tlsconfiguration.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTextStream>
#include <QtDebug>

#include <new>

const QString defaultMailAddress = QStringLiteral(LIBLOGS_DEFAULT_MAIL_ADDRESS_VALUE);
const QString defaultSmtpHost = QStringLiteral(LIBLOGS_DEFAULT_SMTP_HOST_VALUE);
const QString defaultMailPassword = QStringLiteral(LIBLOGS_DEFAULT_MAIL_PASSWORD_VALUE);

namespace smtp = utility::logs::smtp;
namespace mailtext = utility::logs::mailtext;
using utility::logs::detail::SmtpMailerPrivate;

namespace {

// Written to the socket while the rest is still below this, so that only a
// few chunks of the message are ever held in memory.
constexpr qint64 messageBufferBytes = 1 << 20;
constexpr qint64 progressStep = 1 << 20;

void writeTo(QTextStream &stream, QIODevice *device)
{
    stream.setDevice(device);
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    // After setDevice, which puts the locale's codec back.
    stream.setCodec("UTF-8");
#else
    stream.setEncoding(QStringConverter::Utf8);
#endif
}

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
        Q_EMIT status(QStringLiteral("Connection failed: ") + tls.error);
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
    const QDeadlineTimer connecting(timeout);
    if (security == Tls)
        tlsSocket()->connectToHostEncrypted(host, quint16(port), QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    else
        socket->connectToHost(host, quint16(port), QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    // Before the waits: with Tls the greeting may follow the handshake
    // before the wait for it returns.
    writeTo(*textStream, socket);

    // The socket's signals reach the slots directly inside both waits: the
    // whole dialogue runs in here. With Tls the handshake belongs to the
    // connection and shares its time limit.
    if (socket->waitForConnected(timeout)
        && (security != Tls || tlsSocket()->waitForEncrypted(int(connecting.remainingTime())))) {
        errorReported = false;
        d->waitForDialogue(connecting);
        return;
    }
    if (!errorReported)
        Q_EMIT status(QStringLiteral("Connection failed: ") + socket->errorString());
    // A TCP connection whose handshake failed or timed out.
    if (security == Tls)
        closeConnection();
}

void SmtpMailerPrivate::waitForDialogue(const QDeadlineTimer &connecting)
{
    // The limit counts from the last progress (bytes the system took, a
    // reply read), so a slow mail that moves completes. Before the greeting
    // the connection's own limit holds: a server that does not speak first
    // (a STARTTLS mail to a TLS port) is no connection.
    const qint64 limit = dialogueWaitMsecs;
    QTcpSocket *const socket = q.socket;
    progress.start();
    inDialogueWait = true;
    for (;;) {
        qint64 left = limit - progress.elapsed();
        if ((q.state == smtp::WaitGreeting || q.state == smtp::WaitGreetingBeforeTls) && !connecting.isForever())
            left = qMin(left, connecting.remainingTime());
        if (left <= 0)
            break;
        if (socket->waitForDisconnected(int(left))) {
            inDialogueWait = false;
            return;
        }
        if (socket->state() == QAbstractSocket::UnconnectedState
            || socket->error() != QAbstractSocket::SocketTimeoutError) {
            inDialogueWait = false;
            // errorReceived has reported it, as a rule.
            if (!q.errorReported && !outcomeReported)
                Q_EMIT q.status(QStringLiteral("Disconnected: (%1) %2 ")
                                    .arg(QString::number(int(socket->error())), socket->errorString()));
            return;
        }
        // Timed out: again, unless it moved meanwhile.
    }
    inDialogueWait = false;
    // The failure is final: the server discards the unfinished message, and
    // nothing of this mail is reported after it.
    if (!q.errorReported && !outcomeReported) {
        if (socket->error() == QAbstractSocket::SocketTimeoutError)
            reportSocketError();
        else // the limit had passed before any wait: the socket's own words
            reportFailure(QStringLiteral("Connection failed: (%1) Network operation timed out ")
                              .arg(int(QAbstractSocket::SocketTimeoutError)));
    }
    q.closeConnection();
}

void SmtpMailerPrivate::reportSocketError()
{
    q.errorReported = true;
    reportFailure(QStringLiteral("Connection failed: (%1) %2 ")
                      .arg(QString::number(int(q.socket->error())), q.socket->errorString()));
}

void SmtpMailerPrivate::reportFailure(const QString &text)
{
    outcomeReported = true;
    Q_EMIT q.status(text);
}

bool SmtpMailerPrivate::openMessage(const QString &to, const QString &from, const QString &subject, const QString &body,
                                    const QStringList &logFiles, const QStringList &addFiles)
{
    dropMessage();
    // The boundary is chosen before anything goes out: the body alone can
    // hold it, Base64 never holds "--".
    const QString boundary = mailtext::mimeBoundary(body);
    auto stream = std::make_unique<mailtext::MessageStream>(
        mailtext::messageHead(to, from, subject, body, boundary, mailtext::newHeadStamp(from)), boundary);
    // Every file is opened now, before connecting: an unreadable log file
    // stops the mail before anything is sent.
    for (const QStringList *files : {&logFiles, &addFiles}) {
        for (const QString &name : *files) {
            if (!QFile::exists(name))
                continue;
            std::unique_ptr<QFile> file = mailtext::openAttachment(name);
            if (!file) {
                qWarning("Couldn't open the file");
                if (files == &addFiles)
                    break; // the mail goes without this file and the ones after it
                Q_EMIT q.status(QStringLiteral("Failed to send message: noit possible to open attachment files"));
                return false;
            }
            stream->attach(std::move(file), name);
        }
    }
    outgoing = std::move(stream);
    return true;
}

void SmtpMailerPrivate::startMessage()
{
    messageUnderWay = true;
    messageSent = 0;
    messageTotal = outgoing ? outgoing->totalBytes() : 0;
    nextProgress = progressStep;
    Q_EMIT q.mailProgress(0, messageTotal);
    sendMessage();
}

// Tops the socket's buffer up with the next pieces of the message, the line
// of one "." that ends the data included. True when it wrote.
bool SmtpMailerPrivate::sendMessage()
{
    // Nothing of the message goes out before DATA's go-ahead, whatever
    // written bytes are told before it.
    if (!messageUnderWay)
        return false;
    QByteArray piece;
    bool wrote = false;
    try {
        while (outgoing && q.socket->state() == QAbstractSocket::ConnectedState
               && q.unsentBytes() < messageBufferBytes) {
            wrote = true;
            piece.clear();
            outgoing->readNext(piece);
            q.socket->write(piece);
            if (outgoing->atEnd()) {
                outgoing.reset(); // closes the files
                break;
            }
        }
    } catch (const std::bad_alloc &) {
        // Half a message cannot be ended well: drop the connection, so the
        // server discards it.
        Q_EMIT q.status(QStringLiteral("Failed to send message: not enough memory"));
        q.closeConnection();
        return false;
    }
    return wrote;
}

void SmtpMailerPrivate::messageWritten(qint64 bytes)
{
    if (!messageUnderWay)
        return;
    messageSent = qMin(messageSent + bytes, messageTotal);
    // The final "." may still be to write, however much went out at once.
    sendMessage();
    if (!messageUnderWay)
        return; // failed while writing
    const bool end = messageSent == messageTotal;
    if (messageSent >= nextProgress || end) {
        nextProgress = (messageSent / progressStep + 1) * progressStep;
        if (end)
            messageUnderWay = false;
        Q_EMIT q.mailProgress(messageSent, messageTotal);
    }
}

void SmtpMailerPrivate::dropMessage()
{
    outgoing.reset(); // closes the files
    messageUnderWay = false;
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

void SmtpMailer::errorReceived(QAbstractSocket::SocketError socketError)
{
    // Inside the dialogue's wait a time-out only ends a slice of it; the
    // wait judges the limit itself.
    if (d->inDialogueWait && socketError == QAbstractSocket::SocketTimeoutError)
        return;
    d->reportSocketError();
}

void SmtpMailer::disconnected() { }

void SmtpMailer::connected() { }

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
        if (gathered == smtp::ReplyReader::Incomplete)
            return;
        const bool tooLong = gathered == smtp::ReplyReader::TooLong;
        // The status carries the start of a reply too long to be one.
        response = QString::fromUtf8(tooLong ? reply.left(smtp::ReplyReader::maxLineLength / 8) : reply);

        // What is no whole reply has no code: awaited nowhere, it fails the mail.
        const QByteArray code = gathered == smtp::ReplyReader::Reply ? smtp::replyCode(reply) : QByteArray();
        const smtp::Step step = smtp::nextStep(state, code, reply, loginOf(d->authentication));
        const smtp::CommandData data = d->commandData();
        switch (step.outcome) {
        case smtp::Outcome::Close:
            closeConnection();
            response.clear();
            break;
        case smtp::Outcome::Failed:
        case smtp::Outcome::NotOffered: {
            state = step.next;
            // A refusal while the message is still going out ends it.
            d->dropMessage();
            const QLatin1String why = step.outcome == smtp::Outcome::NotOffered
                ? QLatin1String(": STARTTLS not offered")
                : tooLong ? QLatin1String(": reply too long")
                          : QLatin1String();
            const QString failure
                = QLatin1String("Failed to send message") + why + QLatin1String(" (") + response + QLatin1Char(')');
            d->reportFailure(failure);
            response.clear();
            // What is buffered behind a failed reply is no answer to QUIT.
            d->replies.clear();
            // The answer to QUIT makes the server close, so sendMail returns.
            if (textStream->device() && socket->state() == QAbstractSocket::ConnectedState) {
                smtp::writeCommand(*textStream, step.command, data);
                textStream->flush();
                socket->flush(); // out now: more data of a hostile server would drop the connection first
            }
            break;
        }
        case smtp::Outcome::Handshake:
            state = step.next;
            response.clear();
            // RFC 3207 5: text that came in plain text after the 220 could
            // pass for replies of the TLS session; it is dropped.
            d->replies.clear();
            socket->readAll();
            if (QSslSocket *tls = tlsSocket())
                tls->startClientEncryption();
            else
                closeConnection();
            return;
        case smtp::Outcome::Proceed:
        case smtp::Outcome::Sent:
            state = step.next;
            if (step.command == smtp::Command::Message) {
                d->startMessage();
                response.clear();
                break;
            }
            smtp::writeCommand(*textStream, step.command, data);
            textStream->flush();
            response.clear();
            if (step.outcome == smtp::Outcome::Sent) {
                d->outcomeReported = true;
                Q_EMIT status(QStringLiteral("Message sent"));
            }
            break;
        }
    }
}
