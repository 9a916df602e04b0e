// SPDX-License-Identifier: MIT
// classlogs: the asynchronous file sink's setters, its start and stop, and the
// file side of its batches and of its recovery.

#include <liblogs/classlogs.h>

#include "crash/crashrecord.h"
#include "file/asyncfile.h"
#include "file/filenames.h"
#include "file/filesink.h"
#include "file/sharedfolder.h"
#include "logger/classlogs_p.h"
#include "sync/semaphoreguard.h"

#include <QDir>
#ifdef LIBLOGS_APP_DATA_FOLDER
#include <QStandardPaths>
#endif

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace utility {
namespace logs {
namespace detail {

namespace {

constexpr qint64 defaultBufferBytes = 4 << 20;
constexpr qint64 smallestBufferBytes = 32 << 10;
// How much more than the batch the recovery reads after the noted size: other
// processes' records that came between the note and the write.
constexpr qint64 othersSlack = 1 << 20;
constexpr std::chrono::milliseconds stopBound(5000);

// The sink a crash record lets write first; read in the signal handler.
std::atomic<async::AsyncFileSink *> crashSink(nullptr);

void flushBeforeCrashRecord()
{
    // A crash inside the file sink's own write: the worker would wait for
    // this thread's token.
    if (threadHolds(HoldsFileWriting))
        return;
    if (async::AsyncFileSink *sink = crashSink.load(std::memory_order_acquire))
        sink->flushForCrash(1000);
}

QByteArray folderBytes(classlogs *logger)
{
    return nativeName(logFolderPath(logger));
}

} // namespace

std::int64_t AsyncFileTarget::writeBatch(const char *data, std::int64_t size, int count, async::InFlight *inFlight)
{
    return LoggerPrivate::of(owner).file.writeBatch(data, size, count, inFlight);
}

std::int64_t AsyncFileTarget::limitBytes()
{
    return checkSizes ? qint64(owner.maxFileSizeKB) * 1024 : -1;
}

std::int64_t AsyncFileTarget::writtenPrefix(const async::InFlight &inFlight, const QByteArray &batch, bool &cutAtEnd)
{
    cutAtEnd = false;
    // The file the batch went to is the current one, or a rotated one when
    // rotations came after it.
    QStringList names(owner.getLogFileName(QString()));
    for (unsigned int index = 1; index <= owner.maxLogFiles; ++index)
        names << owner.getLogFileName(QLatin1Char('.') + QString::number(index));
    for (const QString &name : qAsConst(names)) {
        const int fd = ::open(nativeName(name).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            continue;
        struct stat st;
        if (::fstat(fd, &st) != 0 || std::uint64_t(st.st_dev) != inFlight.device
            || std::uint64_t(st.st_ino) != inFlight.inode) {
            ::close(fd);
            continue;
        }
        if (st.st_size < inFlight.sizeBefore) {
            ::close(fd); // emptied since: what was there is meant to be gone
            return batch.size();
        }
        const qint64 room = qMin<qint64>(qint64(st.st_size) - inFlight.sizeBefore, batch.size() + othersSlack);
        QByteArray window(int(room), Qt::Uninitialized);
        qint64 got = 0;
        while (got < room) {
            const ssize_t n = ::pread(fd, window.data() + got, size_t(room - got), off_t(inFlight.sizeBefore + got));
            if (n <= 0)
                break;
            got += n;
        }
        ::close(fd);
        window.truncate(int(got));
        return async::findWrittenPrefix(window, batch, cutAtEnd);
    }
    // Gone (rotated further, removed): nothing to compare with, so nothing
    // written twice.
    return batch.size();
}

std::int64_t AsyncFileTarget::currentSize()
{
    return LoggerPrivate::of(owner).file.sizeForBatches();
}

void AsyncFileTarget::endCutLine()
{
    LoggerPrivate::of(owner).file.endCutLine();
}

void AsyncFileTarget::forkedChild()
{
    LoggerPrivate::of(owner).file.forgetBatches();
}

void AsyncFileTarget::afterBatch(bool limitReached)
{
    if (!checkSizes)
        return;
    FileSink &file = LoggerPrivate::of(owner).file;
    if (limitReached)
        file.checkSizeNow();
    else
        file.checkSize(owner.checkInterval);
}

namespace {

constexpr long fuseMagic = 0x65735546; // FUSE_SUPER_MAGIC

bool onFuse(const QByteArray &folder)
{
    struct statfs fs;
    return ::statfs(folder.isEmpty() ? "." : folder.constData(), &fs) == 0 && long(fs.f_type) == fuseMagic;
}

// A folder of this user's alone: made with mode 0700 when missing, taken only
// when it is a directory (not a link) of this user that nobody else may enter.
bool privateFolder(const QByteArray &path)
{
    ::mkdir(path.constData(), 0700);
    struct stat st;
    return ::lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()
        && (st.st_mode & 077) == 0;
}

// Where the buffer of a log folder on FUSE lies: the mapping's pages there
// are written back through the daemon, and a write to a page under writeback
// waits for it, so a stalled daemon would stall the logging call. A local
// folder of this user's keeps the caller's cost apart from the daemon's (and,
// being memory, survives a kill, not a reboot). Empty: none.
QByteArray localBufferFolder()
{
#ifdef LIBLOGS_APP_DATA_FOLDER
    const QByteArray path
        = QFile::encodeName(QStandardPaths::writableLocation(QStandardPaths::CacheLocation)) + "/liblogs-async";
    QDir().mkpath(QFile::decodeName(path));
    return privateFolder(path) ? path : QByteArray();
#else
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty()) {
        const QByteArray path = runtime + "/liblogs-async";
        if (privateFolder(path))
            return path;
    }
    const QByteArray shm = "/dev/shm/liblogs-async-" + QByteArray::number(qulonglong(::geteuid()));
    return privateFolder(shm) ? shm : QByteArray();
#endif
}

} // namespace

void recoverAsyncBuffers(classlogs *logger)
{
    const QByteArray folder = folderBytes(logger);
    struct stat st;
    if (::stat(folder.isEmpty() ? "." : folder.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    QStringList problems;
    {
        const FolderLock lock(folder);
        AsyncFileTarget target(*logger, false);
        const QByteArray baseName = logger->logFileName.toUtf8();
        problems = async::recoverFolder(folder, baseName, async::FolderId(), target);
        if (onFuse(folder)) {
            const QByteArray local = localBufferFolder();
            if (!local.isEmpty())
                problems += async::recoverFolder(local, baseName, async::folderId(folder), target);
        }
    }
    if (!LoggerPrivate::of(*logger).async.sink.on())
        LoggerPrivate::of(*logger).file.endBatches();
    for (const QString &problem : qAsConst(problems))
        logger->log(QStringLiteral("Asynchronous file sink: a buffer left in the log folder is not replayed: ")
                        + problem,
                    Warning, QStringLiteral("recoverAsyncBuffers"), __FILE__, __LINE__);
}

void AsyncFile::startIfWanted(classlogs *logger)
{
    if (!wanted.load() || sink.on())
        return;
    const QByteArray folder = folderBytes(logger);
    struct stat st;
    if (::stat(folder.isEmpty() ? "." : folder.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return; // initLogFile makes it, and starts the sink then
    recoverAsyncBuffers(logger);
    qint64 bytes = bufferBytes.load();
    if (bytes <= 0)
        bytes = defaultBufferBytes;
    bytes = qMax(bytes, smallestBufferBytes);
    QByteArray where = folder;
    QByteArray why;
    if (onFuse(folder)) {
        where = localBufferFolder();
        if (where.isEmpty())
            why = "the log folder is on FUSE and no local folder of this user's could hold its buffer";
    }
    if (!sink.start(where, logger->logFileName.toUtf8(), async::folderId(folder), bytes, target, why))
        return;
    crashSink.store(&sink, std::memory_order_release);
    crash::setBeforeRecord(flushBeforeCrashRecord);
    if (!why.isEmpty())
        logger->log(QStringLiteral("Asynchronous file sink: ") + QString::fromLocal8Bit(why)
                        + QStringLiteral("; its records are queued in memory, and kill -9 may lose what is queued"),
                    Warning, QStringLiteral("setAsyncFileSink"), __FILE__, __LINE__);
}

AsyncFile::AsyncFile(classlogs &owner) : target(owner)
{
    enlistForEnds(this);
}

AsyncFile::~AsyncFile()
{
    unlistFromEnds(this);
}

void AsyncFile::stop()
{
    stopSink(false);
}

void AsyncFile::processEnds(ProcessEnd end)
{
    stopSink(end == ProcessEnd::ProcessExits);
}

void AsyncFile::stopSink(bool forGood)
{
    async::AsyncFileSink *expected = &sink;
    crashSink.compare_exchange_strong(expected, nullptr);
    if (forGood)
        sink.end(stopBound);
    else
        sink.stop(stopBound);
    LoggerPrivate::of(target.logger()).file.endBatches();
}

} // namespace detail

void classlogs::setAsyncFileSink(bool enabled)
{
    classlogs *const logger = detail::processLogger(this);
    detail::AsyncFile &async = detail::LoggerPrivate::of(*logger).async;
    async.wanted = enabled;
    if (enabled)
        async.startIfWanted(logger);
    else
        async.stop();
}

void classlogs::setAsyncFileBufferSize(qint64 bytes)
{
    detail::LoggerPrivate::of(*detail::processLogger(this)).async.bufferBytes = bytes;
}

void classlogs::setAsyncFileDropWhenFull(bool drop)
{
    detail::LoggerPrivate::of(*detail::processLogger(this)).async.sink.setDropWhenFull(drop);
}

bool classlogs::flushAsyncFileSink(int msecs)
{
    return detail::LoggerPrivate::of(*detail::processLogger(this))
        .async.sink.flush(std::chrono::milliseconds(qMax(0, msecs)));
}

} // namespace logs
} // namespace utility
