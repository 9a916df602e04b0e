// SPDX-License-Identifier: MIT
// SmtpMailer: the message after DATA. Set up before the mail connects (every
// file opened), fed to the socket piece by piece as it drains, with its
// progress reported on the way.
#include <liblogs/smtpmailer.h>

#include "mail/mailstream.h"
#include "mail/mailtext.h"
#include "mail/smtpmailer_p.h"

#include <QFile>
#include <QTcpSocket>
#include <QtDebug>

#include <new>

namespace mailtext = utility::logs::mailtext;
using utility::logs::detail::SmtpMailerPrivate;

namespace {

// Written to the socket while the rest is still below this, so that only a
// few chunks of the message are ever held in memory.
constexpr qint64 messageBufferBytes = 1 << 20;
constexpr qint64 progressStep = 1 << 20;

} // namespace

mailtext::HeadStamp SmtpMailerPrivate::headStamp(const QString &from) const
{
    if (fixedStampInstant.isValid())
        return mailtext::headStamp(fixedStampInstant, fixedStampUnique, from);
    return mailtext::newHeadStamp(from);
}

bool SmtpMailerPrivate::openMessage(const QString &to, const QString &from, const QString &subject, const QString &body,
                                    const QStringList &logFiles, const QStringList &addFiles)
{
    dropMessage();
    // The boundary is chosen before anything goes out: the body alone can
    // hold it, Base64 never holds "--".
    const QString boundary = mailtext::mimeBoundary(body);
    auto stream = std::make_unique<mailtext::MessageStream>(
        mailtext::messageHead(to, from, subject, body, boundary, headStamp(from)), boundary);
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
