// SPDX-License-Identifier: MIT
#include "uploadpeers.h"

#include "collectorsupport.h"
#include "testcertificates.h"
#include "testsupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QThread>

namespace testsupport {

namespace {

// Under timeout(1), so that a test that dies still ends its servers.
void startGuarded(QProcess &process, const QString &program, const QStringList &arguments)
{
    // The timeout tool ends the program after 300 seconds. Without it on the PATH the program is
    // started directly and has no such limit.
    const QString timeout = QStandardPaths::findExecutable(QStringLiteral("timeout"));
    if (timeout.isEmpty())
        process.start(program, arguments);
    else
        process.start(timeout, QStringList{QStringLiteral("300"), program} + arguments);
}

// A finished TCP handshake within 200 ms counts as listening. No request is sent, and the
// connection goes away with the probe.
bool listens(quint16 port)
{
    QTcpSocket probe;
    probe.connectToHost(QStringLiteral("127.0.0.1"), port);
    return probe.waitForConnected(200);
}

// A Python peer is asked to end by the end of its input, nginx by SIGTERM. A process that is not
// running is left alone, so stop() may run again, as it does when the destructor follows an
// explicit call.
void stopProcess(QProcess &process, bool closeInput)
{
    if (process.state() == QProcess::NotRunning)
        return;
    if (closeInput)
        process.closeWriteChannel();
    else
        process.terminate();
    // After five seconds the request turns into a kill. The second wait collects the ended
    // process, so that the QProcess is free for another start.
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

} // namespace

QString NginxFixture::program()
{
    const QString onPath = QStandardPaths::findExecutable(QStringLiteral("nginx"));
    if (!onPath.isEmpty())
        return onPath;
    // /usr/sbin is often not on an ordinary user's PATH, so it is searched separately. The result
    // is empty when nginx is in neither place.
    return QStandardPaths::findExecutable(QStringLiteral("nginx"), {QStringLiteral("/usr/sbin")});
}

QString NginxFixture::start(const TestCertificates &certificates, const QString &certificate)
{
    QString why;
    // A port taken by someone else meanwhile fails one attempt.
    for (int attempt = 0; attempt < 3; ++attempt) {
        why = startOnce(certificates, certificate);
        if (why.isEmpty())
            return why;
        // A half-started server has to be gone before the same QProcess can be started again. The
        // reason returned at the end is the one of the last attempt.
        stop();
    }
    return why;
}

QString NginxFixture::startOnce(const TestCertificates &certificates, const QString &certificate)
{
    if (!dir.isValid())
        return QStringLiteral("no temporary folder");
    const QString nginx = program();
    if (nginx.isEmpty())
        return QStringLiteral("no nginx (Debian: nginx-light)");
    // Each attempt picks its ports anew, and the tests read them from these members. The two are
    // compared because one number cannot serve both the HTTPS and the plain listener.
    tlsPort = freeLoopbackTcpPort();
    plainPort = freeLoopbackTcpPort();
    if (tlsPort == 0 || plainPort == 0 || tlsPort == plainPort)
        return QStringLiteral("no free port on 127.0.0.1");
    // Parent folders must exist before nginx starts: it creates the last level of its temp paths,
    // such as temp/body, but not the level above.
    QDir(dir.path()).mkpath(QStringLiteral("www/dav"));
    QDir(dir.path()).mkpath(QStringLiteral("temp"));
    // A log left by a failed attempt would add its lines to requests().
    QFile::remove(dir.filePath(QStringLiteral("access.log")));
    const QString module = QStringLiteral("/usr/lib/nginx/modules/ngx_http_dav_ext_module.so");
    const QString d = dir.path();
    const QString put = QStringLiteral("dav_methods PUT; create_full_put_path on; dav_access user:rw;");
    QString config;
    // nginx refuses to start when a module it is told to load does not exist, hence the check.
    // load_module also has to stand before the events block, so it goes in first.
    if (QFile::exists(module))
        config += QStringLiteral("load_module %1;\n").arg(module);
    // With daemon and master_process off, nginx stays one foreground process that stop() can end.
    // The temp paths lie in the folder because the built-in ones may not be writable for the
    // test's user, and client_max_body_size 0 lifts the default 1 MiB limit on uploads.
    config += QStringLiteral("daemon off;\nmaster_process off;\npid %1/nginx.pid;\nerror_log %1/error.log warn;\n"
                             "events { worker_connections 512; }\n"
                             "http {\n"
                             "  log_format upload '$request_method $uri $status';\n"
                             "  access_log %1/access.log upload;\n"
                             "  client_body_temp_path %1/temp/body;\n  proxy_temp_path %1/temp/proxy;\n"
                             "  fastcgi_temp_path %1/temp/fastcgi;\n  uwsgi_temp_path %1/temp/uwsgi;\n"
                             "  scgi_temp_path %1/temp/scgi;\n"
                             "  server {\n"
                             "    listen 127.0.0.1:%2 ssl;\n    listen 127.0.0.1:%3;\n"
                             "    ssl_certificate %4;\n    ssl_certificate_key %5;\n"
                             "    root %1/www;\n    client_max_body_size 0;\n"
                             "    location /dav/ { %6 }\n"
                             "    location /auth/ { if ($http_authorization != \"Bearer %7\") { return 401; } %6 }\n"
                             "    location /partial/ { %6 location ~ \\.2\\.log$ { return 403; } }\n"
                             "  }\n"
                             "}\n")
                  .arg(d)
                  .arg(tlsPort)
                  .arg(plainPort)
                  .arg(certificates.path(certificate + QStringLiteral(".pem")),
                       certificates.path(certificate + QStringLiteral(".key")), put, QLatin1String(authToken));
    writeFile(dir.filePath(QStringLiteral("nginx.conf")), config.toUtf8());
    process.setProcessChannelMode(QProcess::MergedChannels);
    // The -e option names the error log used before the configuration is read, so that early
    // failures also land in the file quoted below.
    startGuarded(process, nginx,
                 {QStringLiteral("-e"), dir.filePath(QStringLiteral("error.log")), QStringLiteral("-p"), d,
                  QStringLiteral("-c"), dir.filePath(QStringLiteral("nginx.conf"))});
    if (!process.waitForStarted(5000))
        return QStringLiteral("cannot start nginx: ") + process.errorString();
    // Polls until both ports accept a connection, for about ten seconds. waitForFinished(50) is
    // the pause between two tries and also notices an nginx that has exited, which ends the loop
    // early.
    const QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired() && process.state() == QProcess::Running) {
        if (listens(tlsPort) && listens(plainPort))
            return QString();
        process.waitForFinished(50);
    }
    return QStringLiteral("nginx did not listen: ") + QString::fromUtf8(process.readAll())
        + QString::fromUtf8(readFile(dir.filePath(QStringLiteral("error.log"))));
}

void NginxFixture::stop()
{
    stopProcess(process, false);
}

QStringList NginxFixture::requests() const
{
    return QString::fromUtf8(readFile(dir.filePath(QStringLiteral("access.log"))))
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QHash<QString, int> NginxFixture::storedPuts() const
{
    QHash<QString, int> stored;
    for (const QString &line : requests()) {
        const QStringList words = line.split(QLatin1Char(' '));
        // "PUT /dav/a.log 201" adds one to /dav/a.log, and a later 204 for the same URI makes it
        // two. A 401 or 403 adds nothing.
        if (words.size() == 3 && words[0] == QLatin1String("PUT") && words[2].startsWith(QLatin1Char('2')))
            ++stored[words[1]];
    }
    return stored;
}

QString PythonPeer::start(const QString &script, const QStringList &arguments)
{
    // Errors go straight to the test's own stderr, which leaves standard output to the port line
    // read below.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    startGuarded(process, QStringLiteral("/usr/bin/python3"),
                 QStringList{QStringLiteral(LIBLOGS_TESTS_DIR "/") + script} + arguments
                     + QStringList{QStringLiteral("--stop-on-stdin-eof")});
    if (!process.waitForStarted(10000))
        return process.errorString();
    // Waits at most 40 times 500 ms, 20 seconds in all, and stops early at a full line or when the
    // script ends.
    for (int i = 0; i < 40 && !process.canReadLine() && process.state() == QProcess::Running; ++i)
        process.waitForReadyRead(500);
    const QByteArray line = process.readLine().trimmed();
    // Text that is no number converts to 0, so an empty line or an error message is taken as a
    // failed start.
    port = quint16(line.toUInt());
    if (port == 0) {
        stop();
        return script + QStringLiteral(" did not start (is Debian's python3-aiohttp installed?): ")
            + QString::fromUtf8(line);
    }
    return QString();
}

void PythonPeer::stop()
{
    // Closing the input works because start() passes --stop-on-stdin-eof.
    stopProcess(process, true);
}

QStringList formReceiverLog(const QString &folder)
{
    return QString::fromUtf8(readFile(folder + QStringLiteral("/received.log")))
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList proxyLog(const QString &file)
{
    QStringList lines;
    for (const QString &line : QString::fromUtf8(readFile(file)).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        lines << line.section(QLatin1Char(' '), 1);
    return lines;
}

QList<double> proxyLogTimes(const QString &file)
{
    QList<double> times;
    // Takes the field that proxyLog() drops, line by line in the same order, so equal indexes in
    // the two lists belong to the same line.
    for (const QString &line : QString::fromUtf8(readFile(file)).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        times << line.section(QLatin1Char(' '), 0, 0).toDouble();
    return times;
}

} // namespace testsupport
