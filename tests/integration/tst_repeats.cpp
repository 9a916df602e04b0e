// SPDX-License-Identifier: MIT
// Repeats folded: identical records give one record and one exact count,
// interleaved texts are not folded, a window's end and stopLogging give the
// count, and the count goes to every sink as the repeated record did.

#include <liblogs/classlogs.h>

#include "testsupport.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <vector>

using namespace utility::logs;

namespace {

// Anchored at the start and ending with the milliseconds, so removing the match from "2024-05-01
// 12:00:00.123[WARN ] a" leaves "[WARN ] a", which tests can compare exactly.
const QRegularExpression stamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}"));

// Gives the log file's current lines without their timestamps, reading the file anew on each call
// so that a test can compare it before and after a step.
QStringList fileLines(classlogs *logger)
{
    QStringList lines;
    const QList<QByteArray> raw = testsupport::readFile(logger->getLogFileName(QString())).split('\n');
    for (const QByteArray &line : raw) {
        // The newline that ends the last record makes split return an empty last element; skipping
        // it keeps the list's size equal to the number of lines written.
        if (!line.isEmpty())
            lines << QString::fromUtf8(line).remove(stamp);
    }
    return lines;
}

} // namespace

class tst_Repeats : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // Made by init and deleted by cleanup around each test function and data row, so no fold state
    // passes from one to the next.
    classlogs *logger = nullptr;

    // Function and file name are fixed, so two calls differ only in what the test varies: level,
    // text or line.
    void logAt(LogLevel level, const QString &text, unsigned int line = 1)
    {
        logger->log(text, level, QStringLiteral("connect"), "net.cpp", line);
    }

private slots:
    void init()
    {
        QVERIFY(dir.isValid());
        // The directory is shared by all tests of the class, so the log of the previous one has to
        // go first.
        QFile::remove(dir.filePath(QStringLiteral("logging.log")));
        logger = classlogs::createInstance();
        logger->setOverrideQDebug(false);
        logger->setlogFolderName(dir.path());
        logger->setLogFileName(QStringLiteral("logging"), 100000, 1);
        logger->initLogFile();
        // Drops anything written while the file was opened, since the tests compare the whole
        // content.
        QFile::resize(logger->getLogFileName(QString()), 0);
        logger->setVerbosity(Verbose, 0, Verbose, 0);
    }
    void cleanup() { delete logger; }

    void tenThousandIdenticalRecords()
    {
        // Far longer than the test runs, so only a different record can end the run of repeats,
        // not the window.
        logger->setFoldRepeats(600000);
        // Values: the count's file name lives only as long as its record.
        std::vector<LogRecord> records;
        // A direct connection runs the lambda inside the logging call, so records is complete
        // without an event loop.
        QObject::connect(
            logger, &classlogs::recordLogged, logger,
            [&records](const LogRecord &record) { records.push_back(record); }, Qt::DirectConnection);
        for (int i = 0; i < 10000; ++i)
            logAt(Warning, QStringLiteral("connection refused"));
        logAt(Info, QStringLiteral("connected"));
        // The first of the 10000 records is written and the other 9999 are counted; "connected"
        // ends the run, so the count comes before it.
        QCOMPARE(fileLines(logger),
                 QStringList(
                     {"[WARN ] connection refused", "[WARN ] last record repeated 9999 times", "[INFO ] connected"}));
        // The count at the repeated record's level and place, as every sink shows it.
        QCOMPARE(records.size(), size_t(3));
        QCOMPARE(records[1].level, Warning);
        QCOMPARE(records[1].functionName, QStringLiteral("connect"));
        QCOMPARE(records[1].fileName, QStringLiteral("net.cpp"));
        QCOMPARE(records[1].lineNumber, 1u);
    }

    void notFolded_data()
    {
        QTest::addColumn<int>("variant");
        QTest::newRow("interleaved texts") << 0;
        QTest::newRow("the same text from another line") << 1;
        QTest::newRow("the same text at another level") << 2;
    }
    void notFolded()
    {
        QFETCH(int, variant);
        logger->setFoldRepeats(600000);
        for (int i = 0; i < 3; ++i) {
            logAt(Warning, QStringLiteral("a"));
            if (variant == 0)
                logAt(Warning, QStringLiteral("b"));
            else if (variant == 1)
                logAt(Warning, QStringLiteral("a"), 2);
            else
                logAt(Error, QStringLiteral("a"));
        }
        // Three rounds of two records each: every one differs from the record just before it, so
        // all 6 are written.
        QCOMPARE(fileLines(logger).size(), 6);
        QVERIFY(!testsupport::readFile(logger->getLogFileName(QString())).contains("repeated"));
    }

    void flushedAtStopLogging()
    {
        logger->setFoldRepeats(600000);
        for (int i = 0; i < 5; ++i)
            logAt(Error, QStringLiteral("retry"));
        QCOMPARE(fileLines(logger), QStringList({"[ERROR] retry"}));
        logger->stopLogging();
        // Five records: one written at once, four held as a count until stopLogging.
        QCOMPARE(fileLines(logger), QStringList({"[ERROR] retry", "[ERROR] last record repeated 4 times"}));
        // Flushed once.
        logger->setVerbosityFile(Verbose);
        // Switching folding off writes a pending count, so a count left over from stopLogging
        // would show here as a third line.
        logger->setFoldRepeats(0);
        QCOMPARE(fileLines(logger).size(), 2);
    }

    void flushedWhenSwitchedOff()
    {
        logger->setFoldRepeats(600000);
        for (int i = 0; i < 3; ++i)
            logAt(Info, QStringLiteral("tick"));
        logger->setFoldRepeats(0);
        logAt(Info, QStringLiteral("tick"));
        // The fourth tick comes after folding is off, so it is written itself instead of raising
        // the count to 3.
        QCOMPARE(fileLines(logger),
                 QStringList({"[INFO ] tick", "[INFO ] last record repeated 2 times", "[INFO ] tick"}));
    }

    // A loop that goes on past the window writes the record again after the
    // count: two lines per window, whatever the rate.
    void theWindowEnds()
    {
        logger->setFoldRepeats(50);
        QElapsedTimer timer;
        timer.start();
        int logged = 0;
        while (timer.elapsed() < 120) {
            logAt(Warning, QStringLiteral("reconnecting"));
            ++logged;
        }
        logger->stopLogging();
        const QStringList lines = fileLines(logger);
        // 120 ms touch at most three windows of 50 ms, each giving the record and its count: 6
        // lines.
        QVERIFY2(!lines.isEmpty() && lines.size() <= 6, qPrintable(lines.join('\n')));
        int written = 0;
        quint64 counted = 0;
        static const QRegularExpression count(QStringLiteral("^\\[WARN \\] last record repeated (\\d+) times$"));
        for (int k = 0; k < lines.size(); ++k) {
            const QRegularExpressionMatch match = count.match(lines[k]);
            if (match.hasMatch()) {
                // A count belongs to the line directly above it; k > 0 is tested first so that
                // lines[k - 1] exists.
                QVERIFY(k > 0 && lines[k - 1] == QStringLiteral("[WARN ] reconnecting"));
                counted += match.captured(1).toULongLong();
            } else {
                QCOMPARE(lines[k], QStringLiteral("[WARN ] reconnecting"));
                ++written;
            }
        }
        // The number of records depends on the machine's speed, so the check is on the sum: each
        // logged record was either written or counted, none lost or counted twice.
        QCOMPARE(quint64(written) + counted, quint64(logged));
    }

    // Exact across threads: every record is written or counted.
    void severalThreadsCountExactly()
    {
        logger->setFoldRepeats(600000);
        QVector<QThread *> threads;
        for (int t = 0; t < 4; ++t) {
            // QThread::create returns a thread that is not yet started and belongs to the caller,
            // hence the start here and the delete below.
            threads << QThread::create([this] {
                for (int i = 0; i < 5000; ++i)
                    logAt(Debug, QStringLiteral("same"));
            });
            threads.constLast()->start();
        }
        for (QThread *thread : threads) {
            // The wait comes before the delete because destroying a QThread that still runs aborts
            // the program.
            QVERIFY(thread->wait(60000));
            delete thread;
        }
        logger->stopLogging();
        // 4 threads with 5000 records each make 20000: one written, 19999 counted. Which thread
        // comes first does not matter, as their records are identical.
        QCOMPARE(fileLines(logger), QStringList({"[DEBUG] same", "[DEBUG] last record repeated 19999 times"}));
    }
};

QTEST_GUILESS_MAIN(tst_Repeats)

#include "tst_repeats.moc"
