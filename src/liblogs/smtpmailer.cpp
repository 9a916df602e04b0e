#include <liblogs/smtpmailer.h>

#include "mailtext.h"
#include "maildefaults.h"
#include "smtpdialogue.h"

#include <QFile>
#include <QFileInfo>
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

Attached attachFile(QString &message, const QString &name)
{
    if (!QFile::exists(name))
        return Attached::Missing;
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning("Couldn't open the file");
        return Attached::Unreadable;
    }
    mailtext::appendAttachment(message, file.fileName(), file.readAll());
    file.close();
    return Attached::Done;
}

// Room for the whole message at once, by the files' present sizes: growing a
// message of many megabytes step by step copies it again and again.
void reserveForAttachments(QString &message, const QStringList &logFiles, const QStringList &addFiles)
{
    qint64 length = message.size() + mailtext::messageEndLength();
    for (const QStringList *files : {&logFiles, &addFiles}) {
        for (const QString &name : *files) {
            const QFileInfo info(name);
            if (info.isFile())
                length += mailtext::attachmentPartLength(name, info.size());
        }
    }
    message.reserve(int(qMin<qint64>(length, std::numeric_limits<int>::max())));
}

} // namespace

SmtpMailer::SmtpMailer()
    : QObject(nullptr)
{
    qRegisterMetaType<QAbstractSocket::SocketState>();
    socket = new QTcpSocket(this);
    textStream = new QTextStream;
    connect(socket, SIGNAL(readyRead()), this, SLOT(readyRead()));
    connect(socket, SIGNAL(connected()), this, SLOT(connected()));
    connect(socket, SIGNAL(errorOccurred(QAbstractSocket::SocketError)), this,
            SLOT(errorReceived(QAbstractSocket::SocketError)));
    connect(socket, SIGNAL(stateChanged(QAbstractSocket::SocketState)), this,
            SLOT(stateChanged(QAbstractSocket::SocketState)));
    connect(socket, SIGNAL(disconnected()), this, SLOT(disconnected()));
    user = defaultMailAddress;
    password = defaultMailPassword;
    host = defaultSmtpHost;
    timeout = 30000;
    port = 25;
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

    message = mailtext::messageHead(to, from, subject, body);
    reserveForAttachments(message, logFiles, addFiles);
    for (const QString &name : qAsConst(logFiles)) {
        if (attachFile(message, name) == Attached::Unreadable) {
            emit status(QStringLiteral("Failed to send message: noit possible to open attachment files"));
            return;
        }
    }
    for (const QString &name : qAsConst(addFiles)) {
        if (attachFile(message, name) == Attached::Unreadable)
            break; // the mail goes without this file and the ones after it
    }
    mailtext::appendMessageEnd(message);

    this->from = from;
    rcpt = to;
    state = smtp::WaitGreeting;
    errorReported = false;
    // A dialogue that timed out may have left its connection open; this mail
    // would speak into the middle of it.
    if (socket->state() != QAbstractSocket::UnconnectedState)
        closeConnection();
    socket->connectToHost(host, quint16(port), QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);

    // The socket's signals reach the slots directly inside both waits: the
    // whole dialogue runs in here.
    if (socket->waitForConnected(timeout)) {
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
    if (errorReported)
        return;
    emit status(QStringLiteral("Connection failed: ") + socket->errorString());
}

void SmtpMailer::closeConnection()
{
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
