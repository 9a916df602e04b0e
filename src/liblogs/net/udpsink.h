// SPDX-License-Identifier: MIT
#pragma once

// The UDP sink: one datagram per record, the bare record line or (opt-in) an
// RFC 5424 syslog message, from the logger's socket to the process-wide
// logger's destination. Private: not installed.
//
// Lock contract: every send takes semaphoreUdpWriting, and so does every
// change of the destination, the socket or the framing (setUDPsocket,
// setSyslog): a QHostAddress must not be read while it is assigned. The
// caller holds no lock of the library's.

#include <liblogs/classlogs.h>

#include "record/entry.h"
#include "record/recordformat.h"

#include <QByteArray>
#include <QString>

namespace utility {
namespace logs {
namespace detail {

class UdpSink
{
public:
    // Reads its verbosity, socket and destination from owner, afresh for
    // every record: applications may set the public fields directly.
    explicit UdpSink(classlogs &owner) : owner(owner) { }
    UdpSink(const UdpSink &) = delete;
    UdpSink &operator=(const UdpSink &) = delete;

    bool admits(unsigned int level) const { return format::admits(owner.verbosityUdp, level); }
    void write(const Entry &entry);
    // writeUDP: the text as it is, stamped and graded (informational) when
    // the syslog framing is on.
    void writeText(const QString &text);
    void stop() { }

    // Takes semaphoreUdpWriting.
    void setSyslog(bool enabled, const QString &appName, int facility);
    struct SyslogIdentity
    {
        int facility;
        QByteArray identity;
    };
    // The facility and "HOSTNAME APP-NAME PROCID - - " that the datagrams and
    // the stream frame with. Takes semaphoreUdpWriting.
    SyslogIdentity syslogIdentity();
    int syslogFacility() const { return facility; }

private:
    // The one send path of a record and of writeUDP: the line, or the syslog
    // message of msg (without line feed); the caller holds no token.
    void send(const char *line, int length, const char *msg, int msgSize, qint64 msecs, int severity,
              const char *msgId);

    classlogs &owner;
    // The syslog framing of setUdpSyslog: on or off, the facility (0..23),
    // the APP-NAME given (empty: the application's name) and the header's
    // identity made from them. Guarded by semaphoreUdpWriting.
    bool syslog = false;
    int facility = 1;
    QString appName;
    QByteArray identity;
};

// "HOSTNAME APP-NAME PROCID - - " of the syslog header, for the datagrams and
// the stream: the app name given, else the application's.
QByteArray syslogIdentityFor(const QString &appName);

} // namespace detail
} // namespace logs
} // namespace utility
