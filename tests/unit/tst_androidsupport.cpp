// SPDX-License-Identifier: MIT
// The pure pieces of the Android build, tested everywhere: logcat priority,
// tag, the cutting of a record into entries, the log folder below the app data
// folder.
#include "console/androidsupport.h"

#include <QtTest>

using namespace utility::logs;

namespace {

// Every entry of text, as the console sink hands them to logcat.
QList<QByteArray> entriesOf(const QByteArray &text, int limit)
{
    // Each round takes one entry off the front until nothing is left.
    QList<QByteArray> entries;
    const char *data = text.constData();
    int size = text.size();
    // The loop tests its condition at the end so that an empty record still gives one entry, an
    // empty one.
    do {
        // length is what gets printed, consumed is how far to move on. They differ by a line feed
        // that is dropped at a cut: "ab\ncd\nefghij" with limit 10 gives length 5 and consumed 6.
        const android::Entry next = android::nextEntry(data, size, limit);
        // Without progress the loop would never end, and counts beyond the remaining size would
        // read past the text. The marker entry makes the comparison fail instead.
        if ((size > 0 && next.consumed <= 0) || next.length > next.consumed || next.consumed > size)
            return entries << QByteArray("<no progress>");
        entries << QByteArray(data, next.length);
        data += next.consumed;
        size -= next.consumed;
    } while (size > 0);
    return entries;
}

// Bytes that are not valid UTF-8 decode to the replacement character, which encodes to other
// bytes, so half a character does not survive the round trip.
bool isWholeUtf8(const QByteArray &bytes)
{
    return QString::fromUtf8(bytes).toUtf8() == bytes;
}

// n bytes of 'a' with the UTF-8 of character c starting at byte at.
QByteArray withCharacterAt(int n, int at, const QString &c)
{
    // As many bytes are replaced as inserted, so the size stays n as long as the character ends
    // within the text.
    QByteArray text(n, 'a');
    const QByteArray bytes = c.toUtf8();
    text.replace(at, bytes.size(), bytes);
    return text;
}

} // namespace

class tst_AndroidSupport : public QObject
{
    Q_OBJECT

private slots:
    void priority_data();
    void priority();
    void tag_data();
    void tag();
    void limitLeavesRoomForTag_data();
    void limitLeavesRoomForTag();
    void entries_data();
    void entries();
    void longRecordArrivesWhole_data();
    void longRecordArrivesWhole();
    void folder_data();
    void folder();
};

// Smaller levels are more severe, larger priorities are. Exception and Error share 6, and from
// level 6 upwards the answer stays 2.
void tst_AndroidSupport::priority_data()
{
    QTest::addColumn<uint>("level");
    QTest::addColumn<int>("priority");
    QTest::newRow("Fatal") << 0u << 7;
    QTest::newRow("Exception") << 1u << 6;
    QTest::newRow("Error") << 2u << 6;
    QTest::newRow("Warning") << 3u << 5;
    QTest::newRow("Info") << 4u << 4;
    QTest::newRow("Debug") << 5u << 3;
    QTest::newRow("Verbose") << 6u << 2;
    QTest::newRow("7") << 7u << 2;
    // As a signed number this level would be -1 and could pass for something below Fatal.
    QTest::newRow("max") << 0xFFFFFFFFu << 2;
}

void tst_AndroidSupport::priority()
{
    QFETCH(uint, level);
    QFETCH(int, priority);
    QCOMPARE(int(android::priorityForLevel(level)), priority);
}

void tst_AndroidSupport::tag_data()
{
    // The chosen tag comes first, then the application name, then the fixed "liblogs", so there is
    // always a tag to log under.
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("application");
    QTest::addColumn<QString>("tag");
    QTest::newRow("application name") << QString() << "myapp"
                                      << "myapp";
    QTest::newRow("chosen tag wins") << "mytag"
                                     << "myapp"
                                     << "mytag";
    QTest::newRow("chosen tag, no application name") << "mytag" << QString() << "mytag";
    QTest::newRow("neither") << QString() << QString() << "liblogs";
    QTest::newRow("empty chosen tag is none") << ""
                                              << "myapp"
                                              << "myapp";
}

void tst_AndroidSupport::tag()
{
    QFETCH(QString, chosen);
    QFETCH(QString, application);
    QFETCH(QString, tag);
    QCOMPARE(android::logcatTag(chosen, application), tag);
}

// Tag and entry share 4065 bytes, and an entry never gets more than 4000. A tag of 65 bytes still
// leaves 4000, one of 66 leaves 3999.
void tst_AndroidSupport::limitLeavesRoomForTag_data()
{
    QTest::addColumn<int>("tagBytes");
    QTest::addColumn<int>("limit");
    QTest::newRow("empty") << 0 << 4000;
    QTest::newRow("short") << 7 << 4000;
    QTest::newRow("longest with 4000") << 65 << 4000;
    QTest::newRow("one more") << 66 << 3999;
    // The subtraction would go far below zero here; 256 is the floor, so an entry can always take
    // some bytes.
    QTest::newRow("huge") << 100000 << 256;
}

void tst_AndroidSupport::limitLeavesRoomForTag()
{
    QFETCH(int, tagBytes);
    QFETCH(int, limit);
    QCOMPARE(android::entryLimit(tagBytes), limit);
}

void tst_AndroidSupport::entries_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QList<QByteArray>>("expected");
    // Exactly as long as the limit of 10 used in these rows, so one more byte forces a cut.
    const QByteArray ten("0123456789");
    QTest::newRow("empty: one empty entry") << QByteArray() << 10 << QList<QByteArray>{QByteArray()};
    QTest::newRow("short") << QByteArray("abc") << 10 << QList<QByteArray>{"abc"};
    QTest::newRow("exactly the limit") << ten << 10 << QList<QByteArray>{ten};
    QTest::newRow("line feeds inside one entry stay") << QByteArray("a\nb\nc") << 10 << QList<QByteArray>{"a\nb\nc"};
    QTest::newRow("one byte over") << ten + "x" << 10 << QList<QByteArray>{ten, "x"};
    // Line feeds stand at 2 and 5, and the last one in reach wins. The entry ends before it, the
    // line feed is dropped, and the remaining 6 bytes fit whole.
    QTest::newRow("after the last line feed in reach")
        << QByteArray("ab\ncd\nefghij") << 10 << QList<QByteArray>{"ab\ncd", "efghij"};
    // The line feed is byte 11, one past the limit, yet it is used: ten bytes are printed and
    // eleven consumed, so the next entry does not begin with an empty line.
    QTest::newRow("line feed just past the limit") << ten + "\nxy" << 10 << QList<QByteArray>{ten, "xy"};
    // Here the line feed is byte 12 and out of reach, so the cut falls after ten bytes. The rest
    // fits into one entry and keeps its line feed.
    QTest::newRow("line feed beyond reach") << ten + "x\ny" << 10 << QList<QByteArray>{ten, "x\ny"};
    // Cutting at a line feed in first place would give an empty entry, so it is not taken as a cut
    // and stays in the text.
    QTest::newRow("leading line feed only: cut at the limit")
        << QByteArray("\n123456789abc") << 10 << QList<QByteArray>{"\n123456789", "abc"};
    // The é occupies bytes 9 and 10, counted from 0. A cut at 10 would halve it, so the entry
    // stops at 9.
    QTest::newRow("two-byte character across the cut")
        << QByteArray("abcdefghi\xc3\xa9z") << 10 << QList<QByteArray>{"abcdefghi", "\xc3\xa9z"};
    QTest::newRow("three-byte character across the cut")
        << QByteArray("abcdefgh\xe2\x82\xac") << 10 << QList<QByteArray>{"abcdefgh", "\xe2\x82\xac"};
    // The longest step back: the character starts at 7, so three bytes of the limit go unused.
    QTest::newRow("four-byte character across the cut")
        << QByteArray("abcdefg\xf0\x9f\x98\x80") << 10 << QList<QByteArray>{"abcdefg", "\xf0\x9f\x98\x80"};
    // The character's last byte is the tenth, so nothing has to be held back.
    QTest::newRow("character ending at the limit")
        << QByteArray("abcdefg\xe2\x82\xac!") << 10 << QList<QByteArray>{"abcdefg\xe2\x82\xac", "!"};
    // Only continuation bytes, so there is no start to go back to. Cutting at the limit keeps the
    // loop moving.
    QTest::newRow("no sequence start: cut anyway")
        << QByteArray(12, '\x80') << 10 << QList<QByteArray>{QByteArray(10, '\x80'), QByteArray(2, '\x80')};
}

void tst_AndroidSupport::entries()
{
    QFETCH(QByteArray, text);
    QFETCH(int, limit);
    QFETCH(QList<QByteArray>, expected);
    QCOMPARE(entriesOf(text, limit), expected);
}

void tst_AndroidSupport::longRecordArrivesWhole_data()
{
    QTest::addColumn<QByteArray>("text");
    const QString euro = QString::fromUtf8("\xe2\x82\xac");
    const QString smile = QString::fromUtf8("\xf0\x9f\x98\x80");
    // The first cut would fall at 4000 inside the euro sign, which then starts
    // the second entry at 3998; its cut at 7998 falls inside the smile.
    QByteArray multiByte = withCharacterAt(10000, 3998, euro);
    // Four bytes replace four, so the text stays at 10000 bytes. The smile covers 7996 to 7999,
    // and the second entry therefore ends at 7996.
    multiByte.replace(7996, 4, smile.toUtf8());
    QTest::newRow("multi-byte characters at the cuts") << multiByte;
    // Each round adds 3, 4 and 2 bytes. At 9999 the loop runs once more and stops at 10008, and
    // with no ASCII in between, each cut is near a character of several bytes.
    QByteArray allMultiByte;
    while (allMultiByte.size() < 10000)
        allMultiByte += QString(euro + smile + QStringLiteral("\u00e9")).toUtf8();
    QTest::newRow("multi-byte characters only") << allMultiByte;
}

void tst_AndroidSupport::longRecordArrivesWhole()
{
    QFETCH(QByteArray, text);
    // A tag of 7 bytes, the length of "liblogs", leaves the full 4000.
    const int limit = android::entryLimit(7);
    const QList<QByteArray> entries = entriesOf(text, limit);
    // 10000 bytes cannot fit into two entries of 4000.
    QVERIFY(entries.size() >= 3);
    QByteArray joined;
    for (const QByteArray &entry : entries) {
        QVERIFY2(entry.size() <= limit, QByteArray::number(entry.size()).constData());
        // Only a character's bytes are held back, and only the last entry is short.
        if (&entry != &entries.last())
            QVERIFY2(entry.size() > limit - 4, QByteArray::number(entry.size()).constData());
        QVERIFY2(isWholeUtf8(entry), entry.left(40).constData());
        joined += entry;
    }
    // Holds because the texts contain no line feed; one dropped at a cut would be missing from the
    // joined bytes.
    QCOMPARE(joined, text);
}

void tst_AndroidSupport::folder_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("resolved");
    const QString base = QStringLiteral("/data/user/0/org.example.app/files");
    QTest::newRow("default logs") << "logs" << base << base + "/logs";
    QTest::newRow("nested relative") << "a/b" << base << base + "/a/b";
    // The path is cleaned as well as joined: the leading dot and the trailing slash are gone.
    QTest::newRow("dot relative") << "./logs/" << base << base + "/logs";
    QTest::newRow("absolute as given") << "/sdcard/logs" << base << "/sdcard/logs";
    QTest::newRow("empty folder: the base") << "" << base << base;
    // Without a base there is nothing to resolve against, so the folder stays relative.
    QTest::newRow("no base: as given") << "logs" << QString() << "logs";
}

void tst_AndroidSupport::folder()
{
    QFETCH(QString, folder);
    QFETCH(QString, base);
    QFETCH(QString, resolved);
    QCOMPARE(android::logFolderBelow(folder, base), resolved);
}

QTEST_APPLESS_MAIN(tst_AndroidSupport)

#include "tst_androidsupport.moc"
