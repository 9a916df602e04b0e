// SPDX-License-Identifier: MIT
#pragma once

// The UDP sink: one datagram per record, the bare record line or (opt-in) an
// RFC 5424 syslog message, from the logger's socket to the process-wide
// logger's destination. Private: not installed.
//
// Lock contract: every send takes semaphoreUdpWriting, and so does every
// change of the destination or the socket (setUDPsocket): a QHostAddress must
// not be read while it is assigned. The framing switch is an atomic and the
// syslog header (SyslogIdentity, which the syslog stream shares) has a lock
// of its own: neither is read or written under semaphoreUdpWriting for its
// own sake. The caller of write and writeText holds no lock of the library's.

#include <liblogs/classlogs.h>

#include "net/syslogidentity.h"
#include "record/entry.h"
#include "record/recordformat.h"
#include "sync/relaxedfield.h"

#include <QByteArray>
#include <QString>

#include <atomic>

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

    bool admits(unsigned int level) const { return format::admits(loadRelaxed(owner.verbosityUdp), level); }
    void write(const Entry &entry)
    {
        send(entry.record(), entry.recordSize(), entry.syslogMessage(), entry.syslogMessageSize(), entry.msecs,
             int(entry.level), entry.msgId());
    }
    // writeUDP: the text as it is, stamped and graded (informational) when
    // the syslog framing is on.
    void writeText(const QString &text);
    void stop() { }

    // setUdpSyslog: the framing on or off, and the header's facility and
    // APP-NAME (the stream's too).
    void setSyslog(bool enabled, const QString &appName, int facility);
    SyslogIdentity &syslogIdentity() { return identity; }
    int syslogFacility() { return identity.current().facility; }

private:
    // The one send path of a record and of writeUDP: the line, or the syslog
    // message of msg (without line feed) at the severity of level; the
    // caller holds no token.
    void send(const char *line, int length, const char *msg, int msgSize, qint64 msecs, int level, const char *msgId);

    classlogs &owner;
    std::atomic<bool> syslog{false};
    SyslogIdentity identity;
};

} // namespace detail
} // namespace logs
} // namespace utility
