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

qint64 FileSink::writeBatch(const char *data, qint64 size, int count, async::InFlight *inFlight)
{
    qint64 end = -1;
    {
        const SemaphoreGuard writing(semaphoreLogFileWriting, std::chrono::microseconds(50));
        batchesKeepFile = true;
        const int fd = kept.descriptorFor(currentPath(), openForRecords);
        if (fd >= 0) {
            // Where the file ended after this descriptor's last append (its end
            // for one just opened): no round trip to a FUSE daemon. Another
            // process's appends since only widen the recovery's search.
            off_t before = ::lseek(fd, 0, SEEK_CUR);
            if (before == 0)
                before = ::lseek(fd, 0, SEEK_END);
            if (inFlight && before >= 0) {
                inFlight->device = std::uint64_t(kept.keptDevice());
                inFlight->inode = std::uint64_t(kept.keptInode());
                inFlight->sizeBefore = std::int64_t(before);
                inFlight->state.store(1, std::memory_order_release);
            }
            if (files.writeTo(fd, O_APPEND, data, size, AnyFile) && before >= 0)
                end = qint64(before) + size;
        }
    }
    if (!owner.holdSizeCheck.load(std::memory_order_relaxed))
        owner.linesSinceCheck.fetch_add(count, std::memory_order_relaxed);
    return end;
}

qint64 FileSink::sizeForBatches()
{
    return currentFileSize(true);
}

void FileSink::endCutLine()
{
    const SemaphoreGuard writing(semaphoreLogFileWriting);
    const QByteArray &path = currentPath();
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return;
    char last = '\n';
    struct stat st;
    const bool cut = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0
        && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
    ::close(fd);
    if (cut)
        files.appendRecord(path, "\n", 1);
}

void FileSink::endBatches()
{
    const SemaphoreGuard writing(semaphoreLogFileWriting);
    batchesKeepFile = false;
    if (!keepsOpen())
        kept.close();
}

qint64 FileSink::currentFileSize(bool fromKeptEnd)
{
    QByteArray path;
    {
        const SemaphoreGuard writing(semaphoreLogFileWriting, std::chrono::microseconds(50));
        path = currentPath();
        if (fromKeptEnd && (keepsOpen() || batchesKeepFile)) {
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

bool FileSink::setCompression(Codec codec)
{
    if (!codecBuilt(codec))
        return false;
    CompressionWorker::Settings settings = compressor.settings();
    settings.codec = codec;
    compressor.configure(settings);
    wakeCompressor();
    return true;
}

void FileSink::setBudget(qint64 maxBytes, qint64 maxAgeSeconds)
{
    CompressionWorker::Settings settings = compressor.settings();
    settings.budgetBytes = qMax<qint64>(0, maxBytes);
    // Beyond some 30,000 years the milliseconds would overflow.
    settings.budgetAgeMs = maxAgeSeconds > 0 ? qMin<qint64>(maxAgeSeconds, qint64(1) << 40) * 1000 : 0;
    compressor.configure(settings);
    wakeCompressor();
}

void FileSink::wakeCompressor()
{
    if (knowsCompressedFiles())
        compressor.wake(logFolderPath(&owner), owner.logFileName, owner.maxLogFiles);
}

void FileSink::endWorkers()
{
    compressor.stop();
}

bool FileSink::initLogFile()
{
    try {
        // What processes that are gone left queued comes before this one's
        // records, and before the line-finishing: a batch a kill cut at the
        // file's end is completed where it was cut.
        recoverAsyncBuffers(&owner);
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
        LoggerPrivate::of(owner).async.startIfWanted(&owner);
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
        // What a process killed while it compressed left, and what is still
        // to be compressed or over the budget.
        wakeCompressor();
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
