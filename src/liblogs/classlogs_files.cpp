// classlogs: the log files. Naming, initLogFile, the file sink, the size
// check, the rotation, removeLastFile, emptyLogFile and the purge of rotated
// files. semaphoreLogFileWriting guards every write to the current file and
// the sink's cached file name; semaphoreLogRotation guards a rotation and a
// purge (and is the token a pending mail holds, see classlogs_mail.cpp).
// Other processes that log into the same folder are kept out of a rotation, a
// purge, the creation of a missing file and the emptying by the folder lock
// (logfolder.h); their records need nothing more, each is one O_APPEND write.
// Lock order: rotation, the folder lock, then file writing.

#include <liblogs/classlogs.h>

#include "androidsupport.h"
#include "classlogs_p.h"
#include "logfolder.h"
#include "semaphoreguard.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
#include <QTextCodec>
#endif
#ifdef LIBLOGS_APP_DATA_FOLDER
#include <QStandardPaths>
#endif

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace utility {
namespace logs {

using detail::FolderLock;
using detail::SemaphoreGuard;
using detail::SizeCheckHold;

// Rotation with maxLogFiles = 3 (1 is the newest):
//   logging.3.log            deleted
//   logging.2.log         -> logging.3.log
//   logging.1.log         -> logging.2.log
//   logging.log           -> logging.1.log   (under semaphoreLogFileWriting)
//   new logging.log          the header only
// The rotation's own records land at the end of the file that becomes
// logging.1.log, because the swap comes last. No rename overwrites or copies:
// QFile::rename copies when its target has appeared meanwhile, truncating the
// file another process has just rotated.

namespace {

const QString noSuffix;

QString rotatedSuffix(unsigned int index)
{
    return QLatin1Char('.') + QString::number(index);
}

// Path bytes as QFile hands them to the system, so the sink opens the very
// file that Qt's own calls (rename, remove, exists) see.
QByteArray nativeName(const QString &name)
{
    return QFile::encodeName(name);
}

// What nativeName depends on besides the name: Qt 5 encodes with the locale
// codec, which the application may change at any time; Qt 6 always in UTF-8.
const void *fileNameCodec()
{
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    return QTextCodec::codecForLocale();
#else
    return nullptr;
#endif
}

// The sink's name of the current file, made again only when the folder, the
// base name or the locale codec (which encodes it) changed. Guarded by
// semaphoreLogFileWriting.
struct SinkFileName
{
    QString folder;
    QString base;
    const void *codec = nullptr;
    QByteArray path;
};
SinkFileName sinkFileName;

const QByteArray &sinkPath(classlogs *logger)
{
    SinkFileName &name = sinkFileName;
    const void *const codec = fileNameCodec();
    if (codec != name.codec || logger->logFolderName != name.folder || logger->logFileName != name.base) {
        name.folder = logger->logFolderName;
        name.base = logger->logFileName;
        name.codec = codec;
        name.path = nativeName(logger->getLogFileName(noSuffix));
    }
    return name.path;
}

// Writes what it can; the number of bytes written.
qint64 writeAll(int fd, const char *data, qint64 size)
{
    qint64 done = 0;
    while (done < size) {
        const ssize_t written = ::write(fd, data + done, size_t(size - done));
        if (written <= 0) {
            if (written < 0 && errno == EINTR)
                continue;
            break; // full disk or I/O error: the rest of the line is lost
        }
        done += written;
    }
    return done;
}

// Opens a log file without ever waiting: O_NONBLOCK makes a FIFO without a
// reader fail at once (ENXIO) where a plain open would wait for one for good,
// with the file token held; a folder fails with EISDIR. -1 when it failed.
int openNonBlocking(const QByteArray &path, int flags)
{
    flags |= O_CLOEXEC | O_NONBLOCK;
#ifdef O_LARGEFILE
    flags |= O_LARGEFILE; // 32-bit Android: appends past 2 GiB
#endif
    int fd;
    do
        fd = ::open(path.constData(), flags, 0666);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// The file in which a short write (a full disk) left a record unfinished. The
// next record that reaches it starts with a line feed, so the half line is not
// glued to a whole one. Guarded by semaphoreLogFileWriting.
struct TornFile
{
    bool torn = false;
    dev_t device = 0;
    ino_t inode = 0;

    bool is(const struct stat &st) const { return torn && st.st_dev == device && st.st_ino == inode; }
    void set(const struct stat &st)
    {
        torn = true;
        device = st.st_dev;
        inode = st.st_ino;
    }
};
TornFile tornFile;

enum FileKind { AnyFile, RegularFileOnly };

// Opens for writing with the flags QFile uses (O_CREAT with 0666 less the
// umask), writes the bytes (a whole number of lines) and closes. False when
// the open failed; nothing is written then, and nothing is reported: a report
// from the sink would be a record for the same sink.
//
// RegularFileOnly refuses what is no regular file (a FIFO with a reader, a
// device) once it is open, like a file that cannot be opened. The record path
// takes AnyFile: the check (fstat) would add a third to the sink's time, so a
// FIFO with a reader or a device takes the record there, without waiting, as
// O_NONBLOCK writes do (a full pipe loses it).
bool writeToFile(const QByteArray &path, int mode, const char *data, qint64 size, FileKind kind)
{
    const int fd = openNonBlocking(path, O_WRONLY | O_CREAT | mode);
    if (fd < 0)
        return false;
    // The file's identity is looked up only where it is needed.
    struct stat st;
    bool known = false;
    if (kind == RegularFileOnly || tornFile.torn) {
        known = ::fstat(fd, &st) == 0;
        if (kind == RegularFileOnly && !(known && S_ISREG(st.st_mode))) {
            ::close(fd);
            return false;
        }
    }
    // Whether the file ends inside a line: before the write, then after it.
    // A short write leaves it so; the line feed that ends the cut line goes
    // first, and the record only when that got in. Only an append continues
    // the file's last line; other writes start at its beginning.
    bool torn = known && tornFile.is(st) && (mode & O_APPEND) && st.st_size > 0;
    if (size > 0 && (!torn || writeAll(fd, "\n", 1) == 1)) {
        const qint64 written = writeAll(fd, data, size);
        torn = written > 0 && written < size;
    }
    if (torn) {
        if (known || ::fstat(fd, &st) == 0)
            tornFile.set(st);
    } else if (known && tornFile.is(st)) {
        tornFile.torn = false;
    }
    ::close(fd); // not retried on EINTR: Linux has closed the descriptor already
    return true;
}

// A process killed inside a write leaves the current file without the line
// feed of its last line: initLogFile adds it before anything else is written.
void finishLastLine(const QByteArray &path)
{
    const int fd = openNonBlocking(path, O_RDWR | O_APPEND);
    if (fd < 0)
        return;
    struct stat st;
    char last;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0
        && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
        if (writeAll(fd, "\n", 1) == 1) {
            if (tornFile.is(st))
                tornFile.torn = false;
        } else {
            tornFile.set(st); // the next record that gets in starts the line
        }
    }
    ::close(fd);
}

// The header as a new or emptied file starts with it: UTF-8 whatever the
// locale, nothing at all when it is empty.
QByteArray headerBytes(const QString &header)
{
    if (header.isEmpty())
        return QByteArray();
    QByteArray bytes = header.toUtf8();
    bytes.append('\n');
    return bytes;
}

bool writeHeader(const QString &fileName, int mode, const QString &header)
{
    const QByteArray bytes = headerBytes(header);
    return writeToFile(nativeName(fileName), mode, bytes.constData(), bytes.size(), RegularFileOnly);
}

QByteArray folderOf(const QString &fileName)
{
    return nativeName(QFileInfo(fileName).path());
}

// A new current file, written in full under a hidden name beside it before it
// takes its place, so that no record of another process can come before its
// header. The name is the same for every process: it is made only under the
// folder lock, and an empty path (no lock) makes no file. Neither the purge's
// "*.*.log" nor the mail's listing (no hidden files) matches it.
class ScratchFile
{
public:
    ScratchFile(const QString &current, bool folderLocked, const QByteArray &content)
    {
        if (!folderLocked)
            return;
        QFileInfo info(current);
        path = nativeName(info.path() + QStringLiteral("/.") + info.fileName() + QStringLiteral(".new"));
        // A leftover (its maker was killed) may still be linked to a file in
        // use: never write into it, make a new one.
        if (writeToFile(path, O_EXCL, content.constData(), content.size(), RegularFileOnly))
            return;
        if (errno != EEXIST || ::unlink(path.constData()) != 0
            || !writeToFile(path, O_EXCL, content.constData(), content.size(), RegularFileOnly))
            path.clear();
    }
    ~ScratchFile()
    {
        if (!path.isEmpty())
            ::unlink(path.constData());
    }
    ScratchFile(const ScratchFile &) = delete;
    ScratchFile &operator=(const ScratchFile &) = delete;

    bool ready() const { return !path.isEmpty(); }
    // Fails when the target exists.
    bool linkTo(const QByteArray &target) const
    {
        return ready() && ::link(path.constData(), target.constData()) == 0;
    }

private:
    QByteArray path;
};

// Makes the missing current file with its header, never over a file that has
// appeared meanwhile (another process's record: that file then has no header).
void createCurrentFile(const QByteArray &path, const QByteArray &header, const ScratchFile &fresh)
{
    if (fresh.linkTo(path) || (fresh.ready() && errno == EEXIST))
        return;
    // O_APPEND too: a record appended between the open and the write must not
    // be overwritten by the header.
    writeToFile(path, O_EXCL | O_APPEND, header.constData(), header.size(), RegularFileOnly);
}

// Steps 8 and 9 of the rotation: the current file becomes rotated file 1 and a
// new one with the header takes its name. Under the folder lock the new file
// is made whole as rotated file 1 and then trades names with the current file
// in one step: the current name never goes missing, so no other process's
// record can start a file without its header. A process killed in between
// leaves a rotated file 1 with the header only. (A rename over the current
// name would be atomic too, but ext4 then writes the new file out at once: a
// quarter of a millisecond more per rotation.)
void swapCurrentFile(const QString &current, const QString &first, const QString &headerText, bool folderLocked)
{
    const QByteArray path = nativeName(current);
    const QByteArray rotated = nativeName(first);
    const QByteArray header = headerBytes(headerText);
    bool firstExists = false;
    if (folderLocked && detail::namesCanBeExchanged()) {
        if (writeToFile(rotated, O_EXCL, header.constData(), header.size(), RegularFileOnly)) {
            if (detail::exchangeNames(rotated, path))
                return;
            ::unlink(rotated.constData()); // no exchange here (or no current file)
        } else {
            firstExists = errno == EEXIST;
        }
    }
    // Without the exchange the current name is missing for a moment: a record
    // of another process may start the new file, which then has no header.
    const ScratchFile fresh(current, folderLocked && !firstExists, header);
    if (firstExists || (!detail::moveNoReplace(path, rotated) && errno == EEXIST)) {
        // Rotated file 1 is still there: logging goes on in the current file,
        // which gets the header at its end.
        writeHeader(current, O_APPEND, headerText);
        return;
    }
    createCurrentFile(path, header, fresh);
}

// Header first, then the cut behind it: a record that another process appends
// meanwhile is cut away with the old lines or comes after the header, never
// before it. False when the file cannot be opened.
bool rewriteWithHeader(const QString &fileName, const QString &headerText)
{
    const QByteArray path = nativeName(fileName);
    const QByteArray header = headerBytes(headerText);
    if (!writeToFile(path, 0, header.constData(), header.size(), RegularFileOnly))
        return false;
    while (::truncate(path.constData(), header.size()) != 0 && errno == EINTR) {
    }
    return true;
}

// Computed in 64 bits: a limit of 4 GiB or more means what it says.
bool currentFileOversized(classlogs *logger)
{
    const qint64 limit = qint64(logger->maxFileSizeKB) * 1024;
    return QFileInfo(logger->getLogFileName(noSuffix)).size() > limit;
}

// The whole rotation. With onlyWhenOversized the size is tested again once
// the token is held: a thread that waited while another one rotated would
// otherwise move the fresh current file away and drop one more old file.
bool rotate(classlogs *logger, bool onlyWhenOversized)
{
    if (logger->mailPending)
        return true;
    const QString function = QStringLiteral("rollingFile");
    try {
        // Declared in lock order, left in reverse: file writing, the size-check
        // hold, then the rotation token.
        const SemaphoreGuard rotation(semaphoreLogRotation);
        // A mail may have been handed over while this thread waited for the token.
        if (logger->mailPending)
            return true;
        // Another process may have rotated while this one waited for the lock.
        const FolderLock folderLock(folderOf(logger->getLogFileName(noSuffix)));
        if (onlyWhenOversized && !currentFileOversized(logger))
            return true;
        const SizeCheckHold hold(logger->holdSizeCheck);
        logger->log(QStringLiteral("Start rotating log files ..."), Info, function, detail::ownSourceFile,
                    __LINE__);
        const QString current = logger->getLogFileName(noSuffix);
        logger->removeLastFile();
        for (unsigned int i = 0;; ++i) {
            const unsigned int count = logger->maxLogFiles;
            if (i >= count)
                break;
            const unsigned int k = count - i;
            const QString from = logger->getLogFileName(rotatedSuffix(k));
            const QString to = logger->getLogFileName(rotatedSuffix(k + 1));
            if (QFile::exists(from)) {
                logger->log(QStringLiteral("Rename ") + from + QStringLiteral(" to ") + to, Info, function,
                            detail::ownSourceFile, __LINE__);
                detail::moveNoReplace(nativeName(from), nativeName(to)); // a failure is not reported
            }
        }
        // No record from here on: log() would wait for this token.
        const SemaphoreGuard writing(semaphoreLogFileWriting);
        swapCurrentFile(current, logger->getLogFileName(rotatedSuffix(1)), logger->logFileHeader,
                        folderLock.held());
        logger->linesSinceCheck = 0;
        return true;
    } catch (const std::exception &error) {
        logger->log(QStringLiteral("Exception  ") + QString::fromUtf8(error.what()), Exception, function,
                    detail::ownSourceFile, __LINE__);
        return false;
    }
}

} // namespace

namespace detail {

// Both names reach the same file: the same path once made absolute, or the
// same inode (a case-insensitive volume, a symlinked folder).
bool sameFile(const QString &path, const QString &otherPath)
{
    if (QDir::cleanPath(QFileInfo(path).absoluteFilePath())
        == QDir::cleanPath(QFileInfo(otherPath).absoluteFilePath()))
        return true;
    struct stat a, b;
    return ::stat(nativeName(path).constData(), &a) == 0 && ::stat(nativeName(otherPath).constData(), &b) == 0
        && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The files of the log folder named like rotated files ("*.*.log": QDir::Files
// alone, so no folders or hidden files; plain name order, so .10 comes before
// .2), as paths below the folder's absolute path. A base name with a dot makes
// the current file match too; it is left out.
QStringList rotatedFilePaths(classlogs *logger)
{
    QDir folder(logFolderPath(logger));
    folder.setNameFilters(QStringList(QStringLiteral("*.*.log")));
    folder.setFilter(QDir::Files);
    folder.setSorting(QDir::Name);
    const QString folderPath = folder.absolutePath();
    const QString current = logger->getLogFileName(noSuffix);
    QStringList paths;
    const QStringList names = folder.entryList();
    for (const QString &name : names) {
        const QString path = folderPath + QLatin1Char('/') + name;
        if (!sameFile(path, current))
            paths << path;
    }
    return paths;
}

// An Android app's working directory is "/", where it may write nothing: there
// a relative folder lies below the app's own data folder.
QString logFolderPath(const classlogs *logger)
{
#ifdef LIBLOGS_APP_DATA_FOLDER
    return android::logFolderBelow(logger->logFolderName,
                                   QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
#else
    return logger->logFolderName;
#endif
}

} // namespace detail

QString classlogs::getLogFileName(QString suffix)
{
    return detail::logFolderPath(this) + QLatin1Char('/') + logFileName + suffix + QLatin1String(".log");
}

bool classlogs::setlogFolderName(const QString &folder)
{
    logFolderName = folder;
    return true;
}

bool classlogs::setLogFileName(const QString &baseName, unsigned int sizeKB, unsigned int fileCount)
{
    classlogs *const logger = processLogger();
    logger->logFileName = baseName;
    logger->maxFileSizeKB = sizeKB == 0 ? 1 : sizeKB;
    logger->maxLogFiles = fileCount == 0 ? 1 : (fileCount >= 100 ? 99 : fileCount);
    return true;
}

void classlogs::setLogFileHeader(const QString &header)
{
    processLogger()->logFileHeader = header;
}

bool classlogs::initLogFile()
{
    return processLogger()->_initLogFile();
}

bool classlogs::_initLogFile()
{
    classlogs *const logger = processLogger();
    try {
        {
            const SemaphoreGuard writing(semaphoreLogFileWriting);
            finishLastLine(nativeName(logger->getLogFileName(noSuffix)));
        }
        logger->log(QStringLiteral("Inititializing log file"), Info, QStringLiteral("_initLogFile"),
                    detail::ownSourceFile, __LINE__);
        const QString folder = detail::logFolderPath(logger);
#ifdef LIBLOGS_APP_DATA_FOLDER
        QDir().mkpath(folder); // the app data folder itself may not exist yet
#else
        if (!QDir(folder).exists())
            QDir().mkdir(folder);
#endif
        logger->checkFile();
        return true;
    } catch (const std::exception &error) {
        logger->logException("_initLogFile", error, detail::ownSourceFile, __LINE__);
        return false;
    }
}

bool classlogs::initFile()
{
    classlogs *const logger = processLogger();
    try {
        const QString name = logger->getLogFileName(noSuffix);
        if (QFile::exists(name))
            return false;
        const FolderLock folderLock(folderOf(name));
        if (QFile::exists(name))
            return false; // made meanwhile by another thread or process: no second header
        const SemaphoreGuard writing(semaphoreLogFileWriting);
        const QByteArray header = headerBytes(logger->logFileHeader);
        createCurrentFile(nativeName(name), header, ScratchFile(name, folderLock.held(), header));
        return true; // also when the open failed: the file was missing
    } catch (const std::exception &error) {
        logger->logException("initFile", error, detail::ownSourceFile, __LINE__);
        return false;
    }
}

void classlogs::fileSink(const char *line, int length)
{
    // Under contention each record waits for the others' open, write and
    // close, a few microseconds each; polling that long lets the records of
    // several threads come out at the rate of one, and a thread that logs now
    // and then gets its turn at once in place of after another's burst.
    // Longer waits (a rotation's swap, slow storage) sleep as before.
    const SemaphoreGuard writing(semaphoreLogFileWriting, std::chrono::microseconds(50));
    writeToFile(sinkPath(this), O_APPEND, line, length, AnyFile);
    // Counted whether or not the file could be written.
    if (!holdSizeCheck.load(std::memory_order_relaxed))
        linesSinceCheck.fetch_add(1, std::memory_order_relaxed);
}

void classlogs::sizeCheckTrigger(int interval)
{
    if (linesSinceCheck.load(std::memory_order_relaxed) <= interval)
        return;
    // A rotation, purge or mail of this thread logs records of its own; a check
    // started from one of them would wait for the rotation token this thread
    // holds. The count stays as it is, so the first record after the hold
    // starts the check.
    if (holdSizeCheck || detail::threadHolds(detail::HoldsRotation))
        return;
    linesSinceCheck = 0;
    checkFile();
}

bool classlogs::checkFile()
{
    classlogs *const logger = processLogger();
    try {
        if (!logger->initFile() && currentFileOversized(logger))
            rotate(logger, true);
        return true;
    } catch (const std::exception &error) {
        logger->logException("checkFile", error, detail::ownSourceFile, __LINE__);
        return false;
    }
}

bool classlogs::rollingFile()
{
    return rotate(processLogger(), false);
}

bool classlogs::removeLastFile()
{
    classlogs *const logger = processLogger();
    try {
        const QString name = logger->getLogFileName(rotatedSuffix(logger->maxLogFiles));
        if (!QFile::exists(name))
            return false;
        logger->log(QStringLiteral("Delete ") + name, Info, QStringLiteral("removeLastFile"),
                    detail::ownSourceFile, __LINE__);
        QFile::remove(name);
        return true;
    } catch (const std::exception &error) {
        logger->logException("removeLastFile", error, detail::ownSourceFile, __LINE__);
        return false;
    }
}

bool classlogs::emptyLogFile()
{
    classlogs *const logger = processLogger();
    try {
        const QString name = logger->getLogFileName(noSuffix);
        if (!QFile::exists(name))
            return true;
        {
            const FolderLock folderLock(folderOf(name));
            const SemaphoreGuard writing(semaphoreLogFileWriting);
            if (!rewriteWithHeader(name, logger->logFileHeader))
                return false;
        }
        logger->log(QStringLiteral("Empty logfile completed succesfully"), Info, QStringLiteral("emptyLogFile"),
                    detail::ownSourceFile, __LINE__);
        return true;
    } catch (const std::exception &error) {
        logger->logException("emptyLogFile", error, detail::ownSourceFile, __LINE__);
        return true;
    }
}

bool classlogs::deleteRotationFiles()
{
    classlogs *const logger = processLogger();
    try {
        // Left in reverse: the size-check hold first, then the lock and the token.
        const SemaphoreGuard rotation(semaphoreLogRotation);
        const FolderLock folderLock(folderOf(logger->getLogFileName(noSuffix)));
        const SizeCheckHold hold(logger->holdSizeCheck);
        const QString function = QStringLiteral("deleteRotationFiles");
        for (const QString &path : detail::rotatedFilePaths(logger)) {
            // "%1/%2" of the folder's absolute path and the entry's name.
            const QLatin1String text = QFile::remove(path) ? QLatin1String("SUCCESFULLY REMOVED ")
                                                           : QLatin1String("FAILED REMOVING ");
            logger->log(text + path + QLatin1Char('\n'), Info, function, detail::ownSourceFile, __LINE__);
        }
        return true;
    } catch (const std::exception &error) {
        logger->logException("deleteRotationFiles", error, detail::ownSourceFile, __LINE__);
        return false;
    }
}

} // namespace logs
} // namespace utility
