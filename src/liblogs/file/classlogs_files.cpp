// SPDX-License-Identifier: MIT
// classlogs: the log files. Naming, initLogFile and initFile (the creation of
// the folder and of a missing file), the file sink and emptyLogFile; the size
// check, the rotation and the purge are in classlogs_rotation.cpp, the POSIX
// file operations under them in logfilesystem.cpp. semaphoreLogFileWriting
// guards every write to the current file and the sink's cached file name.
// Other processes that log into the same folder are kept out of the creation
// of a missing file and the emptying by the folder lock (logfilesystem.h);
// their records need nothing more, each is one O_APPEND write.
// Lock order: rotation, the folder lock, then file writing.

#include <liblogs/classlogs.h>

#include "console/androidsupport.h"
#include "crash/crashrecord.h"
#include "file/filesink.h"
#include "file/keptfile.h"
#include "file/logfilesystem.h"
#include "logger/classlogs_p.h"
#include "sync/semaphoreguard.h"

#include <QDir>
#include <QFile>
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
#include <QTextCodec>
#endif
#ifdef LIBLOGS_APP_DATA_FOLDER
#include <QStandardPaths>
#endif

#include <fcntl.h>
#include <sys/stat.h>

namespace utility {
namespace logs {

using detail::FolderLock;
using detail::SemaphoreGuard;

namespace {

const QString noSuffix;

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

// The sink's name of the current file. Guarded by semaphoreLogFileWriting.
detail::CurrentFileName sinkFileName;

const QByteArray &sinkPath(classlogs *logger)
{
    if (sinkFileName.refresh(logger) && detail::crash::enabled())
        detail::crash::setFilePath(sinkFileName.path());
    return sinkFileName.path();
}

// A name set once is shared by the copy kept here: no comparison of texts.
bool sameText(const QString &a, const QString &b)
{
    return a.isSharedWith(b) || a == b;
}

// The sink's descriptor with setKeepLogFileOpen. Guarded by
// semaphoreLogFileWriting.
detail::KeptFile keptFile;

} // namespace

namespace detail {

bool CurrentFileName::refresh(classlogs *logger)
{
    const void *const current = fileNameCodec();
    if (current == codec && sameText(logger->logFolderName, folder) && sameText(logger->logFileName, base))
        return false;
    folder = logger->logFolderName;
    base = logger->logFileName;
    codec = current;
    native = nativeName(logger->getLogFileName(noSuffix));
    return true;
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

qint64 keptFileEnd(classlogs *logger)
{
    const SemaphoreGuard writing(semaphoreLogFileWriting, std::chrono::microseconds(50));
    return keptFile.endOf(sinkPath(logger));
}

void closeKeptLogFile()
{
    if (threadHolds(HoldsFileWriting)) {
        keptFile.close(); // from inside a rotation's swap or the making of a missing file
        return;
    }
    const SemaphoreGuard writing(semaphoreLogFileWriting);
    keptFile.close();
}

} // namespace detail

void detail::FileSink::write(const Entry &entry)
{
    // Under contention each record waits for the others' open, write and
    // close, a few microseconds each; polling that long lets the records of
    // several threads come out at the rate of one, and a thread that logs now
    // and then gets its turn at once in place of after another's burst.
    // Longer waits (a rotation's swap, slow storage) sleep as before.
    const SemaphoreGuard writing(semaphoreLogFileWriting, std::chrono::microseconds(50));
    if (keepsOpen()) {
        const int fd = keptFile.descriptorFor(sinkPath(&owner), openForRecords);
        if (fd >= 0)
            appendTo(fd, O_APPEND, entry.record(), entry.recordSize(), AnyFile);
    } else {
        writeToFile(sinkPath(&owner), O_APPEND, entry.record(), entry.recordSize(), AnyFile);
    }
    // Counted whether or not the file could be written.
    if (!owner.holdSizeCheck.load(std::memory_order_relaxed))
        owner.linesSinceCheck.fetch_add(1, std::memory_order_relaxed);
}

qint64 detail::FileSink::writeBatch(const char *data, qint64 size, int count, async::InFlight *inFlight)
{
    qint64 end = -1;
    {
        const SemaphoreGuard writing(semaphoreLogFileWriting, std::chrono::microseconds(50));
        const int fd = keptFile.descriptorFor(sinkPath(&owner), openForRecords);
        if (fd >= 0) {
            struct stat st;
            const bool known = ::fstat(fd, &st) == 0;
            if (known && inFlight) {
                inFlight->device = std::uint64_t(st.st_dev);
                inFlight->inode = std::uint64_t(st.st_ino);
                inFlight->sizeBefore = std::int64_t(st.st_size);
                inFlight->state.store(1, std::memory_order_release);
            }
            if (appendTo(fd, O_APPEND, data, size, AnyFile) && known)
                end = qint64(st.st_size) + size;
        }
    }
    if (!owner.holdSizeCheck.load(std::memory_order_relaxed))
        owner.linesSinceCheck.fetch_add(count, std::memory_order_relaxed);
    return end;
}

void detail::FileSink::stop()
{
    closeKeptLogFile();
}

void detail::FileSink::setKeepOpen(bool enabled)
{
    keepOpen = enabled;
    if (!enabled)
        closeKeptLogFile();
}

void classlogs::setKeepLogFileOpen(bool enabled)
{
    detail::LoggerPrivate::of(*detail::processLogger(this)).file.setKeepOpen(enabled);
}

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
    classlogs *const logger = detail::processLogger(this);
    logger->logFileName = baseName;
    logger->maxFileSizeKB = sizeKB == 0 ? 1 : sizeKB;
    logger->maxLogFiles = fileCount == 0 ? 1 : (fileCount >= 100 ? 99 : fileCount);
    return true;
}

void classlogs::setLogFileHeader(const QString &header)
{
    detail::processLogger(this)->logFileHeader = header;
}

bool classlogs::initLogFile()
{
    return detail::processLogger(this)->_initLogFile();
}

bool classlogs::_initLogFile()
{
    classlogs *const logger = detail::processLogger(this);
    try {
        // What processes that are gone left queued comes before this one's
        // records, and before the line-finishing: a batch a kill cut at the
        // file's end is completed where it was cut.
        detail::recoverAsyncBuffers(logger);
        {
            const SemaphoreGuard writing(semaphoreLogFileWriting);
            detail::finishLastLine(detail::nativeName(logger->getLogFileName(noSuffix)));
        }
        logger->log(QStringLiteral("Inititializing log file"), Info, QStringLiteral("_initLogFile"), __FILE__,
                    __LINE__);
        const QString folder = detail::logFolderPath(logger);
#ifdef LIBLOGS_APP_DATA_FOLDER
        QDir().mkpath(folder); // the app data folder itself may not exist yet
#else
        if (!QDir(folder).exists())
            QDir().mkdir(folder);
#endif
        detail::LoggerPrivate::of(*logger).async.startIfWanted(logger);
        logger->checkFile();
        return true;
    } catch (const std::exception &error) {
        LIBLOGS_RECORD_EXCEPTION(logger, "_initLogFile", error);
        return false;
    }
}

bool classlogs::initFile()
{
    classlogs *const logger = detail::processLogger(this);
    try {
        const QString name = logger->getLogFileName(noSuffix);
        if (QFile::exists(name))
            return false;
        const FolderLock folderLock(detail::folderOf(name));
        if (QFile::exists(name))
            return false; // made meanwhile by another thread or process: no second header
        const SemaphoreGuard writing(semaphoreLogFileWriting);
        detail::closeKeptLogFile();
        detail::createCurrentFile(name, detail::headerBytes(logger->logFileHeader), folderLock.held());
        return true; // also when the open failed: the file was missing
    } catch (const std::exception &error) {
        LIBLOGS_RECORD_EXCEPTION(logger, "initFile", error);
        return false;
    }
}

bool classlogs::emptyLogFile()
{
    classlogs *const logger = detail::processLogger(this);
    try {
        const QString name = logger->getLogFileName(noSuffix);
        if (!QFile::exists(name))
            return true;
        {
            const FolderLock folderLock(detail::folderOf(name));
            const SemaphoreGuard writing(semaphoreLogFileWriting);
            if (!detail::rewriteWithHeader(name, logger->logFileHeader))
                return false;
        }
        logger->log(QStringLiteral("Empty logfile completed succesfully"), Info, QStringLiteral("emptyLogFile"),
                    __FILE__, __LINE__);
        return true;
    } catch (const std::exception &error) {
        LIBLOGS_RECORD_EXCEPTION(logger, "emptyLogFile", error);
        return true;
    }
}

} // namespace logs
} // namespace utility
