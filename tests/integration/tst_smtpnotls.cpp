// SPDX-License-Identifier: MIT
// SmtpMailer where Qt has no TLS at run time, as in an Android app that ships
// no OpenSSL: this test runs with stand-ins for libssl and libcrypto that have
// none of their functions (tests/nossl.cpp, on LD_LIBRARY_PATH).
#include <liblogs/smtpmailer.h>

#include "mail/smtpdialogue.h"
#include "mail/smtpmailer_p.h"
#include "smtppeer.h"

#include <QSslSocket>
#include <QtTest>

Q_DECLARE_METATYPE(SmtpMailer::Security)

class tst_SmtpNoTls : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void neverInPlainText_data();
    void neverInPlainText();
};

void tst_SmtpNoTls::initTestCase()
{
    QVERIFY2(!QSslSocket::supportsSsl(), "Qt found an OpenSSL: the stand-ins are not first on LD_LIBRARY_PATH");
}

void tst_SmtpNoTls::neverInPlainText_data()
{
    QTest::addColumn<SmtpMailer::Security>("security");
    QTest::addColumn<QString>("status");
    QTest::newRow("STARTTLS") << SmtpMailer::StartTls
                              << "Connection failed: TLS is not available (Qt found no OpenSSL)";
    QTest::newRow("TLS") << SmtpMailer::Tls << "Connection failed: TLS is not available (Qt found no OpenSSL)";
    QTest::newRow("plain text still goes") << SmtpMailer::PlainText << "Message sent";
}

// A mail meant for TLS fails at once and connects nowhere; plain text mails
// are not affected.
void tst_SmtpNoTls::neverInPlainText()
{
    QFETCH(SmtpMailer::Security, security);
    QFETCH(QString, status);
    SmtpPeer peer({{SmtpPeer::onConnect("220 peer\r\n"), SmtpPeer::onLine("250 peer\r\n"),
                    SmtpPeer::onLine("334 x\r\n"), SmtpPeer::onLine("334 x\r\n"), SmtpPeer::onLine("235 ok\r\n"),
                    SmtpPeer::onLine("250 ok\r\n"), SmtpPeer::onLine("250 ok\r\n"), SmtpPeer::onLine("354 go\r\n"),
                    SmtpPeer::onData("250 ok\r\n"), SmtpPeer::onLineClose({"221 Bye\r\n"})}});
    QVERIFY(peer.listen());
    SmtpMailer mailer;
    utility::logs::detail::SmtpMailerPrivate::of(mailer).dialogueWaitMsecs = 10000;
    mailer.host = QStringLiteral("127.0.0.1");
    mailer.port = peer.port();
    mailer.password = QStringLiteral("secret");
    mailer.security = security;
    QStringList statuses;
    connect(&mailer, &SmtpMailer::status, [&](const QString &text) { statuses << text; });
    mailer.sendMail(QStringLiteral("Logs"), QStringLiteral("body"), {}, {}, QStringLiteral("ops@example.org"),
                    QStringLiteral("app@example.org"));
    QCOMPARE(statuses, QStringList{status});
    if (security != SmtpMailer::PlainText) {
        QVERIFY(peer.sentinelIsConnection(0)); // no connection before it
    }
}

QTEST_GUILESS_MAIN(tst_SmtpNoTls)
#include "tst_smtpnotls.moc"
