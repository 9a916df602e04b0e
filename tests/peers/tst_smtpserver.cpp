// SPDX-License-Identifier: MIT
// SmtpMailer against a real SMTP server (aiosmtpd, tests/smtpserver.py) on
// 127.0.0.1 with AUTH LOGIN, over plain TCP, STARTTLS and implicit TLS;
// Python's email parser takes the mail apart again.
#include <liblogs/classlogs.h>
#include <liblogs/smtpmailer.h>

#include "emulation.h"
#include "mail/smtpdialogue.h"
#include "mail/smtpmailer_p.h"
#include "smtpserverfixture.h"
#include "testcertificates.h"
#include "testsupport.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <functional>

namespace {

// Both credentials serve two ends: the server is started with them and the mailer logs in with
// them. A test that wants a refusal must therefore pass another password to send().
const QString user = QStringLiteral("logs@example.org");
const QString password = QStringLiteral("pa55-w0rd");

using testsupport::pseudoRandomBytes;
using testsupport::writeFile;

} // namespace

// QFETCH and addColumn carry the enum through the meta type system, so it must be declared at
// global scope, before the first data table that uses it.
Q_DECLARE_METATYPE(SmtpMailer::Security)

class tst_SmtpServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    // Must stay the first test that mails to the shared server, as it expects its mail to be
    // number 1. Qt Test runs the slots in the order they are declared.
    void mailWithAttachments();
    void wrongPassword();
    void tls_data();
    void tls();
    void largeTlsMail_data();
    void largeTlsMail();
    void hostileNames();
    void nonAsciiMail();
    void exitAfterTlsMail();

private:
    // The mailer's statuses for one mail to the server.
    QStringList send(const QString &password, const QString &body, const QStringList &logFiles,
                     const QStringList &addFiles, quint16 port = 0,
                     const std::function<void(SmtpMailer &)> &setUp = nullptr,
                     const QString &subject = QStringLiteral("Log files"));
    // A mail with a text, an empty and a 2 MiB binary attachment; then it
    // checks that mail number arrived at the server byte for byte.
    void sendAndCheckMail(testsupport::SmtpServerFixture &fixture, int number, const QString &host = QString(),
                          const std::function<void(SmtpMailer &)> &setUp = nullptr);

    // Plain TCP server shared by the tests without TLS. It keeps its mails from one test to the
    // next, so later tests count from mailCount(). Each TLS test starts a server of its own.
    testsupport::SmtpServerFixture server;
    testsupport::TestCertificates certificates;
    // Empty when the certificates were made. Only the tests that need TLS check it, so a failure
    // here leaves the plain ones running.
    QString certificatesError;
};

void tst_SmtpServer::initTestCase()
{
    // start() hands back an error text, empty on success. A failure at this point makes Qt Test
    // skip every test function.
    const QString error = server.start(user, password);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    certificatesError = certificates.make();
}

void tst_SmtpServer::cleanupTestCase()
{
    server.stop();
}

// The parameter password hides the file's constant of that name, which is how wrongPassword() gets
// a different one in. Each call builds a fresh mailer, so no setting leaks from one mail to the
// next.
QStringList tst_SmtpServer::send(const QString &password, const QString &body, const QStringList &logFiles,
                                 const QStringList &addFiles, quint16 port,
                                 const std::function<void(SmtpMailer &)> &setUp, const QString &subject)
{
    SmtpMailer mailer;
    // A fault fails in seconds rather than after the two-minute dialogue wait.
    utility::logs::detail::SmtpMailerPrivate::of(mailer).dialogueWaitMsecs = 20000;
    mailer.host = QStringLiteral("127.0.0.1");
    // Port 0 stands for the shared server; a test with its own server passes that server's port.
    mailer.port = port ? port : server.port();
    mailer.user = user;
    mailer.password = password;
    mailer.timeout = 5000;
    // Runs after the defaults, so a test can replace any of them, for example the host with
    // localhost, and add the security settings.
    if (setUp)
        setUp(mailer);
    QStringList statuses;
    // Connected before sendMail(), and the list is returned right after it with no event loop in
    // between: only what is emitted during the call is collected.
    QObject::connect(&mailer, &SmtpMailer::status, [&](const QString &text) { statuses << text; });
    mailer.sendMail(subject, body, logFiles, addFiles, QStringLiteral("ops@example.org"),
                    QStringLiteral("app@example.org"));
    return statuses;
}

void tst_SmtpServer::mailWithAttachments()
{
    sendAndCheckMail(server, 1);
}

void tst_SmtpServer::sendAndCheckMail(testsupport::SmtpServerFixture &fixture, int number, const QString &host,
                                      const std::function<void(SmtpMailer &)> &setUp)
{
    QTemporaryDir files;
    QVERIFY(files.isValid());
    // Bare LF, a leading dot, an empty line and one CR LF: an attachment has to keep its line ends
    // as they are, unlike the body, whose lines come out with CR LF.
    const QByteArray text = "first line\n.second line\n\nthird\r\n";
    const QByteArray binary = pseudoRandomBytes(2 * 1024 * 1024);
    // Lines that start with a dot need a second one on the wire, and a line with nothing but a dot
    // would otherwise end the SMTP data early. The umlaut and sharp s test UTF-8.
    const QString body = QString::fromUtf8("Log files attached.\n.hidden line\n.\nGrüße\n");
    // Two files go in as log files and one as an additional file; the expected parts further down
    // rely on this order.
    const QStringList statuses = send(password, body,
                                      {writeFile(files.filePath(QStringLiteral("notes.txt")), text),
                                       writeFile(files.filePath(QStringLiteral("empty.log")), QByteArray())},
                                      {writeFile(files.filePath(QStringLiteral("blob.bin")), binary)}, fixture.port(),
                                      [&](SmtpMailer &mailer) {
                                          if (!host.isEmpty())
                                              mailer.host = host;
                                          if (setUp)
                                              setUp(mailer);
                                      });
    // Compares the whole list, so a second status fails as well. A failing check returns from this
    // helper only; the caller has to ask whether the test has failed.
    QCOMPARE(statuses, QStringList{"Message sent"});

    QVERIFY(fixture.waitForMail(number, 5000));
    const QJsonObject envelope = fixture.envelope(number);
    QCOMPARE(envelope.value(QLatin1String("mail_from")).toString(), QStringLiteral("app@example.org"));
    QCOMPARE(envelope.value(QLatin1String("rcpt_tos")).toArray(), QJsonArray({"ops@example.org"}));
    QCOMPARE(envelope.value(QLatin1String("login")).toString(), user);

    const QJsonObject mail = fixture.parse(number);
    QVERIFY2(!mail.isEmpty(), "mailparts.py failed");
    QCOMPARE(mail.value(QLatin1String("defects")).toArray(), QJsonArray());
    QStringList headers;
    for (const QJsonValue &header : mail.value(QLatin1String("headers")).toArray())
        headers << header[0].toString() + QStringLiteral(": ") + header[1].toString();
    // The first five headers are fixed in text and order. The rest vary from mail to mail and are
    // checked by form, with the sender's domain, in the next step.
    QCOMPARE(headers.mid(0, 5),
             QStringList({"To: ops@example.org", "From: app@example.org", "Subject: Log files", "MIME-Version: 1.0",
                          "Content-Type: multipart/mixed; boundary=frontier"}));
    testsupport::verifyDateAndMessageId(headers.mid(5), QStringLiteral("example.org"));

    struct Part
    {
        // A null disposition or name stands for a part without one: QLatin1String(nullptr)
        // compares equal to the empty string that toString() gives for a value that is absent.
        const char *type;
        const char *disposition;
        const char *name;
        QByteArray payload;
    };
    // The body in CR LF lines, the dots the server strips gone again, and the
    // empty line before the next boundary.
    const QByteArray sentBody = "Log files attached.\r\n.hidden line\r\n.\r\nGr\xc3\xbc\xc3\x9f"
                                "e\r\n\r\n";
    // The body comes first, then the log files, then the additional file, as they were handed to
    // send().
    const Part expected[] = {
        {"text/plain", nullptr, nullptr, sentBody},
        {"application/octet-stream", "attachment", "notes.txt", text},
        {"application/octet-stream", "attachment", "empty.log", QByteArray()},
        {"application/octet-stream", "attachment", "blob.bin", binary},
    };
    const QJsonArray parts = mail.value(QLatin1String("parts")).toArray();
    QCOMPARE(parts.size(), 4);
    for (int i = 0; i < 4; ++i) {
        const QJsonObject part = parts[i].toObject();
        QCOMPARE(part.value(QLatin1String("content_type")).toString(), QLatin1String(expected[i].type));
        QCOMPARE(part.value(QLatin1String("disposition")).toString(), QLatin1String(expected[i].disposition));
        QCOMPARE(part.value(QLatin1String("filename")).toString(), QLatin1String(expected[i].name));
        // The parser's JSON carries payloads as base64, which keeps binary bytes intact.
        const QByteArray payload = QByteArray::fromBase64(part.value(QLatin1String("payload")).toString().toLatin1());
        // Short payloads are printed on a mismatch. For the blob of 2097152 bytes the message
        // names just the part.
        if (payload.size() < 1000)
            QCOMPARE(payload, expected[i].payload);
        else
            QVERIFY2(payload == expected[i].payload, qPrintable(QStringLiteral("part %1 differs").arg(i)));
    }
}

void tst_SmtpServer::wrongPassword()
{
    // The shared server already holds mails from earlier tests, so the count is compared with its
    // value before the attempt, not with zero.
    const int mailsBefore = server.mailCount();
    QElapsedTimer clock;
    clock.start();
    const QStringList statuses = send(QStringLiteral("not the password"), QStringLiteral("body"), {}, {});
    // The status quotes the server's reply, code and text, in parentheses.
    QCOMPARE(statuses, QStringList{"Failed to send message (535 5.7.8 Authentication credentials invalid)"});
    // The dialogue wait in send() is 20 seconds, so staying below 10 shows that the refusal came
    // from the reply and not from a timeout.
    QVERIFY2(clock.elapsed() < 10000, QByteArray::number(clock.elapsed()));
    QCOMPARE(server.mailCount(), mailsBefore);
}

void tst_SmtpServer::tls_data()
{
    // The columns must match the QFETCH names and types in tls(), and each row must stream its
    // values in this order.
    QTest::addColumn<SmtpMailer::Security>("security");
    QTest::addColumn<QString>("serverCertificate"); // "server" or "other"
    QTest::addColumn<bool>("trusted");              // caCertificates names the test's authority
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("refusal"); // empty: the mail goes through
    // Four rows for each of two modes, eight in all: two that deliver the mail and two that refuse
    // it.
    for (const SmtpMailer::Security security : {SmtpMailer::StartTls, SmtpMailer::Tls}) {
        const char *mode = security == SmtpMailer::StartTls ? "STARTTLS" : "TLS";
        QTest::addRow("%s, address", mode) << security << "server" << true << "127.0.0.1"
                                           << "";
        QTest::addRow("%s, host name", mode) << security << "server" << true << "localhost"
                                             << "";
        // The certificate fits the host and only the authority is left out, so the issuer is the
        // one thing to fail. The trailing space belongs to the text, which is compared exactly.
        QTest::addRow("%s, authority not trusted", mode)
            << security << "server" << false << "127.0.0.1"
            << "Connection failed: (13) The issuer certificate of a locally looked up certificate could not be found ";
        // The reverse case: the authority is known, but the certificate is the one for another
        // name. It shows that the host name is checked apart from the issuer.
        QTest::addRow("%s, certificate for another name", mode)
            << security << "other" << true << "localhost"
            << "Connection failed: (13) The host name did not match any of the valid hosts for this certificate ";
    }
}

// Over STARTTLS and implicit TLS the mail arrives byte for byte, with the
// login only once TLS stands; a certificate that does not check out ends the
// mail before the server has seen any AUTH.
void tst_SmtpServer::tls()
{
    QFETCH(SmtpMailer::Security, security);
    QFETCH(QString, serverCertificate);
    QFETCH(bool, trusted);
    QFETCH(QString, host);
    QFETCH(QString, refusal);
    QVERIFY2(certificatesError.isEmpty(), qPrintable(certificatesError));

    // A new server for each row, so its mail is number 1, a refused one leaves the count at 0, and
    // the command log holds this row's commands alone.
    testsupport::SmtpServerFixture tlsServer;
    // The path is worked out before start() because it goes to the server as an argument.
    const QString commandsLog = tlsServer.outputDir() + QStringLiteral("/commands.log");
    const QString error
        = tlsServer.start(user, password,
                          {security == SmtpMailer::StartTls ? QStringLiteral("--starttls") : QStringLiteral("--tls"),
                           certificates.path(serverCertificate + ".pem"), certificates.path(serverCertificate + ".key"),
                           QStringLiteral("--commands-log"), commandsLog});
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // Used by both outcomes. Without a trusted authority caCertificates keeps its default, and the
    // handshake has to fail.
    const auto setUp = [&](SmtpMailer &mailer) {
        mailer.security = security;
        if (trusted)
            mailer.caCertificates = certificates.path(QStringLiteral("ca.pem"));
    };

    // Each log line is a command and the channel it came over. STARTTLS begins in the clear with a
    // greeting and the upgrade request; implicit TLS has no plain phase, so nothing is expected.
    const QByteArray plainEhlo = security == SmtpMailer::StartTls ? "EHLO plain\nSTARTTLS plain\n" : "";
    if (refusal.isEmpty()) {
        sendAndCheckMail(tlsServer, 1, host, setUp);
        // The checks in sendAndCheckMail() leave only that function when they fail; without this
        // the test would go on to the log and report a second, misleading failure.
        if (QTest::currentTestFailed())
            return;
        // After the upgrade the client must greet again. With STARTTLS the whole log is "EHLO
        // plain", "STARTTLS plain", "EHLO tls", "AUTH tls"; with implicit TLS just the last two.
        QCOMPARE(testsupport::readFile(commandsLog), plainEhlo + "EHLO tls\nAUTH tls\n");
        return;
    }
    QElapsedTimer clock;
    clock.start();
    const QStringList statuses
        = send(password, QStringLiteral("body"), {}, {}, tlsServer.port(), [&](SmtpMailer &mailer) {
              mailer.host = host;
              setUp(mailer);
          });
    QCOMPARE(statuses, QStringList{refusal});
    QVERIFY2(clock.elapsed() < 10000, QByteArray::number(clock.elapsed()));
    // The next two checks look for something absent, and without a pause they could pass before
    // the server has written it.
    QTest::qWait(200); // for anything the server would still log
    QCOMPARE(tlsServer.mailCount(), 0);
    // For STARTTLS the log ends at the upgrade request, for implicit TLS it stays empty: no
    // command followed the failed handshake.
    QCOMPARE(testsupport::readFile(commandsLog), plainEhlo);
}

void tst_SmtpServer::largeTlsMail_data()
{
    QTest::addColumn<SmtpMailer::Security>("security");
    QTest::newRow("STARTTLS") << SmtpMailer::StartTls;
    QTest::newRow("TLS") << SmtpMailer::Tls;
}

// Larger than the system takes at once: the encryption is topped up until the
// whole message is out, and the server counts every byte of it.
void tst_SmtpServer::largeTlsMail()
{
    QFETCH(SmtpMailer::Security, security);
    QVERIFY2(certificatesError.isEmpty(), qPrintable(certificatesError));
    testsupport::SmtpServerFixture tlsServer;
    // With --discard the test relies on the size in the envelope instead of parsing the mail.
    const QString error
        = tlsServer.start(user, password,
                          {security == SmtpMailer::StartTls ? QStringLiteral("--starttls") : QStringLiteral("--tls"),
                           certificates.path(QStringLiteral("server.pem")),
                           certificates.path(QStringLiteral("server.key")), QStringLiteral("--discard")});
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QTemporaryDir files;
    QVERIFY(files.isValid());
    // 8 << 20 is 8388608 bytes, four times the blob of the attachment test.
    const QString big = writeFile(files.filePath(QStringLiteral("logging.1.log")), pseudoRandomBytes(8 << 20));
    // Holds the total from the latest progress signal. It stays 0 if none arrives, and the size
    // check below then fails.
    qint64 total = 0;
    const QStringList statuses
        = send(password, QStringLiteral("body"), {big}, {}, tlsServer.port(), [&](SmtpMailer &mailer) {
              mailer.security = security;
              mailer.caCertificates = certificates.path(QStringLiteral("ca.pem"));
              QObject::connect(&mailer, &SmtpMailer::mailProgress,
                               [&total](qint64, qint64 bytesTotal) { total = bytesTotal; });
          });
    QCOMPARE(statuses, QStringList{"Message sent"});
    QVERIFY(tlsServer.waitForMail(1, 10000));
    // The shift binds tighter than the comparison, so this reads total > 8388608. The message
    // holds the attachment plus its headers and the body, hence strictly more.
    QVERIFY(total > 8 << 20);
    // Read as a 64-bit number to match the qint64 of the signal. Equality means the mailer's own
    // count and the server's agree to the byte.
    QCOMPARE(tlsServer.envelope(1).value(QLatin1String("size")).toVariant().toLongLong(), total);
}

// A file name that would add a parameter and a body line that reads as the
// boundary: the mail reader sees the parts that were sent, no more, no less.
void tst_SmtpServer::hostileNames()
{
    QTemporaryDir files;
    QVERIFY(files.isValid());
    // Left unescaped, the first quote would close the quoted file name and the rest would read as
    // further parameters.
    const QString name = QStringLiteral("x; name=\"invoice.pdf\".2.log");
    // The mails use the boundary "frontier", so these lines look like the start of an HTML part
    // and the end of the whole mail.
    const QString body
        = QStringLiteral("before\n--frontier\nContent-Type: text/html\n\n<b>fake</b>\n--frontier--\nafter");
    // In a full run this is 1, from mailWithAttachments(), and the mail awaited is number 2; run
    // alone, the test gets 0 and waits for number 1.
    const int mailsBefore = server.mailCount();
    const QStringList statuses = send(password, body, {writeFile(files.filePath(name), "log line\n")}, {});
    QCOMPARE(statuses, QStringList{"Message sent"});
    QVERIFY(server.waitForMail(mailsBefore + 1, 5000));
    const QJsonObject mail = server.parse(mailsBefore + 1);
    QCOMPARE(mail.value(QLatin1String("defects")).toArray(), QJsonArray());
    const QJsonArray parts = mail.value(QLatin1String("parts")).toArray();
    QCOMPARE(parts.size(), 2);
    QCOMPARE(parts[0].toObject().value(QLatin1String("content_type")).toString(), QStringLiteral("text/plain"));
    const QByteArray sentBody
        = QByteArray::fromBase64(parts[0].toObject().value(QLatin1String("payload")).toString().toLatin1());
    // replace() works in place, hence the copy of body. Line ends become CR LF and one more is
    // added at the end, so "after" arrives as "after" with CR LF, although the text had no final
    // newline.
    QCOMPARE(sentBody, QString(body).replace(QLatin1String("\n"), QLatin1String("\r\n")).toUtf8() + "\r\n");
    QCOMPARE(parts[1].toObject().value(QLatin1String("filename")).toString(), name);
}

// A non-ASCII subject, body and file name, as Python's email package reads
// them: decoded to what was given, without a defect.
void tst_SmtpServer::nonAsciiMail()
{
    QTemporaryDir files;
    QVERIFY(files.isValid());
    const QString name = QString::fromUtf8("Grüße-日本.1.log");
    const QString subject = QString::fromUtf8("Protokolle: Größe 日本語");
    const QString body = QString::fromUtf8("Käse\n.\nÄnde");
    const int mailsBefore = server.mailCount();
    // Port 0 and the null setUp are the defaults, spelled out only to reach the subject behind
    // them.
    const QStringList statuses
        = send(password, body, {writeFile(files.filePath(name), "log line\n")}, {}, 0, nullptr, subject);
    QCOMPARE(statuses, QStringList{"Message sent"});
    QVERIFY(server.waitForMail(mailsBefore + 1, 5000));
    const QJsonObject mail = server.parse(mailsBefore + 1);
    QCOMPARE(mail.value(QLatin1String("defects")).toArray(), QJsonArray());
    QCOMPARE(mail.value(QLatin1String("subject")).toString(), subject);
    const QJsonArray parts = mail.value(QLatin1String("parts")).toArray();
    QCOMPARE(parts.size(), 2);
    QCOMPARE(parts[0].toObject().value(QLatin1String("charset")).toString(), QStringLiteral("utf-8"));
    // The lone dot comes back as a single dot, and the last line gains a CR LF as in the other
    // mails.
    QCOMPARE(QString::fromUtf8(
                 QByteArray::fromBase64(parts[0].toObject().value(QLatin1String("payload")).toString().toLatin1())),
             QString::fromUtf8("Käse\r\n.\r\nÄnde\r\n"));
    // Exactly one entry: a second file name given in another form would show up here, even if the
    // reader's own choice in the next check were right.
    QCOMPARE(parts[1].toObject().value(QLatin1String("filenames")).toArray(), QJsonArray({name}));
    QCOMPARE(parts[1].toObject().value(QLatin1String("filename")).toString(), name);
    // Defects of the part's own headers are listed apart from those of the mail, so both lists
    // have to be empty.
    QCOMPARE(parts[1].toObject().value(QLatin1String("header_defects")).toArray(), QJsonArray());
}

namespace {

// The child of exitAfterTlsMail: one TLS mail from a logger that is the
// application's child, then the ordinary end of main.
int mailThenExit(int argc, char **argv)
{
    // Lives on the stack, so it is destroyed on return and takes the logger with it. That teardown
    // is what the test is after.
    QCoreApplication app(argc, argv);
    utility::logs::classlogs *logger = utility::logs::classlogs::createInstance(&app);
    // argv[2] is the server's port and argv[3] the authority's certificate file; main() has
    // checked that both are there.
    logger->setSmtpConfig(user, password, QStringLiteral("127.0.0.1"), QString::fromLatin1(argv[2]).toInt(), 5000);
    logger->setSmtpSecurity(SmtpMailer::Tls, QString::fromLocal8Bit(argv[3]));
    // The parent compares standard output exactly, so nothing but the statuses may be printed, one
    // to a line.
    QObject::connect(logger, &utility::logs::classlogs::statusMail,
                     [](const QString &status) { std::printf("%s\n", qPrintable(status)); });
    logger->sendMail(QStringLiteral("Log files"), QStringLiteral("body"));
    // Flushed before the teardown: an abort there would otherwise lose the buffered status, and
    // the parent could not tell that the mail had gone out.
    std::fflush(stdout);
    return 0;
}

} // namespace

// The application ends after a TLS mail, its logger going with it (Qt 6 warned
// of a connection to no object there): no Qt warning, which
// QT_FATAL_WARNINGS=1 would make an abort.
void tst_SmtpServer::exitAfterTlsMail()
{
    QVERIFY2(certificatesError.isEmpty(), qPrintable(certificatesError));
    testsupport::SmtpServerFixture tlsServer;
    const QString error = tlsServer.start(user, password,
                                          {QStringLiteral("--tls"), certificates.path(QStringLiteral("server.pem")),
                                           certificates.path(QStringLiteral("server.key"))});
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QProcess child;
    // Starts from the system's variables because setProcessEnvironment() replaces the whole set,
    // including what the child may need to find its libraries.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_FATAL_WARNINGS"), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    // Runs this same test program again. The switch and its two values make argc 4, which main()
    // looks for.
    testsupport::startBuiltExecutable(child, QCoreApplication::applicationFilePath(),
                                      {QStringLiteral("--mail-then-exit"), QString::number(tlsServer.port()),
                                       certificates.path(QStringLiteral("ca.pem"))});
    QVERIFY2(child.waitForFinished(60000), qPrintable(child.errorString()));
    // Read ahead of the checks so that a failure can show the child's warning as its message.
    const QByteArray errors = child.readAllStandardError();
    QCOMPARE(child.readAllStandardOutput(), QByteArray("Message sent\n"));
    // Both conditions are needed: an abort counts as a crash, for which the exit code means
    // nothing.
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, errors.constData());
}

int main(int argc, char **argv)
{
    // Comes before the application and the test runner are set up: the child makes its own
    // application, and Qt Test would not know the switch. The argc check also covers the reads of
    // argv[2] and argv[3].
    if (argc == 4 && qstrcmp(argv[1], "--mail-then-exit") == 0)
        return mailThenExit(argc, argv);
    QCoreApplication app(argc, argv);
    tst_SmtpServer test;
    // With a main() of its own the program does not use QTEST_MAIN, so the source path for finding
    // test data is set by hand.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_smtpserver.moc"
