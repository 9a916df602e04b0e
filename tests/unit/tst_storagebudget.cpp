// SPDX-License-Identifier: MIT
// The storage budget as a plan: which rotated files go, in which order, for a
// folder's files, a byte limit and an age limit.
#include "file/storagebudget.h"

#include <QStringList>
#include <QtTest>

using utility::logs::detail::BudgetFile;
using utility::logs::detail::BudgetRemoval;
using utility::logs::detail::budgetRemovals;

// Checks which log files budgetRemovals would delete, as a plan on made-up values without touching
// a disk. The helper folder turns short strings into BudgetFile entries, and text turns the
// returned removals back into one string, so a row states a case and its expected order and
// reasons at a glance. Both sides count from the same fixed time, which keeps the ages exact.
Q_DECLARE_METATYPE(QVector<BudgetFile>)

namespace {

constexpr qint64 now = 1000000000;

// "name:size:age" each, age in ms before now; "current" marks the current file.
QVector<BudgetFile> folder(const QStringList &files)
{
    QVector<BudgetFile> made;
    for (const QString &entry : files) {
        const QStringList parts = entry.split(QLatin1Char(':'));
        BudgetFile file;
        file.path = parts[0];
        file.size = parts[1].toLongLong();
        // A negative age puts the file after now, which the row with a file from the future relies
        // on.
        file.modifiedMs = now - parts[2].toLongLong();
        file.current = file.path == QLatin1String("current");
        const QStringList name = file.path.split(QLatin1Char('.'));
        // The index is the part after the first dot: "l.2.log.gz" gives 2, and "current", which
        // has no dot, gives 0.
        file.index = name.size() > 1 ? name[1].toUInt() : 0;
        made << file;
    }
    return made;
}

// "path(reason)" in the order of the removals: s for size, a for age.
QString text(const QVector<BudgetFile> &files, const QVector<BudgetRemoval> &removals)
{
    // A removal names its file by position in the vector, so files must be the same vector the
    // plan was made from.
    QStringList steps;
    for (const BudgetRemoval &removal : removals)
        steps << files[removal.file].path + (removal.reason == BudgetRemoval::OverAge ? "(a)" : "(s)");
    return steps.join(QLatin1Char(' '));
}

} // namespace

class tst_StorageBudget : public QObject
{
    Q_OBJECT

private slots:
    void removals_data();
    void removals();
};

void tst_StorageBudget::removals_data()
{
    QTest::addColumn<QVector<BudgetFile>>("files");
    QTest::addColumn<qint64>("maxBytes");
    QTest::addColumn<qint64>("maxAgeMs");
    QTest::addColumn<QString>("plan");

    // Four files of 100 bytes, 400 in total with the current one, which counts towards the limit.
    const QVector<BudgetFile> four = folder({"current:100:0", "l.1:100:10", "l.2:100:20", "l.3:100:30"});
    QTest::newRow("within the limit") << four << qint64(400) << qint64(0) << "";
    QTest::newRow("one byte over: the oldest goes") << four << qint64(399) << qint64(0) << "l.3(s)";
    // Without l.3 300 bytes are left, still over 250; without l.2 it is 200, which fits, so l.1
    // stays.
    QTest::newRow("the newest that fit stay") << four << qint64(250) << qint64(0) << "l.3(s) l.2(s)";
    QTest::newRow("never the current file") << four << qint64(1) << qint64(0) << "l.3(s) l.2(s) l.1(s)";
    QTest::newRow("no limits") << four << qint64(0) << qint64(0) << "";
    // Zero or less switches a limit off.
    QTest::newRow("negative limits: none") << four << qint64(-5) << qint64(-5) << "";
    QTest::newRow("by age") << four << qint64(0) << qint64(15) << "l.3(a) l.2(a)";
    QTest::newRow("exactly the age stays") << four << qint64(0) << qint64(20) << "l.3(a)";
    // Age takes l.3, which leaves 500 bytes; size then needs only l.2 to reach 400, so bytes freed
    // by age are not counted again.
    QTest::newRow("age first, then size") << folder({"current:300:0", "l.1:100:10", "l.2:100:20", "l.3:100:30"})
                                          << qint64(400) << qint64(25) << "l.3(a) l.2(s)";
    QTest::newRow("a current file older than the age stays")
        << folder({"current:10:99", "l.1:10:5"}) << qint64(0) << qint64(50) << "";
    QTest::newRow("compressed files count as they are")
        << folder({"current:100:0", "l.1.log.gz:10:10", "l.2.log.gz:10:20", "l.3.log.gz:10:30"}) << qint64(125)
        << qint64(0) << "l.3.log.gz(s)";
    QTest::newRow("by time, across base names")
        << folder({"current:0:0", "a.1:50:10", "b.1:50:40", "a.2:50:20"}) << qint64(100) << qint64(0) << "b.1(s)";
    // With equal times the index decides: l.3 goes first and leaves 100, then l.2 leaves 50,
    // within 60.
    QTest::newRow("the same time: the higher index is older")
        << folder({"current:0:0", "l.1:50:10", "l.2:50:10", "l.3:50:10"}) << qint64(60) << qint64(0) << "l.3(s) l.2(s)";
    QTest::newRow("a file from the future is the newest")
        << folder({"current:0:0", "l.1:50:-1000", "l.2:50:20"}) << qint64(60) << qint64(0) << "l.2(s)";
    QTest::newRow("only the current file") << folder({"current:1000:0"}) << qint64(10) << qint64(10) << "";
    QTest::newRow("empty folder") << QVector<BudgetFile>() << qint64(10) << qint64(10) << "";
}

void tst_StorageBudget::removals()
{
    QFETCH(QVector<BudgetFile>, files);
    QFETCH(qint64, maxBytes);
    QFETCH(qint64, maxAgeMs);
    QFETCH(QString, plan);
    // Comparing the joined text checks choice, order and reason of the removals at once.
    QCOMPARE(text(files, budgetRemovals(files, maxBytes, maxAgeMs, now)), plan);
}

QTEST_GUILESS_MAIN(tst_StorageBudget)
#include "tst_storagebudget.moc"
