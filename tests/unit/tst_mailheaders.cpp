// SPDX-License-Identifier: MIT
// Date, Message-ID and the encodings of non-ASCII subjects, bodies and file
// names, with fixed instants and unique parts.
#include "mail/mailheaders.h"
#include "mail/mailtext.h"

#include <QtTest>

using namespace utility::logs;

// The encoders are tested singly first, and then together in a whole message head. Dates, unique
// parts and stamps are handed in by the tests, so the expected text can be literal; only the
// uniqueness test uses newHeadStamp, which takes no instant.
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
    void rfc2231Parameter_data();
    void rfc2231Parameter();
    void longParameterWithinLines_data();
    void longParameterWithinLines();
    void headWithStamp();
    void nonAsciiBody();
};

void tst_MailHeaders::dateTimeText_data()
{
    QTest::addColumn<QDateTime>("instant");
    QTest::addColumn<QString>("text");
    // The offset is given in seconds and written as hours and minutes: 3600 becomes +0100. A fixed
    // offset keeps the result independent of the machine's time zone.
    QTest::newRow("east of UTC") << QDateTime(QDate(2026, 12, 25), QTime(19, 29, 36), Qt::OffsetFromUTC, 3600)
                                 << "Fri, 25 Dec 2026 19:29:36 +0100";
    // -12600 seconds are -0330: the sign holds for hours and minutes together. The day of the
    // month has no leading zero.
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
    // The domain is what follows the last @, so "b" is not taken for it.
    QTest::newRow("last @ counts") << "a@b@mail.example.org"
                                   << "<u.1@mail.example.org>";
    // Without a usable domain the id falls back to localhost. The rows below do the same for an
    // empty domain, an address literal, non-ASCII letters and a dot at the end.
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
    // The unique part is the instant in milliseconds in base 36, a dot, and the number in base 36:
    // 35 is the last single digit, "z".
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
    // Pure ASCII passes unchanged, even when it looks like an encoded word or ends in white space.
    QTest::newRow("ASCII as it is") << "Log files =?x?= \t"
                                    << "Log files =?x?= \t";
    QTest::newRow("empty") << ""
                           << "";
    // The word is 7 bytes in UTF-8, two each for ü and ß, so Base64 gives 12 characters, two of
    // them padding.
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
    // Mixes characters of one to four bytes, 124 bytes in all, so cuts at fixed byte counts would
    // be likely to split one. The frame of an encoded word takes 12 of its 75 characters; the 63
    // left hold 60 of Base64, which is 45 bytes at most.
    const QString subject
        = QString::fromUtf8("Protokolle über Größe 日本語のログ ") + QString::fromUtf8("😀").repeated(20);
    // A folded line starts with a space, so splitting at the line break and that space leaves the
    // bare words.
    const QStringList lines = mailtext::subjectText(subject).split(QLatin1String("\n "));
    QVERIFY(lines.size() > 3);
    QByteArray decoded;
    for (const QString &word : lines) {
        QVERIFY2(word.size() <= 75, qPrintable(word));
        QVERIFY(word.startsWith(QLatin1String("=?utf-8?B?")) && word.endsWith(QLatin1String("?=")));
        // Drops the 10 characters of "=?utf-8?B?" and the 2 of "?=".
        const QByteArray bytes = QByteArray::fromBase64(word.mid(10, word.size() - 12).toLatin1());
        // Each word is decoded by itself. Half a character would decode to U+FFFD and come back as
        // other bytes, so the comparison fails if a character was split between two words.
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
    // The quote separates the charset and language from the value and the percent sign starts an
    // escape, so both must be escaped inside a name, like the space, the semicolon and the
    // asterisk. Dots stay as they are.
    QTest::newRow("specials") << QString::fromUtf8("é; a*b'c%.log") << "utf-8''%C3%A9%3B%20a%2Ab%27c%25.log";
    // The two UTF-16 units of the emoji must be joined before encoding: one character of four
    // bytes, not two of three.
    QTest::newRow("outside the BMP") << QString::fromUtf8("😀.log") << "utf-8''%F0%9F%98%80.log";
}

void tst_MailHeaders::rfc2231Value()
{
    QFETCH(QString, name);
    QFETCH(QString, value);
    QCOMPARE(mailtext::rfc2231Value(name), value);
}

void tst_MailHeaders::rfc2231Parameter_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("parameter"); // after "Content-Disposition: attachment;"
    const QString u = QStringLiteral("%C3%BC");
    // The 32 characters already on the line and these 37 make 69, so no break is needed. The next
    // row would reach 32 + 58 = 90, more than 78, and moves to its own line unsplit.
    QTest::newRow("on the line") << QString::fromUtf8("Grüße.log") << " filename*=utf-8''Gr%C3%BC%C3%9Fe.log";
    QTest::newRow("on a line of its own")
        << QString::fromUtf8("Grüße-日本.1.log") << "\n filename*=utf-8''Gr%C3%BC%C3%9Fe-%E6%97%A5%E6%9C%AC.1.log";
    // Each line with its ";" within 78 characters: 9, 10, 10 and 1 of them.
    QTest::newRow("continuations") << QString::fromUtf8("ü").repeated(30)
                                   << "\n filename*0*=utf-8''" + u.repeated(9) + ";\n filename*1*=" + u.repeated(10)
            + ";\n filename*2*=" + u.repeated(10) + ";\n filename*3*=" + u;
    // A character is not split: the four bytes of one go to the next line.
    QTest::newRow("whole characters") << QString::fromUtf8("a").repeated(57) + QString::fromUtf8("😀")
                                      << "\n filename*0*=utf-8''" + QString(57, QLatin1Char('a'))
            + ";\n filename*1*=%F0%9F%98%80";
}

void tst_MailHeaders::rfc2231Parameter()
{
    QFETCH(QString, name);
    QFETCH(QString, parameter);
    // 32 is the length of "Content-Disposition: attachment;", the columns already taken on the
    // line where the parameter would start.
    QCOMPARE(mailtext::rfc2231Parameter(QStringLiteral("filename"), name, 32), parameter);
}

void tst_MailHeaders::longParameterWithinLines_data()
{
    QTest::addColumn<QString>("name");
    // A name of bytes that are no UTF-8, as Qt decodes it: U+FFFD, nine
    // characters each once encoded. 120 of them made a line of 1,100.
    QTest::newRow("120 undecodable bytes") << QString(120, QChar(0xfffd));
    QTest::newRow("CJK and ASCII") << QString::fromUtf8("日本語のログ-2024-05-01.").repeated(8) + "log";
    // Each pair takes 13 characters once encoded, 12 for the emoji and 1 for the letter, so the
    // possible cuts shift against the line width from one line to the next.
    QTest::newRow("outside the BMP") << QString::fromUtf8("😀x").repeated(70);
    QTest::newRow("255 bytes of two-byte characters") << QString::fromUtf8("é").repeated(127) + "x";
}

// However long the name: every line within 78 characters, the segments
// numbered from 0, each of whole characters, together the name again.
void tst_MailHeaders::longParameterWithinLines()
{
    QFETCH(QString, name);
    const QString parameter = mailtext::rfc2231Parameter(QStringLiteral("filename"), name, 32);
    const QStringList lines = parameter.split(QLatin1Char('\n'));
    // The parameter begins with a line break, so the first part of the split is empty and the
    // segments start at index 1.
    QCOMPARE(lines.first(), QString()); // "attachment;" ends the first line
    QByteArray joined;
    for (int i = 1; i < lines.size(); ++i) {
        QString line = lines[i];
        // The other lines are measured with their semicolon. The last has none but is counted one
        // longer, so it may hold at most 77 characters.
        QVERIFY2(line.size() + (i + 1 == lines.size() ? 1 : 0) <= 78, qPrintable(line));
        const QString start = QStringLiteral(" filename*%1*=").arg(i - 1);
        QVERIFY2(line.startsWith(start), qPrintable(line));
        if (i + 1 < lines.size()) {
            QVERIFY2(line.endsWith(QLatin1Char(';')), qPrintable(line));
            // The semicolon separates the segments and must go before decoding, or it would end up
            // in the joined name.
            line.chop(1);
        }
        QString segment = line.mid(start.size());
        // Only the first segment names the charset. A prefix repeated in a later one would stay in
        // the joined bytes and fail the last comparison.
        if (i == 1) {
            QVERIFY(segment.startsWith(QLatin1String("utf-8''")));
            segment = segment.mid(7);
        }
        const QByteArray bytes = QByteArray::fromPercentEncoding(segment.toLatin1());
        QCOMPARE(QString::fromUtf8(bytes).toUtf8(), bytes); // whole characters
        joined += bytes;
    }
    QCOMPARE(QString::fromUtf8(joined), name);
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
    // The line with a single dot is the one that would need doubling if the body were sent as
    // plain text.
    const QString body = QString::fromUtf8("Grüße\n.\nEnde");
    // The stamp is filled in directly with its date and id, which appear in the head exactly as
    // given.
    const QString head = mailtext::messageHead(QStringLiteral("t"), QStringLiteral("f"), QString::fromUtf8("Ä"), body,
                                               {QStringLiteral("D"), QStringLiteral("<M>")});
    // What the Base64 must hold: the line feeds turned into CR LF before encoding, and one more
    // line end after the last line. The literal is split before the "e" because that is a hex
    // digit too and would be read as part of the escape \x9f.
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
