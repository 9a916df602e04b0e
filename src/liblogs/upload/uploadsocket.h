// SPDX-License-Identifier: MIT
#pragma once

// TCP_NODELAY for the connection of an upload. Qt's HTTP client leaves
// Nagle's algorithm on and writes a request's head, then its body a piece at
// a time; a server that delays its acknowledgement (Linux: 40 ms) then holds
// back the body after the head, and the last piece of a long one. Qt has no
// API for its HTTP sockets, so the upload sets the option on the process's
// TCP sockets that the upload's connection can be: opened since it began, to
// its port. Private: not installed.

#include <QSet>

namespace utility {
namespace logs {
namespace detail {

// The inodes of the process's open sockets (Linux, Android); empty elsewhere.
QSet<quint64> openSockets();

// Sets TCP_NODELAY on every TCP socket connected to port whose inode is not
// in before; returns how many such sockets there are (set now or already).
int setLowDelay(quint16 port, const QSet<quint64> &before);

} // namespace detail
} // namespace logs
} // namespace utility
