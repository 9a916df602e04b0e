// SPDX-License-Identifier: MIT
#include "upload/uploadsocket.h"

#include <QDir>
#include <QStringList>
#include <QtGlobal>

#if defined(Q_OS_LINUX) || defined(Q_OS_ANDROID)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#endif

namespace utility {
namespace logs {
namespace detail {

#if defined(Q_OS_LINUX) || defined(Q_OS_ANDROID)

namespace {

// Calls found(fd, inode) for each open socket of the process.
template<typename Found>
void forEachSocket(Found found)
{
    // System keeps sockets in the list: their entries are links such as "socket:[4711]", which
    // lead to no path, and QDir leaves such links out without it.
    const QStringList fds
        = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : fds) {
        bool number = false;
        const int fd = name.toInt(&number);
        struct stat info;
        if (number && ::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode))
            found(fd, quint64(info.st_ino));
    }
}

// 0 stands for a descriptor that cannot be the upload's: no stream socket, not connected, or of a
// family other than IPv4 and IPv6. The port comes in network byte order, hence ntohs before it is
// compared.
quint16 peerPort(int fd)
{
    int type = 0;
    socklen_t size = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM)
        return 0;
    sockaddr_storage peer;
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0)
        return 0;
    if (peer.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in *>(&peer)->sin_port);
    if (peer.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(&peer)->sin6_port);
    return 0;
}

} // namespace

QSet<quint64> openSockets()
{
    QSet<quint64> inodes;
    forEachSocket([&inodes](int, quint64 inode) { inodes.insert(inode); });
    return inodes;
}

int setLowDelay(quint16 port, const QSet<quint64> &before)
{
    int sockets = 0;
    forEachSocket([&](int fd, quint64 inode) {
        // Port 0 is turned away first, since peerPort gives 0 for an unfit socket and would match
        // it. Inodes tell old from new, as a descriptor's number is used again once closed.
        if (port == 0 || before.contains(inode) || peerPort(fd) != port)
            return;
        int on = 0;
        socklen_t size = sizeof on;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &size) != 0)
            return;
        const int one = 1;
        // Counts a socket that has the option already, but none on which setting it fails.
        if (on || ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0)
            ++sockets;
    });
    return sockets;
}

#else

QSet<quint64> openSockets()
{
    return {};
}

int setLowDelay(quint16, const QSet<quint64> &)
{
    return 0;
}

#endif

} // namespace detail
} // namespace logs
} // namespace utility
