// SPDX-License-Identifier: MIT
// Date, Message-ID and the encodings of non-ASCII subjects, bodies and file
// names, with fixed instants and unique parts.
#include "mail/mailheaders.h"
#include "mail/mailtext.h"

#include <QtTest>

using namespace utility::logs;

class tst_MailHeaders : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void dateTimeText_data();
    void dateTimeText();
    void messageIdText_data();
    void messageIdText();
    void messageIdUnique();
    void subjectText_data();
    void subjectText();
    void longSubjectInWholeCharacters();
    void rfc2231Value_data();
    void rfc2231Value();
    void headWithStamp();
    void nonAsciiBody();
};

void tst_MailHeaders::dateTimeText_data()
{
    QTest::addColumn<QDateTime>("instant");
    QTest::addColumn<QString>("text");
    QTest::newRow("east of UTC") << QDateTime(QDate(2026, 12, 25), QTime(19, 29, 36), Qt::OffsetFromUTC, 3600)
                                 << "Fri, 25 Dec 2026 19:29:36 +0100";
    QTest::newRow("west, half hours") << QDateTime(QDate(2024, 5, 1), QTime(7, 5, 9), Qt::OffsetFromUTC,
                                                   -(3 * 3600 + 1800))
                                      << "Wed, 1 May 2024 07:05:09 -0330";
    QTest::newRow("UTC") << QDateTime(QDate(2000, 1, 2), QTime(0, 0), Qt::UTC) << "Sun, 2 Jan 2000 00:00:00 +0000";
}

void tst_MailHeaders::dateTimeText()
{
    QFETCH(QDateTime, instant);
    QFETCH(QString, text);
    QCOMPARE(mailtext::dateTimeText(instant), text);
    // What mail readers parse it back to.
    QCOMPARE(QDateTime::fromString(text, Qt::RFC2822Date), instant);
}

void tst_MailHeaders::messageIdText_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("id");
    QTest::newRow("address") << "app@example.org"
                             << "<u.1@example.org>";
    QTest::newRow("last @ counts") << "a@b@mail.example.org"
                                   << "<u.1@mail.example.org>";
    QTest::newRow("no @") << "app"
                          << "<u.1@localhost>";
    QTest::newRow("empty domain") << "app@"
                                  << "<u.1@localhost>";
    QTest::newRow("address literal") << "app@[127.0.0.1]"
                                     << "<u.1@localhost>";
    QTest::newRow("non-ASCII domain") << QString::fromUtf8("app@exämple.org") << "<u.1@localhost>";
    QTest::newRow("dot at the end") << "app@example."
                                    << "<u.1@localhost>";
}

void tst_MailHeaders::messageIdText()
{
    QFETCH(QString, from);
    QFETCH(QString, id);
    QCOMPARE(mailtext::messageIdText(QStringLiteral("u.1"), from), id);
}

void tst_MailHeaders::messageIdUnique()
{
    const QDateTime instant(QDate(2024, 5, 1), QTime(12, 0), Qt::UTC);
    QCOMPARE(mailtext::messageIdUnique(instant, 35), QString::number(instant.toMSecsSinceEpoch(), 36) + ".z");
    QVERIFY(mailtext::messageIdUnique(instant, 1) != mailtext::messageIdUnique(instant, 2));
    // Two mails of one instant still differ.
    QVERIFY(mailtext::newHeadStamp(QStringLiteral("a@b")).messageId
            != mailtext::newHeadStamp(QStringLiteral("a@b")).messageId);
}

void tst_MailHeaders::subjectText_data()
{
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("text");
    QTest::newRow("ASCII as it is") << "Log files =?x?= \t"
                                    << "Log files =?x?= \t";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("non-ASCII") << QString::fromUtf8("Grüße") << "=?utf-8?B?R3LDvMOfZQ==?=";
}

void tst_MailHeaders::subjectText()
{
    QFETCH(QString, subject);
    QFETCH(QString, text);
    QCOMPARE(mailtext::subjectText(subject), text);
}

// Encoded words of at most 75 characters, each of whole UTF-8 characters,
// one per line, that decode to the subject again.
void tst_MailHeaders::longSubjectInWholeCharacters()
{
    const QString subject
        = QString::fromUtf8("Protokolle über Größe 日本語のログ ") + QString::fromUtf8("😀").repeated(20);
    const QStringList lines = mailtext::subjectText(subject).split(QLatin1String("\n "));
    QVERIFY(lines.size() > 3);
    QByteArray decoded;
    for (const QString &word : lines) {
        QVERIFY2(word.size() <= 75, qPrintable(word));
        QVERIFY(word.startsWith(QLatin1String("=?utf-8?B?")) && word.endsWith(QLatin1String("?=")));
        const QByteArray bytes = QByteArray::fromBase64(word.mid(10, word.size() - 12).toLatin1());
        QVERIFY2(QString::fromUtf8(bytes).toUtf8() == bytes && !bytes.contains("\xef\xbf\xbd"),
                 bytes.toHex().constData());
        decoded += bytes;
    }
    QCOMPARE(QString::fromUtf8(decoded), subject);
}

void tst_MailHeaders::rfc2231Value_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("value");
    QTest::newRow("umlauts and CJK") << QString::fromUtf8("Grüße-日本.1.log")
                                     << "utf-8''Gr%C3%BC%C3%9Fe-%E6%97%A5%E6%9C%AC.1.log";
    QTest::newRow("specials") << QString::fromUtf8("é; a*b'c%.log") << "utf-8''%C3%A9%3B%20a%2Ab%27c%25.log";
    QTest::newRow("outside the BMP") << QString::fromUtf8("😀.log") << "utf-8''%F0%9F%98%80.log";
}

void tst_MailHeaders::rfc2231Value()
{
    QFETCH(QString, name);
    QFETCH(QString, value);
    QCOMPARE(mailtext::rfc2231Value(name), value);
}

// Date and Message-ID after the fixed head lines; the rest as ever.
void tst_MailHeaders::headWithStamp()
{
    const mailtext::HeadStamp stamp
        = mailtext::headStamp(QDateTime(QDate(2024, 5, 1), QTime(12, 0), Qt::OffsetFromUTC, 7200), QStringLiteral("u"),
                              QStringLiteral("f@x.org"));
    QCOMPARE(mailtext::messageHead(QStringLiteral("t@x.org"), QStringLiteral("f@x.org"), QStringLiteral("S"),
                                   QStringLiteral("B"), stamp),
             QStringLiteral("To: t@x.org\r\nFrom: f@x.org\r\nSubject: S\r\nMIME-Version: 1.0\r\n"
                            "Content-Type: multipart/mixed; boundary=frontier\r\n"
                            "Date: Wed, 1 May 2024 12:00:00 +0200\r\nMessage-ID: <u@x.org>\r\n\r\n"
                            "--frontier\r\nContent-Type: text/plain\r\n\r\nB\r\n\r\n"));
}

// A non-ASCII body: UTF-8 in Base64, the line ends as sent, no dots doubled
// (Base64 has none to protect).
void tst_MailHeaders::nonAsciiBody()
{
    const QString body = QString::fromUtf8("Grüße\n.\nEnde");
    const QString head = mailtext::messageHead(QStringLiteral("t"), QStringLiteral("f"), QString::fromUtf8("Ä"), body,
                                               {QStringLiteral("D"), QStringLiteral("<M>")});
    const QByteArray content = QByteArray("Gr\xc3\xbc\xc3\x9f"
                                          "e\r\n.\r\nEnde\r\n");
    QCOMPARE(head,
             QStringLiteral("To: t\r\nFrom: f\r\nSubject: =?utf-8?B?w4Q=?=\r\nMIME-Version: 1.0\r\n"
                            "Content-Type: multipart/mixed; boundary=frontier\r\nDate: D\r\nMessage-ID: <M>\r\n\r\n"
                            "--frontier\r\nContent-Type: text/plain; charset=utf-8\r\n"
                            "Content-Transfer-Encoding: base64\r\n\r\n")
                 + QString::fromLatin1(content.toBase64()) + QStringLiteral("\r\n"));
}

QTEST_APPLESS_MAIN(tst_MailHeaders)
#include "tst_mailheaders.moc"
