// SPDX-License-Identifier: MIT
// The codecs of compressed log files, in memory: what goes in comes out, fed
// in any pieces; a stream cut short or changed is refused.
#include "file/compression.h"

#include "testsupport.h"

#include <QtTest>

using utility::logs::detail::Codec;
using utility::logs::detail::codecBuilt;
using utility::logs::detail::decodeAll;
using utility::logs::detail::Decoder;
using utility::logs::detail::Encoder;
using utility::logs::detail::SourceIdentity;

namespace {

// Builds a deterministic sample log of exactly the asked size. The loop runs past the target by up
// to a line and the truncation then cuts it, so the last line usually ends in the middle. The same
// size gives the same bytes again, and a shorter text is a prefix of a longer one.
QByteArray logText(int bytes)
{
    QByteArray text;
    for (int n = 0; text.size() < bytes; ++n)
        text += QByteArray("2024-05-06 07:08:09.") + QByteArray::number(100 + n % 900) + "[INFO ] request "
            + QByteArray::number(n * 7919 % 100003) + " served in " + QByteArray::number(n % 97) + " ms\n";
    text.truncate(bytes);
    return text;
}

// Packs the text in pieces of the given size, which must be above zero or the loop would not
// advance. Each failure comes back as an empty array. That can't be mistaken for a packed empty
// text, because the round trip expects output even there: the loop is skipped and finish alone
// writes it.
QByteArray encode(Codec codec, const QByteArray &plain, int piece, bool withIdentity)
{
    SourceIdentity identity;
    identity.device = 0x801;
    identity.inode = 123456789;
    identity.size = quint64(plain.size());
    // The stamp is a constant, like the device and inode above, so the packed bytes don't vary
    // with the clock or the machine.
    Encoder encoder(codec, withIdentity ? &identity : nullptr, 1700000000);
    if (!encoder.isValid())
        return QByteArray();
    QByteArray out;
    for (int at = 0; at < plain.size(); at += piece) {
        // The last piece is usually shorter: 300000 bytes in pieces of 7777 make 38 full ones and
        // one of 4474.
        if (!encoder.feed(plain.constData() + at, qMin(piece, plain.size() - at), out))
            return QByteArray();
    }
    return encoder.finish(out) ? out : QByteArray();
}

} // namespace

class tst_Codec : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip_data();
    void roundTrip();
    void refusesDamage_data();
    void refusesDamage();
    void gzipMembersFollowEachOther();
};

void tst_Codec::roundTrip_data()
{
    QTest::addColumn<int>("codec");
    QTest::addColumn<QByteArray>("plain");
    QTest::addColumn<int>("piece");         // bytes fed to the encoder at a time
    QTest::addColumn<int>("decodePiece");   // bytes fed to the decoder at a time
    QTest::addColumn<bool>("withIdentity"); // a rotated file's, or a mail's

    // The codec travels through the table as an int, so the enum needs no metatype, and is cast
    // back in the test.
    for (const int codec : {int(Codec::Gzip), int(Codec::Zstd)}) {
        const char *const name = codec == int(Codec::Gzip) ? "gzip" : "zstd";
        QTest::addRow("%s: empty", name) << codec << QByteArray() << 1 << 1 << true;
        QTest::addRow("%s: one line", name) << codec << QByteArray("one line\n") << 1 << 3 << true;
        QTest::addRow("%s: 1 MiB of records, 64 KiB pieces", name)
            << codec << logText(1 << 20) << 65536 << 65536 << true;
        QTest::addRow("%s: 300 KiB of records, odd pieces", name) << codec << logText(300000) << 7777 << 1001 << true;
        QTest::addRow("%s: records, no identity", name) << codec << logText(100000) << 4096 << 4096 << false;
        QTest::addRow("%s: bytes that do not compress", name)
            << codec << testsupport::pseudoRandomBytes(200000) << 65536 << 333 << true;
        // Here a feed of 17 packed bytes can stand for thousands of zeros, so the decoder must go
        // on emitting output until that input is used up.
        QTest::addRow("%s: 4 MiB of zeros (output far larger than one piece)", name)
            << codec << QByteArray(4 << 20, '\0') << (4 << 20) << 17 << true;
    }
}

void tst_Codec::roundTrip()
{
    QFETCH(int, codec);
    QFETCH(QByteArray, plain);
    QFETCH(int, piece);
    QFETCH(int, decodePiece);
    QFETCH(bool, withIdentity);
    if (!codecBuilt(Codec(codec)))
        QSKIP("this build has no zstd codec (libzstd not found)");
    const QByteArray packed = encode(Codec(codec), plain, piece, withIdentity);
    QVERIFY(!packed.isEmpty());
    // Only the compressible rows above 100000 bytes must shrink to less than a fifth: 300000 bytes
    // to under 60000. The random row is recognised by generating the same bytes again.
    if (plain.size() > 100000 && plain != testsupport::pseudoRandomBytes(plain.size()))
        QVERIFY2(packed.size() * 5 < plain.size(), qPrintable(QString::number(packed.size())));
    Decoder decoder{Codec(codec)};
    QByteArray decoded;
    for (int at = 0; at < packed.size(); at += decodePiece) {
        QVERIFY(decoder.feed(packed.constData() + at, qMin(decodePiece, packed.size() - at), decoded));
        if (at + decodePiece < packed.size() && packed.size() > 64)
            QVERIFY(!decoder.complete() || Codec(codec) == Codec::Zstd); // zstd: a skippable frame is whole
    }
    // A successful feed only says that nothing was wrong so far; that the stream reached its end
    // must be asked separately.
    QVERIFY(decoder.complete());
    QCOMPARE(decoded.size(), plain.size());
    QVERIFY(decoded == plain);
}

void tst_Codec::refusesDamage_data()
{
    QTest::addColumn<int>("codec");
    QTest::addColumn<QString>("damage");
    for (const int codec : {int(Codec::Gzip), int(Codec::Zstd)}) {
        const char *const name = codec == int(Codec::Gzip) ? "gzip" : "zstd";
        QTest::addRow("%s: cut before its end", name) << codec << "cut";
        QTest::addRow("%s: last byte gone", name) << codec << "last";
        QTest::addRow("%s: a byte of the data changed", name) << codec << "flip";
        QTest::addRow("%s: not the codec's at all", name) << codec << "foreign";
    }
}

void tst_Codec::refusesDamage()
{
    QFETCH(int, codec);
    QFETCH(QString, damage);
    if (!codecBuilt(Codec(codec)))
        QSKIP("this build has no zstd codec (libzstd not found)");
    // Bytes that hardly compress keep the packed size near 50000, so half or two thirds of it
    // falls well inside the data and not in a header.
    const QByteArray plain = testsupport::pseudoRandomBytes(50000);
    QByteArray packed = encode(Codec(codec), plain, 65536, true);
    QVERIFY(!packed.isEmpty());
    if (damage == QLatin1String("cut"))
        packed.truncate(packed.size() / 2);
    else if (damage == QLatin1String("last"))
        packed.chop(1);
    else if (damage == QLatin1String("flip"))
        packed[packed.size() * 2 / 3] = char(packed[packed.size() * 2 / 3] ^ 0x10);
    else
        packed = plain;
    QByteArray decoded;
    QVERIFY(!decodeAll(Codec(codec), packed, decoded) || decoded != plain);
    // Stricter than the line before: a decoder that reports success with wrong bytes would pass
    // there but fails here.
    QVERIFY(!decodeAll(Codec(codec), packed, decoded));
}

// What `cat a.gz b.gz` makes, which gzip -d reads as one file.
void tst_Codec::gzipMembersFollowEachOther()
{
    const QByteArray first = logText(70000);
    // Starts 5000 bytes into the text, so the second member differs from the first, and a decoder
    // that stopped early or repeated the first member would be noticed.
    const QByteArray second = logText(90000).mid(5000);
    QByteArray decoded;
    QVERIFY(decodeAll(Codec::Gzip, encode(Codec::Gzip, first, 65536, true) + encode(Codec::Gzip, second, 999, false),
                      decoded));
    QVERIFY(decoded == first + second);
}

QTEST_GUILESS_MAIN(tst_Codec)
#include "tst_codec.moc"
