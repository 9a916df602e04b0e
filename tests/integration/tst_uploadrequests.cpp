// SPDX-License-Identifier: MIT
// Upload requests that end before anything is sent: targets, headers and
// authority files refused with their status, and an empty folder. A local
// listening socket shows that no connection was made.
#include <liblogs/classlogs.h>

#include "testsupport.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

using namespace utility::logs;

using Headers = QList<QPair<QByteArray, QByteArray>>;

// Runs uploadLogs() on a table of configurations and compares the first statusUpload text with the
// one the row expects. Each row gives a target, form field, headers, authority file content and
// whether log files exist; the test function builds a new folder, socket and logger from it,
// starts the upload and waits. The socket's port goes into the row's URL, so a connection attempt
// would reach that socket and be seen in the last check.
class tst_UploadRequests : public QObject
{
    Q_OBJECT

private slots:
    void refusedBeforeSending_data();
    void refusedBeforeSending();
};

// The cells of a row must follow the order of the addColumn calls. In url, %1 becomes the
// listening port; in status, %2 becomes the path of the authority file.
void tst_UploadRequests::refusedBeforeSending_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("form");
    QTest::addColumn<Headers>("headers");
    QTest::addColumn<QByteArray>("caFile");
    QTest::addColumn<bool>("files");
    QTest::addColumn<QString>("status");
    QTest::newRow("nothing configured") << ""
                                        << "" << Headers() << QByteArray() << true << "Upload failed: no upload target";
    QTest::newRow("ftp") << "ftp://127.0.0.1:%1/"
                         << "" << Headers() << QByteArray() << true << "Upload failed: unsupported URL scheme ftp";
    QTest::newRow("PUT to no folder") << "http://127.0.0.1:%1/logs"
                                      << "" << Headers() << QByteArray() << true
                                      << "Upload failed: the upload target is no folder (its path must end in /)";
    // The CR LF inside the value would begin a second header line. The expected status names the
    // header but leaves out its value.
    QTest::newRow("a header that would split the request")
        << "http://127.0.0.1:%1/logs/"
        << "" << Headers{{"Authorization", "Bearer x\r\nX-Evil: 1"}} << QByteArray() << true
        << "Upload failed: invalid value of header Authorization";
    QTest::newRow("an authority file without a certificate")
        << "https://127.0.0.1:%1/logs/"
        << "" << Headers() << QByteArray("not a certificate\n") << true
        << "Upload failed: no certificate authority read from %2";
    QTest::newRow("no log file, PUT") << "http://127.0.0.1:%1/logs/"
                                      << "" << Headers() << QByteArray() << false << "Upload complete: 0 files";
    // This path does not end in a slash either, but with a form field set the folder rule of the
    // PUT row does not apply.
    QTest::newRow("no log file, form") << "http://127.0.0.1:%1/upload"
                                       << "f" << Headers() << QByteArray() << false << "Upload complete: 0 files";
}

void tst_UploadRequests::refusedBeforeSending()
{
    QFETCH(QString, url);
    QFETCH(QString, form);
    QFETCH(Headers, headers);
    QFETCH(QByteArray, caFile);
    QFETCH(bool, files);
    QFETCH(QString, status);
    QTcpServer server;
    // Port 0 lets the system pick a free port, which serverPort() then reports.
    QVERIFY(server.listen(QHostAddress(QHostAddress::LocalHost), 0));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    classlogs *logger = testsupport::makeLogger();
    logger->setlogFolderName(dir.path());
    if (files) {
        testsupport::writeFile(dir.filePath(QStringLiteral("logging.log")), "record\n");
        testsupport::writeFile(dir.filePath(QStringLiteral("logging.1.log")), "older\n");
    }
    const QString ca = dir.filePath(QStringLiteral("ca.pem"));
    if (!caFile.isEmpty()) {
        testsupport::writeFile(ca, caFile);
        logger->setUploadCaCertificates(ca);
    }
    logger->setUploadFormField(form);
    logger->setUploadTarget(QUrl(url.arg(server.serverPort())), headers);
    QSignalSpy statuses(logger, &classlogs::statusUpload);
    logger->uploadLogs();
    // wait() counts only signals that arrive while it runs, so the status has to come after
    // uploadLogs() has returned.
    QVERIFY(statuses.wait(10000));
    // arg() fills the lowest-numbered marker present, so a lone %2 takes the path; a text without
    // a marker stays as it is.
    QCOMPARE(statuses.at(0).at(0).toString(), status.arg(ca));
    delete logger;
    // The one status was final: the thread has gone, and nothing connected.
    QVERIFY(!server.hasPendingConnections());
}

QTEST_GUILESS_MAIN(tst_UploadRequests)
#include "tst_uploadrequests.moc"
