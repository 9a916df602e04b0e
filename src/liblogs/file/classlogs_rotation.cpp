// SPDX-License-Identifier: MIT
// classlogs: what runs under semaphoreLogRotation, apart from the mail: the
// size-check trigger of the record path, checkFile, the rotation
// (rollingFile, removeLastFile) and the purge of rotated files
// (deleteRotationFiles), with the listing of rotated files that the mail
// shares. Other processes that log into the same folder are kept out of a
// rotation and a purge by the folder lock (logfilesystem.h).
// Lock order: rotation, the folder lock, then file writing.

#include <liblogs/classlogs.h>

#include "file/filesink.h"
#include "file/keptfile.h"
#include "file/logfilesystem.h"
#include "file/logrotation.h"
#include "logger/classlogs_p.h"
#include "sync/semaphoreguard.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <mutex>

#include <sys/stat.h>

namespace utility {
namespace logs {

using detail::FolderLock;
using detail::SemaphoreGuard;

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
        const FolderLock folderLock(detail::folderOf(logger->getLogFileName(noSuffix)));
        if (onlyWhenOversized && !currentFileOversized(logger))
            return true;
        const detail::SizeCheckHold hold(logger->holdSizeCheck);
        logger->log(QStringLiteral("Start rotating log files ..."), Info, function, __FILE__, __LINE__);
        const QString current = logger->getLogFileName(noSuffix);
        logger->removeLastFile();
        const unsigned int count = logger->maxLogFiles;
        QVector<unsigned int> present;
        for (unsigned int k = 1; k <= count; ++k) {
            if (QFile::exists(logger->getLogFileName(rotatedSuffix(k))))
                present << k;
        }
        for (const detail::RotationRename &step : detail::rotationRenames(count, present)) {
            const QString from = logger->getLogFileName(rotatedSuffix(step.from));
            const QString to = logger->getLogFileName(rotatedSuffix(step.to));
            logger->log(QStringLiteral("Rename ") + from + QStringLiteral(" to ") + to, Info, function, __FILE__,
                        __LINE__);
            detail::moveNoReplace(detail::nativeName(from), detail::nativeName(to)); // a failure is not reported
        }
        // Descriptors kept open on the old current file, of every process, open
        // the new one with their next record; told once the file token is back,
        // still under the folder lock.
        const detail::RotationBump bump(detail::folderOf(current));
        // No record from here on: log() would wait for this token.
        const SemaphoreGuard writing(semaphoreLogFileWriting);
        detail::closeKeptLogFile();
        detail::swapCurrentFile(current, logger->getLogFileName(rotatedSuffix(1)), logger->logFileHeader,
                                folderLock.held());
        logger->linesSinceCheck = 0;
        return true;
    } catch (const std::exception &error) {
        LIBLOGS_RECORD_EXCEPTION(logger, "rollingFile", error, "Exception  ");
        return false;
    }
}

} // namespace

namespace detail {

QVector<RotationRename> rotationRenames(unsigned int maxLogFiles, const QVector<unsigned int> &present)
{
    QVector<RotationRename> renames;
    for (unsigned int k = maxLogFiles; k >= 1; --k) {
        if (present.contains(k))
            renames.append({k, k + 1});
    }
    return renames;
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

namespace {

// The common outcome of a size check in one system call: the current file is
// there and within its limit, so checkFile would do nothing. A kept
// descriptor knows where the file ends; that it is still the current file is
// its own periodic look (keptfile.h).
bool currentFileFits(classlogs *logger)
{
    const qint64 limit = qint64(logger->maxFileSizeKB) * 1024;
    if (LoggerPrivate::of(*logger).file.keepsOpen()) {
        const qint64 end = keptFileEnd(logger);
        if (end >= 0)
            return end <= limit;
    }
    static std::mutex mutex;
    static CurrentFileName name;
    QByteArray path;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        name.refresh(logger);
        path = name.path();
    }
    struct stat st;
    return ::stat(path.constData(), &st) == 0 && qint64(st.st_size) <= limit;
}

} // namespace

void FileSink::checkSizeNow()
{
    classlogs *const logger = &owner;
    // A rotation, purge or mail of this thread logs records of its own; a check
    // started from one of them would wait for the rotation token this thread
    // holds. The count stays as it is, so the first record after the hold
    // starts the check.
    if (logger->holdSizeCheck || detail::threadHolds(detail::HoldsRotation))
        return;
    logger->linesSinceCheck = 0;
    if (currentFileFits(logger))
        return;
    logger->checkFile();
}

} // namespace detail

bool classlogs::checkFile()
{
    classlogs *const logger = detail::processLogger(this);
    try {
        if (!logger->initFile() && currentFileOversized(logger))
            rotate(logger, true);
        return true;
    } catch (const std::exception &error) {
        LIBLOGS_RECORD_EXCEPTION(logger, "checkFile", error);
        return false;
    }
}

bool classlogs::rollingFile()
{
    return rotate(detail::processLogger(this), false);
}

bool classlogs::removeLastFile()
{
    classlogs *const logger = detail::processLogger(this);
    try {
        const QString name = logger->getLogFileName(rotatedSuffix(logger->maxLogFiles));
        if (!QFile::exists(name))
            return false;
        logger->log(QStringLiteral("Delete ") + name, Info, QStringLiteral("removeLastFile"), __FILE__, __LINE__);
        // A logger that keeps its file open is after the fastest records: the
        // rotating one leaves the freeing of the file's blocks to another thread.
        if (detail::LoggerPrivate::of(*logger).file.keepsOpen())
            detail::removeFile(detail::nativeName(name), true);
        else
            QFile::remove(name);
        return true;
    } catch (const std::exception &error) {
        LIBLOGS_RECORD_EXCEPTION(logger, "removeLastFile", error);
        return false;
    }
}

bool classlogs::deleteRotationFiles()
{
    classlogs *const logger = detail::processLogger(this);
    try {
        // Left in reverse: the size-check hold first, then the lock and the token.
        const SemaphoreGuard rotation(semaphoreLogRotation);
        const FolderLock folderLock(detail::folderOf(logger->getLogFileName(noSuffix)));
        const detail::SizeCheckHold hold(logger->holdSizeCheck);
        const QString function = QStringLiteral("deleteRotationFiles");
        for (const QString &path : detail::rotatedFilePaths(logger)) {
            // "%1/%2" of the folder's absolute path and the entry's name.
            const QLatin1String text
                = QFile::remove(path) ? QLatin1String("SUCCESFULLY REMOVED ") : QLatin1String("FAILED REMOVING ");
            logger->log(text + path + QLatin1Char('\n'), Info, function, __FILE__, __LINE__);
        }
        return true;
    } catch (const std::exception &error) {
        LIBLOGS_RECORD_EXCEPTION(logger, "deleteRotationFiles", error);
        return false;
    }
}

} // namespace logs
} // namespace utility
