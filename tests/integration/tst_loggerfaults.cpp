// SPDX-License-Identifier: MIT
// Faults the application, the file system or the disk bring: a receiver of
// logging that ends the logger, special files where the log file should be,
// descriptors left by replaced UDP sockets, and lines cut by a full disk.
#include "sync/semaphoreguard.h"
#include "testsupport.h"

#include <liblogs/classlogs.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkDatagram>
#include <QPointer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace utility::logs;
using testsupport::FileSizeLimit;
using testsupport::readFile;

namespace {

const QString current = QStringLiteral("logs/logging.log");

using testsupport::writeFile;

// The lines of a file with each record's timestamp cut off; the part after
// the last line feed is the last element.
QList<QByteArray> stampless(const QByteArray &bytes)
{
    QList<QByteArray> lines = bytes.split('\n');
    for (QByteArray &line : lines) {
        if (line.size() >= 23 && line.at(23) == '[')
            line.remove(0, 23);
    }
    return lines;
}

int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size());
}

enum class Special {
    FifoWithoutReader,
    FifoWithReader,
    Folder,
    Device
};

} // namespace

Q_DECLARE_METATYPE(Special)

class tst_LoggerFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void receiverEndsTheLogger_data();
    void receiverEndsTheLogger();

    void specialFileForLogFile_data();
    void specialFileForLogFile();

    void replacedUdpSocketsKeepNoDescriptor();

    void shortWriteEndsTheCutLine_data();
    void shortWriteEndsTheCutLine();
    void initLogFileEndsAnUnfinishedLine_data();
    void initLogFileEndsAnUnfinishedLine();

private:
    void logRecord(const char *text)
    {
        classlogs::instance->log(QString::fromUtf8(text), Debug, QStringLiteral("test"), __FILE__, __LINE__);
    }
    testsupport::LoggingRecorder recorder;
    QTemporaryDir root;
    int testIndex = 0;
};

void tst_LoggerFaults::initTestCase()
{
    QVERIFY2(root.isValid(), qPrintable(root.errorString()));
}

// Every test runs in a fresh working folder holding an empty "logs".
void tst_LoggerFaults::init()
{
    const QString work = root.filePath(QString::number(++testIndex));
    QVERIFY(QDir().mkpath(work + QStringLiteral("/logs")));
    QVERIFY(QDir::setCurrent(work));
    classlogs *const logger = classlogs::createInstance(nullptr);
    logger->setVerbosity(6, 0, 6, 0);
    logger->setLogFileHeader(QStringLiteral("HEADER"));
    recorder.clear();
    recorder.attach(logger);
}

void tst_LoggerFaults::cleanup()
{
    delete classlogs::instance;
    QVERIFY(QDir::setCurrent(root.path()));
    QCOMPARE(semaphoreLogFileWriting.available(), 1);
    QCOMPARE(semaphoreLogRotation.available(), 1);
    QCOMPARE(semaphoreUdpWriting.available(), 1);
}

// ---------------------------------------------------------------------------
// A receiver of logging that deletes or replaces the logger

void tst_LoggerFaults::receiverEndsTheLogger_data()
{
    QTest::addColumn<bool>("ownLogger");
    QTest::addColumn<bool>("replace");
    QTest::addColumn<bool>("fromQt");
    QTest::newRow("deletes the process-wide logger") << false << false << false;
    QTest::newRow("replaces it through createInstance") << false << true << false;
    QTest::newRow("deletes it, record from qWarning") << false << false << true;
    QTest::newRow("replaces it, record from qWarning") << false << true << true;
    QTest::newRow("deletes a logger made without createInstance") << true << false << false;
}

// The record's remaining sinks (the file) are skipped: their logger is gone.
// ASan reports any use of the freed logger.
void tst_LoggerFaults::receiverEndsTheLogger()
{
    QFETCH(bool, ownLogger);
    QFETCH(bool, replace);
    QFETCH(bool, fromQt);
    classlogs *logger = classlogs::instance;
    if (ownLogger) {
        delete logger;
        logger = new classlogs;
        logger->setVerbosity(6, 0, 6, 0);
    }
    QVERIFY(logger->initLogFile());
    QPointer<classlogs> watched(logger);
    QObject::connect(
        logger, &classlogs::logging, logger,
        [&](const QString &text, LogLevel, const QString &, const char *, unsigned int, QDateTime &) {
            if (!text.startsWith(QLatin1String("last words")))
                return;
            if (replace) {
                classlogs::createInstance(nullptr)->setVerbosity(6, 0, 6, 0);
            } else {
                delete watched.data();
            }
        },
        Qt::DirectConnection);

    if (fromQt)
        qWarning("last words");
    else
        logger->log(QStringLiteral("last words"), Warning, QStringLiteral("test"), __FILE__, __LINE__);
    QVERIFY(watched.isNull());
    QCOMPARE(classlogs::instance != nullptr, replace);
    QVERIFY(!readFile(current).contains("last words"));

    // A replacing logger goes on as usual.
    if (replace) {
        logRecord("after");
        QVERIFY(readFile(current).endsWith("[DEBUG] after\n"));
    }
}

// ---------------------------------------------------------------------------
// A FIFO, a folder or a device where the log file should be

void tst_LoggerFaults::specialFileForLogFile_data()
{
    QTest::addColumn<Special>("special");
    QTest::addColumn<bool>("takesRecords"); // initLogFile's result
    QTest::newRow("FIFO without a reader") << Special::FifoWithoutReader << false;
    QTest::newRow("FIFO with a reader") << Special::FifoWithReader << true;
    QTest::newRow("folder") << Special::Folder << false;
    QTest::newRow("device") << Special::Device << true;
}

// Every operation that opens the log file returns at once; the header is
// never written (no regular file), records get lost or, into a FIFO that has
// a reader, go through without waiting; the other sinks keep theirs, and the
// special file stays as it was. The operations run in a thread of their own, so a blocked open
// fails the test in place of hanging it: opening the FIFO for reading then
// sets the thread free.
void tst_LoggerFaults::specialFileForLogFile()
{
    QFETCH(Special, special);
    int reader = -1;
    switch (special) {
    case Special::FifoWithoutReader:
    case Special::FifoWithReader:
        QVERIFY2(::mkfifo(QFile::encodeName(current).constData(), 0666) == 0, strerror(errno));
        if (special == Special::FifoWithReader) {
            reader = ::open(QFile::encodeName(current).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            QVERIFY(reader >= 0);
        }
        break;
    case Special::Folder: QVERIFY(QDir().mkdir(current)); break;
    case Special::Device:
        if (!QFileInfo::exists(QStringLiteral("/dev/null")))
            QSKIP("no /dev/null");
        QVERIFY(QFile::link(QStringLiteral("/dev/null"), current));
        break;
    }
    classlogs *const logger = classlogs::instance;

    std::atomic<bool> initLogFile{false}, initFile{true}, emptyLogFile{true};
    QThread *const thread = QThread::create([&] {
        initLogFile = logger->initLogFile();
        for (int i = 0; i < 120; ++i) // two size checks
            logRecord("record");
        initFile = logger->initFile();
        emptyLogFile = logger->emptyLogFile();
    });
    thread->start();
    const bool finished = thread->wait(10000);
    if (!finished) {
        // Lets a writer blocked on the FIFO go, so the thread can end.
        const int unblock = ::open(QFile::encodeName(current).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        thread->wait(10000);
        if (unblock >= 0)
            ::close(unblock);
    }
    delete thread;
    QVERIFY2(finished, "an open waited on the special file");

    QTEST(bool(initLogFile), "takesRecords");
    QVERIFY(!initFile);     // the file exists
    QVERIFY(!emptyLogFile); // its header cannot be written
    QCOMPARE(recorder.count(QStringLiteral("record")), 120);
    QVERIFY(!QFileInfo::exists(QStringLiteral("logs/logging.1.log"))); // nothing there to outgrow

    struct stat st;
    QCOMPARE(::lstat(QFile::encodeName(current).constData(), &st), 0);
    switch (special) {
    case Special::FifoWithoutReader: QVERIFY(S_ISFIFO(st.st_mode)); break;
    case Special::FifoWithReader: {
        // The records went through as far as the pipe took them; no header.
        QVERIFY(S_ISFIFO(st.st_mode));
        QByteArray piped(1 << 16, '\0');
        const ssize_t got = ::read(reader, piped.data(), size_t(piped.size()));
        ::close(reader);
        piped.resize(int(qMax<ssize_t>(got, 0)));
        QCOMPARE(piped.count("[DEBUG] record\n"), 120);
        QVERIFY(!piped.contains("HEADER"));
        break;
    }
    case Special::Folder:
        QVERIFY(S_ISDIR(st.st_mode));
        QVERIFY(QDir(current).isEmpty());
        break;
    case Special::Device: QVERIFY(S_ISLNK(st.st_mode)); break;
    }
}

// ---------------------------------------------------------------------------
// setUDPsocket over and over

void tst_LoggerFaults::replacedUdpSocketsKeepNoDescriptor()
{
    QUdpSocket receiver;
    QVERIFY2(receiver.bind(QHostAddress(QHostAddress::LocalHost), 0), qPrintable(receiver.errorString()));
    const QString address = QStringLiteral("127.0.0.1");
    classlogs *const logger = classlogs::instance;
    logger->setVerbosity(0, 0, 0, 6);
    const auto drain = [&] {
        while (receiver.hasPendingDatagrams())
            receiver.receiveDatagram();
    };

    // Each socket takes its descriptor with its first datagram.
    logger->setUDPsocket(address, receiver.localPort());
    logRecord("first");
    const int descriptors = openDescriptors();
    for (int i = 0; i < 10000; ++i) {
        logger->setUDPsocket(address, receiver.localPort());
        logRecord("again");
        if (i % 256 == 0)
            drain();
    }
    QCOMPARE(openDescriptors(), descriptors);

    // The newest socket still sends.
    drain();
    logRecord("newest");
    const QDeadlineTimer deadline(5000);
    QByteArray last;
    while (!last.endsWith("newest\n") && !deadline.hasExpired()) {
        receiver.waitForReadyRead(100);
        while (receiver.hasPendingDatagrams())
            last = receiver.receiveDatagram().data();
    }
    QVERIFY2(last.endsWith("[DEBUG] newest\n"), last.constData());
}

// ---------------------------------------------------------------------------
// Lines cut by a full disk

void tst_LoggerFaults::shortWriteEndsTheCutLine_data()
{
    QTest::addColumn<QString>("then");
    QTest::addColumn<QList<QByteArray>>("currentLines");
    QTest::addColumn<QList<QByteArray>>("rotatedLines");
    const QList<QByteArray> none{"<missing>"};
    // The limit lets 10 bytes of the first record in: "yyyy-MM-dd".
    QTest::newRow("next record") << "" << QList<QByteArray>{"HEADER", "<cut>", "[DEBUG] next", ""} << none;
    QTest::newRow("after a record that found no room either")
        << "record past the limit" << QList<QByteArray>{"HEADER", "<cut>", "[DEBUG] next", ""} << none;
    QTest::newRow("emptied file starts afresh")
        << "emptyLogFile"
        << QList<QByteArray>{"HEADER", "[INFO ] Empty logfile completed succesfully", "[DEBUG] next", ""} << none;
    QTest::newRow("rotation: the new file starts afresh")
        << "rollingFile" << QList<QByteArray>{"HEADER", "[DEBUG] next", ""}
        << QList<QByteArray>{"HEADER", "<cut>", "[INFO ] Start rotating log files ...", ""};
}

void tst_LoggerFaults::shortWriteEndsTheCutLine()
{
    QFETCH(QString, then);
    QFETCH(QList<QByteArray>, currentLines);
    QFETCH(QList<QByteArray>, rotatedLines);
    classlogs *const logger = classlogs::instance;
    logger->setVerbosity(6, 0, 6, 0);
    writeFile(current, "HEADER\n");
    {
        FileSizeLimit limit(7 + 10);
        QVERIFY(limit.isActive());
        logRecord("cut short");
        if (then == QLatin1String("record past the limit"))
            logRecord("no room");
    }
    QCOMPARE(readFile(current).size(), 7 + 10);
    if (then == QLatin1String("emptyLogFile"))
        QVERIFY(logger->emptyLogFile());
    else if (then == QLatin1String("rollingFile"))
        QVERIFY(logger->rollingFile());
    logRecord("next");

    // The cut line is the record's first ten bytes, its date.
    static const QRegularExpression date(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d$"));
    const auto linesOf = [](const QString &path) {
        if (!QFileInfo::exists(path))
            return QList<QByteArray>{"<missing>"};
        QList<QByteArray> lines = stampless(readFile(path));
        for (QByteArray &line : lines) {
            if (date.match(QString::fromLatin1(line)).hasMatch())
                line = "<cut>";
        }
        return lines;
    };
    QCOMPARE(linesOf(current), currentLines);
    QCOMPARE(linesOf(QStringLiteral("logs/logging.1.log")), rotatedLines);
}

void tst_LoggerFaults::initLogFileEndsAnUnfinishedLine_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<uint>("verbosityFile");
    QTest::addColumn<QList<QByteArray>>("after");
    const QByteArray init = "[INFO ] Inititializing log file";
    QTest::newRow("cut line") << QByteArray("HEADER\n2024-05-01 12:") << 6u
                              << QList<QByteArray>{"HEADER", "2024-05-01 12:", init, ""};
    QTest::newRow("cut line, file sink off")
        << QByteArray("HEADER\n2024-05-01 12:") << 0u << QList<QByteArray>{"HEADER", "2024-05-01 12:", ""};
    QTest::newRow("whole lines") << QByteArray("HEADER\n") << 6u << QList<QByteArray>{"HEADER", init, ""};
    QTest::newRow("empty file") << QByteArray("") << 6u << QList<QByteArray>{init, ""};
    QTest::newRow("no file") << QByteArray() << 6u << QList<QByteArray>{init, ""};
}

// A process killed inside a write leaves a line without its line feed.
void tst_LoggerFaults::initLogFileEndsAnUnfinishedLine()
{
    QFETCH(QByteArray, before);
    QFETCH(uint, verbosityFile);
    QFETCH(QList<QByteArray>, after);
    if (!before.isNull())
        writeFile(current, before);
    classlogs *const logger = classlogs::instance;
    logger->setVerbosityFile(verbosityFile);
    QVERIFY(logger->initLogFile());
    QCOMPARE(stampless(readFile(current)), after);
}

QTEST_GUILESS_MAIN(tst_LoggerFaults)
#include "tst_loggerfaults.moc"
