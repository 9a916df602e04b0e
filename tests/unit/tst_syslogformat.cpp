// SPDX-License-Identifier: MIT
// The RFC 5424 datagram as pure text: PRI per level and facility, the
// timestamp with its offset, the header's names, and the MSG of both layouts.
#include "net/syslogformat.h"
#include "record/recordformat.h"
#include "testsupport.h"

#include <QDateTime>
#include <QtTest>

using namespace utility::logs;

namespace {

// The trailing Z in the literal makes Qt read the text as UTC, so the result does not depend on
// the zone the process runs in. The rows of timestamp_data rely on that, since they are built
// before a test zone is set.
qint64 msecsOf(const char *utc)
{
    const QDateTime t = QDateTime::fromString(QString::fromLatin1(utc), Qt::ISODateWithMs);
    // A mistyped literal aborts the run here. QVERIFY would not do in this function: on failure it
    // executes a plain return, and this function has to return a value.
    if (!t.isValid())
        qFatal("bad instant %s", utc);
    return t.toMSecsSinceEpoch();
}

// What the sink sends for a record: the datagram built from its own bytes.
QByteArray datagramOf(const format::RecordLine &line, int facility, unsigned int level, qint64 msecs,
                      const QByteArray &identity)
{
    // The level is turned into a severity first, because build() takes the syslog severity and not
    // the record's level.
    format::SyslogDatagram datagram;
    datagram.build(facility, format::syslogSeverity(level), msecs, identity, line.syslogMessage(),
                   line.syslogMessageSize());
    // The copy is needed: the datagram is a local object, and its bytes are gone once this
    // function returns.
    return QByteArray(datagram.data(), datagram.size());
}

} // namespace

// Qt Test runs a slot once for each row of the slot of the same name ending in _data. A new check
// therefore needs both declarations, except where, as in identity(), the values stand in the test
// itself.
class tst_SyslogFormat : public QObject
{
    Q_OBJECT

private slots:
    void priority_data();
    void priority();
    void timestamp_data();
    void timestamp();
    void names_data();
    void names();
    void identity();
    void datagram_data();
    void datagram();
};

// PRI is facility * 8 + severity, written without padding: Info (severity 6) at facility 16 gives
// 16 * 8 + 6 = 134.
void tst_SyslogFormat::priority_data()
{
    QTest::addColumn<unsigned int>("level");
    QTest::addColumn<int>("facility");
    QTest::addColumn<QByteArray>("start");
    QTest::newRow("Fatal, user") << 0u << 1 << QByteArray("<10>1 ");
    // Exception and Error share severity 3, so both rows expect 8 + 3 = 11.
    QTest::newRow("Exception, user") << 1u << 1 << QByteArray("<11>1 ");
    QTest::newRow("Error, user") << 2u << 1 << QByteArray("<11>1 ");
    QTest::newRow("Warning, user") << 3u << 1 << QByteArray("<12>1 ");
    QTest::newRow("Info, user") << 4u << 1 << QByteArray("<14>1 ");
    QTest::newRow("Debug, user") << 5u << 1 << QByteArray("<15>1 ");
    QTest::newRow("Verbose, user") << 6u << 1 << QByteArray("<15>1 ");
    // A level above Verbose must still give a valid severity; it ends at 7, as Debug and Verbose
    // do.
    QTest::newRow("level 7 is debug") << 7u << 1 << QByteArray("<15>1 ");
    // Facility 0 is a valid value and must not be taken for an unset one: 0 * 8 + 2 gives the
    // single digit 2.
    QTest::newRow("Fatal, kern: one digit") << 0u << 0 << QByteArray("<2>1 ");
    QTest::newRow("Info, local0") << 4u << 16 << QByteArray("<134>1 ");
    QTest::newRow("Verbose, local7: the largest") << 6u << 23 << QByteArray("<191>1 ");
    // Facilities run from 0 to 23. Outside that range the user facility 1 stands in, so 24 gives 8
    // + 6 = 14 and not 24 * 8 + 6 = 198.
    QTest::newRow("facility 24 is user") << 4u << 24 << QByteArray("<14>1 ");
    QTest::newRow("facility -1 is user") << 4u << -1 << QByteArray("<14>1 ");
}

void tst_SyslogFormat::priority()
{
    QFETCH(unsigned int, level);
    QFETCH(int, facility);
    QFETCH(QByteArray, start);
    format::SyslogDatagram datagram;
    datagram.build(facility, format::syslogSeverity(level), 0, "h a 1 - - ", "m", 1);
    const QByteArray bytes(datagram.data(), datagram.size());
    // Just the start is compared, because the timestamp that follows depends on the machine's
    // zone, which this test does not set.
    QVERIFY2(bytes.startsWith(start), bytes.constData());
}

void tst_SyslogFormat::timestamp_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<qint64>("msecs");
    QTest::addColumn<QByteArray>("text");
    // True where the record's own timestamp must show the same local time; false where the syslog
    // text falls back to UTC and the two differ.
    QTest::addColumn<bool>("sameAsRecord");
    // Every row its own second: a zone shows from the next second on.
    QTest::newRow("UTC") << QByteArray("UTC") << msecsOf("2026-12-23T15:28:44.079Z")
                         << QByteArray("2026-12-23T15:28:44.079+00:00") << true;
    QTest::newRow("Berlin, winter") << QByteArray("Europe/Berlin") << msecsOf("2026-12-23T15:28:45.079Z")
                                    << QByteArray("2026-12-23T16:28:45.079+01:00") << true;
    // With the winter row this shows that the offset belongs to the instant being formatted, not
    // to the day the test runs.
    QTest::newRow("Berlin, summer") << QByteArray("Europe/Berlin") << msecsOf("2026-07-01T10:00:00.000Z")
                                    << QByteArray("2026-07-01T12:00:00.000+02:00") << true;
    QTest::newRow("Kolkata, half an hour") << QByteArray("Asia/Kolkata") << msecsOf("2026-12-23T15:28:46.999Z")
                                           << QByteArray("2026-12-23T20:58:46.999+05:30") << true;
    // 18:20 plus 5:45 is 24:05, so the date must move on with the time.
    QTest::newRow("Kathmandu, three quarters") << QByteArray("Asia/Kathmandu") << msecsOf("2026-12-23T18:20:00.500Z")
                                               << QByteArray("2026-12-24T00:05:00.500+05:45") << true;
    // The sign stands for the whole offset: minus 210 minutes is written -03:30, and 15:28 becomes
    // 11:58.
    QTest::newRow("St John's, minus half an hour")
        << QByteArray("America/St_Johns") << msecsOf("2026-12-23T15:28:47.001Z")
        << QByteArray("2026-12-23T11:58:47.001-03:30") << true;
    QTest::newRow("New York, day before") << QByteArray("America/New_York") << msecsOf("2026-12-23T03:00:00.010Z")
                                          << QByteArray("2026-12-22T22:00:00.010-05:00") << true;
    QTest::newRow("Adelaide, summer") << QByteArray("Australia/Adelaide") << msecsOf("2026-12-23T15:28:48.079Z")
                                      << QByteArray("2026-12-24T01:58:48.079+10:30") << true;
    // One millisecond before the epoch must round down to the previous second with 999 ms; a
    // division that truncates toward zero would give second 0 and a negative remainder.
    QTest::newRow("before the epoch") << QByteArray("UTC") << qint64(-1) << QByteArray("1969-12-31T23:59:59.999+00:00")
                                      << true;
    // Local mean time: RFC 5424 has no seconds in an offset, so the instant
    // goes out in UTC rather than shifted.
    QTest::newRow("offset with seconds: UTC") << QByteArray("LMT-00:19:32") << msecsOf("1930-06-01T12:00:00.000Z")
                                              << QByteArray("1930-06-01T12:00:00.000+00:00") << false;
}

void tst_SyslogFormat::timestamp()
{
    QFETCH(QByteArray, zone);
    QFETCH(qint64, msecs);
    QFETCH(QByteArray, text);
    QFETCH(bool, sameAsRecord);
    // The zone must be set before either text is made, since both functions get just the instant
    // and take the zone from the process.
    const testsupport::ScopedTimeZone scopedZone(zone);
    QCOMPARE(format::syslogTimestampText(msecs), text);
    if (sameAsRecord) {
        // The same local time as the record's own text, to the millisecond.
        QString record = format::timestampText(msecs);
        // Index 10 is the separator after the ten characters of the date, the one place where the
        // two texts may differ.
        record[10] = QLatin1Char('T');
        // 23 characters are the date (10), the T and the time with milliseconds (12); the cut
        // leaves out the offset, which the record's text lacks.
        QCOMPARE(QString::fromLatin1(format::syslogTimestampText(msecs).left(23)), record);
    }
}

void tst_SyslogFormat::names_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("maxLength");
    QTest::addColumn<QByteArray>("field");
    QTest::newRow("plain") << "myapp" << 48 << QByteArray("myapp");
    // 33 to 126 is the printable ASCII range without the blank, and both ends belong to it.
    QTest::newRow("bounds 33 and 126 kept") << "!a~" << 48 << QByteArray("!a~");
    QTest::newRow("blank") << "my app" << 48 << QByteArray("my_app");
    // Each character gives one underscore, not each UTF-8 byte: two letters outside ASCII give two
    // underscores, not four.
    QTest::newRow("non-ASCII") << QStringLiteral("Gr\u00fc\u00dfe") << 48 << QByteArray("Gr__e");
    QTest::newRow("surrogate pair is one character") << QStringLiteral("a\U0001F321b") << 48 << QByteArray("a_b");
    QTest::newRow("lone surrogate") << QString(QChar(0xD800)) << 48 << QByteArray("_");
    // The NUL is appended as a QChar, so it counts in the string's length; the name must not end
    // at it.
    QTest::newRow("tab, DEL, NUL") << QStringLiteral("a\tb\x7f") + QChar(0) << 48 << QByteArray("a_b__");
    // A lone hyphen is RFC 5424's mark for a missing value. A blank, in the next row, is a
    // character and becomes an underscore instead.
    QTest::newRow("empty is -") << "" << 48 << QByteArray("-");
    QTest::newRow("a blank alone") << " " << 48 << QByteArray("_");
    QTest::newRow("app name cut at 48") << QString(60, QLatin1Char('a')) << format::syslogAppNameLength
                                        << QByteArray(48, 'a');
    QTest::newRow("host name cut at 255")
        << QString(300, QLatin1Char('h')) << format::syslogHostNameLength << QByteArray(255, 'h');
    QTest::newRow("255 exactly") << QString(255, QLatin1Char('h')) << format::syslogHostNameLength
                                 << QByteArray(255, 'h');
    // The limit applies to the result: 50 replaced letters are cut to 48 underscores.
    QTest::newRow("replaced characters count")
        << QString(50, QChar(0x00fc)) << format::syslogAppNameLength << QByteArray(48, '_');
}

void tst_SyslogFormat::names()
{
    QFETCH(QString, name);
    QFETCH(int, maxLength);
    QFETCH(QByteArray, field);
    QCOMPARE(format::syslogName(name, maxLength), field);
}

void tst_SyslogFormat::identity()
{
    // Host and application name follow the same rules as in names(). The two hyphens after the
    // process id are the empty MSGID and structured data, and the last blank matters because the
    // message follows it directly.
    QCOMPARE(format::syslogIdentity(QStringLiteral("my host"), QString(), 42), QByteArray("my_host - 42 - - "));
    QCOMPARE(format::syslogIdentity(QStringLiteral("device-7.example.org"), QStringLiteral("myapp"), 31337),
             QByteArray("device-7.example.org myapp 31337 - - "));
}

void tst_SyslogFormat::datagram_data()
{
    QTest::addColumn<bool>("detailed");
    QTest::addColumn<unsigned int>("level");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("msg");
    // Function and file are padded to the widths 35 and 20 that datagram() passes: "start" plus 30
    // blanks, "main.cpp" plus 12. The line number is filled to five digits, and the path is
    // reduced to its file name.
    const QByteArray detailedColumns = "[start" + QByteArray(30, ' ') + "@00042 main.cpp" + QByteArray(12, ' ') + "] ";
    QTest::newRow("short layout: the message alone") << false << 2u << "disk full" << QByteArray("disk full");
    QTest::newRow("detailed layout: function, line, file in front")
        << true << 4u << "ready" << detailedColumns + "ready";
    QTest::newRow("line breaks stay") << false << 3u << "first\nsecond\r\nthird"
                                      << QByteArray("first\nsecond\r\nthird");
    // The literal is split before the e because a hex escape would otherwise take that letter as a
    // further digit.
    QTest::newRow("UTF-8, no byte-order mark") << false << 4u << QStringLiteral("Gr\u00fc\u00dfe \U0001F321")
                                               << QByteArray("Gr\xc3\xbc\xc3\x9f"
                                                             "e \xf0\x9f\x8c\xa1");
    // Text that looks like a QString::arg placeholder has to pass through unchanged.
    QTest::newRow("placeholders stay") << false << 4u << "%1 [%2]" << QByteArray("%1 [%2]");
    QTest::newRow("empty message") << false << 4u << "" << QByteArray();
    // Without a message the columns remain, with the blank after the bracket.
    QTest::newRow("empty message, detailed") << true << 4u << "" << detailedColumns;
    QTest::newRow("level 7") << false << 7u << "odd" << QByteArray("odd");
}

void tst_SyslogFormat::datagram()
{
    QFETCH(bool, detailed);
    QFETCH(unsigned int, level);
    QFETCH(QString, text);
    QFETCH(QByteArray, msg);
    // The expected header below holds a fixed +00:00 timestamp, so the zone is pinned.
    const testsupport::ScopedTimeZone zone("UTC");
    const qint64 msecs = msecsOf("2026-12-23T15:28:49.079Z");
    format::RecordLine line;
    if (detailed)
        line.buildDetailed(msecs, level, text, QStringLiteral("start"), 42, "src/app/main.cpp", 35, 20);
    else
        line.build(msecs, level, text);
    // The 8 is facility 1 times 8. The severity comes from the function under test, so a wrong
    // mapping would not show here; priority() checks it against literal numbers.
    const QByteArray pri = "<" + QByteArray::number(8 + format::syslogSeverity(level)) + ">";
    QCOMPARE(datagramOf(line, 1, level, msecs, "host app 1234 - - "),
             pri + "1 2026-12-23T15:28:49.079+00:00 host app 1234 - - " + msg);
}

QTEST_GUILESS_MAIN(tst_SyslogFormat)

#include "tst_syslogformat.moc"
