// SPDX-License-Identifier: MIT
// The POSIX file layer on its own, in a temporary folder: appends and plain
// writes, what cannot be opened, the line feed after a torn line, the new
// current file with its header, the swap of a rotation, the rewrite of an
// emptying, renames that never overwrite, the folder lock, the removal whose
// blocks another thread frees, the rotation counter of kept-open files and
// what may stand in its place.
#include "file/filenames.h"
#include "file/keptfile.h"
#include "file/latecloser.h"
#include "file/logfilewriter.h"
#include "file/mappingguard.h"
#include "file/sharedfolder.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace utility::logs::detail;
using testsupport::FileSizeLimit;
using testsupport::readFile;

namespace {

const QByteArray noFile("<missing>");

// The file's bytes, or noFile.
QByteArray contentOf(const QString &path)
{
    return QFileInfo::exists(path) ? readFile(path) : noFile;
}

// Makes the file with these bytes (noFile: none).
bool prepare(const QString &path, const QByteArray &bytes)
{
    if (bytes == noFile)
        return true;
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Another open file description of the folder: flock sees it as another holder.
bool lockedElsewhere(const QString &folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return busy;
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

// The descriptors of this process that lead to target (a removed file reads
// "<path> (deleted)").
int descriptorsOf(const QString &target)
{
    const QByteArray wanted = QFile::encodeName(target);
    int count = 0;
    const QStringList fds = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System);
    for (const QString &fd : fds) {
        char link[4096];
        const ssize_t size
            = ::readlink(QFile::encodeName(QStringLiteral("/proc/self/fd/") + fd).constData(), link, sizeof link);
        count += size > 0 && QByteArray(link, int(size)) == wanted ? 1 : 0;
    }
    return count;
}

// The 32-bit word at the start of the file; -1 when it has none.
qint64 firstWord(const QString &path)
{
    const QByteArray bytes = readFile(path);
    if (bytes.size() < 4)
        return -1;
    quint32 word;
    std::memcpy(&word, bytes.constData(), sizeof word);
    return word;
}

// A SIGBUS handler of the application's own, installed before the library's:
// it jumps back to where the test waits for the fault.
sigjmp_buf busReturn;
volatile sig_atomic_t busErrors = 0;

void applicationBusHandler(int)
{
    ++busErrors;
    siglongjmp(busReturn, 1);
}

} // namespace

class tst_FileLayer : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void writeToFile_data();
    void writeToFile();
    void unopenablePaths_data();
    void unopenablePaths();
    void fifos();
    void tornLineFinishedByNextAppend();
    void finishLastLine_data();
    void finishLastLine();
    void headerBytes_data();
    void headerBytes();
    void createCurrentFile_data();
    void createCurrentFile();
    void swapCurrentFile_data();
    void swapCurrentFile();
    void rewriteWithHeader();
    void moveNoReplace();
    void exchangeNames();
    void removeFile_data();
    void removeFile();
    void closerThread();
    void closerInForkedChild();
    void folderLock();
    void sameFile();
    void rotationCounter_data();
    void rotationCounter();
    void counterCutShortWhileMapped();
    void otherBusErrorsGoOn();

private:
    bool writeBytes(const QString &path, int mode, const QByteArray &bytes, FileKind kind = RegularFileOnly)
    {
        return writer->write(nativeName(path), mode, bytes.constData(), bytes.size(), kind);
    }

    std::unique_ptr<QTemporaryDir> dir;
    // What a sink's writes have learnt (a torn line) starts afresh for each test.
    std::unique_ptr<LogFileWriter> writer;
    QString path(const char *name) const { return dir->filePath(QString::fromLatin1(name)); }
};

void tst_FileLayer::init()
{
    dir.reset(new QTemporaryDir);
    QVERIFY(dir->isValid());
    writer = std::make_unique<LogFileWriter>();
}

void tst_FileLayer::cleanup()
{
    // No scratch file is ever left behind.
    QCOMPARE(QDir(dir->path()).entryList(QDir::Hidden | QDir::Files).filter(QStringLiteral(".new")), QStringList());
    dir.reset();
}

void tst_FileLayer::writeToFile_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("opened");
    QTest::addColumn<QByteArray>("after");

    QTest::newRow("append makes the file") << noFile << O_APPEND << QByteArray("a\n") << true << QByteArray("a\n");
    QTest::newRow("append") << QByteArray("a\n") << O_APPEND << QByteArray("b\n") << true << QByteArray("a\nb\n");
    QTest::newRow("append nothing") << noFile << O_APPEND << QByteArray() << true << QByteArray();
    QTest::newRow("from the start, no cut")
        << QByteArray("old line\n") << 0 << QByteArray("new\n") << true << QByteArray("new\nline\n");
    QTest::newRow("exclusive, missing") << noFile << O_EXCL << QByteArray("h\n") << true << QByteArray("h\n");
    QTest::newRow("exclusive, there") << QByteArray("kept\n") << O_EXCL << QByteArray("h\n") << false
                                      << QByteArray("kept\n");
}

void tst_FileLayer::writeToFile()
{
    QFETCH(QByteArray, before);
    QFETCH(int, mode);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, opened);
    QFETCH(QByteArray, after);
    const QString file = path("log.log");
    QVERIFY(prepare(file, before));
    QCOMPARE(writeBytes(file, mode, bytes), opened);
    QCOMPARE(contentOf(file), after);
}

// As root no mode bit stops an open: a parent that is a regular file, a folder
// where the file should be, and a device do.
void tst_FileLayer::unopenablePaths_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("opened");

    QTest::newRow("parent is a file, any") << "plain/log.log" << int(AnyFile) << false;
    QTest::newRow("parent is a file, regular") << "plain/log.log" << int(RegularFileOnly) << false;
    QTest::newRow("a folder, any") << "folder" << int(AnyFile) << false;
    QTest::newRow("a folder, regular") << "folder" << int(RegularFileOnly) << false;
    QTest::newRow("a device, any") << "full" << int(AnyFile) << true;
    QTest::newRow("a device, regular") << "full" << int(RegularFileOnly) << false;
}

void tst_FileLayer::unopenablePaths()
{
    QFETCH(QString, name);
    QFETCH(int, kind);
    QFETCH(bool, opened);
    QVERIFY(prepare(path("plain"), "a regular file\n"));
    QVERIFY(QDir(dir->path()).mkdir(QStringLiteral("folder")));
    if (name == QLatin1String("full")) {
        if (!QFileInfo::exists(QStringLiteral("/dev/full")))
            QSKIP("no /dev/full");
        QVERIFY(QFile::link(QStringLiteral("/dev/full"), path("full")));
    }
    QCOMPARE(writeBytes(dir->filePath(name), O_APPEND, "record\n", FileKind(kind)), opened);
    QCOMPARE(readFile(path("plain")), QByteArray("a regular file\n"));
    QVERIFY(QFileInfo(path("folder")).isDir());
    // Nothing else is made or changed by the layer for an open that failed.
    writer->finishLastLine(nativeName(dir->filePath(name)));
    QVERIFY(!writer->rewriteWithHeader(path("folder"), QStringLiteral("H")));
    QVERIFY(QFileInfo(path("folder")).isDir());
}

void tst_FileLayer::fifos()
{
    const QString fifo = path("fifo.log");
    QVERIFY2(::mkfifo(QFile::encodeName(fifo).constData(), 0666) == 0, strerror(errno));
    // Without a reader the open fails at once in place of waiting for one.
    QVERIFY(!writeBytes(fifo, O_APPEND, "record\n", AnyFile));
    const int reader = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(reader >= 0);
    QVERIFY(!writeBytes(fifo, O_APPEND, "header\n", RegularFileOnly));
    QVERIFY(writeBytes(fifo, O_APPEND, "record\n", AnyFile));
    char received[32] = {};
    QCOMPARE(::read(reader, received, sizeof received), ssize_t(7));
    QCOMPARE(QByteArray(received), QByteArray("record\n"));
    ::close(reader);
}

// A full disk cuts a record short; the next append to that file, and only to
// that one, starts with the line feed that ends the cut line.
void tst_FileLayer::tornLineFinishedByNextAppend()
{
    const QString file = path("log.log");
    const QString other = path("other.log");
    QVERIFY(prepare(file, "first\n"));
    {
        FileSizeLimit limit(6 + 4);
        if (!limit.isActive())
            QSKIP("no file size limit here");
        QVERIFY(writeBytes(file, O_APPEND, "second\n", AnyFile));
        QCOMPARE(readFile(file), QByteArray("first\nseco"));
        // Past the limit nothing gets in: the line stays torn.
        QVERIFY(writeBytes(file, O_APPEND, "third\n", AnyFile));
        QCOMPARE(readFile(file), QByteArray("first\nseco"));
    }
    QVERIFY(writeBytes(other, O_APPEND, "elsewhere\n", AnyFile));
    QCOMPARE(readFile(other), QByteArray("elsewhere\n"));
    QVERIFY(writeBytes(file, O_APPEND, "fourth\n", AnyFile));
    QVERIFY(writeBytes(file, O_APPEND, "fifth\n", AnyFile));
    QCOMPARE(readFile(file), QByteArray("first\nseco\nfourth\nfifth\n"));
}

void tst_FileLayer::finishLastLine_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");

    QTest::newRow("missing") << noFile << noFile;
    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("whole lines") << QByteArray("a\nb\n") << QByteArray("a\nb\n");
    QTest::newRow("cut line") << QByteArray("a\nb") << QByteArray("a\nb\n");
    QTest::newRow("one cut line") << QByteArray("x") << QByteArray("x\n");
}

void tst_FileLayer::finishLastLine()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    const QString file = path("log.log");
    QVERIFY(prepare(file, before));
    writer->finishLastLine(nativeName(file));
    QCOMPARE(contentOf(file), after);
    // The line is finished once: the next append adds no second line feed.
    if (after != noFile) {
        QVERIFY(writeBytes(file, O_APPEND, "next\n", AnyFile));
        QCOMPARE(readFile(file), after + "next\n");
    }
}

void tst_FileLayer::headerBytes_data()
{
    QTest::addColumn<QString>("header");
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("none") << QString() << QByteArray();
    QTest::newRow("empty") << QString("") << QByteArray();
    QTest::newRow("ascii") << QString("HEADER") << QByteArray("HEADER\n");
    QTest::newRow("utf-8") << QString::fromUtf8("Gr\xc3\xbc\xc3\x9f") << QByteArray("Gr\xc3\xbc\xc3\x9f\n");
}

void tst_FileLayer::headerBytes()
{
    QFETCH(QString, header);
    QFETCH(QByteArray, bytes);
    QCOMPARE(utility::logs::detail::headerBytes(header), bytes);
}

void tst_FileLayer::createCurrentFile_data()
{
    QTest::addColumn<bool>("locked");
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QByteArray>("after");

    for (const bool locked : {false, true}) {
        const char *const how = locked ? "locked" : "unlocked";
        QTest::addRow("%s, missing", how) << locked << noFile << QByteArray("H\n") << QByteArray("H\n");
        QTest::addRow("%s, missing, no header", how) << locked << noFile << QByteArray() << QByteArray();
        QTest::addRow("%s, appeared meanwhile", how)
            << locked << QByteArray("other's record\n") << QByteArray("H\n") << QByteArray("other's record\n");
    }
}

void tst_FileLayer::createCurrentFile()
{
    QFETCH(bool, locked);
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, header);
    QFETCH(QByteArray, after);
    const QString file = path("log.log");
    QVERIFY(prepare(file, before));
    const FolderLock lock(nativeName(dir->path()));
    QVERIFY(lock.held());
    writer->createCurrentFile(file, header, locked);
    QCOMPARE(contentOf(file), after);
    QCOMPARE(QDir(dir->path()).entryList(QDir::Files | QDir::Hidden), QStringList(QStringLiteral("log.log")));
}

void tst_FileLayer::swapCurrentFile_data()
{
    QTest::addColumn<bool>("locked");
    QTest::addColumn<QByteArray>("current");
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QString>("header");
    QTest::addColumn<QByteArray>("currentAfter");
    QTest::addColumn<QByteArray>("firstAfter");

    for (const bool locked : {false, true}) {
        const char *const how = locked ? "locked" : "unlocked";
        QTest::addRow("%s, rotated", how)
            << locked << QByteArray("old\n") << noFile << QString("H") << QByteArray("H\n") << QByteArray("old\n");
        QTest::addRow("%s, no header", how)
            << locked << QByteArray("old\n") << noFile << QString() << QByteArray() << QByteArray("old\n");
        QTest::addRow("%s, no current file", how)
            << locked << noFile << noFile << QString("H") << QByteArray("H\n") << noFile;
        // Rotated file 1 is still there: it stays, the header goes to the end.
        QTest::addRow("%s, first still there", how) << locked << QByteArray("old\n") << QByteArray("one\n")
                                                    << QString("H") << QByteArray("old\nH\n") << QByteArray("one\n");
    }
}

void tst_FileLayer::swapCurrentFile()
{
    QFETCH(bool, locked);
    QFETCH(QByteArray, current);
    QFETCH(QByteArray, first);
    QFETCH(QString, header);
    QFETCH(QByteArray, currentAfter);
    QFETCH(QByteArray, firstAfter);
    const QString currentFile = path("log.log");
    const QString firstFile = path("log.1.log");
    QVERIFY(prepare(currentFile, current));
    QVERIFY(prepare(firstFile, first));
    const FolderLock lock(nativeName(dir->path()));
    QVERIFY(lock.held());
    writer->swapCurrentFile(currentFile, firstFile, header, locked);
    QCOMPARE(contentOf(currentFile), currentAfter);
    QCOMPARE(contentOf(firstFile), firstAfter);
}

void tst_FileLayer::rewriteWithHeader()
{
    const QString file = path("log.log");
    QVERIFY(prepare(file, "line one\nline two\n"));
    QVERIFY(writer->rewriteWithHeader(file, QStringLiteral("H")));
    QCOMPARE(readFile(file), QByteArray("H\n"));
    QVERIFY(writer->rewriteWithHeader(file, QString()));
    QCOMPARE(readFile(file), QByteArray());
}

void tst_FileLayer::moveNoReplace()
{
    const QString from = path("log.1.log");
    const QString to = path("log.2.log");
    QVERIFY(prepare(from, "one\n"));
    QVERIFY(prepare(to, "two\n"));
    errno = 0;
    QVERIFY(!utility::logs::detail::moveNoReplace(nativeName(from), nativeName(to)));
    QCOMPARE(errno, EEXIST);
    QCOMPARE(readFile(from), QByteArray("one\n"));
    QCOMPARE(readFile(to), QByteArray("two\n"));

    QVERIFY(QFile::remove(to));
    QVERIFY(utility::logs::detail::moveNoReplace(nativeName(from), nativeName(to)));
    QCOMPARE(contentOf(from), noFile);
    QCOMPARE(readFile(to), QByteArray("one\n"));

    errno = 0;
    QVERIFY(!utility::logs::detail::moveNoReplace(nativeName(from), nativeName(path("log.3.log"))));
    QCOMPARE(errno, ENOENT);
}

void tst_FileLayer::exchangeNames()
{
    const QString one = path("a.log");
    const QString two = path("b.log");
    QVERIFY(prepare(one, "a\n"));
    QVERIFY(prepare(two, "b\n"));
    if (!namesCanBeExchanged())
        QSKIP("no RENAME_EXCHANGE on this system");
    if (!utility::logs::detail::exchangeNames(nativeName(one), nativeName(two))) {
        QVERIFY2(errno == EINVAL || errno == ENOSYS, strerror(errno));
        QSKIP("this file system cannot exchange names");
    }
    QCOMPARE(readFile(one), QByteArray("b\n"));
    QCOMPARE(readFile(two), QByteArray("a\n"));
    QVERIFY(!utility::logs::detail::exchangeNames(nativeName(one), nativeName(path("missing.log"))));
    QCOMPARE(readFile(one), QByteArray("b\n"));
}

void tst_FileLayer::removeFile_data()
{
    QTest::addColumn<bool>("freeLater");
    QTest::newRow("at once") << false;
    QTest::newRow("blocks freed by the closing thread") << true;
}

// Gone from its name either way; a link goes, not what it leads to; a missing
// name or a folder is reported, and nothing else is touched.
void tst_FileLayer::removeFile()
{
    QFETCH(bool, freeLater);
    using utility::logs::detail::removeFile;
    LateCloser closer;
    LateCloser *const later = freeLater ? &closer : nullptr;
    const QString file = path("old.3.log");
    QVERIFY(prepare(file, QByteArray(100 * 1024, 'x')));
    QVERIFY(removeFile(nativeName(file), later));
    QVERIFY(!QFileInfo::exists(file));
    QVERIFY(!removeFile(nativeName(file), later));

    const QString target = path("kept.log");
    const QString link = path("link.3.log");
    QVERIFY(prepare(target, "kept\n"));
    QVERIFY(QFile::link(target, link));
    QVERIFY(removeFile(nativeName(link), later));
    QVERIFY(!QFileInfo(link).isSymLink());
    QCOMPARE(readFile(target), QByteArray("kept\n"));

    QVERIFY(QDir(dir->path()).mkdir(QStringLiteral("folder.3.log")));
    QVERIFY(!removeFile(nativeName(path("folder.3.log")), later));
    QVERIFY(QFileInfo(path("folder.3.log")).isDir());
}

// The closer's thread is named, closes what it takes (the removed file's
// blocks are freed), and ends with its owner; it starts only when needed.
void tst_FileLayer::closerThread()
{
    const QString file = path("old.1.log");
    auto closer = std::make_unique<LateCloser>();
    QTRY_COMPARE(threadsNamed("liblogs closer"), 0); // those of the tests before have ended
    QVERIFY(prepare(file, QByteArray(64 * 1024, 'x')));
    QVERIFY(utility::logs::detail::removeFile(nativeName(file), closer.get()));
    QTRY_COMPARE(threadsNamed("liblogs closer"), 1);
    QTRY_COMPARE(descriptorsOf(file + QStringLiteral(" (deleted)")), 0);
    closer.reset();
    QTRY_COMPARE(threadsNamed("liblogs closer"), 0);
}

// A child of a fork has the closer's state but not its thread: it closes what
// it removes itself and ends without waiting for the parent's thread.
void tst_FileLayer::closerInForkedChild()
{
    LateCloser closer;
    QVERIFY(prepare(path("old.1.log"), "x\n"));
    QVERIFY(utility::logs::detail::removeFile(nativeName(path("old.1.log")), &closer)); // starts the thread
    QVERIFY(prepare(path("old.2.log"), "y\n"));
    const QByteArray second = nativeName(path("old.2.log"));
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        const bool removed = utility::logs::detail::removeFile(second, &closer);
        closer.~LateCloser(); // as the child's logger ends; _exit runs no destructor after it
        ::_exit(removed ? 0 : 3);
    }
    int status = -1;
    pid_t waited = 0;
    for (int round = 0; round < 1000 && waited == 0; ++round) {
        waited = ::waitpid(child, &status, WNOHANG);
        if (waited == 0)
            QTest::qSleep(10);
    }
    if (waited == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    QVERIFY2(waited == child, "the child waited for a thread it does not have");
    QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, qPrintable(QString::number(status)));
    QVERIFY(!QFileInfo::exists(path("old.2.log")));
}

void tst_FileLayer::folderLock()
{
    QVERIFY(!lockedElsewhere(dir->path()));
    {
        const FolderLock lock(nativeName(dir->path()));
        QVERIFY(lock.held());
        QVERIFY(lockedElsewhere(dir->path()));
        {
            // A guard inside another of the same thread does not wait for it.
            const FolderLock nested(nativeName(dir->path()));
            QVERIFY(nested.held());
        }
        QVERIFY(lockedElsewhere(dir->path())); // the inner guard left the lock alone
    }
    QVERIFY(!lockedElsewhere(dir->path()));
    // No file is made for the lock.
    QCOMPARE(QDir(dir->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());

    // What cannot be locked is reported, and holds nothing.
    QVERIFY(prepare(path("plain"), "a regular file\n"));
    QVERIFY(!FolderLock(nativeName(path("missing"))).held());
    QVERIFY(!FolderLock(nativeName(path("plain"))).held());
    QVERIFY(!FolderLock(nativeName(path("plain/logs"))).held());
    QVERIFY(!lockedElsewhere(dir->path()));
}

void tst_FileLayer::sameFile()
{
    QVERIFY(QDir(dir->path()).mkdir(QStringLiteral("logs")));
    const QString file = path("logs/log.log");
    QVERIFY(prepare(file, "x\n"));
    QVERIFY(prepare(path("logs/log.1.log"), "y\n"));
    QVERIFY(QFile::link(path("logs"), path("linked")));
    QVERIFY(utility::logs::detail::sameFile(file, path("logs/./log.log")));
    QVERIFY(utility::logs::detail::sameFile(file, path("logs/../logs/log.log")));
    QVERIFY(utility::logs::detail::sameFile(file, path("linked/log.log")));
    QVERIFY(!utility::logs::detail::sameFile(file, path("logs/log.1.log")));
    QVERIFY(!utility::logs::detail::sameFile(file, path("logs/missing.log")));
}

// What may stand where a folder's counter goes: only a whole counter file of
// this user that nobody else can write is mapped and bumped; anything else is
// left as it is and said (once per process, by the file sink).
void tst_FileLayer::rotationCounter_data()
{
    QTest::addColumn<QString>("layout"); // what stands at the counter's name
    QTest::addColumn<QString>("folder"); // below the temporary folder
    QTest::addColumn<bool>("used");
    QTest::addColumn<QString>("trouble"); // what the note says; empty: nothing
    QTest::newRow("missing: made") << ""
                                   << "logs" << true << "";
    QTest::newRow("a counter made before") << "counter"
                                           << "logs" << true << "";
    QTest::newRow("writable by the group: made owner-only") << "group-writable"
                                                            << "logs" << true << "";
    QTest::newRow("another user's") << "foreign"
                                    << "logs" << false << "belongs to another user";
    QTest::newRow("symbolic link") << "symlink"
                                   << "logs" << false << "is a symbolic link";
    QTest::newRow("cut short") << "empty"
                               << "logs" << false << "is not a counter (0 bytes)";
    QTest::newRow("longer") << "long"
                            << "logs" << false << "is not a counter (64 bytes)";
    QTest::newRow("a folder") << "folder"
                              << "logs" << false << "cannot be opened (";
    QTest::newRow("a FIFO") << "fifo"
                            << "logs" << false << "is no regular file";
    // The log file cannot be opened there either; the next opening tries again.
    QTest::newRow("no folder there") << ""
                                     << "missing/logs" << false << "";
    QTest::newRow("a path under a regular file") << ""
                                                 << "plain/logs" << false << "";
}

void tst_FileLayer::rotationCounter()
{
    QFETCH(QString, layout);
    QFETCH(QString, folder);
    QFETCH(bool, used);
    QFETCH(QString, trouble);
    QVERIFY(QDir(dir->path()).mkdir(QStringLiteral("logs")));
    QVERIFY(prepare(path("plain"), "a regular file\n"));
    const QString counter = path(".logs.liblogs-rotation");
    const QString victim = path("victim");
    QVERIFY(prepare(victim, QByteArray("abcd")));
    const QByteArray name = QFile::encodeName(counter);
    if (layout == QLatin1String("counter") || layout == QLatin1String("group-writable")
        || layout == QLatin1String("foreign")) {
        QVERIFY(prepare(counter, QByteArray(4, '\0')));
        QCOMPARE(::chmod(name.constData(), layout == QLatin1String("group-writable") ? 0664 : 0600), 0);
        if (layout == QLatin1String("foreign")) {
            if (::geteuid() != 0)
                QSKIP("only root can give a file to another user");
            QCOMPARE(::chown(name.constData(), 65534, 65534), 0);
        }
    } else if (layout == QLatin1String("symlink")) {
        QVERIFY(QFile::link(victim, counter));
    } else if (layout == QLatin1String("empty") || layout == QLatin1String("long")) {
        QVERIFY(prepare(counter, QByteArray(layout == QLatin1String("long") ? 64 : 0, 'Z')));
    } else if (layout == QLatin1String("folder")) {
        QVERIFY(QDir().mkdir(counter));
    } else if (layout == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(name.constData(), 0600), 0);
    }
    const QString logFolder = dir->filePath(folder);
    const QByteArray before = QFileInfo(counter).isFile() ? readFile(counter) : noFile;
    CounterTrouble notes;
    RotationBumper bumper(notes);
    // With no counter there, nobody keeps a file of the folder open: a bump
    // makes none.
    bumper.bump(nativeName(logFolder));
    QCOMPARE(QFileInfo::exists(counter) || QFileInfo(counter).isSymLink(), !layout.isEmpty());

    RotationGeneration generation(notes);
    generation.use(nativeName(logFolder));
    QCOMPARE(generation.mapped(), used);
    QVERIFY2(notes.last().contains(trouble), qPrintable(notes.last()));
    QCOMPARE(notes.pending(), !trouble.isEmpty());
    if (!trouble.isEmpty())
        QVERIFY2(notes.last().startsWith(QStringLiteral("Rotation counter ") + counter + QLatin1Char(' ')),
                 qPrintable(notes.last()));
    QCOMPARE(readFile(victim), QByteArray("abcd"));
    if (!used) {
        bumper.bump(nativeName(logFolder));
        QCOMPARE(generation.read(), 0u);
        QCOMPARE(QFileInfo(counter).isFile() ? readFile(counter) : noFile, before);
        QCOMPARE(readFile(victim), QByteArray("abcd"));
        return;
    }
    struct stat st;
    QCOMPARE(::lstat(name.constData(), &st), 0);
    QVERIFY(S_ISREG(st.st_mode));
    QCOMPARE(qint64(st.st_size), qint64(4));
    QCOMPARE(int(st.st_mode & 077 & ~044), 0); // nobody else can write it
    QCOMPARE(generation.path(), name);
    // Each bump changes what the mapping reads, never to 0.
    for (int bump = 0; bump < 3; ++bump) {
        const std::uint32_t seen = generation.read();
        bumper.bump(nativeName(logFolder));
        QVERIFY(generation.read() != seen);
        QVERIFY(generation.read() != 0);
        QCOMPARE(firstWord(counter), qint64(generation.read()));
    }
    generation.use(nativeName(logFolder)); // still the folder's, still whole
    QVERIFY(generation.mapped());
    QVERIFY(!notes.pending());
    // Nothing of the making left beside it.
    QCOMPARE(QDir(dir->path()).entryList(QDir::Hidden | QDir::Files).filter(QStringLiteral("liblogs-rotation")),
             QStringList(QStringLiteral(".logs.liblogs-rotation")));
}

// Cut short by its own user while mapped: the read that would raise SIGBUS
// (and end the process) finds zeros, the fault is noted, and the file cut
// short is not mapped again. The process's SIGBUS handler is the one it had
// once no counter is mapped.
void tst_FileLayer::counterCutShortWhileMapped()
{
    QVERIFY(QDir(dir->path()).mkdir(QStringLiteral("logs")));
    const QByteArray folder = nativeName(path("logs"));
    struct sigaction before;
    QCOMPARE(::sigaction(SIGBUS, nullptr, &before), 0);
    CounterTrouble notes;
    RotationBumper bumper(notes);
    {
        RotationGeneration generation(notes);
        generation.use(folder);
        QVERIFY(generation.mapped());
        bumper.bump(folder);
        QVERIFY(generation.read() != 0);
        QVERIFY(!generation.faulted());
        QCOMPARE(::truncate(generation.path().constData(), 0), 0);
        QCOMPARE(generation.read(), 0u);
        QVERIFY(generation.faulted());
        QCOMPARE(generation.read(), 0u); // no second fault
        generation.use(folder);
        QVERIFY(!generation.mapped());
        QVERIFY2(notes.last().contains(QStringLiteral("is not a counter (0 bytes)")), qPrintable(notes.last()));
        QVERIFY(notes.pending());
    }
    struct sigaction after;
    QCOMPARE(::sigaction(SIGBUS, nullptr, &after), 0);
    QVERIFY(after.sa_handler == before.sa_handler);
    QCOMPARE(after.sa_flags & SA_SIGINFO, before.sa_flags & SA_SIGINFO);
}

// A SIGBUS elsewhere, while a page is watched, reaches the handler that was
// there before, as if the library's were not installed: here a read of
// another mapping whose file was cut short, two pages above the watched one
// (the page just above is the one an emulator may name for it).
void tst_FileLayer::otherBusErrorsGoOn()
{
    struct sigaction application;
    std::memset(&application, 0, sizeof application);
    application.sa_handler = applicationBusHandler;
    sigemptyset(&application.sa_mask);
    struct sigaction saved;
    QCOMPARE(::sigaction(SIGBUS, &application, &saved), 0);
    const auto restore = qScopeGuard([&saved] { ::sigaction(SIGBUS, &saved, nullptr); });

    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    char *const area = static_cast<char *>(::mmap(nullptr, 3 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    QVERIFY(area != MAP_FAILED);
    const auto unmap = qScopeGuard([area, page] { ::munmap(area, 3 * page); });
    const QString watchedFile = path("watched");
    const QString otherFile = path("other");
    QVERIFY(prepare(watchedFile, QByteArray(8, 'w')));
    QVERIFY(prepare(otherFile, QByteArray(8, 'x')));
    const auto mapAt = [](const QString &file, char *at) {
        const int fd = ::open(QFile::encodeName(file).constData(), O_RDWR | O_CLOEXEC);
        void *const memory = fd < 0 ? MAP_FAILED : ::mmap(at, 8, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0);
        if (fd >= 0)
            ::close(fd);
        return memory == at;
    };
    QVERIFY(mapAt(watchedFile, area));
    QVERIFY(mapAt(otherFile, area + 2 * page));
    WatchedPage watched;
    QVERIFY(watched.watch(area));

    QCOMPARE(::truncate(QFile::encodeName(otherFile).constData(), 0), 0);
    busErrors = 0;
    volatile char seen = 0;
    if (sigsetjmp(busReturn, 1) == 0)
        seen = *static_cast<volatile const char *>(area + 2 * page);
    QCOMPARE(int(busErrors), 1);
    QVERIFY(!watched.faulted());
    QCOMPARE(*static_cast<volatile const char *>(area), 'w');

    // The watched one cut short reads zeros, and the application's handler
    // sees nothing of it.
    QCOMPARE(::truncate(QFile::encodeName(watchedFile).constData(), 0), 0);
    if (sigsetjmp(busReturn, 1) == 0)
        seen = *static_cast<volatile const char *>(area);
    Q_UNUSED(seen);
    QCOMPARE(int(busErrors), 1);
    QVERIFY(watched.faulted());
    QCOMPARE(*static_cast<volatile const char *>(area), '\0');
    watched.unwatch();
}

QTEST_GUILESS_MAIN(tst_FileLayer)
#include "tst_filelayer.moc"
