// SPDX-License-Identifier: MIT
// The file sink's size check, rotation and purge: what runs under
// semaphoreLogRotation apart from the mail. Other processes that log into the
// same folder are kept out of a rotation and a purge by the folder lock
// (sharedfolder.h). The plan of the renames is rotationplan.h. No rename
// overwrites or copies: QFile::rename copies when its target has appeared
// meanwhile, truncating the file another process has just rotated.

#include "file/filesink.h"
#include "file/rotationplan.h"
#include "file/sharedfolder.h"
#include "logger/classlogs_p.h"
#include "sync/semaphoreguard.h"
#include "sync/sizecheckhold.h"

#include <QFile>

namespace utility {
namespace logs {
namespace detail {

namespace {

QString rotatedSuffix(unsigned int index)
{
    return QLatin1Char('.') + QString::number(index);
}

} // namespace

void FileSink::checkSizeNow()
{
    // A rotation, purge or mail of this thread logs records of its own; a check
    // started from one of them would wait for the rotation token this thread
    // holds. The count stays as it is, so the first record after the hold
    // starts the check.
    if (owner.holdSizeCheck || threadHolds(HoldsRotation))
        return;
    owner.linesSinceCheck = 0;
    // The common outcome, in one system call or none: the file is there and
    // within its limit, so checkFile would do nothing.
    const qint64 size = currentFileSize(true);
    if (size >= 0 && !exceedsLimit(size, owner.maxFileSizeKB))
        return;
    checkFile();
}

bool FileSink::checkFile()
{
    try {
        if (!initFile() && exceedsLimit(currentFileSize(false), owner.maxFileSizeKB))
            rollingFile(true);
        return true;
    } catch (const std::exception &error) {
        LIBLOGS_RECORD_EXCEPTION(&owner, "checkFile", error);
        return false;
    }
}

// With onlyWhenOversized the size is tested again once the token is held: a
// thread that waited while another one rotated would otherwise move the fresh
// current file away and drop one more old file.
bool FileSink::rollingFile(bool onlyWhenOversized)
{
    if (owner.mailPending)
        return true;
    const QString function = QStringLiteral("rollingFile");
    try {
        // Declared in lock order, left in reverse: file writing, the size-check
        // hold, then the rotation token.
        const SemaphoreGuard rotation(semaphoreLogRotation);
        // A mail may have been handed over while this thread waited for the token.
        if (owner.mailPending)
            return true;
        // Another process may have rotated while this one waited for the lock.
        const FolderLock folderLock(folderOf(nativeName(owner.getLogFileName(QString()))));
        if (onlyWhenOversized && !exceedsLimit(currentFileSize(false), owner.maxFileSizeKB))
            return true;
        const SizeCheckHold hold(owner.holdSizeCheck);
        owner.log(QStringLiteral("Start rotating log files ..."), Info, function, __FILE__, __LINE__);
        const QString current = owner.getLogFileName(QString());
        removeLastFile();
        const unsigned int count = owner.maxLogFiles;
        QVector<unsigned int> present;
        for (unsigned int k = 1; k <= count; ++k) {
            if (QFile::exists(owner.getLogFileName(rotatedSuffix(k))))
                present << k;
        }
        for (const RotationRename &step : rotationRenames(count, present)) {
            const QString from = owner.getLogFileName(rotatedSuffix(step.from));
            const QString to = owner.getLogFileName(rotatedSuffix(step.to));
            owner.log(QStringLiteral("Rename ") + from + QStringLiteral(" to ") + to, Info, function, __FILE__,
                      __LINE__);
            moveNoReplace(nativeName(from), nativeName(to)); // a failure is not reported
        }
        // Descriptors kept open on the old current file, of every process, open
        // the new one with their next record; told once the file token is back,
        // still under the folder lock.
        const RotationBump bump(bumper, folderOf(nativeName(current)));
        // No record from here on: log() would wait for this token.
        const SemaphoreGuard writing(semaphoreLogFileWriting);
        kept.close();
        files.swapCurrentFile(current, owner.getLogFileName(rotatedSuffix(1)), owner.logFileHeader, folderLock.held());
        owner.linesSinceCheck = 0;
        return true;
    } catch (const std::exception &error) {
        LIBLOGS_RECORD_EXCEPTION(&owner, "rollingFile", error, "Exception  ");
        return false;
    }
}

bool FileSink::removeLastFile()
{
    try {
        const QString oldest = owner.getLogFileName(rotatedSuffix(owner.maxLogFiles));
        if (!QFile::exists(oldest))
            return false;
        owner.log(QStringLiteral("Delete ") + oldest, Info, QStringLiteral("removeLastFile"), __FILE__, __LINE__);
        // A logger that keeps its file open is after the fastest records: the
        // rotating one leaves the freeing of the file's blocks to the closer.
        if (keepsOpen())
            removeFile(nativeName(oldest), &closer);
        else
            QFile::remove(oldest);
        return true;
    } catch (const std::exception &error) {
        LIBLOGS_RECORD_EXCEPTION(&owner, "removeLastFile", error);
        return false;
    }
}

bool FileSink::deleteRotationFiles()
{
    try {
        // Left in reverse: the size-check hold first, then the lock and the token.
        const SemaphoreGuard rotation(semaphoreLogRotation);
        const FolderLock folderLock(folderOf(nativeName(owner.getLogFileName(QString()))));
        const SizeCheckHold hold(owner.holdSizeCheck);
        const QString function = QStringLiteral("deleteRotationFiles");
        for (const QString &path : rotatedFilePaths(&owner)) {
            // "%1/%2" of the folder's absolute path and the entry's name.
            const QLatin1String text
                = QFile::remove(path) ? QLatin1String("SUCCESFULLY REMOVED ") : QLatin1String("FAILED REMOVING ");
            owner.log(text + path + QLatin1Char('\n'), Info, function, __FILE__, __LINE__);
        }
        return true;
    } catch (const std::exception &error) {
        LIBLOGS_RECORD_EXCEPTION(&owner, "deleteRotationFiles", error);
        return false;
    }
}

} // namespace detail
} // namespace logs
} // namespace utility
