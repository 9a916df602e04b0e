// SPDX-License-Identifier: MIT
// The ring of recent records through the logger: with the file at Info and
// the ring at Debug, an Error brings the Debug records before it into the
// file, in order, once; its count and level bounds; dumpRecentRecords; the
// macros evaluate what only the ring takes.

#ifndef QT_MESSAGELOGCONTEXT
#define QT_MESSAGELOGCONTEXT
#endif

#include <liblogs/classlogs.h>
#include <liblogs/logmacros.h>

#include "testsupport.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <thread>
#include <vector>

using namespace utility::logs;

namespace {

const QRegularExpression stamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}"));

// The lines of the current log file without their timestamps.
QStringList fileLines(classlogs *logger)
{
    QStringList lines;
    const QList<QByteArray> raw = testsupport::readFile(logger->getLogFileName(QString())).split('\n');
    for (const QByteArray &line : raw) {
        if (line.isEmpty())
            continue;
        QString text = QString::fromUtf8(line);
        const QRegularExpressionMatch match = stamp.match(text);
        if (match.hasMatch())
            text = text.mid(match.capturedLength());
        lines << text;
    }
    return lines;
}

void logAt(classlogs *logger, LogLevel level, const QString &text)
{
    logger->log(text, level, QStringLiteral("f"), __FILE__, __LINE__);
}

} // namespace

class tst_RecentRecords : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    classlogs *logger = nullptr;

private slots:
    void init()
    {
        QVERIFY(dir.isValid());
        QFile::remove(dir.filePath(QStringLiteral("logging.log")));
        logger = classlogs::createInstance();
        logger->setOverrideQDebug(false);
        logger->setlogFolderName(dir.path());
        logger->initLogFile();
        logger->setVerbosityFile(Info);
        QFile::resize(logger->getLogFileName(QString()), 0);
    }
    void cleanup()
    {
        delete logger;
        QCOMPARE(recentRecordsThreshold.load(), 0u);
    }

    void anErrorBringsTheDebugRecordsBeforeIt()
    {
        logger->setRecentRecords(3, Debug);
        logAt(logger, Debug, QStringLiteral("d1"));
        logAt(logger, Info, QStringLiteral("i1"));
        logAt(logger, Debug, QStringLiteral("d2"));
        logAt(logger, Verbose, QStringLiteral("v1")); // below the ring's level
        logAt(logger, Debug, QStringLiteral("d3"));
        logAt(logger, Debug, QStringLiteral("d4"));
        QCOMPARE(fileLines(logger), QStringList({"[INFO ] i1"}));
        logAt(logger, Error, QStringLiteral("e1"));
        logAt(logger, Debug, QStringLiteral("d5"));
        logAt(logger, Error, QStringLiteral("e2"));
        logAt(logger, Error, QStringLiteral("e3")); // nothing kept since e2: no header
        QCOMPARE(fileLines(logger),
                 QStringList({"[INFO ] i1", "[INFO ] Recent records: 3, oldest first", "[DEBUG] d2", "[DEBUG] d3",
                              "[DEBUG] d4", "[ERROR] e1", "[INFO ] Recent records: 1, oldest first", "[DEBUG] d5",
                              "[ERROR] e2", "[ERROR] e3"}));
    }

    // Each kept record keeps its own time, and the file's layout.
    void ownTimestampsAndTheDetailedLayout()
    {
        logger->detailedFormat = true;
        logger->setRecentRecords(10, Verbose);
        const QDateTime before = QDateTime::currentDateTime();
        logger->log(QStringLiteral("early"), Verbose, QStringLiteral("early"), "src/a.cpp", 7);
        QTest::qWait(20);
        logger->dumpRecentRecords();
        const QList<QByteArray> raw = testsupport::readFile(logger->getLogFileName(QString())).split('\n');
        QCOMPARE(raw.size(), 3);
        QVERIFY2(raw[1].endsWith("[VERB ][early                              @00007 a.cpp               ] early"),
                 raw[1]);
        const QDateTime kept
            = QDateTime::fromString(QString::fromLatin1(raw[1].left(23)), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
        const QDateTime header
            = QDateTime::fromString(QString::fromLatin1(raw[0].left(23)), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
        QVERIFY(kept.msecsTo(before) <= 1);
        QVERIFY(kept.msecsTo(header) >= 20);
    }

    void dumpOnRequestAndTheTrigger()
    {
        logger->setRecentRecords(5, Debug);
        logger->dumpRecentRecords(); // empty: nothing
        logAt(logger, Debug, QStringLiteral("d1"));
        logAt(logger, Warning, QStringLiteral("w1")); // in the file: not kept
        logger->setRecentRecordsTrigger(Warning);
        logAt(logger, Debug, QStringLiteral("d2"));
        logAt(logger, Warning, QStringLiteral("w2"));
        logAt(logger, Debug, QStringLiteral("d3"));
        logger->dumpRecentRecords();
        logger->dumpRecentRecords();
        QCOMPARE(fileLines(logger),
                 QStringList({"[WARN ] w1", "[INFO ] Recent records: 2, oldest first", "[DEBUG] d1", "[DEBUG] d2",
                              "[WARN ] w2", "[INFO ] Recent records: 1, oldest first", "[DEBUG] d3"}));
    }

    // The file off: nothing is written, the ring stays for later.
    void fileOffKeepsTheRing()
    {
        logger->setRecentRecords(5, Debug);
        logAt(logger, Debug, QStringLiteral("d1"));
        logger->setVerbosityFile(0);
        logAt(logger, Error, QStringLiteral("e1"));
        logger->dumpRecentRecords();
        QCOMPARE(fileLines(logger), QStringList());
        logger->setVerbosityFile(Info);
        logger->dumpRecentRecords();
        QCOMPARE(fileLines(logger),
                 QStringList({"[INFO ] Recent records: 2, oldest first", "[DEBUG] d1", "[ERROR] e1"}));
    }

    // A macro's record that only the ring takes is still evaluated and kept;
    // one that nothing takes is not evaluated.
    void macrosFeedTheRing()
    {
        logger->setRecentRecords(5, Debug);
        QCOMPARE(recentRecordsThreshold.load(), 6u);
        int evaluated = 0;
        LIBLOGS_DEBUG(QStringLiteral("kept %1").arg(++evaluated));
        LIBLOGS_VERBOSE(QStringLiteral("dropped %1").arg(++evaluated));
        LIBLOGS_DEBUG_STREAM() << "streamed" << ++evaluated;
        QCOMPARE(evaluated, 2);
        logger->dumpRecentRecords();
        QCOMPARE(fileLines(logger),
                 QStringList({"[INFO ] Recent records: 2, oldest first", "[DEBUG] kept 1", "[DEBUG] streamed 2"}));
        logger->setRecentRecords(0);
        QCOMPARE(recentRecordsThreshold.load(), 0u);
        LIBLOGS_DEBUG(QStringLiteral("off %1").arg(++evaluated));
        QCOMPARE(evaluated, 2);
    }

    // Records from several threads: the ring keeps exactly the last count.
    void severalThreads()
    {
        logger->setRecentRecords(1000, Debug);
        // Joined as ThreadSanitizer sees it (QThread::wait's hand-over lies
        // inside QtCore, which is not instrumented).
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([this, t] {
                for (int i = 0; i < 2000; ++i)
                    logAt(logger, Debug, QStringLiteral("t%1 %2").arg(t).arg(i));
            });
        }
        for (std::thread &thread : threads)
            thread.join();
        logger->dumpRecentRecords();
        const QStringList lines = fileLines(logger);
        QCOMPARE(lines.size(), 1001);
        QCOMPARE(lines[0], QStringLiteral("[INFO ] Recent records: 1000, oldest first"));
        // In order per thread, ending with each thread's last record.
        QHash<int, int> last;
        for (int k = 1; k < lines.size(); ++k) {
            const QStringList parts = lines[k].mid(8).split(QLatin1Char(' '));
            const int t = parts[0].mid(1).toInt();
            const int i = parts[1].toInt();
            QVERIFY(!last.contains(t) || last[t] < i);
            last[t] = i;
        }
        for (auto it = last.cbegin(); it != last.cend(); ++it)
            QCOMPARE(it.value(), 1999);
    }
};

QTEST_GUILESS_MAIN(tst_RecentRecords)

#include "tst_recentrecords.moc"
