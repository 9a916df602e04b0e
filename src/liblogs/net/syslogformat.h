// SPDX-License-Identifier: MIT
#pragma once

// Pure text of an RFC 5424 syslog datagram (RFC 5426 over UDP):
// "<PRI>1 TIMESTAMP HOSTNAME APP-NAME PROCID - - MSG". Everything here takes
// values and returns values; the UDP sink sends what it builds.

#include <liblogs/logtypes.h>

#include "record/recordformat.h"

#include <QByteArray>
#include <QString>
#include <QVarLengthArray>

namespace utility {
namespace logs {
namespace format {

// Severity of a level: Fatal 2, Exception and Error 3, Warning 4, Info 6,
// Debug and Verbose 7; a level outside 0..6 is the least severe, 7.
int syslogSeverity(unsigned int level);
// A facility outside 0..23 is taken as 1 (user).
int syslogFacility(int facility);

constexpr int syslogHostNameLength = 255;
constexpr int syslogAppNameLength = 48;
// A header field: every character outside printable US-ASCII (33..126) becomes
// "_" (a surrogate pair is one character), cut to maxLength, "-" when empty.
QByteArray syslogName(const QString &name, int maxLength);
// "HOSTNAME APP-NAME PROCID - - ": the part of the header that is the same for
// every datagram of a process; no MSGID, no structured data.
QByteArray syslogIdentity(const QString &hostName, const QString &appName, qint64 processId);
// The identity with MSGID in place of its nil value: the Qt category of a
// record (syslogName rules, at most 32 characters).
constexpr int syslogMsgIdLength = 32;
QByteArray syslogIdentityWithMsgId(const QByteArray &identity, const QString &msgId);

constexpr int syslogTimestampLength = 29; // "2026-12-23T16:28:44.079+01:00"
// Local time of msecs with milliseconds and the numeric offset ("+00:00" in
// UTC), the same instant as the record's own timestamp. An offset that is no
// whole number of minutes (local mean time before ~1900), which RFC 5424
// cannot write, gives the UTC time and "+00:00".
void formatSyslogTimestamp(qint64 msecsSinceEpoch, char *out);
QByteArray syslogTimestampText(qint64 msecsSinceEpoch);

// One datagram: the header and the message bytes, no line feed added.
class SyslogDatagram
{
public:
    void build(int facility, int severity, qint64 msecsSinceEpoch, const QByteArray &identity, const char *message,
               int messageSize);
    const char *data() const { return bytes.constData(); }
    int size() const { return bytes.size(); }

private:
    QVarLengthArray<char, 1024> bytes;
};

} // namespace format
} // namespace logs
} // namespace utility
