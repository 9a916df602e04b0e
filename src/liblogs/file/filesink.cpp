// SPDX-License-Identifier: MIT
// The file sink: the record, the current file's name and size, the kept
// descriptor, and the operations on the current file (initLogFile, initFile,
// emptyLogFile). Other processes that log into the same folder are kept out of
// the making of a missing file and the emptying by the folder lock; their
// records need nothing more, each is one O_APPEND write.

#include "file/filesink.h"

#include "crash/crashrecord.h"
#include "file/sharedfolder.h"
#include "logger/classlogs_p.h"
#include "sync/semaphoreguard.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace utility {
namespace logs {
namespace detail {

const QByteArray &FileSink::currentPath()
{
    LIBLOGS_ASSERT_HOLDS(HoldsFileWriting);
    if (name.refresh(owner) && crash::enabled())
        crash::setFilePath(name.path());
    return name.path();
}

void FileSink::write(const Entry &entry)
{
    // Under contention each record waits for the others' open, write and
    // close, a few microseconds each; polling that long lets the records of
    // several threads come out at the rate of one, and a thread that logs now
    // and then gets its turn at once in place of after another's burst.
    // Longer waits (a rotation's swap, slow storage) sleep as before.
    const SemaphoreGuard writing(semaphoreLogFileWriting, std::chrono::microseconds(50));
    if (keepsOpen()) {
        const int fd = kept.descriptorFor(currentPath(), openForRecords);
        if (fd >= 0)
            files.appendRecordTo(fd, entry.record(), entry.recordSize());
    } else {
        files.appendRecord(currentPath(), entry.record(), entry.recordSize());
    }
    // Counted whether or not the file could be written.
    if (!owner.holdSizeCheck.load(std::memory_order_relaxed))
        owner.linesSinceCheck.fetch_add(1, std::memory_order_relaxed);
}

qint64 FileSink::currentFileSize(bool fromKeptEnd)
{
    QByteArray path;
    {
        const SemaphoreGuard writing(semaphoreLogFileWriting, std::chrono::microseconds(50));
        path = currentPath();
        if (fromKeptEnd && keepsOpen()) {
            const qint64 end = kept.endOf(path);
            if (end >= 0)
                return end;
        }
    }
    struct stat st;
    if (::stat(path.constData(), &st) == 0)
        return qint64(st.st_size);
    // 2 GiB or more where off_t has 32 bits (32-bit ARM): Qt's stat has 64.
    return errno == EOVERFLOW ? QFileInfo(QFile::decodeName(path)).size() : -1;
}

void FileSink::reportCounterTrouble()
{
    LIBLOGS_ASSERT_NOT_HOLDS(HoldsFileWriting);
    const QString text = counterTrouble.take();
    if (!text.isEmpty())
        owner.log(text, Warning, QStringLiteral("setKeepLogFileOpen"), __FILE__, __LINE__);
}

void FileSink::closeKeptFile()
{
    const SemaphoreGuard writing(semaphoreLogFileWriting);
    kept.close();
}

void FileSink::stop()
{
    closeKeptFile();
}

void FileSink::setKeepOpen(bool enabled)
{
    keepOpen = enabled;
    if (!enabled)
        closeKeptFile();
}

bool FileSink::initLogFile()
{
    try {
        {
            const SemaphoreGuard writing(semaphoreLogFileWriting);
            files.finishLastLine(nativeName(owner.getLogFileName(QString())));
        }
        const QString function = QStringLiteral("_initLogFile");
        owner.log(QStringLiteral("Inititializing log file"), Info, function, __FILE__, __LINE__);
        const QString folder = logFolderPath(&owner);
#ifdef LIBLOGS_APP_DATA_FOLDER
        QDir().mkpath(folder); // the app data folder itself may not exist yet
#else
        if (!QDir(folder).exists())
            QDir().mkdir(folder);
#endif
        if (!QDir(folder).exists()) {
            owner.log(QStringLiteral("Log folder %1 could not be made").arg(folder), Error, function, __FILE__,
                      __LINE__);
            return false;
        }
        checkFile();
        // Whether a record can get in, asked as the sink asks: a missing file
        // is made as the next record would make it.
        const QString current = owner.getLogFileName(QString());
        const int fd = openForRecords(nativeName(current));
        if (fd < 0) {
            const int error = errno;
            owner.log(QStringLiteral("Log file %1 could not be opened: %2").arg(current, qt_error_string(error)), Error,
                      function, __FILE__, __LINE__);
            return false;
        }
        ::close(fd);
        reportCounterTrouble();
        return true;
    } catch (const std::exception &error) {
        LIBLOGS_RECORD_EXCEPTION(&owner, "_initLogFile", error);
        return false;
    }
}

bool FileSink::initFile()
{
    try {
        const QString current = owner.getLogFileName(QString());
        if (QFile::exists(current))
            return false;
        const QByteArray folder = folderOf(nativeName(current));
        const FolderLock folderLock(folder);
        if (QFile::exists(current))
            return false; // made meanwhile by another thread or process: no second header
        // Descriptors kept open on a file removed meanwhile, of every process,
        // open the new one; told once the file token is back.
        const RotationBump bump(bumper, folder);
        const SemaphoreGuard writing(semaphoreLogFileWriting);
        kept.close();
        files.createCurrentFile(current, headerBytes(owner.logFileHeader), folderLock.held());
        return true; // also when the open failed: the file was missing
    } catch (const std::exception &error) {
        LIBLOGS_RECORD_EXCEPTION(&owner, "initFile", error);
        return false;
    }
}

bool FileSink::emptyLogFile()
{
    try {
        const QString current = owner.getLogFileName(QString());
        if (!QFile::exists(current))
            return true;
        {
            const FolderLock folderLock(folderOf(nativeName(current)));
            const SemaphoreGuard writing(semaphoreLogFileWriting);
            if (!files.rewriteWithHeader(current, owner.logFileHeader))
                return false;
        }
        owner.log(QStringLiteral("Empty logfile completed succesfully"), Info, QStringLiteral("emptyLogFile"), __FILE__,
                  __LINE__);
        return true;
    } catch (const std::exception &error) {
        LIBLOGS_RECORD_EXCEPTION(&owner, "emptyLogFile", error);
        return true;
    }
}

} // namespace detail
} // namespace logs
} // namespace utility
