// SPDX-License-Identifier: MIT
#include "testcertificates.h"

#include <QFile>
#include <QProcess>

namespace testsupport {

namespace {

// Builds a small certificate hierarchy in a temporary folder by running openssl once for the
// authority and twice for each server certificate, first for a request and then to sign it. make()
// carries one error string through these steps: after the first failure no further openssl run
// starts, and that failure is what the caller gets. The results are files, found through path()
// and gone when the object is destroyed.
void writeText(const QString &path, const QByteArray &content)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
}

} // namespace

QString TestCertificates::make()
{
    if (!dir.isValid())
        return QStringLiteral("no temporary folder");
    // -nodes leaves the keys without a passphrase, so openssl has nothing to prompt for.
    const QStringList key{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    QString error = run(QStringList{"req", "-x509"} + key
                        + QStringList{"-keyout", path("ca.key"), "-out", path("ca.pem"), "-days", "2", "-subj",
                                      "/CN=liblogs test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                      "keyUsage=critical,keyCertSign"});
    for (const char *name : {"server", "other"}) {
        const QString base = QLatin1String(name);
        const QByteArray names = base == QLatin1String("server") ? "DNS:localhost,IP:127.0.0.1" : "DNS:other.example";
        // The signing step takes its extensions from this file. Clients match the host against
        // subjectAltName, so the names here decide which host each certificate fits.
        writeText(path(base + ".ext"),
                  "subjectAltName=" + names
                      + "\nbasicConstraints=CA:FALSE\n"
                        "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
        if (error.isEmpty())
            error = run(
                QStringList{"req"} + key
                + QStringList{"-keyout", path(base + ".key"), "-out", path(base + ".csr"), "-subj", "/CN=" + base});
        // Needs the authority's files and this name's request. -CAcreateserial makes the serial
        // number file if it is not there yet.
        if (error.isEmpty())
            error
                = run({"x509", "-req", "-in", path(base + ".csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
                       "-CAcreateserial", "-out", path(base + ".pem"), "-days", "2", "-extfile", path(base + ".ext")});
    }
    return error;
}

QString TestCertificates::run(const QStringList &arguments)
{
    QProcess openssl;
    // openssl explains its failures on standard error; merging the channels brings that text into
    // the returned message.
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"), arguments);
    if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0) {
        openssl.kill();
        openssl.waitForFinished(5000);
        return QStringLiteral("openssl ") + arguments.join(QLatin1Char(' ')) + QStringLiteral(": ")
            + openssl.errorString() + QString::fromLocal8Bit(openssl.readAll());
    }
    return QString();
}

} // namespace testsupport
