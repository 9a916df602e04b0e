// SPDX-License-Identifier: MIT
// The asynchronous file sink's pure parts, in anonymous memory: its records
// (the same file bytes as the synchronous sink's RecordLine), the merge of
// the rings, the header checks, the layout, and the search of a killed
// batch's bytes in the file.
#include "async/asyncbuffer.h"
#include "async/asyncrecord.h"
#include "async/asyncsink.h"
#include "record/recordformat.h"

#include <QtTest>

#include <cstring>

using namespace utility::logs;
using namespace utility::logs::detail::async;

namespace {

// Plays producer and writer of the asynchronous buffer in one thread. push() encodes records into
// a ring and moves its write cursor; formatAll() takes the write cursors as end marks and has
// formatRecords() merge the rings into file text. That text is compared with what
// format::RecordLine builds from the same values. Other tests call the decoder, the header check,
// the layout, the prefix search and the rotation cut directly. A test that needs a buffer makes
// its own, and the time zone is set once in initTestCase().
constexpr std::int64_t someInstant = 1546300800123456789LL; // 2019-01-01 00:00:00.123 UTC

// Appends a record to ring as a producer does; false when it does not fit.
bool push(Buffer &buffer, std::uint32_t ring, const RawRecord &record)
{
    RingControl &c = buffer.control(ring);
    const std::uint64_t ringBytes = buffer.ringBytes();
    // encodedSize() gives 0 for a record above half a ring. The pad in front of a record is
    // shorter than the record itself, so at half a ring both together fit once the ring is empty;
    // a larger record might never fit.
    const std::uint32_t size = encodedSize(record, ringBytes / 2);
    if (size == 0)
        return false;
    std::uint64_t w = c.write.load();
    // The cursors count bytes and are not reset at the ring's end; the mask turns them into a
    // position, which works only because ringBytes is a power of two. With 4096 bytes and w at
    // 8000 the position is 3904, which leaves 192 bytes to the end.
    const std::uint64_t contiguous = ringBytes - (w & (ringBytes - 1));
    // The pad needs room too. In that example a record of 256 bytes moves the cursor to 8000 + 192
    // + 256 = 8448, which fits only if the reader has reached 4352.
    if (w + size + (size > contiguous ? contiguous : 0) - c.read.load() > ringBytes)
        return false;
    // A record is never split at the ring's end. The pad fills the remainder so that a reader can
    // step over it, and the record starts at position 0.
    if (size > contiguous) {
        encodePad(std::uint32_t(contiguous), buffer.data(ring) + (w & (ringBytes - 1)));
        w += contiguous;
    }
    encode(record, size, buffer.data(ring) + (w & (ringBytes - 1)));
    // Stored last and once: whoever reads up to the cursor finds pad and record complete or sees
    // neither.
    c.write.store(w + size);
    return true;
}

// The record only points at the characters of text, so the string has to live, unchanged, until
// push() has encoded them.
RawRecord shortRecord(const QString &text, std::int64_t nanos, unsigned int level = 4)
{
    RawRecord r;
    r.nanos = nanos;
    r.level = level;
    r.text = text.constData();
    r.textUnits = text.size();
    return r;
}

QByteArray formatAll(const Buffer &buffer)
{
    // The ends are collected first and fix what belongs to this batch. The read cursors are not
    // moved here, so a caller who wants to use the ring again has to advance them.
    std::uint64_t ends[maxRings] = {};
    for (std::uint32_t i = 0; i < buffer.ringCount(); ++i)
        ends[i] = buffer.control(i).write.load();
    QByteArray out;
    formatRecords(buffer, ends, out);
    return out;
}

// Cuts off below the millisecond: someInstant becomes 1546300800123. RecordLine takes
// milliseconds, the raw records nanoseconds.
qint64 msecsOf(std::int64_t nanos)
{
    return qint64(nanos / 1000000000) * 1000 + (nanos % 1000000000) / 1000000;
}

} // namespace

class tst_AsyncBuffer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void sameBytesAsRecordLine_data();
    void sameBytesAsRecordLine();
    void detailedSameBytes_data();
    void detailedSameBytes();
    void mergeOrder_data();
    void mergeOrder();
    void wrapsWithPads();
    void droppedRecordText();
    void oversizedRecordRefused();
    void decodeRefusesWhatIsNotARecord_data();
    void decodeRefusesWhatIsNotARecord();
    void headerChecks_data();
    void headerChecks();
    void layout_data();
    void layout();
    void writtenPrefix_data();
    void writtenPrefix();
    void cutAtLimit_data();
    void cutAtLimit();
    void cursorsAreLockFree();
};

void tst_AsyncBuffer::initTestCase()
{
    // tzset() makes the C library read the changed variable. This has to happen before the first
    // record is formatted, or local time could depend on the machine.
    qputenv("TZ", "UTC");
    tzset();
}

void tst_AsyncBuffer::sameBytesAsRecordLine_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<uint>("level");
    QTest::newRow("ASCII") << QStringLiteral("disk full") << 2u;
    QTest::newRow("empty") << QString() << 4u;
    QTest::newRow("non-ASCII") << QString::fromUtf8("Grüße, 東京, \xF0\x9F\x98\x80 and ß") << 3u;
    QTest::newRow("multi-line") << QStringLiteral("first\nsecond\r\nthird") << 4u;
    // Large enough to need more than a small fixed buffer, and still below half a ring of this
    // buffer.
    QTest::newRow("long") << QString(20000, QLatin1Char('x')) << 5u;
    // Half of a surrogate pair has no valid UTF-8 form; both ways of formatting must replace it
    // alike.
    QTest::newRow("lone surrogate") << QString(QChar(0xD800)) + QStringLiteral("after") << 4u;
    // Catches a text that is used as a pattern for arg() instead of being copied.
    QTest::newRow("percent signs") << QStringLiteral("%1 and %2 stay") << 6u;
    QTest::newRow("level outside the table") << QStringLiteral("other") << 7u;
}

void tst_AsyncBuffer::sameBytesAsRecordLine()
{
    QFETCH(QString, text);
    QFETCH(uint, level);
    Buffer buffer;
    QVERIFY(buffer.makeAnonymous("base", 1 << 20));
    QVERIFY(push(buffer, 0, shortRecord(text, someInstant, level)));
    // The reference: the synchronous sink's line for the same instant, level and text.
    format::RecordLine line;
    line.build(msecsOf(someInstant), level, text);
    QCOMPARE(formatAll(buffer), QByteArray(line.record(), line.recordSize()));
}

void tst_AsyncBuffer::detailedSameBytes_data()
{
    QTest::addColumn<QString>("function");
    QTest::addColumn<QByteArray>("file");
    // A column of its own, because constData() of a null QByteArray still returns a valid pointer
    // and could not express a null file name.
    QTest::addColumn<bool>("nullFile");
    QTest::addColumn<uint>("line");
    QTest::newRow("usual") << QStringLiteral("start") << QByteArray("src/app/main.cpp") << false << 42u;
    // The function name is longer than its column of 35, the path uses a backslash, and the line
    // number has six digits.
    QTest::newRow("long function") << QString(50, QLatin1Char('f')) << QByteArray("a\\b.cpp") << false << 123456u;
    QTest::newRow("null file") << QStringLiteral("Foo::bar") << QByteArray() << true << 0u;
    QTest::newRow("non-ASCII names") << QString::fromUtf8("größe") << QByteArray("dir/ünï.cpp") << false << 7u;
}

void tst_AsyncBuffer::detailedSameBytes()
{
    QFETCH(QString, function);
    QFETCH(QByteArray, file);
    QFETCH(bool, nullFile);
    QFETCH(uint, line);
    const QString text = QStringLiteral("ready");
    Buffer buffer;
    QVERIFY(buffer.makeAnonymous("base", 1 << 20));
    RawRecord r = shortRecord(text, someInstant);
    r.detailed = true;
    r.line = line;
    // The same 35 and 20 are passed to buildDetailed() below; the two places have to agree.
    r.functionWidth = 35;
    r.fileWidth = 20;
    // Function and file are pointers into the fetched values as well, which stay alive until the
    // push.
    r.function = function.constData();
    r.functionUnits = function.size();
    r.file = nullFile ? nullptr : file.constData();
    r.fileBytes = nullFile ? 0 : file.size();
    QVERIFY(push(buffer, 0, r));
    format::RecordLine expected;
    expected.buildDetailed(msecsOf(someInstant), 4, text, function, line, nullFile ? nullptr : file.constData(), 35,
                           20);
    QCOMPARE(formatAll(buffer), QByteArray(expected.record(), expected.recordSize()));
}

void tst_AsyncBuffer::mergeOrder_data()
{
    // Each record: ring, nanoseconds after someInstant, its text; expected: the texts in file order.
    QTest::addColumn<QList<int>>("rings");
    QTest::addColumn<QList<int>>("offsets");
    QTest::addColumn<QStringList>("expected");
    // Ring 0 holds records 0 and 2 at 10 and 30, ring 1 holds 1 and 3 at 5 and 20. Taking the
    // earlier head each time gives 5, 10, 20, 30 and so 1, 0, 3, 2.
    QTest::newRow("by clock across rings")
        << QList<int>{0, 1, 0, 1} << QList<int>{10, 5, 30, 20} << QStringList{"1", "0", "3", "2"};
    // Record 0 is pushed first but into ring 1. At equal times the ring number decides, not the
    // order of pushing.
    QTest::newRow("ties: the lower ring first") << QList<int>{1, 0} << QList<int>{7, 7} << QStringList{"1", "0"};
    // A clock set back: each ring keeps its order, whatever its readings.
    QTest::newRow("a ring's own order kept")
        << QList<int>{0, 0, 1} << QList<int>{50, 10, 20} << QStringList{"2", "0", "1"};
}

void tst_AsyncBuffer::mergeOrder()
{
    QFETCH(QList<int>, rings);
    QFETCH(QList<int>, offsets);
    QFETCH(QStringList, expected);
    Buffer buffer;
    QVERIFY(buffer.makeAnonymous("base", 1 << 20));
    QStringList texts;
    for (int i = 0; i < rings.size(); ++i)
        texts << QString::number(i);
    // Each offset is multiplied by 1000000 before it is added to the nanoseconds, so an offset of
    // 10 lies 10 ms after someInstant.
    for (int i = 0; i < rings.size(); ++i)
        QVERIFY(push(buffer, std::uint32_t(rings[i]), shortRecord(texts[i], someInstant + offsets[i] * 1000000LL)));
    QStringList order;
    // The text begins at byte 31, behind the fixed-width front of the line; a change of that
    // format has to be followed here. The piece after the last line feed is empty and is skipped.
    for (const QByteArray &line : formatAll(buffer).split('\n')) {
        if (!line.isEmpty())
            order << QString::fromUtf8(line.mid(31));
    }
    QCOMPARE(order, expected);
}

void tst_AsyncBuffer::wrapsWithPads()
{
    // Records of every size wrap a small ring many times; each batch is whole.
    Buffer buffer;
    // The smallest buffer, 4096 bytes for each of eight rings, so that 500 records pass the ring's
    // end many times.
    QVERIFY(buffer.makeAnonymous("base", 8 * 4096));
    QCOMPARE(buffer.ringBytes(), 4096u);
    QByteArray all;
    QByteArray expected;
    std::uint64_t ends[maxRings] = {};
    // Lengths from 0 to 96 plus the number, so the space left at the ring's end varies. The number
    // makes each line unique.
    for (int i = 0; i < 500; ++i) {
        const QString text = QString(i % 97, QLatin1Char('a' + i % 26)) + QString::number(i);
        // A refused push means that the ring is full. The batch is formatted, the ring released,
        // and the same record must then fit.
        if (!push(buffer, 3, shortRecord(text, someInstant + i))) {
            for (std::uint32_t r = 0; r < buffer.ringCount(); ++r)
                ends[r] = buffer.control(r).write.load();
            formatRecords(buffer, ends, all);
            // Only after formatting: formatRecords() is given just the ends and starts from the
            // read cursors, so moving this one earlier would skip the batch.
            buffer.control(3).read.store(buffer.control(3).write.load());
            QVERIFY(push(buffer, 3, shortRecord(text, someInstant + i)));
        }
        format::RecordLine line;
        line.build(msecsOf(someInstant + i), 4, text);
        expected.append(line.record(), line.recordSize());
    }
    // The records pushed since the last full ring are still waiting.
    all += formatAll(buffer);
    const QList<QByteArray> got = all.split('\n'), want = expected.split('\n');
    // Line by line first, so a failure shows the first wrong line. The comparison of the whole
    // text then catches missing or extra lines, which qMin() leaves out.
    for (int i = 0; i < qMin(got.size(), want.size()); ++i)
        QCOMPARE(got[i], want[i]);
    QCOMPARE(all, expected);
}

void tst_AsyncBuffer::droppedRecordText()
{
    Buffer buffer;
    QVERIFY(buffer.makeAnonymous("base", 1 << 20));
    RingControl &c = buffer.control(2);
    // A marker is a head without text that carries a count. It is written at the start of ring 2
    // and published by hand, since push() takes only ordinary records.
    encodeMarker(RecordDropped, sizeof(RecordHead), someInstant, 12345, buffer.data(2));
    c.write.store(sizeof(RecordHead));
    format::RecordLine line;
    // The marker is reported as a warning, level 3, at its own time, with the count put into the
    // sentence.
    line.build(msecsOf(someInstant), 3,
               QStringLiteral("Asynchronous file sink: 12345 records dropped, its buffer was full"));
    QCOMPARE(formatAll(buffer), QByteArray(line.record(), line.recordSize()));
}

void tst_AsyncBuffer::oversizedRecordRefused()
{
    const QString text(1500, QLatin1Char('x'));
    // 1500 UTF-16 units take 3000 bytes: more than half of a 4096-byte ring, which is 2048, but
    // less than the 4096 bytes allowed with a ring of 8192.
    QCOMPARE(encodedSize(shortRecord(text, 0), 4096 / 2), 0u);
    QVERIFY(encodedSize(shortRecord(text, 0), 8192 / 2) > 0);
}

void tst_AsyncBuffer::decodeRefusesWhatIsNotARecord_data()
{
    QTest::addColumn<QByteArray>("head"); // the head's fields as written
    QTest::addColumn<int>("available");
    // Builds the raw bytes of a head, so a row can state sizes that encode() would not write.
    auto head = [](std::uint32_t bytes, std::uint32_t kind, std::uint32_t units) {
        RecordHead h{bytes, kind, 4, units, 0, 0};
        return QByteArray(reinterpret_cast<const char *>(&h), sizeof h);
    };
    QTest::newRow("shorter than its head") << head(16, RecordText, 0) << 64;
    // The head claims 128 bytes while only 64 are published; believing it would lead into bytes
    // not yet written.
    QTest::newRow("longer than what is published") << head(128, RecordText, 0) << 64;
    // Sizes have to be multiples of 8, so that the next head is aligned again.
    QTest::newRow("not aligned") << head(36, RecordText, 0) << 64;
    QTest::newRow("unknown kind") << head(32, 9, 0) << 64;
    // 100 units need 200 bytes, and the whole record has 40.
    QTest::newRow("text beyond the record") << head(40, RecordText, 100) << 64;
    // Doubled in 32 bits this count becomes 0 and would seem to fit; the check has to be done in a
    // wider type or without multiplying.
    QTest::newRow("huge text count") << head(40, RecordText, 0x80000000u) << 64;
    QTest::newRow("detail beyond the record") << head(40, RecordText | detailedFlag, 0) << 64;
    // Even the head is only half there, so its fields must not be used.
    QTest::newRow("nothing published") << head(32, RecordText, 0) << 16;
}

void tst_AsyncBuffer::decodeRefusesWhatIsNotARecord()
{
    QFETCH(QByteArray, head);
    QFETCH(int, available);
    // Aligned to 8 like the records in a ring. The zeros make the bytes behind the head defined,
    // and 256 is more than any size in the rows that could be followed by mistake.
    alignas(8) char data[256] = {};
    std::memcpy(data, head.constData(), std::size_t(head.size()));
    DecodedRecord out;
    QVERIFY(!decode(data, std::uint64_t(available), out));
}

void tst_AsyncBuffer::headerChecks_data()
{
    // The number picks the case in headerChecks(); 0 leaves the header as it was made.
    QTest::addColumn<int>("damage");
    QTest::addColumn<QByteArray>("problem");
    QTest::newRow("sound") << 0 << QByteArray();
    QTest::newRow("magic") << 1 << QByteArray("not a buffer of this library");
    QTest::newRow("version") << 2 << QByteArray("a buffer of another version");
    QTest::newRow("checksum") << 3 << QByteArray("a damaged header");
    QTest::newRow("ring count") << 4 << QByteArray("an impossible layout");
    QTest::newRow("ring size not a power of two") << 5 << QByteArray("an impossible layout");
    QTest::newRow("file size beside the layout") << 6 << QByteArray("a size that does not match its layout");
    QTest::newRow("file shorter than the header says") << 7 << QByteArray("shorter than its header says");
}

void tst_AsyncBuffer::headerChecks()
{
    QFETCH(int, damage);
    QFETCH(QByteArray, problem);
    Buffer buffer;
    QVERIFY(buffer.makeAnonymous("base", 1 << 20));
    BufferHeader &h = buffer.header();
    // Kept apart from the header because damage 7 shortens the file while the header stays sound.
    std::uint64_t fileSize = h.fileBytes;
    switch (damage) {
    case 1: h.magic[0] = 'X'; break;
    case 2: h.version = 99; break;
    case 3: h.pid ^= 1; break; // checksum not renewed
    case 4: h.ringCount = maxRings + 1; break;
    case 5: h.ringBytes = 5000; break;
    case 6: h.fileBytes += 4096; break;
    case 7: fileSize -= 1; break;
    }
    // A changed layout gets a fresh checksum, or the checksum would be reported in its place.
    // Magic and version are left without one: their own messages must come first. With damage 6
    // the file is also shorter than the header says, so the expected text shows that the layout is
    // compared before the file's size.
    if (damage != 3 && damage != 1 && damage != 2)
        h.checksum = headerChecksum(h);
    QCOMPARE(headerProblem(h, fileSize), problem);
}

void tst_AsyncBuffer::layout_data()
{
    QTest::addColumn<qint64>("total");
    QTest::addColumn<uint>("ringBytes");
    // 4 MiB shared by eight rings is 512 KiB each.
    QTest::newRow("default 4 MiB") << qint64(4 << 20) << 512u * 1024;
    // An eighth of 100 bytes is useless as a ring, so the size is raised to 4096.
    QTest::newRow("tiny: the smallest rings") << qint64(100) << 4096u;
    // An eighth would be 384 KiB; the cursor mask needs a power of two, and the next one below is
    // 256 KiB.
    QTest::newRow("not a power of two: rounded down") << qint64(3 << 20) << 256u * 1024;
    // An eighth would be 128 GiB; the size stops at 1 GiB, which still fits the 32-bit field.
    QTest::newRow("beyond the largest ring") << (qint64(1) << 40) << (1u << 30);
}

void tst_AsyncBuffer::layout()
{
    QFETCH(qint64, total);
    QFETCH(uint, ringBytes);
    std::uint32_t count = 0, bytes = 0;
    chooseLayout(total, count, bytes);
    QCOMPARE(count, 8u);
    QCOMPARE(bytes, ringBytes);
    // The whole buffer, header included, fills complete blocks of 4096 bytes.
    QCOMPARE(bufferBytes(count, bytes) % 4096, 0u);
}

void tst_AsyncBuffer::writtenPrefix_data()
{
    // Lines of 7, 8 and 9 bytes, 24 in all. They share their first five bytes with other writers'
    // lines, as records of the same year do.
    const QByteArray batch = "2019 a\n2019 bb\n2019 ccc\n";
    QTest::addColumn<QByteArray>("window");
    QTest::addColumn<QByteArray>("batch");
    QTest::addColumn<qint64>("prefix");
    QTest::addColumn<bool>("cutAtEnd");
    QTest::newRow("nothing written") << QByteArray() << batch << qint64(0) << false;
    QTest::newRow("others' records only") << QByteArray("2019 x\n") << batch << qint64(0) << false;
    // cutAtEnd tells that the match reaches the end of the window, so it is true for a complete
    // batch as well.
    QTest::newRow("all of it") << batch << batch << qint64(batch.size()) << true;
    QTest::newRow("all of it, others after") << batch + "2019 y\n" << batch << qint64(batch.size()) << false;
    QTest::newRow("others before it") << "2019 x\n" + batch << batch << qint64(batch.size()) << true;
    // The first line and six bytes of the second are there: 7 + 6 = 13.
    QTest::newRow("cut inside its second line") << QByteArray("2019 a\n2019 b") << batch << qint64(13) << true;
    // The same 13 bytes, but another record follows directly. With the first line matched whole, a
    // cut in the middle of the window is accepted.
    QTest::newRow("cut, then others") << QByteArray("2019 a\n2019 b2019 y\n") << batch << qint64(13) << false;
    // Four bytes at the very end could be the start of this batch and are counted as such.
    QTest::newRow("cut inside its first line") << QByteArray("2019 x\n2019") << batch << qint64(4) << true;
    // Six bytes agree, then the line goes on differently. An incomplete first line counts only at
    // the end of the window, so this one belongs to somebody else.
    QTest::newRow("a first line that is another's prefix") << QByteArray("2019 ab\n") << batch << qint64(0) << false;
}

void tst_AsyncBuffer::writtenPrefix()
{
    QFETCH(QByteArray, window);
    QFETCH(QByteArray, batch);
    QFETCH(qint64, prefix);
    QFETCH(bool, cutAtEnd);
    // Starts with the wrong answer, so a function that forgets to set it fails.
    bool cut = !cutAtEnd;
    QCOMPARE(qint64(findWrittenPrefix(window, batch, cut)), prefix);
    QCOMPARE(cut, cutAtEnd);
}

void tst_AsyncBuffer::cutAtLimit_data()
{
    QTest::addColumn<QList<int>>("ends"); // record ends in the batch
    QTest::addColumn<int>("from");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<int>("cut");
    // Records of 100 bytes each, given by where they end in the batch.
    const QList<int> ends{100, 200, 300, 400};
    // A size or a limit of -1 switches the check off, and the batch is written in one piece.
    QTest::newRow("size unknown: all of it") << ends << 0 << qint64(-1) << qint64(150) << 400;
    QTest::newRow("no limit: all of it") << ends << 0 << qint64(0) << qint64(-1) << 400;
    QTest::newRow("fits: all of it") << ends << 0 << qint64(0) << qint64(400) << 400;
    // The record that makes the file larger than its limit is the last before the rotation.
    QTest::newRow("passes the limit in the second record") << ends << 0 << qint64(0) << qint64(150) << 200;
    // After two records the file has 200 bytes, which is not above the limit. The third makes it
    // 300 and is the last before the rotation.
    QTest::newRow("exactly at the limit: not larger") << ends << 0 << qint64(0) << qint64(200) << 300;
    // One record is written even so, which guarantees that each call moves forward.
    QTest::newRow("already larger: one record") << ends << 0 << qint64(500) << qint64(150) << 100;
    // Counting starts behind the first 200 bytes of the batch: 50 + 100 = 150 passes 120 with the
    // next record, which ends at 300.
    QTest::newRow("from the middle") << ends << 200 << qint64(50) << qint64(120) << 300;
}

void tst_AsyncBuffer::cutAtLimit()
{
    QFETCH(QList<int>, ends);
    QFETCH(int, from);
    QFETCH(qint64, size);
    QFETCH(qint64, limit);
    QFETCH(int, cut);
    // Written with its namespaces because the test slot of the same name hides the function.
    QCOMPARE(utility::logs::detail::async::cutAtLimit(ends.toVector(), from, size, limit), cut);
}

void tst_AsyncBuffer::cursorsAreLockFree()
{
    // The 32-bit ARM build has them too (LDREXD/STREXD); a build without
    // falls back to anonymous memory rather than sharing libatomic's locks.
    QVERIFY(sharedCursorsLockFree);
    // Adding 1 has to carry into the upper half; a cursor with only 32 working bits would fall
    // back to 0.
    std::atomic<std::uint64_t> cursor{0xFFFFFFFFu};
    cursor.fetch_add(1);
    QCOMPARE(cursor.load(), std::uint64_t(1) << 32);
}

QTEST_APPLESS_MAIN(tst_AsyncBuffer)
#include "tst_asyncbuffer.moc"
