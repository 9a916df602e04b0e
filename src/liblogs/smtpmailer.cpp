#include <liblogs/smtpmailer.h>

#include "mailtext.h"
#include "maildefaults.h"
#include "smtpdialogue.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTextStream>
#include <QtDebug>

#include <limits>

const QString defaultMailAddress = QStringLiteral(LIBLOGS_DEFAULT_MAIL_ADDRESS_VALUE);
const QString defaultSmtpHost = QStringLiteral(LIBLOGS_DEFAULT_SMTP_HOST_VALUE);
const QString defaultMailPassword = QStringLiteral(LIBLOGS_DEFAULT_MAIL_PASSWORD_VALUE);

namespace smtp = utility::logs::smtp;
namespace mailtext = utility::logs::mailtext;

namespace {

enum class Attached { Missing, Unreadable, Done };

Attached attachFile(QString &message, const QString &boundary, const QString &name)
{
    if (!QFile::exists(name))
        return Attached::Missing;
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning("Couldn't open the file");
        return Attached::Unreadable;
    }
    mailtext::appendAttachment(message, boundary, file.fileName(), file.readAll());
    file.close();
    return Attached::Done;
}

// Room for the whole message at once, by the files' present sizes: growing a
// message of many megabytes step by step copies it again and again.
void reserveForAttachments(QString &message, const QString &boundary, const QStringList &logFiles,
                           const QStringList &addFiles)
{
    qint64 length = message.size() + mailtext::messageEndLength(boundary);
    for (const QStringList *files : {&logFiles, &addFiles}) {
        for (const QString &name : *files) {
            const QFileInfo info(name);
            if (info.isFile())
                length += mailtext::attachmentPartLength(boundary, name, info.size());
        }
    }
    message.reserve(int(qMin<qint64>(length, std::numeric_limits<int>::max())));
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
}

SmtpMailer::SmtpMailer()
    : QObject(nullptr)
{
    qRegisterMetaType<QAbstractSocket::SocketState>();
    socket = new QTcpSocket(this);
    textStream = new QTextStream;
    attachSocket();
    replies.reset(new smtp::ReplyReader);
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

bool SmtpMailer::prepareTls()
{
    if (security == PlainText)
        return true;
    if (!tlsSocket()) {
        // The first mail over TLS: the plain socket becomes one that can
        // speak TLS (and still plain TCP, for a later plain mail). Deleted
        // later: this may run inside one of its signals (a status receiver
        // that mails again).
        socket->disconnect(this);
        socket->setParent(nullptr);
        socket->deleteLater();
        socket = new QSslSocket(this);
        attachSocket();
        // A functor, not a slot: the mailer's meta-object stays as it is.
        connect(tlsSocket(), &QSslSocket::encrypted, this, [this] { handshakeDone(); });
    }
    // The peer is verified against host (name or address); sslErrors is
    // never ignored, so any certificate error ends the handshake.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    if (!caCertificates.isEmpty()) {
        const QList<QSslCertificate> extra =
            QSslCertificate::fromPath(caCertificates, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
        if (extra.isEmpty()) {
            emit status(QStringLiteral("Connection failed: no certificate authority read from ") + caCertificates);
            return false;
        }
        // Setting authorities ends Qt's loading of the system's on demand.
        configuration.setCaCertificates(QSslConfiguration::systemCaCertificates() + extra);
    }
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    tlsSocket()->setSslConfiguration(configuration);
    return true;
}

void SmtpMailer::handshakeDone()
{
    // With Tls the handshake precedes the greeting, which comes next.
    if (state != smtp::WaitHandshake)
        return;
    const smtp::Step step = smtp::nextStep(state, smtp::handshakeDone);
    smtp::writeCommand(*textStream, step.command, {user, password, from, rcpt, message});
    textStream->flush();
    state = step.next;
}

SmtpMailer::~SmtpMailer()
{
    delete textStream;
    textStream = nullptr;
    delete socket;
    socket = nullptr;
}

void SmtpMailer::sendMail(const QString &subject, const QString &body, QStringList logFiles,
                          QStringList addFiles, const QString &to, const QString &from)
{
    // A line break would add header lines to the message and commands to the
    // dialogue.
    if (mailtext::hasLineBreak(to) || mailtext::hasLineBreak(from) || mailtext::hasLineBreak(subject)) {
        emit status(QStringLiteral("Failed to send message: line break in recipient, sender or subject"));
        return;
    }
    // "to@x> NOTIFY=NEVER" would add a parameter to RCPT TO.
    if (mailtext::unfitForAddress(to) || mailtext::unfitForAddress(from)) {
        emit status(QStringLiteral("Failed to send message: invalid character in recipient or sender"));
        return;
    }
    // Never in plain text what was meant to go over TLS (an Android app that
    // ships no OpenSSL has no TLS).
    if (security != PlainText && !QSslSocket::supportsSsl()) {
        emit status(QStringLiteral("Connection failed: TLS is not available (Qt found no OpenSSL)"));
        return;
    }

    const QString boundary = mailtext::mimeBoundary(body);
    message = mailtext::messageHead(to, from, subject, body);
    reserveForAttachments(message, boundary, logFiles, addFiles);
    for (const QString &name : qAsConst(logFiles)) {
        if (attachFile(message, boundary, name) == Attached::Unreadable) {
            emit status(QStringLiteral("Failed to send message: noit possible to open attachment files"));
            return;
        }
    }
    for (const QString &name : qAsConst(addFiles)) {
        if (attachFile(message, boundary, name) == Attached::Unreadable)
            break; // the mail goes without this file and the ones after it
    }
    mailtext::appendMessageEnd(message, boundary);

    this->from = from;
    rcpt = to;
    state = security == StartTls ? smtp::WaitGreetingBeforeTls : smtp::WaitGreeting;
    errorReported = false;
    // A dialogue that timed out may have left its connection open; this mail
    // would speak into the middle of it.
    if (socket->state() != QAbstractSocket::UnconnectedState)
        closeConnection();
    replies->clear();
    if (!prepareTls())
        return;
    const QDeadlineTimer connecting(timeout);
    if (security == Tls) {
        tlsSocket()->connectToHostEncrypted(host, quint16(port), QIODevice::ReadWrite,
                                            QAbstractSocket::AnyIPProtocol);
        // The greeting may follow the handshake before the wait below returns.
        textStream->setDevice(socket);
        textStream->setCodec("UTF-8");
    } else {
        socket->connectToHost(host, quint16(port), QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    }

    // The socket's signals reach the slots directly inside both waits: the
    // whole dialogue runs in here. With Tls the handshake belongs to the
    // connection and shares its time limit.
    if (socket->waitForConnected(timeout)
        && (security != Tls || tlsSocket()->waitForEncrypted(int(connecting.remainingTime())))) {
        textStream->setDevice(socket);
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
        // After setDevice, which puts the locale's codec back.
        textStream->setCodec("UTF-8");
#else
        textStream->setEncoding(QStringConverter::Utf8);
#endif
        errorReported = false;
        if (socket->waitForDisconnected(smtp::dialogueWaitMsecs.load()) || errorReported)
            return;
        emit status(QStringLiteral("Disconnected: (%1) %2 ")
                        .arg(QString::number(int(socket->error())), socket->errorString()));
        return;
    }
    if (!errorReported)
        emit status(QStringLiteral("Connection failed: ") + socket->errorString());
    // A TCP connection whose handshake failed or timed out.
    if (security == Tls)
        closeConnection();
}

void SmtpMailer::closeConnection()
{
    if (!socket)
        return;
    socket->abort();
    socket->close();
    if (textStream)
        textStream->setDevice(nullptr);
    if (replies)
        replies->clear();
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
    errorReported = true;
    emit status(QStringLiteral("Connection failed: (%1) %2 ")
                    .arg(QString::number(int(socket->error())), socket->errorString()));
}

void SmtpMailer::disconnected()
{
}

void SmtpMailer::connected()
{
}

void SmtpMailer::readyRead()
{
    // Every byte goes to the reader once; only whole replies are acted on,
    // however the server's bytes were split into segments, and every
    // complete reply buffered is handled.
    replies->append(socket->readAll());
    while (socket->state() == QAbstractSocket::ConnectedState) {
        QByteArray reply;
        const smtp::ReplyReader::Result gathered = replies->take(reply);
        if (gathered == smtp::ReplyReader::Incomplete)
            return;
        const bool tooLong = gathered == smtp::ReplyReader::TooLong;
        // The status carries the start of a reply too long to be one.
        response = QString::fromUtf8(tooLong ? reply.left(smtp::ReplyReader::maxLineLength / 8) : reply);

        // What is no whole reply has no code: awaited nowhere, it fails the mail.
        const QByteArray code = gathered == smtp::ReplyReader::Reply ? smtp::replyCode(reply) : QByteArray();
        const smtp::Step step = smtp::nextStep(state, code, reply);
        const smtp::CommandData data{user, password, from, rcpt, message};
        switch (step.outcome) {
        case smtp::Outcome::Close:
            closeConnection();
            response.clear();
            break;
        case smtp::Outcome::Failed:
        case smtp::Outcome::NotOffered: {
            state = step.next;
            const QLatin1String why = step.outcome == smtp::Outcome::NotOffered ? QLatin1String(": STARTTLS not offered")
                                      : tooLong                                 ? QLatin1String(": reply too long")
                                                                                : QLatin1String();
            const QString failure = QLatin1String("Failed to send message") + why + QLatin1String(" (") + response
                                    + QLatin1Char(')');
            emit status(failure);
            response.clear();
            // What is buffered behind a failed reply is no answer to QUIT.
            replies->clear();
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
            replies->clear();
            socket->readAll();
            if (QSslSocket *tls = tlsSocket())
                tls->startClientEncryption();
            else
                closeConnection();
            return;
        case smtp::Outcome::Proceed:
        case smtp::Outcome::Sent:
            smtp::writeCommand(*textStream, step.command, data);
            textStream->flush();
            state = step.next;
            response.clear();
            if (step.outcome == smtp::Outcome::Sent)
                emit status(QStringLiteral("Message sent"));
            break;
        }
    }
}
