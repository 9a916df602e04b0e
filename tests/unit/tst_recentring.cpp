// SPDX-License-Identifier: MIT
// The ring of recent records as a value: the last records in order, the
// count and arena bounds, long parts cut, and the crash handler's text of it.
#include "evidence/recentrecords.h"

#include <QtTest>

#include <atomic>
#include <thread>

using utility::logs::detail::KeptRecord;
using utility::logs::detail::RecentRecords;

namespace {

QStringList textsOf(const QVector<KeptRecord> &records)
{
    QStringList texts;
    for (const KeptRecord &record : records)
        texts << record.text;
    return texts;
}

} // namespace

class tst_RecentRing : public QObject
{
    Q_OBJECT

private slots:
    void keepsTheLastInOrder_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("logged");
        QTest::newRow("fewer than it holds") << 5 << 3;
        QTest::newRow("exactly full") << 5 << 5;
        QTest::newRow("wrapped once") << 5 << 7;
        QTest::newRow("wrapped many times") << 3 << 1000;
        QTest::newRow("one") << 1 << 10;
    }
    void keepsTheLastInOrder()
    {
        QFETCH(int, count);
        QFETCH(int, logged);
        RecentRecords ring;
        ring.configure(count, 5);
        for (int i = 0; i < logged; ++i)
            ring.keep(1000 + i, 5, QString::number(i), QStringLiteral("f"), "a.cpp", unsigned(i), nullptr);
        QStringList expected;
        for (int i = qMax(0, logged - count); i < logged; ++i)
            expected << QString::number(i);
        const QVector<KeptRecord> kept = ring.take();
        QCOMPARE(textsOf(kept), expected);
        QCOMPARE(kept.constLast().msecs, qint64(1000 + logged - 1));
        QCOMPARE(kept.constLast().lineNumber, unsigned(logged - 1));
        QCOMPARE(kept.constLast().file, QByteArray("a.cpp"));
        QVERIFY(ring.take().isEmpty()); // taken once
    }

    // Records larger than the average push older ones out sooner; every part
    // comes back as it went in, the arena's wrap included.
    void largeRecordsWrapTheArena()
    {
        RecentRecords ring;
        ring.configure(200, 6);
        const QString large(20000, QLatin1Char('x'));
        for (int i = 0; i < 50; ++i)
            ring.keep(i, 6, large + QString::number(i), QStringLiteral("fn%1").arg(i), nullptr, 0, "cat");
        const QVector<KeptRecord> kept = ring.take();
        QVERIFY(kept.size() < 50);
        QVERIFY(kept.size() >= 3);
        for (int k = 0; k < kept.size(); ++k) {
            const int i = 50 - kept.size() + k;
            QCOMPARE(kept[k].text, large + QString::number(i));
            QCOMPARE(kept[k].function, QStringLiteral("fn%1").arg(i));
            QVERIFY(!kept[k].hasFile);
            QCOMPARE(kept[k].category, QByteArray("cat"));
        }
    }

    void aTextBeyondTheArenaIsCut()
    {
        RecentRecords ring;
        ring.configure(1, 6);
        // The arena: 512 bytes per record and 64 KiB.
        const QString huge(100000, QChar(0x20ac));
        ring.keep(0, 6, huge, QString(), nullptr, 0, nullptr);
        const QVector<KeptRecord> kept = ring.take();
        QCOMPARE(kept.size(), 1);
        QVERIFY(kept[0].text.size() > 30000);
        QVERIFY(kept[0].text.size() < huge.size());
        QVERIFY(huge.startsWith(kept[0].text));
    }

    void offKeepsNothing()
    {
        RecentRecords ring;
        QVERIFY(!ring.active());
        ring.keep(0, 5, QStringLiteral("x"), QString(), nullptr, 0, nullptr);
        QVERIFY(ring.take().isEmpty());
        ring.configure(4, 4);
        QVERIFY(ring.keeps(4));
        QVERIFY(!ring.keeps(5));
        QCOMPARE(ring.threshold(), 5u);
        QVERIFY(ring.triggers(2));
        QVERIFY(!ring.triggers(3));
        ring.setTrigger(3);
        QVERIFY(ring.triggers(3));
        ring.configure(0, 4);
        QVERIFY(!ring.active());
        QVERIFY(!ring.triggers(0));
    }

    void crashTextInTheRecordLayout()
    {
        RecentRecords ring;
        ring.configure(4, 6);
        // 2019-03-05 14:07:09.042 UTC, shown one hour east.
        const qint64 msecs = Q_INT64_C(1551794829042);
        ring.keep(msecs, 5, QStringLiteral("disk \u00e9t\u00e9 \U0001F600"), QStringLiteral("f"), "x.cpp", 1, nullptr);
        ring.keep(msecs + 1, 3, QStringLiteral("link"), QStringLiteral("f"), "x.cpp", 2, "app.net");
        char buffer[512];
        const int n = ring.writeForCrash(buffer, int(sizeof buffer), 3600, msecs + 5);
        QCOMPARE(QByteArray(buffer, n),
                 QByteArray("2019-03-05 15:07:09.047[INFO ] Recent records: 2, oldest first\n"
                            "2019-03-05 15:07:09.042[DEBUG] disk \xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80\n"
                            "2019-03-05 15:07:09.043[WARN ] [app.net] link\n"));
        // A buffer too small for both keeps the newest; the ring stays as it was.
        const int one = ring.writeForCrash(buffer, 80 + 60, 0, msecs + 5);
        QCOMPARE(QByteArray(buffer, one),
                 QByteArray("2019-03-05 14:07:09.047[INFO ] Recent records: 1, oldest first\n"
                            "2019-03-05 14:07:09.043[WARN ] [app.net] link\n"));
        QCOMPARE(ring.writeForCrash(buffer, 10, 0, msecs), 0);
        QCOMPARE(ring.size(), 2);
    }

    // The crash handler reads the ring while another thread keeps records:
    // every line it writes is a whole record, a slot being rewritten as it
    // reads it left out. (One rewritten before it came to it shows the newer
    // record: the order holds for a ring that no other thread writes.) Long
    // records fill the arena before the slots: a new record's bytes then
    // overwrite those of an older slot than its own.
    void crashTextWhileKept_data()
    {
        QTest::addColumn<int>("letters");
        QTest::newRow("slots full first") << 1;
        QTest::newRow("arena full first") << 4000;
    }
    void crashTextWhileKept()
    {
        QFETCH(int, letters);
        RecentRecords ring;
        ring.configure(64, 6);
        std::atomic<bool> stop{false};
        std::atomic<int> kept{0};
        std::thread writer([&] {
            for (int n = 0; n < 50000000 && !stop.load(); ++n) {
                ring.keep(0, 5, recordText(n, letters), QStringLiteral("f"), "x.cpp", 1, nullptr);
                kept.store(n + 1);
            }
        });
        for (int waited = 0; kept.load() == 0 && waited < 60000; ++waited)
            QThread::msleep(1);
        QString failure;
        static char buffer[16384];
        int lines = 0;
        for (int round = 0; round < 2000 && failure.isEmpty(); ++round) {
            const int n = ring.writeForCrash(buffer, int(sizeof buffer), 0, 0);
            const QList<QByteArray> written = QByteArray(buffer, n).split('\n');
            for (int i = 1; i < written.size() - 1; ++i) {
                const QByteArray &line = written[i];
                const int at = line.indexOf("] ");
                const QByteArray text = at < 0 ? QByteArray() : line.mid(at + 2);
                if (at < 0 || text != recordText(text.left(text.indexOf('-')).toInt(), letters).toLatin1()) {
                    failure = QStringLiteral("line %1: %2").arg(i).arg(QString::fromLatin1(line));
                    break;
                }
                ++lines;
            }
        }
        stop.store(true);
        writer.join();
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        QVERIFY(lines > 0);
    }

private:
    // Self-checking: its number, then as many letters of one kind as the number says.
    static QString recordText(int n, int letters)
    {
        return QString::number(n) + QLatin1Char('-') + QString(n % 50 + letters, QLatin1Char(char('a' + n % 26)));
    }
};

QTEST_APPLESS_MAIN(tst_RecentRing)

#include "tst_recentring.moc"
