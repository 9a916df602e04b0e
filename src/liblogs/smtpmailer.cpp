#include <liblogs/smtpmailer.h>

#include "mailstream.h"
#include "mailtext.h"
#include "maildefaults.h"
#include "smtpdialogue.h"

#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>
#include <QTextStream>
#include <QtDebug>

#include <new>

const QString defaultMailAddress = QStringLiteral(LIBLOGS_DEFAULT_MAIL_ADDRESS_VALUE);
const QString defaultSmtpHost = QStringLiteral(LIBLOGS_DEFAULT_SMTP_HOST_VALUE);
const QString defaultMailPassword = QStringLiteral(LIBLOGS_DEFAULT_MAIL_PASSWORD_VALUE);

namespace smtp = utility::logs::smtp;
namespace mailtext = utility::logs::mailtext;

namespace {

// Written to the socket while the rest is still below this, so that only a
// few chunks of the message are ever held in memory.
constexpr qint64 messageBufferBytes = 1 << 20;
constexpr qint64 progressStep = 1 << 20;

} // namespace

SmtpMailer::SmtpMailer()
    : SmtpMailerSignals(nullptr)
{
    qRegisterMetaType<QAbstractSocket::SocketState>();
    socket = new QTcpSocket(this);
    textStream = new QTextStream;
    connect(socket, SIGNAL(readyRead()), this, SLOT(readyRead()));
    connect(socket, SIGNAL(connected()), this, SLOT(connected()));
    connect(socket, SIGNAL(error(QAbstractSocket::SocketError)), this,
            SLOT(errorReceived(QAbstractSocket::SocketError)));
    connect(socket, SIGNAL(stateChanged(QAbstractSocket::SocketState)), this,
            SLOT(stateChanged(QAbstractSocket::SocketState)));
    connect(socket, SIGNAL(disconnected()), this, SLOT(disconnected()));
    // A functor, not a slot: the mailer's meta-object stays as it is.
    connect(socket, &QTcpSocket::bytesWritten, this, [this](qint64 bytes) { messageWritten(bytes); });
    user = defaultMailAddress;
    password = defaultMailPassword;
    host = defaultSmtpHost;
    timeout = 30000;
    port = 25;
}

SmtpMailer::~SmtpMailer()
{
    disconnect(socket, &QTcpSocket::bytesWritten, this, nullptr);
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

    // A dialogue that timed out may have left its connection open; this mail
    // would speak into the middle of it.
    if (socket->state() != QAbstractSocket::UnconnectedState)
        closeConnection();
    // Running out of memory fails the mail like any other failure.
    try {
        if (!composeMessage(to, from, subject, body, logFiles, addFiles))
            return;
    } catch (const std::bad_alloc &) {
        outgoing.reset();
        message.clear();
        emit status(QStringLiteral("Failed to send message: not enough memory"));
        return;
    }

    this->from = from;
    rcpt = to;
    state = smtp::WaitGreeting;
    errorReported = false;
    socket->connectToHost(host, quint16(port), QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);

    // The socket's signals reach the slots directly inside both waits: the
    // whole dialogue runs in here.
    if (socket->waitForConnected(timeout)) {
        textStream->setDevice(socket);
        // After setDevice, which puts the locale's codec back.
        textStream->setCodec("UTF-8");
        errorReported = false;
        if (socket->waitForDisconnected(smtp::dialogueWaitMsecs.load()) || errorReported)
            return;
        emit status(QStringLiteral("Disconnected: (%1) %2 ")
                        .arg(QString::number(int(socket->error())), socket->errorString()));
        return;
    }
    if (errorReported)
        return;
    emit status(QStringLiteral("Connection failed: ") + socket->errorString());
}

bool SmtpMailer::composeMessage(const QString &to, const QString &from, const QString &subject,
                                const QString &body, const QStringList &logFiles, const QStringList &addFiles)
{
    outgoing.reset();
    messageUnderWay = false;
    message = mailtext::messageHead(to, from, subject, body);
    auto stream = std::make_unique<mailtext::MessageStream>(message);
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
                emit status(QStringLiteral("Failed to send message: noit possible to open attachment files"));
                return false;
            }
            stream->attach(std::move(file), name);
        }
    }
    outgoing = std::move(stream);
    return true;
}

void SmtpMailer::startMessage()
{
    messageUnderWay = true;
    messageSent = 0;
    messageTotal = outgoing ? outgoing->totalBytes() : 0;
    nextProgress = progressStep;
    emit mailProgress(0, messageTotal);
    sendMessage();
}

// Tops the socket's buffer up with the next pieces of the message, and ends
// it with the line of one "." once it is all out.
void SmtpMailer::sendMessage()
{
    QByteArray piece;
    try {
        while (outgoing && socket->state() == QAbstractSocket::ConnectedState
               && socket->bytesToWrite() < messageBufferBytes) {
            if (outgoing->atEnd()) {
                outgoing.reset(); // closes the files
                socket->write("\r\n.\r\n");
                break;
            }
            piece.clear();
            outgoing->readNext(piece);
            socket->write(piece);
        }
    } catch (const std::bad_alloc &) {
        // Half a message cannot be ended well: drop the connection, so the
        // server discards it.
        emit status(QStringLiteral("Failed to send message: not enough memory"));
        closeConnection();
    }
}

void SmtpMailer::messageWritten(qint64 bytes)
{
    if (!messageUnderWay)
        return;
    messageSent = qMin(messageSent + bytes, messageTotal);
    const bool end = messageSent == messageTotal;
    if (messageSent >= nextProgress || end) {
        nextProgress = (messageSent / progressStep + 1) * progressStep;
        if (end)
            messageUnderWay = false;
        emit mailProgress(messageSent, messageTotal);
    }
    sendMessage();
}

void SmtpMailer::closeConnection()
{
    outgoing.reset();
    messageUnderWay = false;
    if (!socket)
        return;
    socket->abort();
    socket->close();
    if (textStream)
        textStream->setDevice(nullptr);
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
    // Only whole replies are acted on, however the server's bytes were split
    // into segments; a reply still arriving waits in the socket's buffer for
    // the next notification. Every complete reply buffered is handled.
    while (socket->state() == QAbstractSocket::ConnectedState) {
        const int length = smtp::replyEnd(socket->peek(socket->bytesAvailable()));
        if (length == 0)
            return;
        const QByteArray reply = socket->read(length);
        response = QString::fromUtf8(reply);

        const smtp::Step step = smtp::nextStep(state, smtp::replyCode(reply));
        const smtp::CommandData data{user, password, from, rcpt, message};
        switch (step.outcome) {
        case smtp::Outcome::Close:
            closeConnection();
            response.clear();
            break;
        case smtp::Outcome::Failed: {
            state = step.next;
            // A refusal while the message is still going out ends it.
            outgoing.reset();
            messageUnderWay = false;
            const QString failure = QLatin1String("Failed to send message (") + response + QLatin1Char(')');
            emit status(failure);
            response.clear();
            // The answer to QUIT makes the server close, so sendMail returns.
            if (textStream->device() && socket->state() == QAbstractSocket::ConnectedState) {
                smtp::writeCommand(*textStream, step.command, data);
                textStream->flush();
            }
            break;
        }
        case smtp::Outcome::Proceed:
        case smtp::Outcome::Sent:
            state = step.next;
            if (step.command == smtp::Command::Message) {
                startMessage();
                response.clear();
                break;
            }
            smtp::writeCommand(*textStream, step.command, data);
            textStream->flush();
            response.clear();
            if (step.outcome == smtp::Outcome::Sent)
                emit status(QStringLiteral("Message sent"));
            break;
        }
    }
}
