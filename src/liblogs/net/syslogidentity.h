// SPDX-License-Identifier: MIT
#pragma once

// The part of the syslog header that is the same for every message of a
// logger: the facility and "HOSTNAME APP-NAME PROCID - - ". One per logger,
// read by its UDP framing and its syslog stream, set by setUdpSyslog (else
// made from the application's name at first use). A header, once published,
// never changes: a reader takes the current one with one atomic load and
// holds no lock. Writers take the identity's own mutex (a leaf lock). Private.

#include <QByteArray>
#include <QMutex>
#include <QString>

#include <atomic>
#include <memory>
#include <vector>

namespace utility {
namespace logs {
namespace detail {

class SyslogIdentity
{
public:
    struct Header
    {
        int facility;
        QByteArray identity;
    };

    SyslogIdentity() = default;
    SyslogIdentity(const SyslogIdentity &) = delete;
    SyslogIdentity &operator=(const SyslogIdentity &) = delete;

    // Valid as long as this object: every header published stays.
    const Header &current()
    {
        const Header *const header = published.load(std::memory_order_acquire);
        return header ? *header : publishDefault();
    }
    // facility outside 0..23: 1 (user); appName empty: the application's.
    void set(int facility, const QString &appName);
    // A header of the given values as they are (the tests' fixed identities).
    void set(const Header &header);

private:
    const Header &publishDefault();
    const Header &publishLocked(Header header);

    std::atomic<const Header *> published{nullptr};
    QMutex mutex;
    // Few: one per setUdpSyslog. Kept because a reader may still hold one.
    std::vector<std::unique_ptr<const Header>> headers;
};

// "HOSTNAME APP-NAME PROCID - - " of the syslog header: the app name given,
// else the application's.
QByteArray syslogIdentityFor(const QString &appName);

} // namespace detail
} // namespace logs
} // namespace utility
