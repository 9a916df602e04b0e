// SPDX-License-Identifier: MIT
// The renames of a rotation, as a plan: which rotated file moves where, and in
// which order, for the files that are there.
#include "file/logrotation.h"

#include <QStringList>
#include <QtTest>

using utility::logs::detail::RotationRename;
using utility::logs::detail::rotationRenames;

Q_DECLARE_METATYPE(QVector<unsigned int>)

namespace {

// "2>3 1>2": the renames in their order.
QString text(const QVector<RotationRename> &renames)
{
    QStringList steps;
    for (const RotationRename &rename : renames)
        steps << QStringLiteral("%1>%2").arg(rename.from).arg(rename.to);
    return steps.join(QLatin1Char(' '));
}

} // namespace

class tst_RotationPlan : public QObject
{
    Q_OBJECT

private slots:
    void renames_data();
    void renames();
};

void tst_RotationPlan::renames_data()
{
    QTest::addColumn<unsigned int>("maxLogFiles");
    QTest::addColumn<QVector<unsigned int>>("present"); // after the oldest one's delete
    QTest::addColumn<QString>("plan");

    QTest::newRow("none yet") << 3u << QVector<unsigned int>{} << "";
    QTest::newRow("all there, oldest deleted") << 3u << QVector<unsigned int>{1, 2} << "2>3 1>2";
    QTest::newRow("only the newest") << 3u << QVector<unsigned int>{1} << "1>2";
    QTest::newRow("a gap is not closed") << 4u << QVector<unsigned int>{1, 3} << "3>4 1>2";
    QTest::newRow("gap below") << 3u << QVector<unsigned int>{2} << "2>3";
    QTest::newRow("oldest could not be deleted") << 3u << QVector<unsigned int>{1, 2, 3} << "3>4 2>3 1>2";
    QTest::newRow("one file kept") << 1u << QVector<unsigned int>{} << "";
    QTest::newRow("one file kept, delete failed") << 1u << QVector<unsigned int>{1} << "1>2";
    QTest::newRow("above a lowered limit: untouched") << 2u << QVector<unsigned int>{1, 4, 5} << "1>2";
    QTest::newRow("order of the input does not matter") << 5u << QVector<unsigned int>{1, 4, 2} << "4>5 2>3 1>2";
    QTest::newRow("no files kept") << 0u << QVector<unsigned int>{1} << "";
    QVector<unsigned int> all;
    QStringList steps;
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
