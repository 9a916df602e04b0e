// SmtpMailer against a real SMTP server (aiosmtpd, tests/smtpserver.py) on
// 127.0.0.1 with AUTH LOGIN; Python's email parser takes the mail apart again.
#include <liblogs/smtpmailer.h>

#include "smtpdialogue.h"
#include "smtpserverfixture.h"
#include "testsupport.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Sends mail with SmtpMailer to a running server and checks both ends: the statuses the mailer
// emitted, and the envelope, headers and parts the server received. initTestCase() starts the
// server before any mail, because send() asks it for the port and logs in with the user it was
// started with. The server and its mail count are shared by the tests, which run in the order of
// their declaration: the first expects its mail as number 1, the second compares the count before
// and after.
const QString user = QStringLiteral("logs@example.org");
const QString password = QStringLiteral("pa55-w0rd");

// An xorshift generator with a fixed seed, so a failing run can be repeated with the same bytes.
// The seed must not be 0, since shifts and XOR would keep the state at 0 for ever.
QByteArray pseudoRandomBytes(int size)
{
    QByteArray bytes(size, '\0');
    quint32 x = 2463534242u;
    for (int i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = char(x >> 24);
    }
    return bytes;
}

// Hands the path back so that calls can stand inside the argument list of send(). The file is
// closed on return, so the mailer finds the content on disk.
QString writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    // A short write counts as a failure too. qFatal() is used because QVERIFY contains a plain
    // return, which does not compile in a function that returns a value.
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

} // namespace

class tst_SmtpServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void mailWithAttachments();
    void wrongPassword();

private:
    // The mailer's statuses for one mail to the server.
    QStringList send(const QString &password, const QString &body, const QStringList &logFiles,
                     const QStringList &addFiles);

    testsupport::SmtpServerFixture server;
};

void tst_SmtpServer::initTestCase()
{
    // A fault fails in seconds rather than after the two-minute dialogue wait.
    utility::logs::smtp::dialogueWaitMsecs = 20000;
    // An empty text means that the server is up. A failure here makes QtTest skip the tests
    // instead of letting each of them fail.
    const QString error = server.start(user, password);
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void tst_SmtpServer::cleanupTestCase()
{
    server.stop();
}

// The password parameter hides the constant of the same name, which lets wrongPassword() pass
// another one; the user is always the constant.
QStringList tst_SmtpServer::send(const QString &password, const QString &body, const QStringList &logFiles,
                                 const QStringList &addFiles)
{
    SmtpMailer mailer;
    mailer.host = QStringLiteral("127.0.0.1");
    mailer.port = server.port();
    mailer.user = user;
    mailer.password = password;
    mailer.timeout = 5000;
    QStringList statuses;
    // The lambda has no receiver object, so it runs directly inside the emission. The statuses are
    // returned right after sendMail(), without an event loop, so they must have been emitted by
    // then.
    QObject::connect(&mailer, &SmtpMailer::status, [&](const QString &text) { statuses << text; });
    mailer.sendMail(QStringLiteral("Log files"), body, logFiles, addFiles, QStringLiteral("ops@example.org"),
                    QStringLiteral("app@example.org"));
    return statuses;
}

void tst_SmtpServer::mailWithAttachments()
{
    QTemporaryDir files;
    QVERIFY(files.isValid());
    // A leading dot, bare LFs, an empty line and a CR LF: an attachment has to arrive with each of
    // these bytes unchanged, unlike the body, whose line ends become CR LF.
    const QByteArray text = "first line\n.second line\n\nthird\r\n";
    const QByteArray binary = pseudoRandomBytes(2 * 1024 * 1024);
    // A dot alone on a line would end the message in SMTP, and a leading dot would be lost, unless
    // the sender doubles them. The last line adds characters outside ASCII.
    const QString body = QString::fromUtf8("Log files attached.\n.hidden line\n.\nGrüße\n");
    const QStringList statuses =
        send(password, body, {writeFile(files.filePath(QStringLiteral("notes.txt")), text),
                              writeFile(files.filePath(QStringLiteral("empty.log")), QByteArray())},
             {writeFile(files.filePath(QStringLiteral("blob.bin")), binary)});
    QCOMPARE(statuses, QStringList{"Message sent"});

    // Waits up to five seconds for the server to have the mail; mails are numbered from 1.
    QVERIFY(server.waitForMail(1, 5000));
    const QJsonObject envelope = server.envelope(1);
    QCOMPARE(envelope.value(QLatin1String("mail_from")).toString(), QStringLiteral("app@example.org"));
    QCOMPARE(envelope.value(QLatin1String("rcpt_tos")).toArray(), QJsonArray({"ops@example.org"}));
    QCOMPARE(envelope.value(QLatin1String("login")).toString(), user);

    const QJsonObject mail = server.parse(1);
    QVERIFY2(!mail.isEmpty(), "mailparts.py failed");
    QCOMPARE(mail.value(QLatin1String("defects")).toArray(), QJsonArray());
    QStringList headers;
    // Each header is a pair of name and value. They are joined in the order received, so the
    // comparison below covers the order as well.
    for (const QJsonValue &header : mail.value(QLatin1String("headers")).toArray())
        headers << header[0].toString() + QStringLiteral(": ") + header[1].toString();
    QCOMPARE(headers, QStringList({"To: ops@example.org", "From: app@example.org", "Subject: Log files",
                                   "MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=frontier"}));

    // A nullptr stands for a field the part does not have; it compares equal to the empty string
    // that toString() gives for a missing value.
    struct Part { const char *type; const char *disposition; const char *name; QByteArray payload; };
    // The body in CR LF lines, the dots the server strips gone again, and the
    // empty line before the next boundary.
    const QByteArray sentBody = "Log files attached.\r\n.hidden line\r\n.\r\nGr\xc3\xbc\xc3\x9f" "e\r\n\r\n";
    const Part expected[] = {
        {"text/plain", nullptr, nullptr, sentBody},
        {"application/octet-stream", "attachment", "notes.txt", text},
        {"application/octet-stream", "attachment", "empty.log", QByteArray()},
        {"application/octet-stream", "attachment", "blob.bin", binary},
    };
    const QJsonArray parts = mail.value(QLatin1String("parts")).toArray();
    // Has to hold before the loop, which indexes both arrays up to 3.
    QCOMPARE(parts.size(), 4);
    for (int i = 0; i < 4; ++i) {
        const QJsonObject part = parts[i].toObject();
        QCOMPARE(part.value(QLatin1String("content_type")).toString(), QLatin1String(expected[i].type));
        QCOMPARE(part.value(QLatin1String("disposition")).toString(), QLatin1String(expected[i].disposition));
        QCOMPARE(part.value(QLatin1String("filename")).toString(), QLatin1String(expected[i].name));
        // The payload travels in Base64 because JSON strings cannot carry arbitrary bytes.
        const QByteArray payload = QByteArray::fromBase64(part.value(QLatin1String("payload")).toString().toLatin1());
        // The 2 MiB attachment is compared as one condition, so a failure names the part rather
        // than its bytes.
        if (payload.size() < 1000)
            QCOMPARE(payload, expected[i].payload);
        else
            QVERIFY2(payload == expected[i].payload, qPrintable(QStringLiteral("part %1 differs").arg(i)));
    }
}

void tst_SmtpServer::wrongPassword()
{
    // Taken as a difference, so the test also holds when it is run alone or after more mails.
    const int mailsBefore = server.mailCount();
    QElapsedTimer clock;
    clock.start();
    const QStringList statuses = send(QStringLiteral("not the password"), QStringLiteral("body"), {}, {});
    // The server's reply is quoted whole, with its CR LF inside the brackets.
    QCOMPARE(statuses, QStringList{"Failed to send message (535 5.7.8 Authentication credentials invalid\r\n)"});
    // Ten seconds is half the dialogue wait set in initTestCase(), so the failure must come from
    // the server's answer and not from a timeout.
    QVERIFY2(clock.elapsed() < 10000, QByteArray::number(clock.elapsed()));
    QCOMPARE(server.mailCount(), mailsBefore);
}

// Creates a QCoreApplication but needs no display.
QTEST_GUILESS_MAIN(tst_SmtpServer)
#include "tst_smtpserver.moc"
