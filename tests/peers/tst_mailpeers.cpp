// SPDX-License-Identifier: MIT
// SmtpMailer against real mail servers (tests/support/mailpeers.py): Postfix with
// Dovecot for SASL and Exim, each on submission with STARTTLS, smtps and a
// relay without AUTH, with a size limit and a rule that wants a fully
// qualified EHLO name; a port that ends the service with 421, and the relay
// behind a forwarder that swallows the answer to QUIT. Skipped where the
// servers cannot run (not root, not installed).
#include <liblogs/smtpmailer.h>

#include "mail/smtpmailer_p.h"
#include "mailpeersfixture.h"
#include "testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <map>
#include <memory>

namespace {

const QString user = QStringLiteral("logs@example.org");
const QString password = QStringLiteral("interop-pa55");
const QString ehloName = QStringLiteral("client.example.org");

using testsupport::pseudoRandomBytes;
using testsupport::writeFile;

enum class Port {
    Submission,
    Smtps,
    Relay,
    Closing,  // as Relay, but the server answers 421 and closes
    QuietQuit // the relay, but the answer to QUIT never comes
};

} // namespace

Q_DECLARE_METATYPE(Port)

class tst_MailPeers : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void delivers_data();
    void delivers();
    void serversLogNoTrouble_data();
    void serversLogNoTrouble();
    void refusals_data();
    void refusals();
    void serviceClosing_data();
    void serviceClosing();
    void silentQuit_data();
    void silentQuit();
    void nonAsciiSender_data();
    void nonAsciiSender();

private:
    struct Sent
    {
        QStringList statuses;
        qint64 msecs = 0;        // sendMail's time
        qint64 afterOutcome = 0; // from the first status to the return
        // A status is one line, whatever the server's reply held.
        bool oneLine() const
        {
            return std::none_of(statuses.begin(), statuses.end(), [](const QString &text) {
                return text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n'));
            });
        }
    };
    Sent send(const QString &kind, Port port, const QStringList &files, const QString &ehlo,
              const QString &pass = password, const QString &from = QStringLiteral("app@example.org"));
    void addKindRows();
    void addRows(const char *what);

    std::map<QString, std::unique_ptr<testsupport::MailPeerFixture>> servers;
    QStringList skipped;
    QTemporaryDir folder;
    QStringList logFiles;
    QMap<QString, QByteArray> contents; // file name -> content
};

void tst_MailPeers::initTestCase()
{
    QVERIFY(folder.isValid());
    // A log folder as it may look: a large binary file, an empty one, a
    // non-ASCII name, one with a blank and ";", and a name as Qt reads 80
    // bytes that are no UTF-8 (in RFC 2231 continuations).
    contents[QStringLiteral("logging.log")] = "2024-05-01 12:00:00.000[INFO ] started\n.\n";
    contents[QStringLiteral("logging.1.log")] = pseudoRandomBytes(5 << 20);
    contents[QStringLiteral("logging.2.log")] = QByteArray();
    contents[QString::fromUtf8("Grüße-日本.1.log")] = "umlauts and kanji\n";
    contents[QStringLiteral("my notes; v2.log")] = "blank and semicolon\n";
    contents[QString(80, QChar(0xfffd)) + QStringLiteral(".log")] = "a long name\n";
    for (auto it = contents.cbegin(); it != contents.cend(); ++it)
        logFiles << writeFile(folder.filePath(it.key()), it.value());

    for (const QString &kind : {QStringLiteral("postfix"), QStringLiteral("exim")}) {
        auto server = std::make_unique<testsupport::MailPeerFixture>();
        QString why;
        const auto outcome = server->start(kind, user, password, why);
        QVERIFY2(outcome != testsupport::MailPeerFixture::Failed, qPrintable(why));
        if (outcome == testsupport::MailPeerFixture::Skipped) {
            skipped << kind + QStringLiteral(": ") + why;
            continue;
        }
        servers[kind] = std::move(server);
    }
    if (servers.empty())
        QSKIP(qPrintable(QStringLiteral("no mail server here: ") + skipped.join(QLatin1String("; "))));
}

void tst_MailPeers::cleanupTestCase()
{
    servers.clear();
}

tst_MailPeers::Sent tst_MailPeers::send(const QString &kind, Port port, const QStringList &files, const QString &ehlo,
                                        const QString &pass, const QString &from)
{
    testsupport::MailPeerFixture &server = *servers.at(kind);
    SmtpMailer mailer;
    utility::logs::detail::SmtpMailerPrivate::of(mailer).dialogueWaitMsecs = 30000;
    mailer.host = QStringLiteral("127.0.0.1");
    mailer.user = user;
    mailer.password = pass;
    mailer.timeout = 10000;
    mailer.caCertificates = server.authority();
    mailer.setEhloName(ehlo);
    switch (port) {
    case Port::Submission:
        mailer.port = server.port("submission");
        mailer.security = SmtpMailer::StartTls;
        break;
    case Port::Smtps:
        mailer.port = server.port("smtps");
        mailer.security = SmtpMailer::Tls;
        break;
    case Port::Relay:
    case Port::Closing:
    case Port::QuietQuit:
        mailer.port = server.port(port == Port::Relay ? "relay" : port == Port::Closing ? "closing" : "quietquit");
        mailer.setAuthentication(SmtpMailer::NoAuthentication);
        break;
    }
    Sent sent;
    QElapsedTimer clock;
    qint64 outcomeAt = -1;
    QObject::connect(&mailer, &SmtpMailer::status, [&](const QString &text) {
        sent.statuses << text;
        if (outcomeAt < 0)
            outcomeAt = clock.elapsed();
    });
    clock.start();
    mailer.sendMail(QString::fromUtf8("Protokolle von app1 – Größe"),
                    QString::fromUtf8("Log files attached.\n.\nGrüße\n"), files.mid(0, 3), files.mid(3),
                    QStringLiteral("ops@example.org"), from);
    sent.msecs = clock.elapsed();
    sent.afterOutcome = sent.msecs - outcomeAt;
    return sent;
}

void tst_MailPeers::addRows(const char *what)
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<Port>("port");
    for (const char *kind : {"postfix", "exim"}) {
        QTest::addRow("%s, %s, submission (STARTTLS)", kind, what) << QString::fromLatin1(kind) << Port::Submission;
        QTest::addRow("%s, %s, smtps (TLS)", kind, what) << QString::fromLatin1(kind) << Port::Smtps;
        QTest::addRow("%s, %s, relay without AUTH", kind, what) << QString::fromLatin1(kind) << Port::Relay;
    }
}

void tst_MailPeers::delivers_data()
{
    addRows("delivered");
}

// Every mode delivers the log folder; Python's email parser reads every
// attachment byte for byte, the stored message has Date and Message-ID.
void tst_MailPeers::delivers()
{
    QFETCH(QString, kind);
    QFETCH(Port, port);
    if (!servers.count(kind))
        QSKIP(qPrintable(skipped.join(QLatin1String("; "))));
    testsupport::MailPeerFixture &server = *servers.at(kind);
    const int before = server.mails().size();
    QCOMPARE(send(kind, port, logFiles, ehloName).statuses, QStringList{"Message sent"});
    QVERIFY(server.waitForMails(before + 1, 20000));
    const QJsonObject mail = testsupport::MailPeerFixture::parse(server.mails().last());
    QVERIFY2(!mail.isEmpty(), "mailparts.py failed");
    QCOMPARE(mail.value(QLatin1String("defects")).toArray(), QJsonArray());
    QCOMPARE(mail.value(QLatin1String("subject")).toString(), QString::fromUtf8("Protokolle von app1 – Größe"));
    QStringList dates;
    QStringList ids;
    for (const QJsonValue &header : mail.value(QLatin1String("headers")).toArray()) {
        if (header[0].toString() == QLatin1String("Date"))
            dates << QStringLiteral("Date: ") + header[1].toString();
        if (header[0].toString() == QLatin1String("Message-ID"))
            ids << QStringLiteral("Message-ID: ") + header[1].toString();
    }
    QCOMPARE(dates.size(), 1);
    QCOMPARE(ids.size(), 1);
    testsupport::verifyDateAndMessageId(dates + ids, QStringLiteral("example.org"));

    const QJsonArray parts = mail.value(QLatin1String("parts")).toArray();
    QCOMPARE(parts.size(), 1 + contents.size());
    QCOMPARE(QString::fromUtf8(
                 QByteArray::fromBase64(parts[0].toObject().value(QLatin1String("payload")).toString().toLatin1())),
             QString::fromUtf8("Log files attached.\r\n.\r\nGrüße\r\n\r\n"));
    for (int i = 0; i < logFiles.size(); ++i) {
        const QJsonObject part = parts[i + 1].toObject();
        const QString name = QFileInfo(logFiles[i]).fileName();
        // One file name parameter, read as it is by both of Python's
        // policies, without a defect (the non-ASCII one included).
        QCOMPARE(part.value(QLatin1String("filenames")).toArray(), QJsonArray({name}));
        QCOMPARE(part.value(QLatin1String("filename")).toString(), name);
        QCOMPARE(part.value(QLatin1String("filename_default")).toString(), name);
        QCOMPARE(part.value(QLatin1String("header_defects")).toArray(), QJsonArray());
        const QByteArray payload = QByteArray::fromBase64(part.value(QLatin1String("payload")).toString().toLatin1());
        QVERIFY2(payload == contents.value(name), qPrintable(name));
    }
}

void tst_MailPeers::addKindRows()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("postfix") << QStringLiteral("postfix");
    QTest::newRow("exim") << QStringLiteral("exim");
}

void tst_MailPeers::serversLogNoTrouble_data()
{
    addKindRows();
}

// After the deliveries above: no warning, error or panic in the servers' logs.
void tst_MailPeers::serversLogNoTrouble()
{
    QFETCH(QString, kind);
    if (!servers.count(kind))
        QSKIP(qPrintable(skipped.join(QLatin1String("; "))));
    QCOMPARE(servers.at(kind)->logTrouble(), QStringList());
}

void tst_MailPeers::refusals_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("ehlo");
    QTest::addColumn<QString>("pass");
    QTest::addColumn<int>("megabytes"); // of one more attachment
    QTest::addColumn<QString>("code");  // of the refusal in the status
    for (const char *kind : {"postfix", "exim"}) {
        const bool postfix = QByteArray(kind) == "postfix";
        QTest::addRow("%s, EHLO localhost", kind)
            << QString::fromLatin1(kind) << QString() << password << 0 << (postfix ? "504" : "550");
        QTest::addRow("%s, wrong password", kind) << QString::fromLatin1(kind) << ehloName << "wrong" << 0 << "535";
        QTest::addRow("%s, above the size limit", kind)
            << QString::fromLatin1(kind) << ehloName << password << 16 << "552";
    }
}

// What the servers refuse fails the mail with their reply: the default
// "localhost" where a fully qualified name is wanted, a wrong password, a
// mail above the size limit.
void tst_MailPeers::refusals()
{
    QFETCH(QString, kind);
    QFETCH(QString, ehlo);
    QFETCH(QString, pass);
    QFETCH(int, megabytes);
    QFETCH(QString, code);
    if (!servers.count(kind))
        QSKIP(qPrintable(skipped.join(QLatin1String("; "))));
    QStringList files = logFiles.mid(0, 3);
    QTemporaryDir big;
    if (megabytes > 0)
        files << writeFile(big.filePath(QStringLiteral("big.log")), pseudoRandomBytes(megabytes << 20));
    const Sent sent = send(kind, Port::Submission, files, ehlo, pass);
    const QStringList &statuses = sent.statuses;
    QVERIFY(sent.oneLine());
    QCOMPARE(statuses.size(), 1);
    QVERIFY2(statuses[0].startsWith(QStringLiteral("Failed to send message (") + code), qPrintable(statuses[0]));
}

void tst_MailPeers::serviceClosing_data()
{
    addKindRows();
}

// A server that ends its service (421, then the close; Postfix at RCPT TO,
// Exim at the greeting): the mail ends at once with one status, the 421.
void tst_MailPeers::serviceClosing()
{
    QFETCH(QString, kind);
    if (!servers.count(kind))
        QSKIP(qPrintable(skipped.join(QLatin1String("; "))));
    const Sent sent = send(kind, Port::Closing, logFiles.mid(0, 1), ehloName);
    // What the socket may still report comes now, if at all.
    QCoreApplication::processEvents();
    QVERIFY(sent.oneLine());
    QCOMPARE(sent.statuses.size(), 1);
    QVERIFY2(sent.statuses[0].startsWith(QStringLiteral("Failed to send message (421 4.3.2 ")),
             qPrintable(sent.statuses[0]));
    QVERIFY2(sent.msecs < 5000, QByteArray::number(sent.msecs));
}

void tst_MailPeers::silentQuit_data()
{
    addKindRows();
}

// The answer to QUIT never comes (the forwarder swallows it and keeps the
// connection): the mail is delivered, and sendMail returns within the 2 s
// it waits for that answer once the outcome is known, not two minutes on.
void tst_MailPeers::silentQuit()
{
    QFETCH(QString, kind);
    if (!servers.count(kind))
        QSKIP(qPrintable(skipped.join(QLatin1String("; "))));
    testsupport::MailPeerFixture &server = *servers.at(kind);
    const int before = server.mails().size();
    const Sent sent = send(kind, Port::QuietQuit, logFiles.mid(0, 1), ehloName);
    QCOMPARE(sent.statuses, QStringList{"Message sent"});
    QVERIFY2(sent.afterOutcome >= 1900 && sent.afterOutcome < 3000, QByteArray::number(sent.afterOutcome));
    QVERIFY(server.waitForMails(before + 1, 20000));
}

void tst_MailPeers::nonAsciiSender_data()
{
    addKindRows();
}

// A sender beyond ASCII goes out only with SMTPUTF8: Exim offers it and
// stores the address in UTF-8, as sent; Postfix (smtputf8_enable = no) does
// not, and the mail fails after EHLO, before MAIL FROM, with the offer in
// the status.
void tst_MailPeers::nonAsciiSender()
{
    QFETCH(QString, kind);
    if (!servers.count(kind))
        QSKIP(qPrintable(skipped.join(QLatin1String("; "))));
    testsupport::MailPeerFixture &server = *servers.at(kind);
    const QString from = QString::fromUtf8("jörg.müller@example.org");
    const int before = server.mails().size();
    const Sent sent = send(kind, Port::Relay, logFiles.mid(0, 1), ehloName, password, from);
    QVERIFY(sent.oneLine()); // the EHLO reply in it has several lines
    QCOMPARE(sent.statuses.size(), 1);
    if (kind == QLatin1String("postfix")) {
        QVERIFY2(sent.statuses[0].startsWith(QStringLiteral("Failed to send message: SMTPUTF8 not offered (250-")),
                 qPrintable(sent.statuses[0]));
        QVERIFY2(sent.msecs < 5000, QByteArray::number(sent.msecs));
        return;
    }
    QCOMPARE(sent.statuses, QStringList{"Message sent"});
    QVERIFY(server.waitForMails(before + 1, 20000));
    QFile stored(server.mails().last());
    QVERIFY(stored.open(QIODevice::ReadOnly));
    const QByteArray mail = stored.readAll();
    const QByteArray address = from.toUtf8();
    QVERIFY2(mail.contains("\nFrom: " + address + "\n") || mail.contains("\nFrom: " + address + "\r\n"),
             mail.left(800).constData());
    // Taken with SMTPUTF8, and the envelope sender as sent.
    QVERIFY2(mail.contains(" with utf8esmtp") && mail.contains("(envelope-from <" + address + ">)"),
             mail.left(800).constData());
}

QTEST_GUILESS_MAIN(tst_MailPeers)
#include "tst_mailpeers.moc"
