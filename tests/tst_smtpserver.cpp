// SmtpMailer against a real SMTP server (aiosmtpd, tests/smtpserver.py) on
// 127.0.0.1 with AUTH LOGIN; Python's email parser takes the mail apart again.
#include <liblogs/smtpmailer.h>

#include "smtpdialogue.h"
#include "testsupport.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString python = QStringLiteral("/usr/bin/python3");
const QString testsDir = QStringLiteral(LIBLOGS_TESTS_DIR);
const QString user = QStringLiteral("logs@example.org");
const QString password = QStringLiteral("pa55-w0rd");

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

QString writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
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
    QJsonObject parse(const QString &mailFile);

    QTemporaryDir outputDir;
    QProcess server;
    quint16 port = 0;
};

void tst_SmtpServer::initTestCase()
{
    QVERIFY(outputDir.isValid());
    // A fault fails in seconds rather than after the two-minute dialogue wait.
    utility::logs::smtp::dialogueWaitMsecs = 20000;
    server.setProgram(python);
    server.setArguments({testsDir + QStringLiteral("/smtpserver.py"), QStringLiteral("--host"),
                         QStringLiteral("127.0.0.1"), QStringLiteral("--port"), QStringLiteral("0"),
                         QStringLiteral("--user"), user, QStringLiteral("--password"), password,
                         QStringLiteral("--output-dir"), outputDir.path(), QStringLiteral("--stop-on-stdin-eof")});
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start();
    QVERIFY2(server.waitForStarted(10000), qPrintable(server.errorString()));
    // The server prints its port once it listens.
    for (int i = 0; i < 30 && !server.canReadLine(); ++i)
        server.waitForReadyRead(500);
    const QByteArray line = server.readLine().trimmed();
    port = quint16(line.toUInt());
    QVERIFY2(port != 0, "smtpserver.py did not start (python3-aiosmtpd missing?): " + line);
}

void tst_SmtpServer::cleanupTestCase()
{
    if (server.state() == QProcess::NotRunning)
        return;
    server.closeWriteChannel(); // the server stops when its standard input closes
    if (!server.waitForFinished(5000)) {
        server.kill();
        server.waitForFinished(5000);
    }
}

QStringList tst_SmtpServer::send(const QString &password, const QString &body, const QStringList &logFiles,
                                 const QStringList &addFiles)
{
    SmtpMailer mailer;
    mailer.host = QStringLiteral("127.0.0.1");
    mailer.port = port;
    mailer.user = user;
    mailer.password = password;
    mailer.timeout = 5000;
    QStringList statuses;
    QObject::connect(&mailer, &SmtpMailer::status, [&](const QString &text) { statuses << text; });
    mailer.sendMail(QStringLiteral("Log files"), body, logFiles, addFiles, QStringLiteral("ops@example.org"),
                    QStringLiteral("app@example.org"));
    return statuses;
}

QJsonObject tst_SmtpServer::parse(const QString &mailFile)
{
    QProcess parser;
    parser.start(python, {testsDir + QStringLiteral("/mailparts.py"), mailFile});
    if (!parser.waitForFinished(20000) || parser.exitCode() != 0) {
        parser.kill();
        parser.waitForFinished(5000);
        return QJsonObject();
    }
    return QJsonDocument::fromJson(parser.readAllStandardOutput()).object();
}

void tst_SmtpServer::mailWithAttachments()
{
    QTemporaryDir files;
    QVERIFY(files.isValid());
    const QByteArray text = "first line\n.second line\n\nthird\r\n";
    const QByteArray binary = pseudoRandomBytes(2 * 1024 * 1024);
    const QString body = QString::fromUtf8("Log files attached.\n.hidden line\n.\nGrüße\n");
    const QStringList statuses =
        send(password, body, {writeFile(files.filePath(QStringLiteral("notes.txt")), text),
                              writeFile(files.filePath(QStringLiteral("empty.log")), QByteArray())},
             {writeFile(files.filePath(QStringLiteral("blob.bin")), binary)});
    QCOMPARE(statuses, QStringList{"Message sent"});

    const QString mailFile = outputDir.filePath(QStringLiteral("mail-1.eml"));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(mailFile), 5000);
    const QJsonObject envelope =
        QJsonDocument::fromJson(testsupport::readFile(outputDir.filePath(QStringLiteral("mail-1.json")))).object();
    QCOMPARE(envelope.value(QLatin1String("mail_from")).toString(), QStringLiteral("app@example.org"));
    QCOMPARE(envelope.value(QLatin1String("rcpt_tos")).toArray(), QJsonArray({"ops@example.org"}));
    QCOMPARE(envelope.value(QLatin1String("login")).toString(), user);

    const QJsonObject mail = parse(mailFile);
    QVERIFY2(!mail.isEmpty(), "mailparts.py failed");
    QCOMPARE(mail.value(QLatin1String("defects")).toArray(), QJsonArray());
    QStringList headers;
    for (const QJsonValue &header : mail.value(QLatin1String("headers")).toArray())
        headers << header[0].toString() + QStringLiteral(": ") + header[1].toString();
    QCOMPARE(headers, QStringList({"To: ops@example.org", "From: app@example.org", "Subject: Log files",
                                   "MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=frontier"}));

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
    QCOMPARE(parts.size(), 4);
    for (int i = 0; i < 4; ++i) {
        const QJsonObject part = parts[i].toObject();
        QCOMPARE(part.value(QLatin1String("content_type")).toString(), QLatin1String(expected[i].type));
        QCOMPARE(part.value(QLatin1String("disposition")).toString(), QLatin1String(expected[i].disposition));
        QCOMPARE(part.value(QLatin1String("filename")).toString(), QLatin1String(expected[i].name));
        const QByteArray payload = QByteArray::fromBase64(part.value(QLatin1String("payload")).toString().toLatin1());
        if (payload.size() < 1000)
            QCOMPARE(payload, expected[i].payload);
        else
            QVERIFY2(payload == expected[i].payload, qPrintable(QStringLiteral("part %1 differs").arg(i)));
    }
}

void tst_SmtpServer::wrongPassword()
{
    const int mailsBefore = QDir(outputDir.path()).entryList({QStringLiteral("*.eml")}).size();
    QElapsedTimer clock;
    clock.start();
    const QStringList statuses = send(QStringLiteral("not the password"), QStringLiteral("body"), {}, {});
    QCOMPARE(statuses, QStringList{"Failed to send message (535 5.7.8 Authentication credentials invalid\r\n)"});
    QVERIFY2(clock.elapsed() < 10000, QByteArray::number(clock.elapsed()));
    QCOMPARE(QDir(outputDir.path()).entryList({QStringLiteral("*.eml")}).size(), mailsBefore);
}

QTEST_GUILESS_MAIN(tst_SmtpServer)
#include "tst_smtpserver.moc"
