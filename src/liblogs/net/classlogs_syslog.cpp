// SPDX-License-Identifier: MIT
// classlogs: the syslog stream to a collector over TCP or TLS. The record
// path hands it the records the UDP verbosity admits (recordpath.cpp); the
// stream's worker (syslogworker.cpp) does the rest.

#include <liblogs/classlogs.h>

#include "logger/classlogs_p.h"
#include "net/syslogstream.h"
#include "net/udpsink.h"
#include "sync/semaphoreguard.h"

namespace utility {
namespace logs {

void classlogs::setSyslogServer(const QString &host, int port, SyslogTransport transport, const QString &caCertificates)
{
    detail::SyslogStream &stream = d->stream;
    if (host.isEmpty() || port < 1 || port > 65535) {
        stream.stop();
        return;
    }
    // The identity setUdpSyslog made, else the application's, made now.
    d->udp.syslogIdentity().current();
    // The worker's reports are records like any other; they reach the
    // collector too, once it is back.
    stream.setReporter(
        [this](const QString &text) { log(text, Warning, QStringLiteral("setSyslogServer"), __FILE__, __LINE__); });
    detail::StreamTarget target;
    target.host = host;
    target.port = quint16(port);
    target.tls = transport == SyslogTls;
    target.caCertificates = caCertificates;
    stream.start(target);
}

void classlogs::setSyslogQueueLimits(int maxRecords, qint64 maxBytes)
{
    d->stream.setLimits(maxRecords, maxBytes);
}

void classlogs::setSyslogStopTimeout(int msecs)
{
    d->stream.setStopTimeout(msecs);
}

} // namespace logs
} // namespace utility
