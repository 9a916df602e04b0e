// SPDX-License-Identifier: MIT
// The mail of a log folder with compressed rotated files, and of plain log
// files compressed as they are sent: what Python's email parser takes out of
// the mail received by the local SMTP server (tests/support/smtpserver.py) is
// byte for byte the files, with the codec's media type and name.
#include "emulation.h"
#include "file/compression.h"
#include "logger/classlogs_p.h"
#include "smtpserverfixture.h"
#include "testsupport.h"

#include <liblogs/classlogs.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace utility::logs;
using detail::Codec;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

// Both strings go to the local server in initTestCase() and to the logger in makeLogger(), so the
// two sides agree on the login.
const QString user = QStringLiteral("logs@example.org");
const QString password = QStringLiteral("s3cret-logs");

struct Attached
{
    QString name;
    QString type;
    QByteArray content;
};

// Walks the parsed mail's parts in order and takes the ones marked as attachments, so the body
// text is left out. The order is kept, as the tests address attachments by index. A mail without
// parts gives an empty list.
QVector<Attached> attachments(const QJsonObject &mail)
{
    QVector<Attached> found;
    for (const QJsonValue &value : mail.value(QLatin1String("parts")).toArray()) {
        const QJsonObject part = value.toObject();
        if (part.value(QLatin1String("disposition")).toString() == QLatin1String("attachment"))
            found.append({part.value(QLatin1String("filename")).toString(),
                          part.value(QLatin1String("content_type")).toString(),
                          QByteArray::fromBase64(part.value(QLatin1String("payload")).toString().toLatin1())});
    }
    return found;
}

// The text depends on the arguments alone, so a test can call this again to get the expected
// content instead of keeping what it wrote. A count of 0 gives an empty array.
QByteArray records(const QByteArray &prefix, int count)
{
    QByteArray text;
    for (int n = 0; n < count; ++n)
        text += "2024-05-06 07:08:09.010[INFO ] " + prefix + " record " + QByteArray::number(n) + "\n";
    return text;
}

} // namespace

// The server and the temporary folder serve all the tests of a run, while the logger, its log
// folder and the progress list are renewed for each test. A test calls makeLogger() before mail(),
// which uses the logger it creates.
class tst_CompressedMail : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void compressedFilesGoAsTheyAre();
    void plainFilesCompressedOnTheWay_data();
    void plainFilesCompressedOnTheWay();
    void largeFileCompressedWithFlatMemory();

private:
    classlogs *makeLogger();
    // Sends one mail and returns its attachments as the parser sees them.
    QVector<Attached> mail(const QStringList &addFiles = {});

    testsupport::SmtpServerFixture server;
    QTemporaryDir dir;
    QString folder;
    classlogs *logger = nullptr;
    QList<QPair<qint64, qint64>> progress;
};

void tst_CompressedMail::initTestCase()
{
    QVERIFY(dir.isValid());
    const QString error = server.start(user, password);
    // A skip in initTestCase() skips every test of the class, so a machine that cannot run the
    // server reports no failures.
    if (!error.isEmpty())
        QSKIP(qPrintable(QStringLiteral("no local SMTP server: ") + error));
}

void tst_CompressedMail::init()
{
    // Each data row gets a log folder of its own inside the shared one, such as
    // plainFilesCompressedOnTheWay-one_record, so files of an earlier row are not mailed again. A
    // test without data has no tag, and its folder name ends in the dash.
    folder = dir.filePath(QString::fromLatin1(QTest::currentTestFunction()) + QLatin1Char('-')
                          + QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('_')));
    QVERIFY(QDir().mkpath(folder));
    progress.clear();
}

void tst_CompressedMail::cleanup()
{
    // Deleting the logger also ends its mailProgress connection, whose lambda writes into this
    // object. The member is cleared so that no test finds a dangling pointer.
    delete classlogs::instance;
    logger = nullptr;
}

classlogs *tst_CompressedMail::makeLogger()
{
    logger = classlogs::createInstance(nullptr);
    logger->setOverrideQDebug(false);
    detail::LoggerPrivate::of(*logger).mail.setDialogueWait(20000);
    logger->setlogFolderName(folder);
    logger->setSmtpConfig(user, password, QStringLiteral("127.0.0.1"), server.port(), 5000);
    // Every report is kept as a pair of bytes sent and total, and a test can look at the last one
    // once the mail is out.
    QObject::connect(logger, &classlogs::mailProgress, [this](qint64 sent, qint64 total) {
        progress.append({sent, total});
    });
    return logger;
}

QVector<Attached> tst_CompressedMail::mail(const QStringList &addFiles)
{
    QSignalSpy status(logger, &classlogs::statusMail);
    // The server counts mails over all the tests, so the number of this one is the count before
    // sending plus one.
    const int before = server.mailCount();
    logger->sendMail(QStringLiteral("Logs"), QStringLiteral("Attached."), addFiles);
    // The status is checked right after sendMail() returns, so the call has to finish the dialogue
    // itself and report exactly once. The server may still be storing the mail then, hence the
    // wait, which is reached after a success alone.
    if (status.size() != 1 || status.at(0).at(0).toString() != QLatin1String("Message sent")
        || !server.waitForMail(before + 1, 10000))
        return {};
    const QJsonObject parsed = server.parse(before + 1);
    // A mail that the parser had to repair counts as failed. As with the other failures the result
    // is an empty list, which the callers catch by checking its size.
    if (!parsed.value(QLatin1String("defects")).toArray().isEmpty())
        return {};
    return attachments(parsed);
}

// The worker's files go as they are, each with its codec's type; the
// current file as before.
void tst_CompressedMail::compressedFilesGoAsTheyAre()
{
    makeLogger();
    // Both delays are set to zero before compression is switched on, so they are in force when the
    // worker meets the files written below.
    detail::LoggerPrivate::of(*logger).file.compression().graceMs = 0;
    detail::LoggerPrivate::of(*logger).file.compression().syncDelayMs = 0;
    const bool zstd = classlogs::isCompressionAvailable(classlogs::ZstdCompression);
    writeFile(folder + QStringLiteral("/logging.log"), records("current", 10));
    writeFile(folder + QStringLiteral("/logging.1.log"), records("one", 3000));
    writeFile(folder + QStringLiteral("/logging.2.log"), records("two", 3000));
    QVERIFY(logger->setCompressRotatedFiles(classlogs::GzipCompression));
    QVERIFY(detail::LoggerPrivate::of(*logger).file.compression().waitUntilIdle(30000));
    // The third file is written after the worker has finished with gzip, so it is the one rotated
    // file still plain when the codec changes. The two .gz files keep their codec, and one mail
    // then carries both types.
    if (zstd) {
        writeFile(folder + QStringLiteral("/logging.3.log"), records("three", 3000));
        QVERIFY(logger->setCompressRotatedFiles(classlogs::ZstdCompression));
        QVERIFY(detail::LoggerPrivate::of(*logger).file.compression().waitUntilIdle(30000));
    }
    // An empty result would mean that the worker left no compressed file, and the comparisons
    // below would prove nothing.
    const QByteArray one = readFile(folder + QStringLiteral("/logging.1.log.gz"));
    QVERIFY(!one.isEmpty());

    // The name ends in .gz but the content is no gzip stream, and the file lies outside the log
    // folder. This shows that the media type does not follow from the suffix alone.
    const QString extra = writeFile(dir.filePath(QStringLiteral("extra.gz")), "an application's own file");
    const QVector<Attached> parts = mail({extra});
    QVERIFY(!parts.isEmpty());
    QStringList names;
    for (const Attached &part : parts)
        names << part.name;
    // The current file comes first, then the rotated ones by rising number, then the application's
    // file. The index arithmetic below rests on this order.
    QStringList expected{"logging.log", "logging.1.log.gz", "logging.2.log.gz"};
    if (zstd)
        expected << QStringLiteral("logging.3.log.zst");
    expected << QStringLiteral("extra.gz");
    QCOMPARE(names, expected);
    QCOMPARE(parts[0].type, QStringLiteral("application/octet-stream"));
    QCOMPARE(parts[0].content, records("current", 10));
    // Index 0 is the current file. With zstd the loop covers 1 to 3; without it, it stops at 2,
    // because index 3 is then the application's file.
    for (int index = 1; index <= (zstd ? 3 : 2); ++index) {
        const Attached &part = parts[index];
        QCOMPARE(part.type, index == 3 ? QStringLiteral("application/zstd") : QStringLiteral("application/gzip"));
        QCOMPARE(part.content, readFile(folder + QLatin1Char('/') + part.name));
        QByteArray plain;
        // Equality with the file on disk shows that the mail changed nothing; decoding shows that
        // the worker's file holds the original records.
        QVERIFY(detail::decodeAll(index == 3 ? Codec::Zstd : Codec::Gzip, part.content, plain));
        QVERIFY(plain == records(index == 1 ? "one" : index == 2 ? "two" : "three", 3000));
    }
    // The application's file is not a log file: its type stays.
    QCOMPARE(parts.last().type, QStringLiteral("application/octet-stream"));
    QCOMPARE(parts.last().content, QByteArray("an application's own file"));
}

void tst_CompressedMail::plainFilesCompressedOnTheWay_data()
{
    QTest::addColumn<int>("records"); // of each plain file
    // An empty file must still arrive as a complete gzip stream that decodes to nothing, not be
    // left out: the test expects four attachments in every row.
    QTest::newRow("empty files") << 0;
    QTest::newRow("one record") << 1;
    QTest::newRow("some 1 MiB each") << 16000;
}

// The option gzips every plain log file as it is sent; compressed ones and
// the application's files go as they are.
void tst_CompressedMail::plainFilesCompressedOnTheWay()
{
    // The fetched variable hides the function of the same name, which is why the function is
    // called as ::records here.
    QFETCH(int, records);
    makeLogger();
    logger->setMailCompressedLogFiles(true);
    writeFile(folder + QStringLiteral("/logging.log"), ::records("current", records));
    writeFile(folder + QStringLiteral("/logging.1.log"), ::records("one", records));
    // Left by a process that compressed: already small, sent as it is.
    detail::Encoder encoder(Codec::Gzip, nullptr, 0);
    QByteArray two;
    // Both calls write to the same array, and the stream is complete only after finish(). The size
    // 4 leaves out the terminating null of the literal.
    QVERIFY(encoder.feed("two\n", 4, two) && encoder.finish(two));
    writeFile(folder + QStringLiteral("/logging.2.log.gz"), two);
    logger->setStorageBudget(1 << 30); // the file sink knows compressed files
    const QString extra = writeFile(dir.filePath(QStringLiteral("extra.txt")), "extra\n");

    const QVector<Attached> parts = mail({extra});
    QCOMPARE(parts.size(), 4);
    QCOMPARE(parts[0].name, QStringLiteral("logging.log.gz"));
    QCOMPARE(parts[1].name, QStringLiteral("logging.1.log.gz"));
    // A file that is already compressed gets no second suffix, and its content is compared below
    // with the bytes written above.
    QCOMPARE(parts[2].name, QStringLiteral("logging.2.log.gz"));
    QCOMPARE(parts[3].name, QStringLiteral("extra.txt"));
    for (int k = 0; k < 3; ++k)
        QCOMPARE(parts[k].type, QStringLiteral("application/gzip"));
    QCOMPARE(parts[3].type, QStringLiteral("application/octet-stream"));
    QByteArray plain;
    QVERIFY(detail::decodeAll(Codec::Gzip, parts[0].content, plain));
    QVERIFY(plain == ::records("current", records));
    // The array is used a second time, so the comparison relies on decodeAll() replacing its
    // content and not adding to it.
    QVERIFY(detail::decodeAll(Codec::Gzip, parts[1].content, plain));
    QVERIFY(plain == ::records("one", records));
    // The ratio makes sense for large files only. A single record of "one" has 44 bytes, and a
    // fifth of that is less than the 18 bytes of gzip header and trailer.
    if (records > 1000)
        QVERIFY2(parts[1].content.size() * 5 < plain.size(), qPrintable(QString::number(parts[1].content.size())));
    QCOMPARE(parts[2].content, two);
    QCOMPARE(parts[3].content, QByteArray("extra\n"));
    // The size counted before the mail is the size sent.
    QVERIFY(!progress.isEmpty());
    // The total must therefore be the compressed size, known before the first byte goes out; the
    // plain size would never be reached.
    QCOMPARE(progress.last().first, progress.last().second);
}

// 40 MiB of log files compressed on the way: the memory a mail takes stays a
// few chunks, as for plain files.
void tst_CompressedMail::largeFileCompressedWithFlatMemory()
{
    makeLogger();
    logger->setMailCompressedLogFiles(true);
    // The files are written before the peak is reset, so the memory used for writing them does not
    // count as the mail's.
    QVERIFY(testsupport::writeRotatedLogs(folder, 40));
    if (!testsupport::resetPeakResident())
        QSKIP("the kernel does not let the peak resident memory be reset");
    // The peak is a high-water mark that does not fall by itself, so the difference taken after
    // sending is what the mail added.
    const qint64 before = testsupport::peakResidentKiB();
    QSignalSpy status(logger, &classlogs::statusMail);
    const int count = server.mailCount();
    // Sent directly and not through mail(), which would also parse the mail and hold all its
    // attachments before the peak could be read.
    logger->sendMail(QStringLiteral("Logs"), QStringLiteral("Attached."));
    const qint64 growth = testsupport::peakResidentKiB() - before;
    QCOMPARE(status.size(), 1);
    QCOMPARE(status.at(0).at(0).toString(), QStringLiteral("Message sent"));
    QVERIFY(server.waitForMail(count + 1, 10000));
    const QVector<Attached> parts = attachments(server.parse(count + 1));
    QVERIFY(parts.size() >= 4);
    qint64 plainBytes = 0;
    for (const Attached &part : parts) {
        QByteArray plain;
        QVERIFY2(detail::decodeAll(Codec::Gzip, part.content, plain), qPrintable(part.name));
        QVERIFY(part.name.endsWith(QLatin1String(".gz")));
        // Taking three characters off the name gives the plain file, logging.1.log for
        // logging.1.log.gz, which must still lie uncompressed in the folder.
        QVERIFY(plain == readFile(folder + QLatin1Char('/') + part.name.chopped(3)));
        plainBytes += plain.size();
    }
    // The shift binds tighter than the comparison: 40 << 20 is 41943040 bytes, or 40 MiB.
    QVERIFY(plainBytes >= 40 << 20);
    // Printed before the limit is checked, so the figure is in the log also where the check is
    // left out. The limit of 16 * 1024 KiB is 16 MiB, well below the 40 MiB of the files.
    qInfo("40 MiB mailed compressed: %lld KiB of peak resident memory more", growth);
    // The content counts everywhere; the memory where it is the program's.
#if !defined(__SANITIZE_ADDRESS__) // keeps freed memory resident
    if (!testsupport::underEmulator())
        QVERIFY2(growth < 16 * 1024, qPrintable(QString::number(growth)));
#endif
}

// The guiless main gives a QCoreApplication, so the test needs no display. The moc file is
// included below because the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(tst_CompressedMail)
#include "tst_compressedmail.moc"
