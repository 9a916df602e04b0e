// SPDX-License-Identifier: MIT
// The pure text of a record: labels, colours, admission, ignore rule, the
// pieces of a Qt message, the timestamp and both record layouts.
#include "record/recordformat.h"
#include "testsupport.h"

#include <QDateTime>
#include <QtTest>

#include <limits>

using namespace utility::logs;

namespace { } // namespace

using IgnoreMap = QHash<QString, int>;

// Most tests come in pairs: a function ending in _data fills a table, and Qt Test runs the
// function of the same name once for each row. QFETCH looks a column up by name and type, so both
// must match between the two. Expected values are either written out as literals or computed
// through Qt, which then serves as the reference for UTF-8, the clock and local time. The tests
// that depend on local time set the process time zone first, through ScopedTimeZone.
class tst_RecordFormat : public QObject
{
    Q_OBJECT

private slots:
    void utf8Cut_data();
    void utf8Cut();
    void levelText_data();
    void levelText();
    void admits_data();
    void admits();
    void ignoreRule_data();
    void ignoreRule();
    void messageTypeLevel_data();
    void messageTypeLevel();
    void functionName_data();
    void functionName();
    void nulCut_data();
    void nulCut();
    void utf8MatchesQt_data();
    void utf8MatchesQt();
    void clockMatchesQt();
    void timestampMatchesQDateTime_data();
    void timestampMatchesQDateTime();
    void timestampAcrossChanges_data();
    void timestampAcrossChanges();
    void shortRecordBytes_data();
    void shortRecordBytes();
    void detailedLayout_data();
    void detailedLayout();
    void detailedRecordLineViews();
    void recordSizeCannotOverflow_data();
    void recordSizeCannotOverflow();
};

void tst_RecordFormat::levelText_data()
{
    QTest::addColumn<uint>("level");
    // Qt Test stores a streamed string literal as a QString, which suits this column; the colour
    // column holds bytes, so its values are wrapped in QByteArray.
    QTest::addColumn<QString>("label");
    QTest::addColumn<QByteArray>("colour");
    QTest::newRow("Fatal") << 0u << "FATAL" << QByteArray("\x1b[1;31m");
    QTest::newRow("Exception") << 1u << "EXCEP" << QByteArray("\x1b[1;31m");
    QTest::newRow("Error") << 2u << "ERROR" << QByteArray("\x1b[1;31m");
    // Short labels are padded to five characters, so the text after the bracket starts in the same
    // column at each level.
    QTest::newRow("Warning") << 3u << "WARN " << QByteArray("\x1b[1;35m");
    QTest::newRow("Info") << 4u << "INFO " << QByteArray("\x1b[1;39m");
    QTest::newRow("Debug") << 5u << "DEBUG" << QByteArray("\x1b[1;32m");
    QTest::newRow("Verbose") << 6u << "VERB " << QByteArray("\x1b[0;39m");
    // Levels above Verbose share one label and take Verbose's colour; the largest uint in the next
    // row shows that there is no upper end to this.
    QTest::newRow("7") << 7u << "OTHER" << QByteArray("\x1b[0;39m");
    QTest::newRow("max") << 0xFFFFFFFFu << "OTHER" << QByteArray("\x1b[0;39m");
}

void tst_RecordFormat::levelText()
{
    QFETCH(uint, level);
    QFETCH(QString, label);
    QFETCH(QByteArray, colour);
    QCOMPARE(QString(format::levelLabel(level)), label);
    QCOMPARE(QByteArray(format::levelColour(level).data(), format::levelColour(level).size()), colour);
}

void tst_RecordFormat::admits_data()
{
    QTest::addColumn<uint>("verbosity");
    QTest::addColumn<uint>("level");
    QTest::addColumn<bool>("taken");
    // A verbosity of 0 switches everything off. The comparison level <= verbosity alone would let
    // Fatal through here, as 0 <= 0 holds.
    QTest::newRow("off even for Fatal") << 0u << 0u << false;
    QTest::newRow("3 takes Fatal") << 3u << 0u << true;
    QTest::newRow("3 takes Warning") << 3u << 3u << true;
    QTest::newRow("3 drops Info") << 3u << 4u << false;
    QTest::newRow("2 drops Warning") << 2u << 3u << false;
    QTest::newRow("6 drops OTHER 7") << 6u << 7u << false;
    QTest::newRow("7 takes OTHER 7") << 7u << 7u << true;
    // The comparison must not be written as level < verbosity + 1: at the largest uint the sum
    // wraps to 0 and the record would be dropped.
    QTest::newRow("huge verbosity takes huge level") << 0xFFFFFFFFu << 0xFFFFFFFFu << true;
}

void tst_RecordFormat::admits()
{
    QFETCH(uint, verbosity);
    QFETCH(uint, level);
    QFETCH(bool, taken);
    QCOMPARE(format::admits(verbosity, level), taken);
}

// An entry maps a piece of text to a threshold: a message is ignored when it contains the key and
// its level number is at or above the threshold. With heartbeat at 4, level 3 passes while 4 and 6
// are dropped, so the more severe messages still get through.
void tst_RecordFormat::ignoreRule_data()
{
    using Map = IgnoreMap;
    QTest::addColumn<Map>("map");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("level");
    QTest::addColumn<bool>("ignored");
    const Map heartbeat{{QStringLiteral("heartbeat"), 4}};
    QTest::newRow("empty map") << Map() << "heartbeat" << 6 << false;
    QTest::newRow("below threshold passes") << heartbeat << "a heartbeat tick" << 3 << false;
    QTest::newRow("at threshold dropped") << heartbeat << "a heartbeat tick" << 4 << true;
    QTest::newRow("above threshold dropped") << heartbeat << "heartbeat" << 6 << true;
    QTest::newRow("case sensitive") << heartbeat << "Heartbeat" << 6 << false;
    // A default-constructed key occurs in any text, so the threshold alone decides: with 2, level
    // 2 is dropped and level 1 passes.
    QTest::newRow("empty key matches all") << Map{{QString(), 2}} << "anything" << 2 << true;
    QTest::newRow("empty key spares severe") << Map{{QString(), 2}} << "anything" << 1 << false;
    // Both keys occur in the text, but at level 3 only the second entry drops it (3 < 6, 3 >= 1).
    // The search has to go on after a match that does not drop, since QHash gives no order in
    // which the entries are met.
    QTest::newRow("other entry still drops")
        << Map{{QStringLiteral("tick"), 6}, {QStringLiteral("heart"), 1}} << "heart tick" << 3 << true;
    // Thresholds compare as signed numbers: 0 >= -1 drops the message. Converted to unsigned, -1
    // would become 4294967295 and the message would pass.
    QTest::newRow("signed threshold") << Map{{QStringLiteral("x"), -1}} << "x" << 0 << true;
}

void tst_RecordFormat::ignoreRule()
{
    // The alias is needed because QFETCH is a macro: the comma in QHash<QString, int> would split
    // the type into two arguments.
    QFETCH(IgnoreMap, map);
    QFETCH(QString, text);
    QFETCH(int, level);
    QFETCH(bool, ignored);
    QCOMPARE(format::isIgnored(map, text, level), ignored);
}

void tst_RecordFormat::messageTypeLevel_data()
{
    // Both enums travel as int, so neither needs a metatype declaration, and the table can also
    // hold values that are no QtMsgType at all.
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("level");
    // Qt numbers its types debug 0, warning 1, critical 2, fatal 3, info 4, which is not an order
    // of severity, so the level has to come from a mapping and not from arithmetic.
    QTest::newRow("debug") << int(QtDebugMsg) << int(Debug);
    QTest::newRow("warning") << int(QtWarningMsg) << int(Warning);
    QTest::newRow("critical") << int(QtCriticalMsg) << int(Error);
    QTest::newRow("fatal") << int(QtFatalMsg) << int(Fatal);
    QTest::newRow("info") << int(QtInfoMsg) << int(Info);
    // A type outside Qt's enum falls back to Info, whether it lies above or below the known
    // values.
    QTest::newRow("5") << 5 << int(Info);
    QTest::newRow("negative") << -1 << int(Info);
}

void tst_RecordFormat::messageTypeLevel()
{
    QFETCH(int, type);
    QFETCH(int, level);
    QCOMPARE(int(format::levelForMessageType(QtMsgType(type))), level);
}

void tst_RecordFormat::functionName_data()
{
    QTest::addColumn<QByteArray>("signature");
    // A separate flag is needed for the null case: constData() of a null QByteArray points to an
    // empty string and never returns nullptr.
    QTest::addColumn<bool>("null");
    QTest::addColumn<QString>("name");
    // The name is what stands between the last blank before the first parenthesis and that
    // parenthesis. For this row the text before it is "void Foo::bar", and the part after the
    // blank is "Foo::bar"; arguments and a trailing const are gone with the cut.
    QTest::newRow("member") << QByteArray("void Foo::bar(int)") << false << "Foo::bar";
    QTest::newRow("static") << QByteArray("static void ns::Cls::fn(const QString &)") << false << "ns::Cls::fn";
    QTest::newRow("reference result") << QByteArray("const QString & Foo::name() const") << false << "Foo::name";
    QTest::newRow("const member") << QByteArray("int Foo::count() const") << false << "Foo::count";
    QTest::newRow("no parenthesis") << QByteArray("compute") << false << "compute";
    // A parenthesis at the very start does not end the name, so the signature stays whole and only
    // the part up to its last blank is removed.
    QTest::newRow("leading parenthesis") << QByteArray("(anonymous namespace)::compute(int)") << false
                                         << "namespace)::compute(int)";
    // The text before the parenthesis ends in a blank here, so nothing is left after the last
    // blank and the name is empty.
    QTest::newRow("blank before parenthesis") << QByteArray("void Foo::bar (int)") << false << "";
    QTest::newRow("empty") << QByteArray("") << false << "";
    QTest::newRow("null") << QByteArray() << true << "";
    QTest::newRow("utf8") << QByteArray("void K\xc3\xa4se::f()") << false << QString::fromUtf8("K\xc3\xa4se::f");
}

void tst_RecordFormat::functionName()
{
    QFETCH(QByteArray, signature);
    QFETCH(bool, null);
    QFETCH(QString, name);
    const QString got = format::functionNameFromSignature(null ? nullptr : signature.constData());
    QCOMPARE(got, name);
}

void tst_RecordFormat::nulCut_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("text");
    QTest::newRow("no NUL") << "plain text"
                            << "plain text";
    // The length is passed because fromUtf8 would otherwise stop at the NUL itself, and the case
    // would never reach cutAtNul: 3 + 1 + 3 = 7 bytes.
    QTest::newRow("NUL in the middle") << QString::fromUtf8("abc\0def", 7) << "abc";
    QTest::newRow("NUL first") << QString::fromUtf8("\0def", 4) << "";
    QTest::newRow("empty") << ""
                           << "";
}

void tst_RecordFormat::nulCut()
{
    QFETCH(QString, message);
    QFETCH(QString, text);
    QCOMPARE(format::cutAtNul(message), text);
}

void tst_RecordFormat::utf8MatchesQt_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("ascii") << "disk full";
    // The literal is split before the e because a hex escape takes in all hex digits that follow:
    // \x9fe would be read as one escape. The same holds for the splits before f and d further
    // down.
    QTest::newRow("latin1") << QString::fromUtf8("Gr\xc3\xbc\xc3\x9f"
                                                 "e");
    QTest::newRow("cjk") << QString::fromUtf8("\xe6\x97\xa5\xe6\x9c\xac");
    QTest::newRow("emoji pair") << QString::fromUtf8("\xf0\x9f\x98\x80!");
    // A surrogate without its partner has no UTF-8 form. No expected bytes are written down for
    // such rows; whatever toUtf8 puts in its place is what the encoder has to produce.
    QTest::newRow("lone high") << (QString(QChar(0xD800)) + QLatin1Char('a'));
    QTest::newRow("lone low") << QString(QChar(0xDC00));
    QTest::newRow("high at end") << (QLatin1String("x") + QChar(0xDBFF));
    QTest::newRow("reversed pair") << (QString(QChar(0xDC00)) + QChar(0xD800));
    // Code units on both sides of each change in encoded length: 0x7F takes one byte, 0x80 and
    // 0x7FF two, 0x800 and 0xFFFF three, so this row encodes to 11 bytes.
    QTest::newRow("bmp edge") << (QString(QChar(0x7F)) + QChar(0x80) + QChar(0x7FF) + QChar(0x800) + QChar(0xFFFF));
    QTest::newRow("empty") << "";
    QTest::newRow("ascii runs around others") << QString::fromUtf8("abcde\xc3\xa9"
                                                                   "fghijkl\xe2\x82\xac"
                                                                   "mn\xf0\x9f\x98\x80xyz");
    QTest::newRow("non-ascii in last unit of a block") << QString::fromUtf8("abc\xc3\xa9"
                                                                            "defg");
    // Long ASCII runs go sixteen code units at a time: every length around a
    // block, and every kind of other unit at each place in and around a block.
    const QString ascii = QStringLiteral("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!~");
    // The sample string has 64 characters, so the last length uses all of it as four full blocks.
    // 15 never fills a block, 16 fills one exactly and 17 leaves a single unit over.
    for (int length : {15, 16, 17, 31, 32, 33, 64})
        QTest::addRow("ascii %d", length) << ascii.left(length);
    // The kinds of unit that must end an ASCII run. 0x100 has a low byte of zero, so a check that
    // looked at low bytes only would take it for ASCII.
    const struct
    {
        const char *name;
        QString units;
    } others[] = {
        {"0x80", QString(QChar(0x80))},        {"0xFF", QString(QChar(0xFF))},
        {"0x100", QString(QChar(0x100))},      {"0x7FF", QString(QChar(0x7FF))},
        {"0xFFFF", QString(QChar(0xFFFF))},    {"pair", QString::fromUtf8("\xf0\x9f\x98\x80")},
        {"lone high", QString(QChar(0xD800))}, {"lone low", QString(QChar(0xDFFF))},
    };
    for (const auto &other : others) {
        // 15 and 31 are the last units of a block, so a surrogate pair placed there has its second
        // half in the next one. The eight kinds at eleven places give 88 rows.
        for (int at : {0, 1, 7, 8, 14, 15, 16, 17, 31, 32, 40}) {
            QString text = ascii.left(48);
            // Replacing as many units as are put in keeps the text at 48 units, so the block
            // boundaries stay in place for the pair as well.
            text.replace(at, other.units.size(), other.units);
            QTest::addRow("%s at %d", other.name, at) << text;
        }
    }
    // Two-byte characters with at most two ASCII units between them, so no long ASCII run ever
    // forms.
    QTest::newRow("non-ascii throughout") << QString::fromUtf8("\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 "
                                                               "\xd0\xbc\xd0\xb8\xd1\x80, "
                                                               "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 "
                                                               "\xd0\xbc\xd0\xb8\xd1\x80!");
}

void tst_RecordFormat::utf8MatchesQt()
{
    QFETCH(QString, text);
    // Three bytes for each code unit is the most UTF-8 can need: a surrogate pair takes four bytes
    // for its two units. The extra byte keeps the buffer from being empty when the text is.
    QByteArray out(3 * text.size() + 1, '\0');
    char *end = format::encodeUtf8(text, out.data());
    // encodeUtf8 returns the position after the last byte written, and the distance from the start
    // is the encoded length.
    out.truncate(int(end - out.constData()));
    QCOMPARE(out, text.toUtf8());
    // The size counted without encoding must equal the number of bytes actually written, with
    // unpaired surrogates too.
    QCOMPARE(format::utf8Size(text), qint64(out.size()));
}

void tst_RecordFormat::clockMatchesQt()
{
    // Seconds times 1000 do not fit in 32 bits: a product formed in time_t or
    // long goes wrong on 32-bit ARM only.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    // Read between two readings of Qt's clock. Both bounds are inclusive because all three
    // readings can fall within the same millisecond.
    const qint64 now = format::currentMSecsSinceEpoch();
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    QVERIFY2(before <= now && now <= after,
             qPrintable(QStringLiteral("%1 not in [%2, %3]").arg(now).arg(before).arg(after)));
}

void tst_RecordFormat::timestampMatchesQDateTime_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<qint64>("msecs");
    const QByteArray berlin("Europe/Berlin");
    const QByteArray newYork("America/New_York");
    const qint64 springBerlin = 1774746000000LL; // 2026-03-29 01:00:00 UTC: 02:00 CET becomes 03:00 CEST
    const qint64 autumnBerlin = 1792890000000LL; // 2026-10-25 01:00:00 UTC: 03:00 CEST becomes 02:00 CET
    QTest::newRow("UTC epoch") << QByteArray("UTC") << qint64(0);
    QTest::newRow("UTC millis 999") << QByteArray("UTC") << qint64(1551794829999LL);
    QTest::newRow("UTC next second") << QByteArray("UTC") << qint64(1551794830000LL);
    // The last millisecond of 2025 and the first of 2026, where every field of the date and time
    // changes at once.
    QTest::newRow("UTC end of year") << QByteArray("UTC") << qint64(1767225599999LL);
    QTest::newRow("UTC new year") << QByteArray("UTC") << qint64(1767225600000LL);
    QTest::newRow("UTC leap day") << QByteArray("UTC") << qint64(1709164800123LL);
    // One millisecond apart, the local text jumps from 01:59:59.999 to 03:00:00.000.
    QTest::newRow("Berlin before spring") << berlin << springBerlin - 1;
    QTest::newRow("Berlin after spring") << berlin << springBerlin;
    // Here the local clock goes back: 02:59:59.999 is followed by 02:00:00.000, so local times
    // repeat and the text is not in ascending order.
    QTest::newRow("Berlin before autumn") << berlin << autumnBerlin - 1;
    QTest::newRow("Berlin after autumn") << berlin << autumnBerlin;
    QTest::newRow("Berlin midnight") << berlin << qint64(1766358000000LL);
    QTest::newRow("Berlin day before midnight") << berlin << qint64(1766357999999LL);
    // The same hour as Berlin's midnight above, read further west: 2025-12-21 18:00:00.042 in New
    // York.
    QTest::newRow("New York") << newYork << qint64(1766358000042LL);
    // POSIX zone strings count the offset westwards, so -05:30 lies five and a half hours east of
    // UTC and this instant reads 04:30:01.042.
    QTest::newRow("fixed offset") << QByteArray("XYZ-05:30") << qint64(1766358001042LL);
}

void tst_RecordFormat::timestampMatchesQDateTime()
{
    QFETCH(QByteArray, zone);
    QFETCH(qint64, msecs);
    // Set before either side is computed, since both the expected text and timestampText depend on
    // the local zone.
    testsupport::ScopedTimeZone tz(zone);
    const QString expected
        = QDateTime::fromMSecsSinceEpoch(msecs, Qt::LocalTime).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    QCOMPARE(format::timestampText(msecs), expected);
}

void tst_RecordFormat::timestampAcrossChanges_data()
{
    // A change of day or of offset at a fixed instant, in a zone of its own;
    // the offsets (seconds east of UTC) before and after it.
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<qint64>("changeAt");
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("after");
    // POSIX rules instead of zone names: daylight saving runs from the last Sunday in March, at
    // the default 02:00, to the last Sunday in October at 03:00 daylight time.
    const QByteArray europe("CET-1CEST,M3.5.0,M10.5.0/3");
    // From the second Sunday in March to the first Sunday in November, both at 02:00 local time.
    // In 2026 that is 07:00 UTC in spring and 06:00 UTC in autumn, the two instants used below.
    const QByteArray america("EST5EDT,M3.2.0,M11.1.0");
    // The offset stays the same in this row and the next; what changes at the instant is the
    // second, or the whole date.
    QTest::newRow("second, UTC") << QByteArray("UTC0") << qint64(1551794830000LL) << 0 << 0;
    QTest::newRow("year, UTC") << QByteArray("UTC0") << qint64(1767225600000LL) << 0 << 0;
    // 2025-12-22 00:00 local time.
    QTest::newRow("day, east of UTC") << QByteArray("LOC-05:30") << qint64(1766341800000LL) << 19800 << 19800;
    // The offset column has the opposite sign of the zone string: LOC+09:30 is 9.5 hours west,
    // hence -34200 seconds.
    QTest::newRow("day, west of UTC") << QByteArray("LOC+09:30") << qint64(1766395800000LL) << -34200 << -34200;
    QTest::newRow("daylight saving starts, east") << europe << qint64(1774746000000LL) << 3600 << 7200;
    QTest::newRow("daylight saving ends, east") << europe << qint64(1792890000000LL) << 7200 << 3600;
    QTest::newRow("daylight saving starts, west") << america << qint64(1772953200000LL) << -18000 << -14400;
    QTest::newRow("daylight saving ends, west") << america << qint64(1793512800000LL) << -14400 << -18000;
}

void tst_RecordFormat::timestampAcrossChanges()
{
    // One thread's timestamps, in order, across the change: the text of the
    // second in use is kept, and each one still shows its own offset. The
    // expected text is worked out from the offset alone.
    QFETCH(QByteArray, zone);
    QFETCH(qint64, changeAt);
    QFETCH(int, before);
    QFETCH(int, after);
    testsupport::ScopedTimeZone tz(zone);
    QVector<qint64> instants;
    // Steps of 97 ms give about ten instants in each second, so kept text is used again with new
    // milliseconds. Near the change every millisecond is taken; together the three loops yield 52
    // instants in ascending order.
    for (qint64 msecs = changeAt - 2000; msecs < changeAt - 5; msecs += 97)
        instants << msecs;
    for (qint64 msecs = changeAt - 5; msecs <= changeAt + 5; ++msecs)
        instants << msecs;
    for (qint64 msecs = changeAt + 101; msecs < changeAt + 2000; msecs += 97)
        instants << msecs;
    for (const qint64 msecs : qAsConst(instants)) {
        // The instant of the change already belongs to the new offset, hence < and not <=.
        const QByteArray expected = testsupport::timestampAtOffset(msecs, msecs < changeAt ? before : after);
        QCOMPARE(format::timestampText(msecs).toLatin1(), expected);
        // Qt has to arrive at the same text from the zone string, which also backs the offsets
        // entered in the table.
        QCOMPARE(QDateTime::fromMSecsSinceEpoch(msecs, Qt::LocalTime)
                     .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))
                     .toLatin1(),
                 expected);
    }
}

void tst_RecordFormat::shortRecordBytes_data()
{
    QTest::addColumn<uint>("level");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("record");
    // A short record is the 23-character timestamp, the label in brackets, a blank, the text and
    // one line feed: 23 + 8 + 9 + 1 = 41 bytes here.
    QTest::newRow("warning") << 3u << "disk full" << QByteArray("2019-03-05 14:07:09.042[WARN ] disk full\n");
    // Place markers in a message are plain text. Building the record with QString::arg after the
    // message is in place would replace them.
    QTest::newRow("percent args stay") << 2u << "%1 and %2" << QByteArray("2019-03-05 14:07:09.042[ERROR] %1 and %2\n");
    // A line break inside the text is kept as it is; only the final one is added by the layout.
    QTest::newRow("line breaks") << 4u << "a\nb" << QByteArray("2019-03-05 14:07:09.042[INFO ] a\nb\n");
    QTest::newRow("other level") << 7u << "x" << QByteArray("2019-03-05 14:07:09.042[OTHER] x\n");
    QTest::newRow("empty") << 6u << "" << QByteArray("2019-03-05 14:07:09.042[VERB ] \n");
    QTest::newRow("non-ascii") << 5u << QString::fromUtf8("\xc3\xa9t\xc3\xa9")
                               << QByteArray("2019-03-05 14:07:09.042[DEBUG] \xc3\xa9t\xc3\xa9\n");
    QTest::newRow("long") << 4u << QString(2000, QLatin1Char('z'))
                          << QByteArray("2019-03-05 14:07:09.042[INFO ] ") + QByteArray(2000, 'z') + '\n';
}

void tst_RecordFormat::shortRecordBytes()
{
    QFETCH(uint, level);
    QFETCH(QString, text);
    QFETCH(QByteArray, record);
    testsupport::ScopedTimeZone tz("UTC");
    format::RecordLine line;
    line.build(1551794829042LL, level, text); // 2019-03-05 14:07:09.042 UTC
    QCOMPARE(QByteArray(line.record(), line.recordSize()), record);
    const QLatin1String colour = format::levelColour(level);
    // The console form is the level's colour sequence, a blank and then the same bytes as the
    // record, line feed included.
    QCOMPARE(QByteArray(line.console(), line.consoleSize()), QByteArray(colour.data(), colour.size()) + ' ' + record);
    // The message form leaves out timestamp and label but still ends in a line feed.
    QCOMPARE(QByteArray(line.message(), line.messageSize()), text.toUtf8() + '\n');
}

void tst_RecordFormat::detailedLayout_data()
{
    QTest::addColumn<QString>("function");
    QTest::addColumn<uint>("line");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("nullFile");
    QTest::addColumn<QString>("expected");
    const QString ts = QStringLiteral("2019-03-05 14:07:09.042");
    // The function is padded to 35 characters, the line number to five digits and the file name,
    // without its folders, to 20: "start" gets 30 blanks and "main.cpp" 12.
    QTest::newRow("worked example") << "start" << 42u << QByteArray("src/app/main.cpp") << false
                                    << ts + "[INFO ][start" + QString(30, ' ') + "@00042 main.cpp" + QString(12, ' ')
            + "] ready";
    // Only the function column has a hard width: 40 characters are cut to 35. The line number and
    // the file name in the next rows have a minimum width and push the bracket to the right when
    // they are longer.
    QTest::newRow("function cut") << QString(40, 'f') << 1u << QByteArray("a.cpp") << false
                                  << ts + "[INFO ][" + QString(35, 'f') + "@00001 a.cpp" + QString(15, ' ') + "] ready";
    QTest::newRow("line not cut") << "f" << 1234567u << QByteArray("a.cpp") << false
                                  << ts + "[INFO ][f" + QString(34, ' ') + "@1234567 a.cpp" + QString(15, ' ')
            + "] ready";
    QTest::newRow("file not cut") << "f" << 0u << QByteArray("dir/" + QByteArray(25, 'n')) << false
                                  << ts + "[INFO ][f" + QString(34, ' ') + "@00000 " + QString(25, 'n') + "] ready";
    QTest::newRow("backslash folders") << "f" << 7u << QByteArray("C:\\src\\win.cpp") << false
                                       << ts + "[INFO ][f" + QString(34, ' ') + "@00007 win.cpp" + QString(13, ' ')
            + "] ready";
    // Both kinds of slash separate folders, and the last one of either kind decides: what follows
    // it is d.cpp.
    QTest::newRow("slash then backslash")
        << "f" << 7u << QByteArray("a\\b/c\\d.cpp") << false
        << ts + "[INFO ][f" + QString(34, ' ') + "@00007 d.cpp" + QString(15, ' ') + "] ready";
    // Without a file the column is still filled with 20 blanks, so the message starts where it
    // does in other records.
    QTest::newRow("null file") << "f" << 7u << QByteArray() << true
                               << ts + "[INFO ][f" + QString(34, ' ') + "@00007 " + QString(20, ' ') + "] ready";
}

void tst_RecordFormat::detailedLayout()
{
    QFETCH(QString, function);
    QFETCH(uint, line);
    QFETCH(QByteArray, file);
    QFETCH(bool, nullFile);
    QFETCH(QString, expected);
    // The timestamp comes in as text, so no time zone has to be set. 35 and 20 are the widths of
    // the function and file columns.
    const QString got = format::detailedRecord(QStringLiteral("2019-03-05 14:07:09.042"), Info, QStringLiteral("ready"),
                                               function, line, nullFile ? nullptr : file.constData(), 35, 20);
    QCOMPARE(got, expected);
}

void tst_RecordFormat::detailedRecordLineViews()
{
    testsupport::ScopedTimeZone tz("UTC");
    format::RecordLine line;
    line.buildDetailed(1551794829042LL, Error, QStringLiteral("disk full"), QStringLiteral("main"), 9, "x/y.cpp", 35,
                       20);
    // detailedLayout checks this text against literals, so it can serve as the reference here;
    // what is tested are the three forms that RecordLine derives from it.
    const QString expected
        = format::detailedRecord(QStringLiteral("2019-03-05 14:07:09.042"), Error, QStringLiteral("disk full"),
                                 QStringLiteral("main"), 9, "x/y.cpp", 35, 20);
    // detailedRecord returns the line without its end; buildDetailed adds the line feed.
    QCOMPARE(QByteArray(line.record(), line.recordSize()), expected.toUtf8() + '\n');
    QCOMPARE(QByteArray(line.message(), line.messageSize()), QByteArray("disk full\n"));
    QCOMPARE(QByteArray(line.console(), line.consoleSize()), "\x1b[1;31m " + expected.toUtf8() + '\n');
}

void tst_RecordFormat::recordSizeCannotOverflow_data()
{
    QTest::addColumn<qint64>("fixedBytes");
    QTest::addColumn<qint64>("textUnits");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<qint64>("size");
    // Held in 64 bits so that intMax + 1 in a row below is an ordinary value and not an overflow.
    const qint64 intMax = std::numeric_limits<int>::max();
    const qint64 int64Max = std::numeric_limits<qint64>::max();
    QTest::newRow("empty") << qint64(40) << qint64(0) << intMax << qint64(40);
    // The size is the fixed bytes plus three bytes for each code unit, the most UTF-8 can need: 40
    // + 3 * 9 = 67. If that is above the limit, the result is -1.
    QTest::newRow("short") << qint64(40) << qint64(9) << intMax << qint64(67);
    // 3 * 715,827,883 = 2,147,483,649: once the overflow that crashed.
    QTest::newRow("largest alone") << qint64(0) << qint64(715827882) << intMax << qint64(2147483646);
    QTest::newRow("one unit more") << qint64(0) << qint64(715827883) << intMax << qint64(-1);
    // The limit itself is allowed: 40 + 3 * 715,827,869 is exactly 2,147,483,647. One more unit
    // goes over it.
    QTest::newRow("largest with the short layout's bytes")
        << qint64(40) << qint64(715827869) << intMax << qint64(2147483647);
    QTest::newRow("one over with them") << qint64(40) << qint64(715827870) << intMax << qint64(-1);
    QTest::newRow("largest QString") << qint64(40) << qint64(intMax / 2) << intMax << qint64(-1);
    QTest::newRow("int max units") << qint64(40) << intMax << intMax << qint64(-1);
    QTest::newRow("fixed over the limit") << intMax + 1 << qint64(0) << intMax << qint64(-1);
    // Three times this count does not fit in 64 bits either, so the check has to be made before
    // multiplying, for instance by dividing the room that is left by three.
    QTest::newRow("64-bit limit, huge units") << qint64(8) << int64Max / 2 << int64Max << qint64(-1);
    // int64Max - 1 is divisible by three, so this size comes to int64Max exactly.
    QTest::newRow("64-bit limit, largest")
        << qint64(1) << (int64Max - 1) / 3 << int64Max << qint64(1) + (int64Max - 1) / 3 * 3;
    // A negative count is refused; plain arithmetic would give 40 - 3 = 37 and a buffer that looks
    // valid.
    QTest::newRow("negative units") << qint64(40) << qint64(-1) << intMax << qint64(-1);
}

// The size of a record buffer, for every message length a QString can have.
void tst_RecordFormat::recordSizeCannotOverflow()
{
    QFETCH(qint64, fixedBytes);
    QFETCH(qint64, textUnits);
    QFETCH(qint64, limit);
    QFETCH(qint64, size);
    QCOMPARE(format::widestRecordSize(fixedBytes, textUnits, limit), size);
}

void tst_RecordFormat::utf8Cut_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("cut");
    // Bytes that fit within the limit are kept whole; the limit is a count of bytes, not of
    // characters.
    QTest::newRow("fits") << QByteArray("abc") << 3 << 3;
    QTest::newRow("ASCII") << QByteArray("abcdef") << 4 << 4;
    // "ä" is C3 A4, "€" E2 82 AC, the thermometer F0 9F 8C A1.
    QTest::newRow("before a two-byte character") << QByteArray("ab\xc3\xa4") << 3 << 2;
    QTest::newRow("after a two-byte character") << QByteArray("ab\xc3\xa4x") << 4 << 4;
    QTest::newRow("inside a three-byte character") << QByteArray("a\xe2\x82\xac") << 3 << 1;
    // The farthest a cut has to move in valid UTF-8: three bytes, from 4 back to 1.
    QTest::newRow("inside a four-byte character") << QByteArray("a\xf0\x9f\x8c\xa1") << 4 << 1;
    // These are all continuation bytes, so there is no character start to go back to and the cut
    // stays at the limit instead of dropping to 0.
    QTest::newRow("no character starts within reach") << QByteArray("\x82\x82\x82\x82") << 2 << 2;
}

void tst_RecordFormat::utf8Cut()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, limit);
    QFETCH(int, cut);
    QCOMPARE(format::utf8Cut(bytes.constData(), bytes.size(), limit), cut);
}

// Runs without an application object, as the tests need neither an event loop nor a GUI.
QTEST_APPLESS_MAIN(tst_RecordFormat)
#include "tst_recordformat.moc"
