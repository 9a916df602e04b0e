// SPDX-License-Identifier: MIT
#include "net/tlsconfiguration.h"

#include <QSslSocket>

namespace utility {
namespace logs {
namespace detail {

namespace {

// The system's authorities, read once per process: reading the whole store
// takes a tenth of a second and thousands of file system calls.
const QList<QSslCertificate> &systemAuthorities()
{
    static const QList<QSslCertificate> authorities = QSslConfiguration::systemCaCertificates();
    return authorities;
}

} // namespace

TlsConfiguration tlsConfiguration(const QString &caCertificates)
{
    TlsConfiguration result;
    result.configuration = QSslConfiguration::defaultConfiguration();
    if (!caCertificates.isEmpty()) {
        const QList<QSslCertificate> extra
            = QSslCertificate::fromPath(caCertificates, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
        if (extra.isEmpty()) {
            result.error = QStringLiteral("no certificate authority read from ") + caCertificates;
            return result;
        }
        // Setting authorities ends Qt's loading of the system's on demand.
        result.configuration.setCaCertificates(systemAuthorities() + extra);
    }
    // sslErrors is never answered with ignoreSslErrors: any error ends the
    // handshake.
    result.configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return result;
}

} // namespace detail
} // namespace logs
} // namespace utility
