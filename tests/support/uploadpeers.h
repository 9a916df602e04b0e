// SPDX-License-Identifier: MIT
#pragma once

// The real servers of the upload tests, each started on a free loopback port
// and always stopped: nginx with WebDAV PUT, the aiohttp form receiver
// (formreceiver.py) and the misbehaving proxy (cuttingproxy.py).

#include <QByteArray>
#include <QHash>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace testsupport {

class TestCertificates;

// nginx in the foreground, single process, with a configuration of its own in
// a temporary folder (never the system's): HTTPS with the named certificate
// and plain HTTP, both on 127.0.0.1. Locations: /dav/ takes PUT into
// davFolder(); /auth/ the same with "Authorization: Bearer <authToken>" only
// (401 otherwise); /partial/ the same but 403 for names ending ".2.log".
class NginxFixture
{
public:
    NginxFixture() = default;
    ~NginxFixture() { stop(); }
    NginxFixture(const NginxFixture &) = delete;
    NginxFixture &operator=(const NginxFixture &) = delete;

    static QString program();
    // Empty on success, otherwise why nginx did not start.
    QString start(const TestCertificates &certificates, const QString &certificate = QStringLiteral("server"));
    void stop();

    QString davFolder() const { return dir.filePath(QStringLiteral("www")); }
    // "METHOD URI STATUS" for every request nginx answered, in order.
    QStringList requests() const;
    // The number of 2xx PUTs per URI.
    QHash<QString, int> storedPuts() const;

    quint16 tlsPort = 0;
    quint16 plainPort = 0;
    static constexpr const char *authToken = "s3cret-t0ken";

private:
    QString startOnce(const TestCertificates &certificates, const QString &certificate);
    QTemporaryDir dir;
    QProcess process;
};

// A Python fixture of tests/support/ under /usr/bin/python3 that prints its
// port once it listens and stops when its standard input closes.
class PythonPeer
{
public:
    PythonPeer() = default;
    ~PythonPeer() { stop(); }
    PythonPeer(const PythonPeer &) = delete;
    PythonPeer &operator=(const PythonPeer &) = delete;

    // Empty on success, otherwise why it did not start.
    QString start(const QString &script, const QStringList &arguments);
    void stop();

    quint16 port = 0;

private:
    QProcess process;
};

// The form receiver's stored files: "stored NAME SIZE" lines of received.log.
QStringList formReceiverLog(const QString &folder);
// The proxy's log: its lines without their time, and the times alone.
QStringList proxyLog(const QString &file);
QList<double> proxyLogTimes(const QString &file);

} // namespace testsupport
