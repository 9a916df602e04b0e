// SPDX-License-Identifier: MIT
// classlogs: the UDP sink. setUDPsocket, writeUDP and the record path's
// datagram; semaphoreUdpWriting serialises every send against a change of
// destination or socket.

#include <liblogs/classlogs.h>

#include "logger/classlogs_p.h"
#include "net/syslogformat.h"
#include "net/udpsink.h"
#include "sync/semaphoreguard.h"

#include <QHostInfo>
#include <QUdpSocket>

namespace utility {
namespace logs {

using detail::LoggerPrivate;
using detail::processLogger;
using detail::SemaphoreGuard;

namespace {

// The most a UDP datagram carries over IPv4 (65535 less the IP and UDP
// headers); IPv6 takes as much.
constexpr int maxDatagramBytes = 65507;

// A send tests the socket before it takes the token, while setUDPsocket may
// be replacing it: both reach the field atomically, so that test is no data
// race; under the token it is read as any field.
QUdpSocket *socketBeforeToken(const classlogs *logger)
{
    return __atomic_load_n(&logger->udpSocket, __ATOMIC_ACQUIRE);
}

// A datagram as it is, or, when it is too long for one, its start cut on a
// UTF-8 character boundary so that it fits (with its final line feed, if it
// has one); the caller holds semaphoreUdpWriting. The socket is the sender's
// own, the destination the process-wide logger's.
void sendDatagram(const classlogs *sender, const char *data, qint64 size)
{
    LIBLOGS_ASSERT_HOLDS(detail::HoldsUdpWriting);
    const classlogs *const destination = classlogs::instance ? classlogs::instance : sender;
    // Linux takes the unspecified address for loopback, so a datagram to the
    // null address would reach ::1 instead of getting lost.
    if (destination->udpAddress.isNull())
        return;
    QByteArray cut;
    if (size > maxDatagramBytes) {
        const bool lineFeed = data[size - 1] == '\n';
        cut = QByteArray(data, format::utf8Cut(data, int(size), maxDatagramBytes - (lineFeed ? 1 : 0)));
        if (lineFeed)
            cut += '\n';
        data = cut.constData();
        size = cut.size();
    }
    // The result is not looked at: a datagram that cannot go is lost.
    sender->udpSocket->writeDatagram(data, size, destination->udpAddress, static_cast<quint16>(destination->udpPort));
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

// A numeric address as it is; a host name resolved now, once: its first IPv4
// or IPv6 address. A name that does not resolve gives the null address and
// a record naming it.
QHostAddress destinationAddress(classlogs *logger, const QString &text)
{
    const QHostAddress numeric(text);
    if (!numeric.isNull() || text.trimmed().isEmpty())
        return numeric;
    const QHostInfo info = QHostInfo::fromName(text);
    for (const QHostAddress &address : info.addresses()) {
        const QAbstractSocket::NetworkLayerProtocol protocol = address.protocol();
        if (protocol == QAbstractSocket::IPv4Protocol || protocol == QAbstractSocket::IPv6Protocol)
            return address;
    }
    logger->log(QStringLiteral("UDP destination %1 does not resolve: %2").arg(text, info.errorString()), Error,
                QStringLiteral("setUDPsocket"), __FILE__, __LINE__);
    return QHostAddress();
}

} // namespace

// The one send path of writeUDP (text, stamped and graded when it is sent) and
// the record path (a record line that log() has encoded, with its clock
// reading and level). A syslog datagram carries the message without the
// record's line feed. The socket is this logger's own; the destination and
// the framing are the process-wide logger's.
void detail::UdpSink::send(const char *line, int length, const char *msg, int msgSize, qint64 msecs, int level,
                           const char *msgId)
{
    LIBLOGS_ASSERT_NOT_HOLDS(detail::HoldsUdpWriting);
    if (!socketBeforeToken(&owner))
        return;
    try {
        const SemaphoreGuard guard(semaphoreUdpWriting);
        if (!owner.udpSocket)
            return;
        UdpSink &destination = LoggerPrivate::of(*processLogger(&owner)).udp;
        if (!destination.syslog.load(std::memory_order_acquire)) {
            sendDatagram(&owner, line, length);
            return;
        }
        const SyslogIdentity::Header &header = destination.identity.current();
        format::SyslogDatagram datagram;
        datagram.build(header.facility, format::syslogSeverity(unsigned(level)), msecs,
                       msgId ? format::syslogIdentityWithMsgId(header.identity, QString::fromUtf8(msgId))
                             : header.identity,
                       msg, msgSize);
        sendDatagram(&owner, datagram.data(), datagram.size());
    } catch (const std::exception &error) {
        // The guard has given the token back: this record may come this way again.
        LIBLOGS_RECORD_EXCEPTION(&owner, "writeUDP", error);
    }
}

void detail::UdpSink::writeText(const QString &text)
{
    if (!socketBeforeToken(&owner))
        return;
    QByteArray bytes;
    try {
        bytes = text.toUtf8();
    } catch (const std::exception &error) {
        LIBLOGS_RECORD_EXCEPTION(&owner, "writeUDP", error);
        return;
    }
    const int msgSize = bytes.endsWith('\n') ? bytes.size() - 1 : bytes.size();
    // Informational, as an Info record.
    send(bytes.constData(), bytes.size(), bytes.constData(), msgSize, format::currentMSecsSinceEpoch(), Info, nullptr);
}

void detail::UdpSink::setSyslog(bool enabled, const QString &appName, int facility)
{
    // The header before the switch: a datagram framed at once finds it.
    identity.set(facility, appName);
    syslog.store(enabled, std::memory_order_release);
}

void classlogs::setUDPsocket(QString address, int port)
{
    try {
        const QHostAddress parsed = destinationAddress(this, address);
        // Serialised against sends: a QHostAddress must not be read while it
        // is being assigned.
        const SemaphoreGuard guard(semaphoreUdpWriting);
        udpAddress = parsed;
        udpPort = port;
        // The previous socket is kept, a child of the logger until it goes.
        QUdpSocket *const previous = udpSocket;
        __atomic_store_n(&udpSocket, new QUdpSocket(this), __ATOMIC_RELEASE);
        closeReplacedSocket(previous);
    } catch (const std::exception &error) {
        LIBLOGS_RECORD_EXCEPTION(this, "setUDPsocket", error);
    }
}

void classlogs::writeUDP(QString text)
{
    d->udp.writeText(text);
}

void classlogs::setUdpSyslog(bool enabled, const QString &appName, int facility)
{
    d->udp.setSyslog(enabled, appName, facility);
}

} // namespace logs
} // namespace utility
