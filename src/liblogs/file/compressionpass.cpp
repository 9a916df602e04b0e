// SPDX-License-Identifier: MIT
// One pass of the compression worker over a folder: the sweep of killed
// processes' temporary files, the pairs they left, the compressions and their
// placing, the storage budget. The protocol is drawn in compressionworker.h.
#include "file/compressionpass.h"

#include "file/filenames.h"
#include "file/rotationplan.h"
#include "file/storagebudget.h"
#include "file/writeall.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <memory>

#include <sys/file.h>

namespace utility {
namespace logs {
namespace detail {

using namespace archive;

// A temporary file that nobody holds locked was left by a process killed
// while it compressed. Under the folder lock, under which every temporary file
// is made and locked: one seen unlocked then is never a file whose maker has
// yet to lock it (its name shows in the folder before its open returns).
void CompressionWorker::sweepTemporaries(Pass &pass)
{
    if (pass.temporaries.isEmpty())
        return;
    const FolderSection section(pass.nativeFolder, stopping);
    if (!section.held())
        return;
    for (const QString &name : pass.temporaries) {
        const QByteArray path = nativeName(pass.folder + QLatin1Char('/') + name);
        const Descriptor fd(openForReading(path));
        if (fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
            ::unlink(path.constData());
    }
}

// Both forms of one index: a compression killed between its rename and the
// plain file's removal, or a file another program made.
void CompressionWorker::settlePairs(Pass &pass)
{
    for (auto &entry : pass.forms) {
        const unsigned int index = entry.first;
        for (const Codec form : {Codec::Gzip, Codec::Zstd}) {
            if (stopping)
                return;
            if (!pass.has(index, Codec::None) || !pass.has(index, form))
                continue;
            const QByteArray plainPath = nativeName(pass.path(index, Codec::None));
            const QByteArray packedPath = nativeName(pass.path(index, form));
            const Descriptor plain(openForReading(plainPath));
            const Descriptor packed(openForReading(packedPath));
            struct stat plainInfo, packedInfo;
            SourceIdentity identity;
            if (!plain.valid() || !packed.valid() || ::fstat(plain.get(), &plainInfo) != 0
                || ::fstat(packed.get(), &packedInfo) != 0 || !readIdentity(packed.get(), form, identity)
                || identity.device != quint64(plainInfo.st_dev) || identity.inode != quint64(plainInfo.st_ino))
                continue; // not made from this plain file: both stay
            const bool complete = identity.size == quint64(plainInfo.st_size)
                && holdsSameBytes(packed.get(), form, plain.get(), qint64(plainInfo.st_size));
            const FolderSection section(pass.nativeFolder, stopping);
            if (!section.held()) {
                pass.retry = true;
                continue;
            }
            struct stat nowPlain, nowPacked;
            if (::stat(plainPath.constData(), &nowPlain) != 0 || !sameInode(nowPlain, plainInfo)
                || nowPlain.st_size != plainInfo.st_size || ::stat(packedPath.constData(), &nowPacked) != 0
                || !sameInode(nowPacked, packedInfo))
                continue; // moved meanwhile: the next pass sees where
            if (::unlink((complete ? plainPath : packedPath).constData()) == 0) {
                entry.second &= ~(1u << int(complete ? Codec::None : form));
                pass.progress = true;
            }
        }
    }
}

void CompressionWorker::compressIndex(Pass &pass, unsigned int index)
{
    const Codec codec = pass.settings.codec;
    const QString plainName = pass.path(index, Codec::None);
    const QByteArray plainPath = nativeName(plainName);
    Descriptor plain(openForReading(plainPath));
    struct stat info;
    if (!plain.valid() || ::fstat(plain.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return;
    const qint64 quietMs = QDateTime::currentMSecsSinceEpoch() - modifiedMs(info);
    const int grace = graceMs.load(std::memory_order_relaxed);
    if (quietMs < grace && quietMs > -grace) {
        pass.dueAt(steadyMs() + (grace - quietMs));
        return;
    }
    // The claim: another process that holds it is compressing this file. If
    // that one is killed, the next pass of any process of the folder (after
    // its next rotation, at initLogFile) compresses the file.
    if (::flock(plain.get(), LOCK_EX | LOCK_NB) != 0)
        return;
    // Moved by a rotation since it was opened, or claimed just after the one
    // that compressed it let go: a look later sees where things are.
    struct stat named;
    if (::stat(plainPath.constData(), &named) != 0 || !sameInode(named, info)) {
        pass.retry = true;
        return;
    }

    const QString temporaryName = pass.folder + QStringLiteral("/.") + pass.baseName + QLatin1Char('.')
        + QString::number(index) + QLatin1String(".log") + codecSuffix(codec) + QLatin1Char('.')
        + QString::number(::getpid()) + QLatin1Char('-') + QString::number(++sequence) + temporaryEnd;
    const QByteArray temporaryPath = nativeName(temporaryName);
    int made = -1;
    int openError = 0;
    {
        // Made and locked under the folder lock, as the sweep looks at them.
        const FolderSection section(pass.nativeFolder, stopping);
        if (!section.held()) {
            pass.retry = true;
            return;
        }
        do
            made = ::open(temporaryPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        while (made < 0 && errno == EINTR);
        openError = errno;
        if (made >= 0)
            ::flock(made, LOCK_EX); // a fresh file: nobody else holds it
    }
    Descriptor temporary(made);
    if (!temporary.valid()) {
        pass.warn(QStringLiteral("Compressing %1 failed: %2").arg(plainName, reason(openError)));
        return;
    }
    bool keep = false;
    // Removed on every way out but the hand-over to the placing.
    struct Remover
    {
        const QByteArray &path;
        bool &keep;
        ~Remover()
        {
            if (!keep)
                ::unlink(path.constData());
        }
    } remover{temporaryPath, keep};
    reach(TemporaryMade);

    SourceIdentity identity;
    identity.device = quint64(info.st_dev);
    identity.inode = quint64(info.st_ino);
    identity.size = quint64(info.st_size);
    Encoder encoder(codec, &identity, quint32(info.st_mtim.tv_sec));
    QByteArray input(int(readChunk), Qt::Uninitialized);
    QByteArray output;
    qint64 offset = 0;
    int failure = 0;
    while (offset < qint64(info.st_size)) {
        if (stopping)
            return;
        const ssize_t got
            = ::pread(plain.get(), input.data(), size_t(qMin(readChunk, qint64(info.st_size) - offset)), off_t(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return; // cut short meanwhile: not this rotated file any more
        offset += got;
        output.clear();
        if (!encoder.feed(input.constData(), got, output))
            return;
        if (writeAll(temporary.get(), output.constData(), output.size()) != output.size()) {
            failure = errno;
            break;
        }
        if (offset >= qint64(info.st_size) / 2 && offset - got < qint64(info.st_size) / 2)
            reach(HalfWritten);
    }
    if (!failure) {
        output.clear();
        if (!encoder.finish(output))
            return;
        if (writeAll(temporary.get(), output.constData(), output.size()) != output.size())
            failure = errno;
    }
    // The plain file's mode and times: the budget and the tools see the last
    // record's time, as gzip keeps it.
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    if (!failure && (::fchmod(temporary.get(), info.st_mode & 07777) != 0 || ::futimens(temporary.get(), times) != 0))
        failure = errno;
    if (failure) {
        pass.warn(QStringLiteral("Compressing %1 failed: %2").arg(plainName, reason(failure)));
        return;
    }
    auto done = std::make_unique<Written>();
    done->plain = plain.take();
    done->temporary = temporary.take();
    done->temporaryPath = temporaryPath;
    done->info = info;
    done->index = index;
    done->codec = codec;
    keep = true; // the placing's now
    reach(TemporaryWritten);
    const int delay = syncDelayMs.load(std::memory_order_relaxed);
    if (delay <= 0) {
        place(pass, *done);
        return;
    }
#if defined(SYNC_FILE_RANGE_WRITE) && !defined(__ANDROID__)
    // Written out by the kernel from now on, so that the fsync to come finds
    // the data on the storage and its allocation committed by the file
    // system's own commit: an fsync then forces no journal commit, which would
    // hold up the records of every thread for a moment.
    ::sync_file_range(done->temporary, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    done->syncAtMs = steadyMs() + delay;
    pass.dueAt(done->syncAtMs);
    written.push_back(std::move(done));
}

// The compressed files written a while ago: fsynced, then placed.
void CompressionWorker::placeWritten(Pass &pass)
{
    const qint64 now = steadyMs();
    for (size_t k = 0; k < written.size();) {
        if (stopping)
            return;
        if (written[k]->syncAtMs > now) {
            pass.dueAt(written[k]->syncAtMs);
            ++k;
            continue;
        }
        std::unique_ptr<Written> done = std::move(written[k]);
        written.erase(written.begin() + long(k));
        place(pass, *done);
    }
}

void CompressionWorker::place(Pass &pass, Written &done)
{
    const struct stat &info = done.info;
    const unsigned int index = done.index;
    if (::fsync(done.temporary) != 0) {
        pass.warn(QStringLiteral("Compressing %1 failed: %2").arg(pass.path(index, Codec::None), reason(errno)));
        return;
    }
    reach(TemporarySynced);
    {
        const FolderSection section(pass.nativeFolder, stopping);
        if (!section.held()) {
            pass.retry = true;
            return;
        }
        struct stat now, named;
        if (::fstat(done.plain, &now) != 0 || now.st_size != info.st_size || now.st_mtim.tv_sec != info.st_mtim.tv_sec
            || now.st_mtim.tv_nsec != info.st_mtim.tv_nsec) {
            // Written to after all: compressed afresh once it is quiet.
            pass.dueAt(steadyMs() + graceMs.load(std::memory_order_relaxed));
            return;
        }
        // Rotations only move a file up; the files above maxLogFiles + 1 stay.
        const unsigned int highest = std::max(index, pass.maxLogFiles + 1);
        unsigned int at = 0;
        QByteArray currentPlain;
        for (unsigned int k = index; k <= highest && at == 0; ++k) {
            currentPlain = nativeName(pass.path(k, Codec::None));
            if (::stat(currentPlain.constData(), &named) == 0 && sameInode(named, info))
                at = k;
        }
        if (at == 0)
            return; // deleted by a rotation, the purge or the budget
        if (!moveNoReplace(done.temporaryPath, nativeName(pass.path(at, done.codec))))
            return; // that name is taken (a file of another program): the plain file stays
        done.placed = true;
        pass.progress = true;
        reach(Placed);
        ::unlink(currentPlain.constData());
        reach(PlainRemoved);
    }
    // No fsync of the folder: its journal commit would hold up the records
    // of every thread for a moment. A power loss before the file system's own
    // commit leaves the plain file with the temporary one (swept) or both
    // forms (settled), the compressed one whole either way: it was fsynced.
}

void CompressionWorker::keepBudget(Pass &pass)
{
    const Settings &settings = pass.settings;
    if (settings.budgetBytes <= 0 && settings.budgetAgeMs <= 0)
        return;
    QVector<BudgetFile> files;
    QVector<BudgetRemoval> removals;
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    {
        const FolderSection section(pass.nativeFolder, stopping);
        if (!section.held()) {
            pass.retry = true;
            return;
        }
        QDir dir(pass.folder);
        dir.setNameFilters({QStringLiteral("*.*.log"), QStringLiteral("*.*.log.gz"), QStringLiteral("*.*.log.zst")});
        dir.setFilter(QDir::Files);
        const QString absolute = dir.absolutePath();
        const QString current = pass.folder + QLatin1Char('/') + pass.baseName + QLatin1String(".log");
        struct stat info;
        if (::stat(nativeName(current).constData(), &info) == 0 && S_ISREG(info.st_mode)) {
            BudgetFile file;
            file.path = QDir(absolute).filePath(QFileInfo(current).fileName());
            file.size = qint64(info.st_size);
            file.modifiedMs = modifiedMs(info);
            file.current = true;
            files << file;
        }
        const QStringList names = dir.entryList();
        for (const QString &name : names) {
            BudgetFile file;
            file.path = absolute + QLatin1Char('/') + name;
            if (sameFile(file.path, current) || ::stat(nativeName(file.path).constData(), &info) != 0)
                continue;
            RotatedName rotated;
            if (parseRotatedName(name, pass.baseName, rotated))
                file.index = rotated.index;
            file.size = qint64(info.st_size);
            file.modifiedMs = modifiedMs(info);
            files << file;
        }
        removals = budgetRemovals(files, settings.budgetBytes, settings.budgetAgeMs, nowMs);
        for (const BudgetRemoval &removal : removals) {
            const BudgetFile &file = files[removal.file];
            const QString why = removal.reason == BudgetRemoval::OverAge
                ? QStringLiteral("older than %1 s").arg(settings.budgetAgeMs / 1000)
                : QStringLiteral("the folder's log files over %1 bytes").arg(settings.budgetBytes);
            if (::unlink(nativeName(file.path).constData()) == 0)
                pass.records.push_back({QStringLiteral("STORAGE BUDGET REMOVED %1 (%2)").arg(file.path, why), Info,
                                        QStringLiteral("storageBudget")});
            else
                pass.records.push_back(
                    {QStringLiteral("STORAGE BUDGET FAILED REMOVING %1 (%2): %3").arg(file.path, why, reason(errno)),
                     Info, QStringLiteral("storageBudget")});
        }
    }
    if (settings.budgetAgeMs <= 0)
        return;
    // The next removal by age: when the oldest rotated file left reaches it.
    qint64 oldest = -1;
    for (int i = 0; i < files.size(); ++i) {
        bool removed = false;
        for (const BudgetRemoval &removal : removals)
            removed = removed || removal.file == i;
        if (!files[i].current && !removed && (oldest < 0 || files[i].modifiedMs < oldest))
            oldest = files[i].modifiedMs;
    }
    if (oldest >= 0)
        pass.ageMs = steadyMs() + qMax<qint64>(0, oldest + settings.budgetAgeMs - nowMs) + 1;
}

} // namespace detail
} // namespace logs
} // namespace utility
