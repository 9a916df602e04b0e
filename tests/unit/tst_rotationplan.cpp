// SPDX-License-Identifier: MIT
// The size check's test, and the renames of a rotation as a plan: which
// rotated file moves where, and in which order, for the files that are there.
#include "file/rotationplan.h"

#include <QStringList>
#include <QtTest>

using utility::logs::detail::exceedsLimit;
using utility::logs::detail::RotationRename;
using utility::logs::detail::rotationRenames;

// Lets a QVariant carry the vector for the table's "present" column. The macro specialises a Qt
// template, so it stands at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(QVector<unsigned int>)

namespace {

// "2>3 1>2": the renames in their order.
QString text(const QVector<RotationRename> &renames)
{
    // As one string, a plan shows both its renames and their order when a comparison fails. An
    // empty plan becomes an empty string.
    QStringList steps;
    for (const RotationRename &rename : renames)
        steps << QStringLiteral("%1>%2").arg(rename.from).arg(rename.to);
    return steps.join(QLatin1Char(' '));
}

} // namespace

// Checks the two decisions behind a rotation without touching a file: whether a size is over the
// limit, and which renames follow from the numbers of the files present. Both run from tables, and
// plans are compared as text.
class tst_RotationPlan : public QObject
{
    Q_OBJECT

private slots:
    void exceedsLimit_data();
    void exceedsLimit();
    void renames_data();
    void renames();
};

void tst_RotationPlan::exceedsLimit_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<unsigned int>("limitKB");
    QTest::addColumn<bool>("exceeds");

    // A size of -1 stands for a file that is not there; it never exceeds a limit, not even 0.
    QTest::newRow("missing file") << qint64(-1) << 1u << false;
    QTest::newRow("missing file, no limit at all") << qint64(-1) << 0u << false;
    QTest::newRow("empty file") << qint64(0) << 1u << false;
    // The limit counts units of 1024 bytes and may be reached but not passed: 1024 is within it,
    // 1025 is over.
    QTest::newRow("1 KiB exactly") << qint64(1024) << 1u << false;
    QTest::newRow("1 KiB and a byte") << qint64(1025) << 1u << true;
    QTest::newRow("limit 0, empty file") << qint64(0) << 0u << false;
    QTest::newRow("limit 0, one byte") << qint64(1) << 0u << true;
    // In 32 bits these limits would wrap to 0 and 1 KiB.
    QTest::newRow("4 GiB limit, small file") << qint64(10) << 4194304u << false;
    // 4194305 * 1024 cut to 32 bits is 1024, and 2048 would then wrongly exceed it.
    QTest::newRow("4 GiB + 1 KiB limit, 2 KiB file") << qint64(2048) << 4194305u << false;
    QTest::newRow("4 GiB exactly") << (qint64(1) << 32) << 4194304u << false;
    QTest::newRow("4 GiB and a byte") << (qint64(1) << 32) + 1 << 4194304u << true;
    QTest::newRow("largest limit") << (qint64(1) << 42) - 1024 << 4294967295u << false;
    QTest::newRow("largest limit and a byte") << (qint64(1) << 42) - 1023 << 4294967295u << true;
}

void tst_RotationPlan::exceedsLimit()
{
    QFETCH(qint64, size);
    QFETCH(unsigned int, limitKB);
    QFETCH(bool, exceeds);
    // The leading :: is needed because the test function of the same name hides the function under
    // test inside this class.
    QCOMPARE(::exceedsLimit(size, limitKB), exceeds);
}

void tst_RotationPlan::renames_data()
{
    QTest::addColumn<unsigned int>("maxLogFiles");
    QTest::addColumn<QVector<unsigned int>>("present"); // after the oldest one's delete
    QTest::addColumn<QString>("plan");

    QTest::newRow("none yet") << 3u << QVector<unsigned int>{} << "";
    // Each file moves up by one, highest number first, so its target is already free. The other
    // way round, 1>2 would hit a file 2 that has not moved yet.
    QTest::newRow("all there, oldest deleted") << 3u << QVector<unsigned int>{1, 2} << "2>3 1>2";
    QTest::newRow("only the newest") << 3u << QVector<unsigned int>{1} << "1>2";
    QTest::newRow("a gap is not closed") << 4u << QVector<unsigned int>{1, 3} << "3>4 1>2";
    QTest::newRow("gap below") << 3u << QVector<unsigned int>{2} << "2>3";
    // If file 3 is still there it moves to 4, beyond the limit, so that 2>3 finds its target free.
    QTest::newRow("oldest could not be deleted") << 3u << QVector<unsigned int>{1, 2, 3} << "3>4 2>3 1>2";
    QTest::newRow("one file kept") << 1u << QVector<unsigned int>{} << "";
    QTest::newRow("one file kept, delete failed") << 1u << QVector<unsigned int>{1} << "1>2";
    QTest::newRow("above a lowered limit: untouched") << 2u << QVector<unsigned int>{1, 4, 5} << "1>2";
    QTest::newRow("order of the input does not matter") << 5u << QVector<unsigned int>{1, 4, 2} << "4>5 2>3 1>2";
    QTest::newRow("no files kept") << 0u << QVector<unsigned int>{1} << "";
    QVector<unsigned int> all;
    QStringList steps;
    // The unsigned counter stops at 0, before it could wrap. The plan runs from 98>99 down to 1>2.
    for (unsigned int k = 98; k >= 1; --k) {
        all << k;
        steps << QStringLiteral("%1>%2").arg(k).arg(k + 1);
    }
    QTest::newRow("99 files, all there") << 99u << all << steps.join(QLatin1Char(' '));
}

void tst_RotationPlan::renames()
{
    QFETCH(unsigned int, maxLogFiles);
    QFETCH(QVector<unsigned int>, present);
    QFETCH(QString, plan);
    QCOMPARE(text(rotationRenames(maxLogFiles, present)), plan);
}

QTEST_GUILESS_MAIN(tst_RotationPlan)
#include "tst_rotationplan.moc"
