// SPDX-License-Identifier: MIT
#pragma once

// The one TLS configuration of the library's connections, the mail's and the
// syslog stream's: the system's certificate authorities, and those of a PEM
// file where one is named, with the peer verified (its chain, and its name
// against the host as given). No error is ever ignored. Private: not
// installed.

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>

namespace utility {
namespace logs {
namespace detail {

struct TlsConfiguration
{
    QSslConfiguration configuration;
    // Empty, or why there is none: "no certificate authority read from "
    // and the file.
    QString error;
};

// caCertificates: a PEM file of authorities trusted beside the system's; empty:
// the system's alone.
TlsConfiguration tlsConfiguration(const QString &caCertificates);

} // namespace detail
} // namespace logs
} // namespace utility
