// SPDX-License-Identifier: MIT
#include "net/syslogidentity.h"

#include "net/syslogformat.h"
#include "sync/tsanannotations.h"

#include <QCoreApplication>
#include <QSysInfo>

namespace utility {
namespace logs {
namespace detail {

void SyslogIdentity::set(int facility, const QString &appName)
{
    // Built before the lock, so that readers and writers waiting on the mutex do not wait for the
    // host name.
    Header header{format::syslogFacility(facility), syslogIdentityFor(appName)};
    const AnnotatedLocker lock(mutex);
    publishLocked(std::move(header));
}

void SyslogIdentity::set(const Header &header)
{
    // The facility is stored unclamped; SyslogDatagram::build clamps it when framing.
    const AnnotatedLocker lock(mutex);
    publishLocked(header);
}

const SyslogIdentity::Header &SyslogIdentity::publishDefault()
{
    // Looks again under the mutex: without that, the default could replace a header that set()
    // published after current() found none.
    const AnnotatedLocker lock(mutex);
    if (const Header *const header = published.load(std::memory_order_acquire))
        return *header; // another thread made it meanwhile
    return publishLocked({1, syslogIdentityFor(QString())});
}

// The caller holds the mutex. Every store happens under it, so a relaxed load sees the latest
// header.
const SyslogIdentity::Header &SyslogIdentity::publishLocked(Header header)
{
    // The same values again publish nothing: a loop of setters stays bounded.
    const Header *const last = published.load(std::memory_order_relaxed);
    if (last && last->facility == header.facility && last->identity == header.identity)
        return *last;
    // Growth of the vector moves the pointers, not the headers, so references handed out earlier
    // stay valid.
    headers.push_back(std::make_unique<const Header>(std::move(header)));
    const Header *const made = headers.back().get();
    // Pairs with the acquire load in current(): whoever sees the pointer sees a complete header.
    published.store(made, std::memory_order_release);
    return *made;
}

QByteArray syslogIdentityFor(const QString &appName)
{
    return format::syslogIdentity(QSysInfo::machineHostName(),
                                  appName.isEmpty() ? QCoreApplication::applicationName() : appName,
                                  QCoreApplication::applicationPid());
}

} // namespace detail
} // namespace logs
} // namespace utility
