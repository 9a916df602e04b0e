// SPDX-License-Identifier: MIT
// Eight threads log at once through many rotations: afterwards every record
// is in exactly one file, no line is torn, nothing was deleted, and the files
// can still be rotated and purged.
#include "testsupport.h"

#include <liblogs/classlogs.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

using namespace utility::logs;

namespace {

constexpr int threadCount = 8;
// Enough for many rotations also while the sink runs at full speed: a rotation
// takes the same time however fast the records come, so the faster they come,
// the more of them land in each file and the fewer rotations a given number
// of records makes.
constexpr int recordsPerThread = 6000;
constexpr unsigned int limitKB = 32;
const QString header = QStringLiteral("stress header");

QString rotatedName(int index)
{
    return QStringLiteral("logs/stress.%1.log").arg(index);
}

} // namespace

class tst_LogFilesStress : public QObject
{
    Q_OBJECT

private slots:
    void concurrentLoggingThroughRotations();
};

void tst_LogFilesStress::concurrentLoggingThroughRotations()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QVERIFY(QDir::setCurrent(dir.path()));

    classlogs *const logger = testsupport::makeLogger();
    logger->setOverrideQDebug(false); // the timing line below goes to the test output
    logger->setVerbosityFile(6);
    logger->setLogFileName(QStringLiteral("stress"), limitKB, 99);
    logger->setLogFileHeader(header);
    QVERIFY(logger->initLogFile());

    QElapsedTimer timer;
    timer.start();
    // Plain std::thread and join: a thread sanitizer sees their ordering,
    // which it cannot for Qt's futex-based waits.
    std::vector<std::thread> threads;
    std::vector<std::future<void>> finished;
    for (int t = 0; t < threadCount; ++t) {
        std::packaged_task<void()> task([logger, t] {
            const QString padding(40, QLatin1Char('x'));
            for (int n = 0; n < recordsPerThread; ++n)
                logger->log(QStringLiteral("thread %1 record %2 %3").arg(t).arg(n).arg(padding), n % 2 ? Debug : Info,
                            QStringLiteral("stress"), __FILE__, __LINE__);
        });
        finished.push_back(task.get_future());
        threads.emplace_back(std::move(task));
    }
    for (auto &f : finished) {
        if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            for (auto &thread : threads)
                thread.detach();
            QFAIL("a logging thread did not finish: deadlock?");
        }
    }
    for (auto &thread : threads)
        thread.join();
    const qint64 elapsed = timer.elapsed();

    int rotatedCount = 0;
    while (QFileInfo::exists(rotatedName(rotatedCount + 1)))
        ++rotatedCount;
    qInfo("%d records from %d threads in %lld ms, %d rotations", threadCount * recordsPerThread, threadCount, elapsed,
          rotatedCount);
    QVERIFY2(rotatedCount > 15, "too few rotations to stress anything");
    QVERIFY2(rotatedCount < 99, "a rotated file may have been deleted");
    QVERIFY(!QFileInfo::exists(rotatedName(rotatedCount + 2)));

    static const QRegularExpression recordLine(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\[(?:DEBUG|INFO )\\] (.*)$"));
    static const QRegularExpression ownRecord(QStringLiteral("^thread (\\d) record (\\d+) x{40}$"));
    static const QRegularExpression rotationRecord(QStringLiteral(
        "^(Start rotating log files \\.\\.\\.|Rename logs/stress\\.\\d+\\.log to logs/stress\\.\\d+\\.log)$"));
    std::vector<int> seen(threadCount * recordsPerThread, 0);
    int rotations = 0;
    for (int index = 0; index <= rotatedCount; ++index) {
        const QString name = index == 0 ? QStringLiteral("logs/stress.log") : rotatedName(index);
        const QByteArray bytes = testsupport::readFile(name);
        if (index > 0)
            QVERIFY2(bytes.size() > qint64(limitKB) * 1024, qPrintable(name + " was rotated while small"));
        QVERIFY2(bytes.endsWith('\n'), qPrintable(name));
        QStringList lines = QString::fromUtf8(bytes).split(QLatin1Char('\n'));
        lines.removeLast();
        QCOMPARE(lines.first(), header);
        for (int i = 1; i < lines.size(); ++i) {
            const QRegularExpressionMatch record = recordLine.match(lines[i]);
            QVERIFY2(record.hasMatch(), qPrintable(QStringLiteral("torn line in %1: %2").arg(name, lines[i])));
            const QString text = record.captured(1);
            const QRegularExpressionMatch own = ownRecord.match(text);
            if (own.hasMatch()) {
                ++seen[own.captured(1).toInt() * recordsPerThread + own.captured(2).toInt()];
            } else {
                QVERIFY2(rotationRecord.match(text).hasMatch(), qPrintable(name + ": " + text));
                rotations += text.startsWith(QLatin1String("Start")) ? 1 : 0;
            }
        }
    }
    for (int i = 0; i < int(seen.size()); ++i)
        QVERIFY2(seen[i] == 1,
                 qPrintable(QStringLiteral("thread %1 record %2 found %3 times")
                                .arg(i / recordsPerThread)
                                .arg(i % recordsPerThread)
                                .arg(seen[i])));
    QCOMPARE(rotations, rotatedCount);

    QCOMPARE(semaphoreLogFileWriting.available(), 1);
    QCOMPARE(semaphoreLogRotation.available(), 1);
    QVERIFY(!logger->holdSizeCheck);
    QVERIFY(logger->rollingFile());
    QVERIFY(QFileInfo::exists(rotatedName(rotatedCount + 1)));
    QVERIFY(logger->deleteRotationFiles());
    QCOMPARE(QDir(QStringLiteral("logs")).entryList(QDir::Files), QStringList(QStringLiteral("stress.log")));

    delete logger;
    QVERIFY(QDir::setCurrent(QDir::tempPath()));
}

QTEST_GUILESS_MAIN(tst_LogFilesStress)
#include "tst_logfiles_stress.moc"
