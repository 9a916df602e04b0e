// SPDX-License-Identifier: MIT
// Compressed rotated files and the storage budget in one process: the files
// the worker makes are read by gzip and zstd and hold the rotated bytes; a
// rotation during a compression, every form of an index in the rotation, the
// purge; the leftovers of a killed compression settled; the budget; the
// worker thread's life; nothing changes with both options off.
#include "file/compression.h"
#include "logger/classlogs_p.h"
#include "testsupport.h"

#include <liblogs/classlogs.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <map>
#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace utility::logs;
using detail::Codec;
using testsupport::readFile;
using testsupport::writeFile;

Q_DECLARE_METATYPE(utility::logs::classlogs::FileCompression)

namespace {

constexpr int idleWaitMs = 60000;

detail::CompressionWorker &workerOf(classlogs *logger)
{
    return detail::LoggerPrivate::of(*logger).file.compression();
}

QString suffixOf(classlogs::FileCompression codec)
{
    return detail::codecSuffix(Codec(int(codec)));
}

// A tool's output, or a null array when it failed or is missing.
QByteArray runTool(const QString &tool, const QStringList &arguments)
{
    QProcess process;
    process.start(tool, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QByteArray();
    const QByteArray out = process.readAllStandardOutput();
    return out.isNull() ? QByteArray("") : out;
}

QString toolFor(classlogs::FileCompression codec)
{
    return QStandardPaths::findExecutable(codec == classlogs::ZstdCompression ? QStringLiteral("zstd")
                                                                              : QStringLiteral("gzip"));
}

// What the codec's own tool says of the file: null when it is refused.
QByteArray decodedByTool(classlogs::FileCompression codec, const QString &path)
{
    const QString tool = toolFor(codec);
    if (runTool(tool, {QStringLiteral("-t"), QStringLiteral("-q"), path}).isNull())
        return QByteArray();
    return runTool(tool, {QStringLiteral("-d"), QStringLiteral("-c"), QStringLiteral("-q"), path});
}

QStringList entries(const QString &folder)
{
    QDir dir(folder);
    return dir.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

void setModified(const QString &path, qint64 secondsAgo)
{
    const qint64 when = QDateTime::currentSecsSinceEpoch() - secondsAgo;
    const struct timespec times[2] = {{time_t(when), 0}, {time_t(when), 0}};
    QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0);
}

// The threads of this process with this name.
int threadsNamed(const QByteArray &name)
{
    int count = 0;
    const QStringList tasks = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &task : tasks)
        count += readFile(QStringLiteral("/proc/self/task/%1/comm").arg(task)).trimmed() == name ? 1 : 0;
    return count;
}

// The compressed form of path's bytes, naming path as its source, as the
// worker writes it.
QByteArray compressedFrom(Codec codec, const QString &path)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return QByteArray();
    detail::SourceIdentity identity;
    identity.device = quint64(info.st_dev);
    identity.inode = quint64(info.st_ino);
    identity.size = quint64(info.st_size);
    detail::Encoder encoder(codec, &identity, 0);
    QByteArray out;
    const QByteArray plain = readFile(path);
    return encoder.feed(plain.constData(), plain.size(), out) && encoder.finish(out) ? out : QByteArray();
}

classlogs *hookLogger = nullptr;
int hookRotations = 0;
std::atomic<int> writtenFiles{0};

void countWritten(detail::CompressionWorker::Step step)
{
    if (step == detail::CompressionWorker::TemporaryWritten)
        ++writtenFiles;
}

// At the middle of the first compression: a rotation moves its source up.
void rotateAtHalfway(detail::CompressionWorker::Step step)
{
    if (step == detail::CompressionWorker::HalfWritten && hookRotations++ == 0)
        hookLogger->rollingFile();
}

} // namespace

class tst_CompressedFiles : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void filesReadByTheTools_data();
    void filesReadByTheTools();
    void rotationsCompressEveryRecordOnce_data();
    void rotationsCompressEveryRecordOnce();
    void rotationDuringACompression();
    void rotationMovesEveryForm();
    void purgeRemovesCompressedFiles();
    void bothOptionsOffLeaveCompressedFilesAlone();
    void leftoversSettled_data();
    void leftoversSettled();
    void budgetKeepsTheNewest_data();
    void budgetKeepsTheNewest();
    void budgetByAge();
    void workerThreadLife();
    void writtenFileWaitsForItsSync();
    void codecsOfThisBuild();

private:
    classlogs *makeLogger(classlogs::FileCompression codec);
    // Records 0..count-1 with a prefix, to the file only.
    void logRecords(const QString &prefix, int count);
    QString path(int index, const QString &suffix = QString()) const
    {
        return index == 0 ? folder + QStringLiteral("/logging.log")
                          : folder + QStringLiteral("/logging.%1.log").arg(index) + suffix;
    }

    std::unique_ptr<QTemporaryDir> dir;
    QString folder;
    classlogs *logger = nullptr;
};

void tst_CompressedFiles::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY2(dir->isValid(), qPrintable(dir->errorString()));
    folder = dir->filePath(QStringLiteral("logs"));
    QVERIFY(QDir().mkpath(folder));
}

void tst_CompressedFiles::cleanup()
{
    delete classlogs::instance;
    logger = nullptr;
    hookLogger = nullptr;
    dir.reset();
}

classlogs *tst_CompressedFiles::makeLogger(classlogs::FileCompression codec)
{
    logger = testsupport::makeLogger();
    logger->setOverrideQDebug(false);
    logger->setlogFolderName(folder);
    logger->setLogFileName(QStringLiteral("logging"), 1024, 20);
    logger->setLogFileHeader(QStringLiteral("the header"));
    logger->setVerbosityFile(6);
    logger->setVerbositySignal(6); // for the recorders
    workerOf(logger).graceMs = 0;  // one process: nothing writes to a rotated file
    workerOf(logger).syncDelayMs = 0;
    logger->setCompressRotatedFiles(codec);
    return logger;
}

void tst_CompressedFiles::logRecords(const QString &prefix, int count)
{
    for (int n = 0; n < count; ++n)
        logger->log(prefix + QString::number(n), Info, QStringLiteral("test"), __FILE__, __LINE__);
}

void tst_CompressedFiles::filesReadByTheTools_data()
{
    QTest::addColumn<classlogs::FileCompression>("codec");
    QTest::addColumn<int>("records"); // per rotated file
    for (const auto codec : {classlogs::GzipCompression, classlogs::ZstdCompression}) {
        const char *const name = codec == classlogs::GzipCompression ? "gzip" : "zstd";
        QTest::addRow("%s: header only", name) << codec << 0;
        QTest::addRow("%s: a few records", name) << codec << 5;
        QTest::addRow("%s: 12,000 records (over 1 MiB)", name) << codec << 12000;
    }
}

// Plain rotated files made first, then compressed where they are: gzip -t
// (zstd -t) passes and the tool gives exactly the rotated file's bytes.
void tst_CompressedFiles::filesReadByTheTools()
{
    QFETCH(classlogs::FileCompression, codec);
    QFETCH(int, records);
    if (!classlogs::isCompressionAvailable(codec))
        QSKIP("this build has no zstd codec (libzstd not found)");
    if (toolFor(codec).isEmpty())
        QSKIP("the codec's tool is not installed (scripts/deps.sh test installs gzip and zstd)");
    makeLogger(classlogs::NoCompression);
    QVERIFY(logger->initLogFile());
    std::map<int, QByteArray> rotated;
    std::map<int, qint64> modified;
    for (int file = 3; file >= 1; --file) {
        logRecords(QStringLiteral("file %1 record ").arg(file), records);
        QVERIFY(logger->rollingFile());
    }
    for (int index = 1; index <= 3; ++index) {
        setModified(path(index), 60 * index);
        rotated[index] = readFile(path(index));
        modified[index] = QFileInfo(path(index)).lastModified().toSecsSinceEpoch();
    }

    QVERIFY(logger->setCompressRotatedFiles(codec));
    QVERIFY(logger->initLogFile());
    QVERIFY(workerOf(logger).waitUntilIdle(idleWaitMs));
    for (int index = 1; index <= 3; ++index) {
        QVERIFY2(!QFileInfo::exists(path(index)), qPrintable(path(index)));
        const QString packed = path(index, suffixOf(codec));
        const QByteArray decoded = decodedByTool(codec, packed);
        QVERIFY2(!decoded.isNull(), qPrintable(packed + QStringLiteral(" refused by ") + toolFor(codec)));
        QCOMPARE(decoded.size(), rotated[index].size());
        QVERIFY(decoded == rotated[index]);
        // The last record's time, as gzip itself keeps it.
        QCOMPARE(QFileInfo(packed).lastModified().toSecsSinceEpoch(), modified[index]);
    }
    QCOMPARE(entries(folder).filter(QStringLiteral("liblogs-tmp")), QStringList());
}

void tst_CompressedFiles::rotationsCompressEveryRecordOnce_data()
{
    QTest::addColumn<classlogs::FileCompression>("codec");
    QTest::addColumn<bool>("keptOpen");
    QTest::newRow("gzip") << classlogs::GzipCompression << false;
    QTest::newRow("gzip, file kept open") << classlogs::GzipCompression << true;
    QTest::newRow("zstd") << classlogs::ZstdCompression << false;
}

// Rotations by size while records go on: afterwards every record is in
// exactly one file, plain (the current one) or compressed, in order.
void tst_CompressedFiles::rotationsCompressEveryRecordOnce()
{
    QFETCH(classlogs::FileCompression, codec);
    QFETCH(bool, keptOpen);
    if (!classlogs::isCompressionAvailable(codec))
        QSKIP("this build has no zstd codec (libzstd not found)");
    makeLogger(codec);
    logger->setKeepLogFileOpen(keptOpen);
    logger->setLogFileName(QStringLiteral("logging"), 8, 99);
    QVERIFY(logger->initLogFile());
    constexpr int records = 6000;
    logRecords(QStringLiteral("record "), records);
    QVERIFY(workerOf(logger).waitUntilIdle(idleWaitMs));

    QByteArray all;
    int compressed = 0;
    for (int index = 99; index >= 1; --index) {
        QVERIFY2(!QFileInfo::exists(path(index)), qPrintable(path(index) + QStringLiteral(" left plain")));
        const QString packed = path(index, suffixOf(codec));
        if (!QFileInfo::exists(packed))
            continue;
        QByteArray plain;
        QVERIFY2(detail::decodeAll(Codec(int(codec)), readFile(packed), plain), qPrintable(packed));
        // The first file was made by the first record, without a header.
        QVERIFY2(plain.startsWith("the header\n") || all.isEmpty(), qPrintable(packed));
        all += plain;
        ++compressed;
    }
    QVERIFY2(compressed > 20, qPrintable(QString::number(compressed)));
    all += readFile(path(0));
    int next = 0;
    for (const QByteArray &line : all.split('\n')) {
        const int at = line.indexOf("[INFO ] record ");
        if (at < 0)
            continue;
        QCOMPARE(line.mid(at + 15).toInt(), next);
        ++next;
    }
    QCOMPARE(next, records);
}

// The source moves from index 1 to 2 while it is compressed: the compressed
// file takes its place at 2, and the new rotated file 1 is compressed too.
void tst_CompressedFiles::rotationDuringACompression()
{
    makeLogger(classlogs::NoCompression);
    QVERIFY(logger->initLogFile());
    logRecords(QStringLiteral("first "), 200);
    QVERIFY(logger->rollingFile());
    const QByteArray first = readFile(path(1));
    hookLogger = logger;
    hookRotations = 0;
    workerOf(logger).stepHook = rotateAtHalfway;
    QVERIFY(logger->setCompressRotatedFiles(classlogs::GzipCompression));
    QVERIFY(workerOf(logger).waitUntilIdle(idleWaitMs));
    workerOf(logger).stepHook = nullptr;
    QCOMPARE(hookRotations, 2); // the second compression did not rotate
    QCOMPARE(entries(folder), QStringList({"logging.1.log.gz", "logging.2.log.gz", "logging.log"}));
    QByteArray plain;
    QVERIFY(detail::decodeAll(Codec::Gzip, readFile(path(2, QStringLiteral(".gz"))), plain));
    QVERIFY(plain == first);
    QVERIFY(detail::decodeAll(Codec::Gzip, readFile(path(1, QStringLiteral(".gz"))), plain));
    QVERIFY2(plain.startsWith("the header\n") && plain.contains("Start rotating log files"), plain.constData());
}

// Each form of an index moves up with it; the oldest index goes in every form.
void tst_CompressedFiles::rotationMovesEveryForm()
{
    makeLogger(classlogs::GzipCompression);
    workerOf(logger).graceMs = 3600 * 1000; // the worker leaves the files as they are
    logger->setLogFileName(QStringLiteral("logging"), 1024, 3);
    QVERIFY(logger->initLogFile());
    writeFile(path(1, QStringLiteral(".gz")), "one");
    writeFile(path(2), "two\n");
    writeFile(path(3, QStringLiteral(".gz")), "three gz");
    writeFile(path(3), "three\n");
    if (detail::codecBuilt(Codec::Zstd))
        writeFile(path(2, QStringLiteral(".zst")), "two zst");
    testsupport::LoggingRecorder recorder(logger);
    QVERIFY(logger->rollingFile());
    QStringList expected{"logging.1.log", "logging.2.log.gz", "logging.3.log", "logging.log"};
    if (detail::codecBuilt(Codec::Zstd))
        expected.insert(3, QStringLiteral("logging.3.log.zst"));
    QCOMPARE(entries(folder), expected);
    QCOMPARE(readFile(path(2, QStringLiteral(".gz"))), QByteArray("one"));
    QCOMPARE(readFile(path(3)), QByteArray("two\n"));
    const QStringList texts = recorder.texts();
    QCOMPARE(texts.count(QStringLiteral("Delete ") + path(3)), 1);
    QCOMPARE(texts.count(QStringLiteral("Delete ") + path(3, QStringLiteral(".gz"))), 1);
    QCOMPARE(texts.count(QStringLiteral("Rename ") + path(1, QStringLiteral(".gz")) + QStringLiteral(" to ")
                         + path(2, QStringLiteral(".gz"))),
             1);
    // Index 1 had no plain file: no rename of one.
    QCOMPARE(texts.filter(QStringLiteral("Rename ") + path(1) + QStringLiteral(" to")).size(), 0);
}

void tst_CompressedFiles::purgeRemovesCompressedFiles()
{
    makeLogger(classlogs::GzipCompression);
    workerOf(logger).graceMs = 3600 * 1000;
    QVERIFY(logger->initLogFile());
    writeFile(path(1, QStringLiteral(".gz")), "one");
    writeFile(path(2), "two\n");
    writeFile(folder + QStringLiteral("/other.7.log.zst"), "seven");
    testsupport::LoggingRecorder recorder(logger);
    QVERIFY(logger->deleteRotationFiles());
    QCOMPARE(entries(folder), QStringList({"logging.log"}));
    QCOMPARE(recorder.count(QStringLiteral("SUCCESFULLY REMOVED ")), 3);
}

// With neither option the library knows no compressed file: the rotation,
// the purge and the worker leave them where they are, as before.
void tst_CompressedFiles::bothOptionsOffLeaveCompressedFilesAlone()
{
    makeLogger(classlogs::NoCompression);
    logger->setLogFileName(QStringLiteral("logging"), 1024, 2);
    QVERIFY(logger->initLogFile());
    writeFile(path(1), "one\n");
    writeFile(path(2, QStringLiteral(".gz")), "two gz");
    writeFile(path(1, QStringLiteral(".gz")), "one gz");
    QVERIFY(logger->rollingFile());
    QCOMPARE(entries(folder),
             QStringList({"logging.1.log", "logging.1.log.gz", "logging.2.log", "logging.2.log.gz", "logging.log"}));
    QCOMPARE(readFile(path(2)), QByteArray("one\n"));
    QCOMPARE(readFile(path(1, QStringLiteral(".gz"))), QByteArray("one gz"));
    QVERIFY(logger->deleteRotationFiles());
    QCOMPARE(entries(folder), QStringList({"logging.1.log.gz", "logging.2.log.gz", "logging.log"}));
    QCOMPARE(threadsNamed("liblogs archive"), 0);
}

void tst_CompressedFiles::leftoversSettled_data()
{
    QTest::addColumn<QString>("leftover");
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<bool>("compressedHoldsPlain"); // logging.1.log.gz holds the plain file's bytes
    const QStringList compressedOnly{"logging.1.log.gz", "logging.log"};
    QTest::newRow("placed, plain not yet removed") << "placed" << compressedOnly << true;
    QTest::newRow("compressed file cut short") << "cut" << compressedOnly << true;
    QTest::newRow("plain file written to after the placing") << "grown" << compressedOnly << true;
    QTest::newRow("compressed file made from another file")
        << "foreign" << QStringList{"logging.1.log", "logging.1.log.gz", "logging.log"} << false;
    QTest::newRow("compressed file without a source")
        << "anonymous" << QStringList{"logging.1.log", "logging.1.log.gz", "logging.log"} << false;
    QTest::newRow("temporary file of a killed process") << "stale" << compressedOnly << true;
    QTest::newRow("temporary file being written")
        << "live" << QStringList{".logging.1.log.gz.1-1.liblogs-tmp", "logging.1.log.gz", "logging.log"} << true;
}

// What a process killed inside a compression leaves, and what it must not
// take for that: the next pass keeps every record exactly once.
void tst_CompressedFiles::leftoversSettled()
{
    QFETCH(QString, leftover);
    QFETCH(QStringList, after);
    QFETCH(bool, compressedHoldsPlain);
    makeLogger(classlogs::NoCompression);
    QVERIFY(logger->initLogFile());
    logRecords(QStringLiteral("rotated "), 300);
    QVERIFY(logger->rollingFile());
    QByteArray plain = readFile(path(1));
    const QString packed = path(1, QStringLiteral(".gz"));
    const QString temporary = folder + QStringLiteral("/.logging.1.log.gz.1-1.liblogs-tmp");
    int held = -1;
    if (leftover == QLatin1String("placed") || leftover == QLatin1String("cut") || leftover == QLatin1String("grown")) {
        QByteArray bytes = compressedFrom(Codec::Gzip, path(1));
        if (leftover == QLatin1String("cut"))
            bytes.chop(9);
        writeFile(packed, bytes);
        if (leftover == QLatin1String("grown")) {
            plain += "a late record\n";
            QFile file(path(1));
            QVERIFY(file.open(QIODevice::Append));
            file.write("a late record\n");
        }
    } else if (leftover == QLatin1String("foreign")) {
        const QString other = folder + QStringLiteral("/other");
        writeFile(other, "another file\n");
        writeFile(packed, compressedFrom(Codec::Gzip, other));
        QFile::remove(other);
    } else if (leftover == QLatin1String("anonymous")) {
        detail::Encoder encoder(Codec::Gzip, nullptr, 0);
        QByteArray bytes;
        QVERIFY(encoder.feed(plain.constData(), plain.size(), bytes) && encoder.finish(bytes));
        writeFile(packed, bytes);
    } else {
        writeFile(temporary, "half a compression");
        if (leftover == QLatin1String("live")) {
            held = ::open(QFile::encodeName(temporary).constData(), O_RDONLY | O_CLOEXEC);
            QVERIFY(held >= 0 && ::flock(held, LOCK_EX) == 0);
        }
    }
    const QByteArray otherBytes = readFile(packed);

    QVERIFY(logger->setCompressRotatedFiles(classlogs::GzipCompression));
    QVERIFY(logger->initLogFile());
    QVERIFY(workerOf(logger).waitUntilIdle(idleWaitMs));
    if (held >= 0)
        ::close(held);
    QCOMPARE(entries(folder), after);
    QByteArray decoded;
    QVERIFY(detail::decodeAll(Codec::Gzip, readFile(packed), decoded));
    if (compressedHoldsPlain)
        QVERIFY(decoded == plain);
    else
        QCOMPARE(readFile(packed), otherBytes);
    if (after.contains(QStringLiteral("logging.1.log")))
        QVERIFY(readFile(path(1)) == plain);
}

void tst_CompressedFiles::budgetKeepsTheNewest_data()
{
    QTest::addColumn<classlogs::FileCompression>("codec");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<int>("kept"); // rotated files left: the newest
    // Ten rotated files of 10,000 bytes and a current file of 5,000 (plus the
    // records the budget's removals add to it), compressed to far less.
    QTest::newRow("plain, 60 KB") << classlogs::NoCompression << qint64(60000) << 5;
    QTest::newRow("plain, only the current file fits") << classlogs::NoCompression << qint64(6000) << 0;
    QTest::newRow("plain, nothing fits, the current file stays") << classlogs::NoCompression << qint64(10) << 0;
    QTest::newRow("plain, all fit") << classlogs::NoCompression << qint64(200000) << 10;
}

// A folder filled past its limit keeps the newest files within it, and the
// current file; each removal is a record.
void tst_CompressedFiles::budgetKeepsTheNewest()
{
    QFETCH(classlogs::FileCompression, codec);
    QFETCH(qint64, limit);
    QFETCH(int, kept);
    makeLogger(codec);
    QVERIFY(logger->initLogFile());
    writeFile(path(0), QByteArray(4999, 'c') + '\n');
    for (int index = 1; index <= 10; ++index) {
        writeFile(path(index), QByteArray(9999, char('a' + index)) + '\n');
        setModified(path(index), 100 * index);
    }
    testsupport::LoggingRecorder recorder(logger);
    logger->setStorageBudget(limit);
    QVERIFY(workerOf(logger).waitUntilIdle(idleWaitMs));
    QStringList expected;
    for (int index = 1; index <= kept; ++index)
        expected << QStringLiteral("logging.%1.log").arg(index);
    for (int index = 10; index >= 1; --index) {
        if (index > kept)
            QCOMPARE(
                recorder.count(
                    QStringLiteral("STORAGE BUDGET REMOVED ") + QDir(folder).absolutePath()
                    + QStringLiteral("/logging.%1.log (the folder's log files over %2 bytes)").arg(index).arg(limit)),
                1);
    }
    expected.sort();
    expected << QStringLiteral("logging.log");
    QCOMPARE(entries(folder), expected);
    QVERIFY(readFile(path(0)).startsWith(QByteArray(4999, 'c') + '\n'));
    QCOMPARE(recorder.count(QStringLiteral("STORAGE BUDGET")), 10 - kept);
}

// Rotated files older than the age go, compressed ones too, whatever the size.
void tst_CompressedFiles::budgetByAge()
{
    makeLogger(classlogs::GzipCompression);
    QVERIFY(logger->initLogFile());
    for (int index = 1; index <= 4; ++index) {
        writeFile(path(index, index % 2 ? QString() : QStringLiteral(".gz")),
                  index % 2 ? QByteArray("plain\n") : compressedFrom(Codec::Gzip, path(0)));
        setModified(path(index, index % 2 ? QString() : QStringLiteral(".gz")), 3600 * index);
    }
    setModified(path(0), 7 * 3600); // the current file: never removed
    testsupport::LoggingRecorder recorder(logger);
    logger->setStorageBudget(0, 2 * 3600 + 60);
    QVERIFY(workerOf(logger).waitUntilIdle(idleWaitMs));
    QCOMPARE(entries(folder), QStringList({"logging.1.log.gz", "logging.2.log.gz", "logging.log"}));
    QCOMPARE(recorder.count(QStringLiteral("STORAGE BUDGET REMOVED ")), 2);
    QCOMPARE(recorder.count(QStringLiteral("STORAGE BUDGET REMOVED ") + QDir(folder).absolutePath()
                            + QStringLiteral("/logging.4.log.gz (older than 7260 s)")),
             1);
    // Weeks, in whole seconds.
    setModified(path(2, QStringLiteral(".gz")), 15 * 24 * 3600);
    logger->setStorageBudget(0, 14 * 24 * 3600);
    QVERIFY(workerOf(logger).waitUntilIdle(idleWaitMs));
    QCOMPARE(recorder.count(QStringLiteral("STORAGE BUDGET REMOVED ") + QDir(folder).absolutePath()
                            + QStringLiteral("/logging.2.log.gz (older than 1209600 s)")),
             1);
}

// One thread, named, while an option is on; none once both are off or the
// logger has gone.
void tst_CompressedFiles::workerThreadLife()
{
    QTRY_COMPARE(threadsNamed("liblogs archive"), 0);
    makeLogger(classlogs::NoCompression);
    QCOMPARE(threadsNamed("liblogs archive"), 0);
    QVERIFY(logger->setCompressRotatedFiles(classlogs::GzipCompression));
    QTRY_COMPARE(threadsNamed("liblogs archive"), 1);
    logger->setStorageBudget(1 << 20);
    QCOMPARE(threadsNamed("liblogs archive"), 1);
    QVERIFY(logger->setCompressRotatedFiles(classlogs::NoCompression));
    QCOMPARE(threadsNamed("liblogs archive"), 1); // the budget still needs it
    logger->setStorageBudget(0);
    // Joined before the setter returns; under qemu-user the thread's entry
    // in /proc may outlive the join for a moment.
    QTRY_COMPARE(threadsNamed("liblogs archive"), 0);
    QVERIFY(logger->setCompressRotatedFiles(classlogs::GzipCompression));
    QTRY_COMPARE(threadsNamed("liblogs archive"), 1);
    delete logger;
    logger = nullptr;
    QTRY_COMPARE(threadsNamed("liblogs archive"), 0);
}

// A compressed file waits, written under its temporary name, for its fsync
// and placing; the logger's end drops it, and the plain file stays.
void tst_CompressedFiles::writtenFileWaitsForItsSync()
{
    makeLogger(classlogs::NoCompression);
    QVERIFY(logger->initLogFile());
    logRecords(QStringLiteral("first "), 100);
    QVERIFY(logger->rollingFile());
    const QByteArray first = readFile(path(1));
    writtenFiles = 0;
    workerOf(logger).stepHook = countWritten;
    workerOf(logger).syncDelayMs = 200;
    QVERIFY(logger->setCompressRotatedFiles(classlogs::GzipCompression));
    QVERIFY(workerOf(logger).waitUntilIdle(idleWaitMs));
    QCOMPARE(writtenFiles.load(), 1);
    QCOMPARE(entries(folder), QStringList({"logging.1.log.gz", "logging.log"}));
    QByteArray plain;
    QVERIFY(detail::decodeAll(Codec::Gzip, readFile(path(1, QStringLiteral(".gz"))), plain));
    QVERIFY(plain == first);

    workerOf(logger).syncDelayMs = 3600 * 1000;
    QVERIFY(logger->rollingFile());
    QTRY_COMPARE(writtenFiles.load(), 2);
    QCOMPARE(entries(folder).filter(QStringLiteral(".liblogs-tmp")).size(), 1);
    delete logger;
    logger = nullptr;
    QCOMPARE(entries(folder), QStringList({"logging.1.log", "logging.2.log.gz", "logging.log"}));
}

void tst_CompressedFiles::codecsOfThisBuild()
{
    makeLogger(classlogs::NoCompression);
    QVERIFY(classlogs::isCompressionAvailable(classlogs::NoCompression));
    QVERIFY(classlogs::isCompressionAvailable(classlogs::GzipCompression));
    const bool zstd = classlogs::isCompressionAvailable(classlogs::ZstdCompression);
    QCOMPARE(logger->setCompressRotatedFiles(classlogs::ZstdCompression), zstd);
    QCOMPARE(workerOf(logger).settings().codec, zstd ? Codec::Zstd : Codec::None);
    QVERIFY(!logger->setCompressRotatedFiles(classlogs::FileCompression(7)));
    QCOMPARE(workerOf(logger).settings().codec, zstd ? Codec::Zstd : Codec::None);
}

QTEST_GUILESS_MAIN(tst_CompressedFiles)
#include "tst_compressedfiles.moc"
