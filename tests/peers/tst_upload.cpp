// SPDX-License-Identifier: MIT
// The upload against real servers on loopback: nginx taking WebDAV PUTs over
// TLS with the tests' authority, the aiohttp form receiver, and between them
// and the library a proxy that cuts connections, answers 503 with
// Retry-After, or stalls.
#include <liblogs/classlogs.h>

#include "emulation.h"
#include "logger/classlogs_p.h"
#include "testcertificates.h"
#include "testsupport.h"
#include "uploadpeers.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

using namespace utility::logs;
using testsupport::NginxFixture;
using testsupport::PythonPeer;

namespace {

// The receiver's --field option and setUploadFormField() both take this name; the two sides have
// to agree on it.
const QString field = QStringLiteral("logfile");

// The first argument of each recorded signal, in the order of arrival.
QStringList texts(const QSignalSpy &spy)
{
    QStringList all;
    for (const QList<QVariant> &arguments : spy)
        all << arguments.at(0).toString();
    return all;
}

// Reads through the device in pieces, so a large file is never held in memory as a whole. An empty
// result means that the file could not be read.
QByteArray sha256Of(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return QByteArray();
    return hash.result();
}

// The ids of this process's threads named like the upload's: its worker, and
// threads Qt starts from it, which take its name.
QList<qint64> uploadThreads()
{
    // Linux lists a process's threads as folders below /proc/self/task, each with the thread's
    // name in comm. The name ends in a line break there, hence trimmed(). "liblogs upload" has 14
    // characters and so fits the kernel's limit of 15.
    QList<qint64> ids;
    for (const QString &task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (testsupport::readFile(QStringLiteral("/proc/self/task/%1/comm").arg(task)).trimmed() == "liblogs upload")
            ids << task.toLongLong();
    }
    return ids;
}

// Waits for a line of the proxy's log that starts with what.
bool waitForProxy(const QString &log, const QString &what)
{
    QElapsedTimer timer;
    timer.start();
    // Gives up after 15 seconds and returns false, so that a proxy that never logs the line fails
    // the test instead of hanging it.
    while (timer.elapsed() < 15000) {
        for (const QString &line : testsupport::proxyLog(log)) {
            if (line.startsWith(what))
                return true;
        }
        // Unlike a plain sleep, qWait() keeps the event loop running, so signals queued for this
        // thread are still delivered.
        QTest::qWait(20);
    }
    return false;
}

// TCP_NODELAY of each of this process's TCP sockets connected to port.
QList<int> lowDelayTo(quint16 port)
{
    QList<int> options;
    // Each entry is a link named by its descriptor number. Links of sockets point to no real file,
    // and QDir lists such links only with the System filter.
    for (const QString &name :
         QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        const int fd = name.toInt();
        sockaddr_storage peer;
        socklen_t length = sizeof peer;
        int type = 0;
        socklen_t typeSize = sizeof type;
        // The checks run from left to right and drop what does not fit: descriptors that are no
        // sockets or were closed since the listing, sockets other than TCP, unconnected ones, and
        // those with another peer. The port is stored in network byte order, so ntohs() comes
        // before the comparison.
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeSize) != 0 || type != SOCK_STREAM
            || ::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0 || peer.ss_family != AF_INET
            || ntohs(reinterpret_cast<const sockaddr_in *>(&peer)->sin_port) != port)
            continue;
        // Stays -1 if the option cannot be read, which differs from both 0 and 1 and so fails the
        // caller's comparison.
        int on = -1;
        socklen_t size = sizeof on;
        ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &size);
        options << on;
    }
    return options;
}

} // namespace

// One nginx and one set of certificates serve the whole class, while folders, logger and spies are
// made anew for each row. Tests therefore use URL paths of their own and count nginx's requests
// from a starting point.
class tst_Upload : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void uploadsEveryFile_data();
    void uploadsEveryFile();
    void certificateIsChecked_data();
    void certificateIsChecked();
    void repliesThatAreNotRetried_data();
    void repliesThatAreNotRetried();
    void retryAfterIsHonoured_data();
    void retryAfterIsHonoured();
    void cutConnections_data();
    void cutConnections();
    void hundredMebibytesInFlatMemory();
    void headersAreSentNeverShown_data();
    void headersAreSentNeverShown();
    void removesSentRotatedFiles();
    void stopEndsAnUpload_data();
    void stopEndsAnUpload();
    void requestUnderWayDropsTheNext();
    void connectionSendsWithoutDelay();

private:
    classlogs *makeLogger();
    // Files of the log folder: the current one and rotated ones.
    void writeFolder(const QList<QPair<QString, QByteArray>> &files);
    // uploadLogs, then its status within msecs.
    QString upload(int msecs = 30000);
    QUrl nginxUrl(bool tls, const QString &path) const;
    QUrl proxyUrl(const PythonPeer &proxy, const QString &path) const;
    // Returns the error text, empty on success, which is why callers check isEmpty().
    QString startProxy(PythonPeer &proxy, const QStringList &arguments, quint16 upstream);
    // Checks inside a helper end just the helper when they fail; the calling test is marked as
    // failed but runs on.
    void verifyArrived(const QString &folder);

    testsupport::TestCertificates certificates;
    NginxFixture nginx;
    std::unique_ptr<QTemporaryDir> logDir;
    // Holds what does not belong in the log folder, such as the proxy's log and the receiver's
    // files; anything in the log folder would be uploaded.
    std::unique_ptr<QTemporaryDir> work;
    // Set by makeLogger() and deleted in cleanup(). A test that deletes it earlier has to set it
    // to null.
    classlogs *logger = nullptr;
    // Both spies listen to logger and are replaced whenever makeLogger() runs.
    std::unique_ptr<QSignalSpy> statuses;
    std::unique_ptr<QSignalSpy> progress;
};

// A missing nginx skips the whole class, whereas an nginx or certificates that fail to start or be
// made count as a failure.
void tst_Upload::initTestCase()
{
    if (NginxFixture::program().isEmpty())
        QSKIP("no nginx here (Debian: nginx-light, libnginx-mod-http-dav-ext)");
    const QString made = certificates.make();
    QVERIFY2(made.isEmpty(), qPrintable(made));
    const QString started = nginx.start(certificates);
    QVERIFY2(started.isEmpty(), qPrintable(started));
}

// Replacing the pointers also removes the previous row's folders, so no row sees files left by
// another.
void tst_Upload::init()
{
    logDir = std::make_unique<QTemporaryDir>();
    work = std::make_unique<QTemporaryDir>();
    QVERIFY(logDir->isValid() && work->isValid());
}

// The spies go before the logger they watch. Deleting a null logger does nothing, which covers
// rows that were skipped before makeLogger() or deleted it themselves.
void tst_Upload::cleanup()
{
    statuses.reset();
    progress.reset();
    delete logger;
    logger = nullptr;
}

// Brings a logger to the common starting point: this row's log folder, the tests' authority and
// short retry pauses. Tests change settings afterwards, before they call uploadLogs().
classlogs *tst_Upload::makeLogger()
{
    logger = testsupport::makeLogger();
    logger->setlogFolderName(logDir->path());
    logger->setUploadCaCertificates(certificates.path(QStringLiteral("ca.pem")));
    detail::UploadPolicy &policy = detail::LoggerPrivate::of(*logger).upload.policy;
    // Pauses of 1 to 4 milliseconds keep the tests with many retries short. A Retry-After sent by
    // the server is a separate matter, as retryAfterIsHonoured() shows.
    policy.firstBackoffMsecs = 1;
    policy.maxBackoffMsecs = 4;
    // Created before an upload can start, so that no status or progress is missed.
    statuses = std::make_unique<QSignalSpy>(logger, &classlogs::statusUpload);
    progress = std::make_unique<QSignalSpy>(logger, &classlogs::uploadProgress);
    return logger;
}

// Adds to the folder without emptying it, so it can be called several times, as
// removesSentRotatedFiles() does.
void tst_Upload::writeFolder(const QList<QPair<QString, QByteArray>> &files)
{
    for (const auto &file : files)
        testsupport::writeFile(logDir->filePath(file.first), file.second);
}

QString tst_Upload::upload(int msecs)
{
    // Counted before uploadLogs(), so that a status sent during the call itself is noticed too,
    // and statuses of earlier uploads are not mistaken for this one's.
    const int before = statuses->count();
    logger->uploadLogs();
    QElapsedTimer timer;
    timer.start();
    // Each round waits for what is left of the time: after 400 of 30000 ms, for 29600. The lower
    // bound of 1 keeps the argument positive when the time runs out between the two checks.
    while (statuses->count() == before && timer.elapsed() < msecs)
        statuses->wait(int(qMax<qint64>(1, msecs - timer.elapsed())));
    // A time-out yields a text of its own, so the caller's comparison fails with a readable
    // reason.
    return statuses->count() > before ? statuses->last().at(0).toString() : QStringLiteral("(no status)");
}

// The path has to begin with a slash, as nothing else separates it from the port number.
QUrl tst_Upload::nginxUrl(bool tls, const QString &path) const
{
    return QUrl(QStringLiteral("%1://127.0.0.1:%2%3")
                    .arg(QLatin1String(tls ? "https" : "http"))
                    .arg(tls ? nginx.tlsPort : nginx.plainPort)
                    .arg(path));
}

// Always https, because startProxy() gives the proxy the server certificate; towards its upstream
// it is handed a plain port.
QUrl tst_Upload::proxyUrl(const PythonPeer &proxy, const QString &path) const
{
    return QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(proxy.port).arg(path));
}

QString tst_Upload::startProxy(PythonPeer &proxy, const QStringList &arguments, quint16 upstream)
{
    // All proxies write to proxy.log in this row's work folder, which is where the tests look for
    // it. A row's own arguments are placed last.
    return proxy.start(QStringLiteral("cuttingproxy.py"),
                       QStringList{QStringLiteral("--upstream-port"), QString::number(upstream),
                                   QStringLiteral("--tls"), certificates.path(QStringLiteral("server.pem")),
                                   certificates.path(QStringLiteral("server.key")), QStringLiteral("--log"),
                                   work->filePath(QStringLiteral("proxy.log"))}
                           + arguments);
}

// Every file of the log folder arrived in folder, byte for byte.
void tst_Upload::verifyArrived(const QString &folder)
{
    const QStringList sent = QDir(logDir->path()).entryList(QDir::Files);
    // An empty folder would let the loop below pass without having compared anything. The files
    // also have to be still there, so this does not suit an upload that removes them.
    QVERIFY(!sent.isEmpty());
    for (const QString &name : sent) {
        const QString arrived = folder + QLatin1Char('/') + name;
        QVERIFY2(QFile::exists(arrived), qPrintable(name));
        // Comparing hashes keeps the failure message down to the file's name instead of its binary
        // contents.
        QVERIFY2(sha256Of(arrived) == sha256Of(logDir->filePath(name)), qPrintable(name));
    }
}

void tst_Upload::uploadsEveryFile_data()
{
    QTest::addColumn<bool>("form");
    QTest::addColumn<bool>("tls");
    QTest::newRow("PUT to nginx over TLS") << false << true;
    QTest::newRow("PUT to nginx over plain HTTP") << false << false;
    QTest::newRow("form to aiohttp over TLS") << true << true;
    QTest::newRow("form to aiohttp over plain HTTP") << true << false;
}

void tst_Upload::uploadsEveryFile()
{
    QFETCH(bool, form);
    QFETCH(bool, tls);
    makeLogger();
    // Four cases in one folder: plain text, 1.5 MiB of binary data, an empty file, and bytes with
    // a NUL. The explicit length of 10 keeps that NUL and what follows it; without it the array
    // would end after 4 bytes.
    writeFolder({{QStringLiteral("logging.log"), QByteArray("2024-05-01 12:00:00.000[INFO ] current\n").repeated(500)},
                 {QStringLiteral("logging.1.log"), testsupport::pseudoRandomBytes(1536 * 1024)},
                 {QStringLiteral("logging.2.log"), QByteArray()},
                 {QStringLiteral("logging.10.log"), QByteArray("\xc3\xbc\r\n\0 tail", 10)}});
    PythonPeer receiver;
    // The row's name becomes its folder on the server, "PUT-to-nginx-over-TLS" for instance, so
    // that rows sharing one nginx do not find each other's files.
    const QString row = QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
    QString arrived = nginx.davFolder() + QStringLiteral("/dav/") + row;
    if (form) {
        arrived = work->filePath(QStringLiteral("received"));
        QVERIFY(QDir().mkpath(arrived));
        // The receiver stores into the work folder, so verifyArrived() can compare names and
        // contents there as it does for nginx.
        QStringList arguments{QStringLiteral("--output-dir"), arrived, QStringLiteral("--field"), field};
        if (tls)
            arguments << QStringLiteral("--tls") << certificates.path(QStringLiteral("server.pem"))
                      << certificates.path(QStringLiteral("server.key"));
        const QString started = receiver.start(QStringLiteral("formreceiver.py"), arguments);
        QVERIFY2(started.isEmpty(), qPrintable(started));
        logger->setUploadFormField(field);
        logger->setUploadTarget(QUrl(
            QStringLiteral("%1://127.0.0.1:%2/upload").arg(QLatin1String(tls ? "https" : "http")).arg(receiver.port)));
    } else {
        logger->setUploadTarget(nginxUrl(tls, QStringLiteral("/dav/%1/").arg(row)));
    }
    // The empty file counts as well: it is sent and has to exist on the server.
    QCOMPARE(upload(), QStringLiteral("Upload complete: 4 files"));
    verifyArrived(arrived);
    if (form)
        QCOMPARE(testsupport::formReceiverLog(arrived).size(), 4);
    // Progress: from 0 to the total, never back, and at least once per MiB.
    const qint64 total = 500 * 39 + 1536 * 1024 + 10;
    // The total is 19,500 + 1,572,864 + 0 + 10 = 1,592,374 bytes. That is more than one permitted
    // step, so at least one report has to lie between the first and the last.
    QVERIFY2(progress->size() >= 3, qPrintable(QString::number(progress->size())));
    QCOMPARE(progress->first().at(0).toLongLong(), qint64(0));
    QCOMPARE(progress->last().at(0).toLongLong(), total);
    qint64 previous = 0;
    for (const QList<QVariant> &step : *progress) {
        QCOMPARE(step.at(1).toLongLong(), total);
        QVERIFY(step.at(0).toLongLong() >= previous);
        // One MiB plus 64 KiB of slack, 1,114,112 bytes, is the largest step allowed between two
        // reports.
        QVERIFY2(step.at(0).toLongLong() - previous <= (1 << 20) + 64 * 1024,
                 qPrintable(QStringLiteral("%1 after %2").arg(step.at(0).toLongLong()).arg(previous)));
        previous = step.at(0).toLongLong();
    }
}

void tst_Upload::certificateIsChecked_data()
{
    // The reason is compared as the start of the error text. "TLS: " leaves the rest open, and the
    // empty one accepts any wording, so that row checks just that the upload fails and nothing is
    // sent.
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<bool>("trustCa");
    QTest::addColumn<bool>("plainPort");
    QTest::addColumn<QString>("reason");
    QTest::newRow("name of another host")
        << "other" << true << false << "TLS: The host name did not match any of the valid hosts for this certificate";
    QTest::newRow("authority not trusted") << "server" << false << false << "TLS: ";
    QTest::newRow("https to a plain HTTP port, no fall-back") << "server" << true << true << "";
}

void tst_Upload::certificateIsChecked()
{
    QFETCH(QString, certificate);
    QFETCH(bool, trustCa);
    QFETCH(bool, plainPort);
    QFETCH(QString, reason);
    // A row with a certificate other than "server" gets an nginx of its own, as the shared one
    // already runs with the server certificate. The pointer lets the rest of the test treat both
    // alike.
    NginxFixture other;
    NginxFixture *server = &nginx;
    if (certificate != QLatin1String("server")) {
        const QString started = other.start(certificates, certificate);
        QVERIFY2(started.isEmpty(), qPrintable(started));
        server = &other;
    }
    // makeLogger() has set the tests' authority; the row without trust replaces it with an empty
    // path afterwards.
    makeLogger();
    if (!trustCa)
        logger->setUploadCaCertificates(QString());
    writeFolder({{QStringLiteral("logging.log"), "record\n"}});
    // The shared nginx still lists requests of earlier tests, so just those after this count are
    // looked at.
    const int before = server->requests().size();
    // The scheme stays https even for the plain port. A library that fell back to HTTP would
    // succeed here and fail the test.
    logger->setUploadTarget(
        QUrl(QStringLiteral("https://127.0.0.1:%1/dav/refused/").arg(plainPort ? server->plainPort : server->tlsPort)));
    const QString status = upload();
    QVERIFY2(status.startsWith(QLatin1String("Upload failed: logging.log: ") + reason), qPrintable(status));
    // Together with the check before it, this fixes both ends of the status and leaves the TLS
    // library's wording in the middle free.
    QVERIFY2(status.endsWith(QLatin1String(" (0 of 1 files sent)")), qPrintable(status));
    // Nothing was sent: no PUT reached nginx, nothing was stored.
    for (const QString &request : server->requests().mid(before))
        QVERIFY2(!request.startsWith(QLatin1String("PUT")), qPrintable(request));
    QVERIFY(!QFile::exists(server->davFolder() + QStringLiteral("/dav/refused/logging.log")));
}

// The requests column says how often the proxy must be asked. With three attempts allowed, 429,
// 502, 503 and 504 use all three, while the other codes, 500 among them, end the upload after one.
void tst_Upload::repliesThatAreNotRetried_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("retryAfter");
    QTest::addColumn<int>("requests");
    QTest::addColumn<QString>("text");
    const QString tail = QStringLiteral(" (0 of 1 files sent)");
    QTest::newRow("400") << 400 << "" << 1 << "HTTP 400 Bad Request" + tail;
    QTest::newRow("401") << 401 << "" << 1 << "HTTP 401 Unauthorized" + tail;
    QTest::newRow("403") << 403 << "" << 1 << "HTTP 403 Forbidden" + tail;
    QTest::newRow("404") << 404 << "" << 1 << "HTTP 404 Not Found" + tail;
    QTest::newRow("409") << 409 << "" << 1 << "HTTP 409 Conflict" + tail;
    QTest::newRow("413") << 413 << "" << 1 << "HTTP 413 Request Entity Too Large" + tail;
    QTest::newRow("500") << 500 << "" << 1 << "HTTP 500 Internal Server Error" + tail;
    QTest::newRow("307, not followed") << 307 << "" << 1 << "HTTP 307 Temporary Redirect" + tail;
    QTest::newRow("429, retried 3 times") << 429 << "0" << 3 << "HTTP 429 Too Many Requests after 3 attempts" + tail;
    QTest::newRow("502, retried") << 502 << "" << 3 << "HTTP 502 Bad Gateway after 3 attempts" + tail;
    QTest::newRow("503, retried") << 503 << "0" << 3 << "HTTP 503 Service Unavailable after 3 attempts" + tail;
    QTest::newRow("504, retried") << 504 << "" << 3 << "HTTP 504 Gateway Timeout after 3 attempts" + tail;
    // A wait of 3600 seconds is longer than the upload accepts, so it ends at once and names the
    // wait, even though 503 is otherwise retried.
    QTest::newRow("503, Retry-After beyond the cap")
        << 503 << "3600" << 1 << "HTTP 503 Service Unavailable, retry after 3600 s" + tail;
}

void tst_Upload::repliesThatAreNotRetried()
{
    QFETCH(int, status);
    QFETCH(QString, retryAfter);
    QFETCH(int, requests);
    QFETCH(QString, text);
    PythonPeer proxy;
    QStringList arguments{QStringLiteral("--mode"), QStringLiteral("answer"), QStringLiteral("--status"),
                          QString::number(status)};
    // An empty value leaves the option out, so those replies are requested without a Retry-After.
    if (!retryAfter.isEmpty())
        arguments << QStringLiteral("--retry-after") << retryAfter;
    const QString started = startProxy(proxy, arguments, nginx.plainPort);
    QVERIFY2(started.isEmpty(), qPrintable(started));
    makeLogger();
    // Has to match the 3 in the rows' requests column and in their "after 3 attempts" texts.
    detail::LoggerPrivate::of(*logger).upload.policy.attempts = 3;
    writeFolder({{QStringLiteral("logging.log"), "record\n"}});
    logger->setUploadTarget(proxyUrl(proxy, QStringLiteral("/dav/answered/")));
    QCOMPARE(upload(), QStringLiteral("Upload failed: logging.log: ") + text);
    // The proxy saw each attempt; the final status came after the last.
    const QStringList seen = testsupport::proxyLog(work->filePath(QStringLiteral("proxy.log")));
    // The number of log lines proves the number of attempts independently of what the status text
    // claims.
    QCOMPARE(seen.size(), requests);
    for (const QString &line : seen)
        QVERIFY2(line.startsWith(QLatin1String("answer /dav/answered/logging.log")), qPrintable(line));
}

void tst_Upload::retryAfterIsHonoured_data()
{
    QTest::addColumn<QString>("retryAfter");
    QTest::addColumn<double>("atLeast");
    // The limit lies a little under the full second to allow for how the two times are taken. For
    // the date row below: 2 s after 12:00:00.9 is 12:00:02.9, sent as 12:00:02, which leaves a
    // wait of 1.1 s, above the 0.9 asked for.
    QTest::newRow("delay-seconds 1") << "1" << 0.95;
    // An HTTP date has whole seconds: 2 s ahead is more than 1 s ahead.
    QTest::newRow("HTTP date 2 s ahead") << "date+2" << 0.9;
}

void tst_Upload::retryAfterIsHonoured()
{
    QFETCH(QString, retryAfter);
    QFETCH(double, atLeast);
    PythonPeer proxy;
    // With a count of 1 the proxy answers the first request itself and forwards the next one to
    // nginx, so the upload succeeds at its second attempt.
    const QString started = startProxy(proxy,
                                       {QStringLiteral("--mode"), QStringLiteral("answer"), QStringLiteral("--count"),
                                        QStringLiteral("1"), QStringLiteral("--retry-after"), retryAfter},
                                       nginx.plainPort);
    QVERIFY2(started.isEmpty(), qPrintable(started));
    makeLogger();
    writeFolder({{QStringLiteral("logging.log"), "record\n"}});
    const QString row = QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
    logger->setUploadTarget(proxyUrl(proxy, QStringLiteral("/dav/%1/").arg(row)));
    QCOMPARE(upload(), QStringLiteral("Upload complete: 1 file"));
    const QString log = work->filePath(QStringLiteral("proxy.log"));
    const QStringList seen = testsupport::proxyLog(log);
    QCOMPARE(seen.size(), 2);
    QVERIFY(seen[0].startsWith(QLatin1String("answer ")));
    QVERIFY(seen[1].startsWith(QLatin1String("forward ")));
    // Both times come from the proxy's log, so starting the upload and waiting for its status do
    // not count towards the measured pause.
    const QList<double> times = testsupport::proxyLogTimes(log);
    QVERIFY2(times[1] - times[0] >= atLeast, qPrintable(QString::number(times[1] - times[0])));
}

void tst_Upload::cutConnections_data()
{
    QTest::addColumn<bool>("form");
    QTest::newRow("PUT through the proxy to nginx") << false;
    QTest::newRow("form through the proxy to aiohttp") << true;
}

// Over 100 cut connections and some busy replies: every file arrives once,
// whole, and the one status says so.
void tst_Upload::cutConnections()
{
    QFETCH(bool, form);
    LIBLOGS_SKIP_UNDER_EMULATOR("some 200 TLS handshakes take minutes there");
    makeLogger();
    detail::UploadPolicy &policy = detail::LoggerPrivate::of(*logger).upload.policy;
    // 110 cuts over 60 files are almost two for each, and they need not fall evenly. Eight
    // attempts leave room for several in a row on one file.
    policy.attempts = 8;
    // Qt 5.15 sends a request again by itself after some cuts, and that
    // attempt can stall until the transfer time-out ends it.
    policy.transferTimeoutMsecs = 300;
    // 60 files in all: the current one with 70,000 bytes and 59 rotated ones from 4,000 to 178,000
    // bytes, about 5.4 MB together, so that cuts meet requests of many sizes.
    QList<QPair<QString, QByteArray>> files{{QStringLiteral("logging.log"), testsupport::pseudoRandomBytes(70000)}};
    for (int i = 1; i < 60; ++i)
        files.append({QStringLiteral("logging.%1.log").arg(i), testsupport::pseudoRandomBytes(1000 + i * 3000)});
    writeFolder(files);
    PythonPeer receiver;
    PythonPeer proxy;
    const QString row = form ? QStringLiteral("form") : QStringLiteral("put");
    // For the PUT row this gives /dav/cut-put, the folder that the target URL and the filter on
    // storedPuts() below name literally. Changing one means changing all three.
    QString arrived = nginx.davFolder() + QStringLiteral("/dav/cut-") + row;
    // The form row replaces this with the receiver's port; the proxy is started after that, since
    // it is told its upstream at the start.
    quint16 upstream = nginx.plainPort;
    if (form) {
        arrived = work->filePath(QStringLiteral("received"));
        QVERIFY(QDir().mkpath(arrived));
        const QString started
            = receiver.start(QStringLiteral("formreceiver.py"),
                             {QStringLiteral("--output-dir"), arrived, QStringLiteral("--field"), field});
        QVERIFY2(started.isEmpty(), qPrintable(started));
        upstream = receiver.port;
        logger->setUploadFormField(field);
    }
    const QString started = startProxy(
        proxy, {QStringLiteral("--mode"), QStringLiteral("cut"), QStringLiteral("--cuts"), QStringLiteral("110")},
        upstream);
    QVERIFY2(started.isEmpty(), qPrintable(started));
    logger->setUploadTarget(proxyUrl(proxy, form ? QStringLiteral("/upload") : QStringLiteral("/dav/cut-put/")));
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(upload(50000), QStringLiteral("Upload complete: 60 files"));
    qInfo("60 files through %d requests in %lld ms", int(testsupport::proxyLog(work->filePath("proxy.log")).size()),
          timer.elapsed());
    const QStringList seen = testsupport::proxyLog(work->filePath(QStringLiteral("proxy.log")));
    // All 110 cuts have to have happened; fewer would mean that the upload met less trouble than
    // the test claims.
    QCOMPARE(seen.filter(QRegularExpression(QStringLiteral("^cut "))).size(), 110);
    QVERIFY(!seen.filter(QRegularExpression(QStringLiteral("^busy "))).isEmpty());
    verifyArrived(arrived);
    if (form) {
        // The receiver's own log shows duplicates that a comparison of the files cannot: 60
        // entries, and none with the ".again-" mark that the test takes for a repeated file.
        const QStringList stored = testsupport::formReceiverLog(arrived);
        QCOMPARE(stored.size(), 60);
        QVERIFY2(stored.filter(QStringLiteral(".again-")).isEmpty(), qPrintable(stored.join(QLatin1Char('\n'))));
    } else {
        // Maps a path to the number of times it was stored. nginx serves the whole class, so paths
        // of other tests are passed over.
        const QHash<QString, int> stored = nginx.storedPuts();
        int mine = 0;
        for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
            if (!it.key().startsWith(QLatin1String("/dav/cut-put/")))
                continue;
            ++mine;
            // A file sent again after its first copy had been stored would count 2 here, although
            // its contents would still be right.
            QVERIFY2(it.value() == 1, qPrintable(it.key()));
        }
        QCOMPARE(mine, 60);
    }
}

void tst_Upload::hundredMebibytesInFlatMemory()
{
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("the address sanitizer keeps freed memory resident");
#endif
    LIBLOGS_SKIP_UNDER_EMULATOR("the emulator's resident memory is not the program's");
    makeLogger();
    QVERIFY(testsupport::writeRotatedLogs(logDir->path(), 100));
    logger->setUploadTarget(nginxUrl(true, QStringLiteral("/dav/big/")));
    // The first upload's one-time costs (TLS, the system's authorities) first.
    testsupport::writeFile(work->filePath(QStringLiteral("warm.log")), "x\n");
    // Done after the log files have been written, so that the memory used for making them does not
    // count as the upload's.
    if (!testsupport::resetPeakResident())
        QSKIP("the kernel cannot reset the peak resident memory (/proc/self/clear_refs)");
    const qint64 before = testsupport::peakResidentKiB();
    QCOMPARE(upload(60000), QStringLiteral("Upload complete: 10 files"));
    // Read straight after the upload; verifyArrived() comes later, so its reading and hashing stay
    // out of the figure.
    const qint64 growth = testsupport::peakResidentKiB() - before;
    qInfo("100 MiB uploaded; peak resident memory grew by %lld KiB", growth);
    // The limit is 16 MiB for 100 MiB of logs, so an upload that held the whole folder in memory
    // would exceed it.
    QVERIFY2(growth < 16 * 1024, qPrintable(QStringLiteral("%1 KiB above the start").arg(growth)));
    verifyArrived(nginx.davFolder() + QStringLiteral("/dav/big"));
}

void tst_Upload::headersAreSentNeverShown_data()
{
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<QString>("status");
    // Both rows check that the token stays out of the log and the statuses; the refused one
    // matters because its status carries an error text.
    QTest::newRow("the right token") << QByteArray(NginxFixture::authToken) << "Upload complete: 1 file";
    QTest::newRow("a wrong token, not retried")
        << QByteArray("wr0ng-t0ken") << "Upload failed: logging.log: HTTP 401 Unauthorized (0 of 1 files sent)";
}

void tst_Upload::headersAreSentNeverShown()
{
    QFETCH(QByteArray, token);
    QFETCH(QString, status);
    makeLogger();
    // Lets the logger write its own file, so that the search for the token below has a real log to
    // look through.
    logger->setVerbosity(6, 0, 0, 0);
    logger->log(QStringLiteral("record"), Info, QStringLiteral("test"), __FILE__, __LINE__);
    const int before = nginx.requests().size();
    const QString row = QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
    logger->setUploadTarget(nginxUrl(true, QStringLiteral("/auth/%1/").arg(row)),
                            {{QByteArray("Authorization"), "Bearer " + token}});
    QCOMPARE(upload(), status);
    // nginx logs a request once it has finished with it, maybe after its reply.
    QTRY_COMPARE(nginx.requests().mid(before).size(), 1);
    // Ends the logging before its file is read, so that the search covers what was written up to
    // the end.
    logger->stopLogging();
    QVERIFY(!testsupport::readFile(logDir->filePath(QStringLiteral("logging.log"))).contains(token));
    for (const QString &text : texts(*statuses))
        QVERIFY(!text.contains(QString::fromLatin1(token)));
}

// Rotated files go once the server has them; the current one stays, and so
// do the files after a refusal.
void tst_Upload::removesSentRotatedFiles()
{
    makeLogger();
    logger->setRemoveUploadedFiles(true);
    // Each file contains its own name, so a mix-up on the server would show. The upload takes them
    // in the order of this list, by name and not by number: logging.10.log goes before
    // logging.2.log.
    for (const char *name : {"logging.log", "logging.1.log", "logging.10.log", "logging.2.log", "logging.3.log"})
        writeFolder({{QLatin1String(name), QByteArray(name) + "\n"}});
    logger->setUploadTarget(nginxUrl(true, QStringLiteral("/partial/")));
    // The server takes logging.log, logging.1.log and logging.10.log and refuses logging.2.log,
    // which ends the upload: 3 of 5 sent, and logging.3.log is not tried.
    QCOMPARE(upload(), QStringLiteral("Upload failed: logging.2.log: HTTP 403 Forbidden (3 of 5 files sent)"));
    // Of the three files sent, the two rotated ones are gone and the current one is still there.
    // The refused file and the one after it remain as well.
    QCOMPARE(QDir(logDir->path()).entryList(QDir::Files, QDir::Name),
             QStringList({"logging.2.log", "logging.3.log", "logging.log"}));
    for (const char *name : {"logging.log", "logging.1.log", "logging.10.log"})
        QCOMPARE(testsupport::readFile(nginx.davFolder() + QStringLiteral("/partial/") + QLatin1String(name)),
                 QByteArray(name) + "\n");
}

void tst_Upload::stopEndsAnUpload_data()
{
    QTest::addColumn<QStringList>("proxy");
    QTest::addColumn<bool>("destroy");
    // The mode has to stay the second entry in all three lists, as the test reads proxy[1] to know
    // which log line to wait for.
    const QStringList stallHead{"--mode", "stall", "--stall-after", "head"};
    const QStringList stallBody{"--mode", "stall", "--stall-after", "body"};
    // A wait of 100 seconds is accepted, unlike the 3600 above, so the stop meets an upload that
    // is waiting between two attempts.
    const QStringList waitRetry{"--mode", "answer", "--status", "503", "--retry-after", "100"};
    QTest::newRow("body not read, stopLogging") << stallHead << false;
    QTest::newRow("body not read, logger deleted") << stallHead << true;
    QTest::newRow("no reply, stopLogging") << stallBody << false;
    QTest::newRow("no reply, logger deleted") << stallBody << true;
    QTest::newRow("waiting to retry, stopLogging") << waitRetry << false;
    QTest::newRow("waiting to retry, logger deleted") << waitRetry << true;
}

void tst_Upload::stopEndsAnUpload()
{
    QFETCH(QStringList, proxy);
    QFETCH(bool, destroy);
    PythonPeer peer;
    const QString started = startProxy(peer, proxy, nginx.plainPort);
    QVERIFY2(started.isEmpty(), qPrintable(started));
    makeLogger();
    // Larger than what the connection's buffers take before the peer reads.
    writeFolder({{QStringLiteral("logging.log"), testsupport::pseudoRandomBytes(24 << 20)}});
    logger->setUploadTarget(proxyUrl(peer, QStringLiteral("/dav/stopped/")));
    // Threads of earlier uploads may still be listed, so the worker is looked for among the ids
    // that are new after this point.
    const QList<qint64> before = uploadThreads();
    logger->uploadLogs();
    // The stop should hit the upload in the state the row names, so the test goes on once the
    // proxy has logged that state.
    QVERIFY(waitForProxy(work->filePath(QStringLiteral("proxy.log")),
                         proxy[1] == QLatin1String("stall") ? QStringLiteral("stall ") : QStringLiteral("answer ")));
    // The worker made the others: of the new ones, it has the lowest id.
    qint64 worker = -1;
    for (const qint64 id : uploadThreads()) {
        if (!before.contains(id) && (worker < 0 || id < worker))
            worker = id;
    }
    QVERIFY(worker > 0);
    QElapsedTimer timer;
    timer.start();
    if (destroy) {
        // The spies are dropped before the logger they watch, and logger becomes null so that
        // cleanup() does not delete it a second time.
        statuses.reset();
        progress.reset();
        delete logger;
        logger = nullptr;
    } else {
        logger->stopLogging();
    }
    const qint64 took = timer.elapsed();
    // The time is taken before anything is printed. Reaching uploadStopMsecs counts as a failure.
    QVERIFY2(took < detail::uploadStopMsecs, qPrintable(QString::number(took)));
    qInfo("ended in %lld ms", took);
    // Its run has ended; the system thread goes a moment later.
    QTRY_VERIFY_WITH_TIMEOUT(!uploadThreads().contains(worker), 1000);
    // A deleted logger has no spies left to ask. After stopLogging() the status may still be on
    // its way, so it is waited for.
    if (!destroy) {
        QTRY_COMPARE(statuses->count(), 1);
        QCOMPARE(statuses->at(0).at(0).toString(), QStringLiteral("Upload stopped: 0 of 1 files sent"));
    }
}

void tst_Upload::requestUnderWayDropsTheNext()
{
    PythonPeer peer;
    const QString started = startProxy(peer, {QStringLiteral("--mode"), QStringLiteral("stall")}, nginx.plainPort);
    QVERIFY2(started.isEmpty(), qPrintable(started));
    makeLogger();
    writeFolder({{QStringLiteral("logging.log"), "record\n"}});
    logger->setUploadTarget(proxyUrl(peer, QStringLiteral("/dav/dropped/")));
    logger->uploadLogs();
    const QString log = work->filePath(QStringLiteral("proxy.log"));
    // Without this wait the second call could come before the first request has reached the proxy,
    // and the test would not show that a request under way blocks the next.
    QVERIFY(waitForProxy(log, QStringLiteral("stall ")));
    // This call has to leave no trace: no second line in the proxy's log and no status of its own.
    logger->uploadLogs();
    logger->stopLogging();
    QTRY_COMPARE(statuses->count(), 1);
    // After stopLogging the next request goes: its status follows the
    // stopped one's, and nothing came between them.
    logger->setUploadTarget(nginxUrl(true, QStringLiteral("/dav/dropped/")));
    QCOMPARE(upload(), QStringLiteral("Upload complete: 1 file"));
    // Three calls of uploadLogs() and exactly two statuses, one for the stopped upload and one for
    // the last.
    QCOMPARE(texts(*statuses), QStringList({"Upload stopped: 0 of 1 files sent", "Upload complete: 1 file"}));
    QCOMPARE(testsupport::proxyLog(log).size(), 1);
}

// Nagle's algorithm is off on the upload's connection, so that no piece of a
// request waits for the server's delayed acknowledgement; a socket that was
// open before the upload, to the same port, keeps its option.
void tst_Upload::connectionSendsWithoutDelay()
{
    PythonPeer peer;
    const QString started = startProxy(peer, {"--mode", "stall", "--stall-after", "body"}, nginx.plainPort);
    QVERIFY2(started.isEmpty(), qPrintable(started));
    // Has to be connected before the upload starts: it stands for a socket of the program that the
    // upload must leave alone.
    QTcpSocket older;
    older.connectToHost(QStringLiteral("127.0.0.1"), peer.port);
    QVERIFY2(older.waitForConnected(5000), qPrintable(older.errorString()));
    // One connection with the option off. This fixes the starting value, so that a 0 found later
    // can be assigned to this socket.
    QCOMPARE(lowDelayTo(peer.port), QList<int>{0});
    makeLogger();
    writeFolder({{QStringLiteral("logging.log"), "record\n"}});
    logger->setUploadTarget(proxyUrl(peer, QStringLiteral("/dav/nodelay/")));
    logger->uploadLogs();
    QVERIFY(waitForProxy(work->filePath(QStringLiteral("proxy.log")), QStringLiteral("stall ")));
    // The older socket and the upload's are both expected; the count is tried repeatedly because
    // connections may still be changing.
    QTRY_COMPARE(lowDelayTo(peer.port).size(), 2);
    QList<int> options = lowDelayTo(peer.port);
    // Descriptors are listed in no order the test relies on. Sorted, the result has to be 0 for
    // the older socket and 1 for the upload's.
    std::sort(options.begin(), options.end());
    QCOMPARE(options, QList<int>({0, 1}));
    logger->stopLogging();
    // Waits for the stopped upload to report before the proxy and the logger are taken down.
    QTRY_COMPARE(statuses->count(), 1);
}

// A QCoreApplication without a display is enough, and it supplies the event loop that the spies
// and QTRY checks wait on.
QTEST_GUILESS_MAIN(tst_Upload)
#include "tst_upload.moc"
