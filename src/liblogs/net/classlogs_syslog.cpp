// SPDX-License-Identifier: MIT
// classlogs: the syslog stream to a collector over TCP or TLS. The record
// path hands it the records the UDP verbosity admits (classlogs_record.cpp);
// the stream's worker (syslogstream.cpp) does the rest.

#include <liblogs/classlogs.h>

#include "logger/classlogs_p.h"
#include "sync/semaphoreguard.h"

namespace utility {
namespace logs {

void classlogs::setSyslogServer(const QString &host, int port, SyslogTransport transport, const QString &caCertificates)
{
    detail::SyslogStream &stream = d->syslogStream;
    if (host.isEmpty() || port < 1 || port > 65535) {
        stream.stop(d->syslogStopMsecs);
        return;
    }
    // The identity setUdpSyslog made, else the application's; read apart from
    // the UDP sends' token, as setUdpSyslog writes it under that token.
    QByteArray identity;
    int facility;
    {
        const detail::SemaphoreGuard guard(semaphoreUdpWriting);
        identity = d->udpSyslogIdentity;
        facility = d->udpSyslogFacility;
    }
    stream.setIdentity(facility, identity.isEmpty() ? detail::syslogIdentityFor(d->udpSyslogAppName) : identity);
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
    d->syslogStream.setLimits(maxRecords, maxBytes);
}

void classlogs::setSyslogStopTimeout(int msecs)
{
    d->syslogStopMsecs = msecs < 0 ? detail::SyslogStream::defaultStopMsecs : msecs;
}

} // namespace logs
} // namespace utility
