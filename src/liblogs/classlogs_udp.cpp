// classlogs: the UDP sink. setUDPsocket, writeUDP and the record path's
// datagram; semaphoreUdpWriting serialises every send against a change of
// destination or socket.

#include <liblogs/classlogs.h>

#include "classlogs_p.h"
#include "semaphoreguard.h"

#include <QUdpSocket>

namespace utility {
namespace logs {

using detail::SemaphoreGuard;

namespace {

// The one send path of writeUDP and the record path; the caller holds
// semaphoreUdpWriting. The socket is the sender's own, the destination the
// process-wide logger's.
void sendDatagram(const classlogs *sender, const char *data, qint64 size)
{
    const classlogs *const destination = classlogs::instance ? classlogs::instance : sender;
    // Linux takes the unspecified address for loopback, so a datagram to the
    // null address would reach ::1 instead of getting lost.
    if (destination->udpAddress.isNull())
        return;
    // The result is not looked at: a datagram that cannot go is lost.
    sender->udpSocket->writeDatagram(data, size, destination->udpAddress,
                                     static_cast<quint16>(destination->udpPort));
}

// Closes the descriptor of a socket that setUDPsocket replaced, so thousands
// of calls do not use up the process's descriptors. No send uses it any more:
// each reads udpSocket under the token that the caller holds. A socket whose
// first send came from another thread has its socket engine, and the
// engine's notifiers, in that thread (Qt refused to make it the socket's
// child): closing it here would delete them behind that thread's event loop,
// so that one stays open, as before.
void closeReplacedSocket(QUdpSocket *socket)
{
    if (!socket || socket->state() == QAbstractSocket::UnconnectedState)
        return; // never sent: it has no descriptor
    for (const QObject *child : socket->children()) {
        if (child->inherits("QAbstractSocketEngine")) {
            socket->close();
            return;
        }
    }
}

} // namespace

void classlogs::setUDPsocket(QString address, int port)
{
    try {
        const QHostAddress parsed(address);
        // Serialised against sends: a QHostAddress must not be read while it
        // is being assigned.
        const SemaphoreGuard guard(semaphoreUdpWriting);
        udpAddress = parsed;
        udpPort = port;
        // The previous socket is kept, a child of the logger until it goes.
        QUdpSocket *const previous = udpSocket;
        udpSocket = new QUdpSocket(this);
        closeReplacedSocket(previous);
    } catch (const std::exception &error) {
        logException("setUDPsocket", error, detail::ownSourceFile, __LINE__);
    }
}

void classlogs::writeUDP(QString text)
{
    if (!udpSocket)
        return;
    try {
        const SemaphoreGuard guard(semaphoreUdpWriting);
        const QByteArray bytes = text.toUtf8();
        sendDatagram(this, bytes.constData(), bytes.size());
    } catch (const std::exception &error) {
        // The guard has given the token back: this record may come this way again.
        logException("writeUDP", error, detail::ownSourceFile, __LINE__);
    }
}

// writeUDP for a record whose UTF-8 bytes log() has built already.
void classlogs::udpSink(const char *line, int length)
{
    if (!udpSocket)
        return;
    try {
        const SemaphoreGuard guard(semaphoreUdpWriting);
        sendDatagram(this, line, length);
    } catch (const std::exception &error) {
        logException("writeUDP", error, detail::ownSourceFile, __LINE__);
    }
}

} // namespace logs
} // namespace utility
