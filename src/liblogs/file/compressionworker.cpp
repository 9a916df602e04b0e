// SPDX-License-Identifier: MIT
#include "file/compressionworker.h"

#include <liblogs/classlogs.h>

#include "file/filenames.h"
#include "file/rotationplan.h"
#include "file/sharedfolder.h"
#include "file/storagebudget.h"
#include "file/writeall.h"
#include "sync/semaphoreguard.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>
#include <QWaitCondition>

#include <algorithm>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace utility {
namespace logs {
namespace detail {

namespace {

constexpr qint64 readChunk = 64 * 1024;
constexpr QLatin1String temporaryEnd(".liblogs-tmp");
// After a pass that found a file claimed by another process, or the rotation
// token or the folder lock taken: doubled while that goes on.
constexpr qint64 firstRetryMs = 100;
constexpr qint64 lastRetryMs = 10000;
// How long the worker waits for the rotation token: a rotation's hold, not a mail's.
constexpr int tokenWaitMs = 100;

qint64 steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

qint64 modifiedMs(const struct stat &st)
{
    return qint64(st.st_mtim.tv_sec) * 1000 + qint64(st.st_mtim.tv_nsec / 1000000);
}

int openForReading(const QByteArray &path)
{
    int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
#ifdef O_LARGEFILE
    flags |= O_LARGEFILE;
#endif
    int fd;
    do
        fd = ::open(path.constData(), flags);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// A descriptor closed with its scope.
class Descriptor
{
public:
    explicit Descriptor(int fd = -1) : fd(fd) { }
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd; }
    bool valid() const { return fd >= 0; }
    int take()
    {
        const int taken = fd;
        fd = -1;
        return taken;
    }

private:
    int fd;
};

bool sameInode(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The rotation token if it comes within a rotation's time, with the guard's
// bookkeeping: a mail holds it while it gathers and sends the files, and the
// worker then comes back later rather than wait for the mail.
class TokenIfFree
{
public:
    explicit TokenIfFree(const std::atomic<bool> &stopping)
    {
        for (int waited = 0; !taken && waited < tokenWaitMs && !stopping.load(); waited += 10)
            taken = semaphoreLogRotation.tryAcquire(1, 10);
        if (taken) {
            tsanAcquire(&semaphoreLogRotation);
            threadState().held |= HoldsRotation;
        }
    }
    ~TokenIfFree()
    {
        if (!taken)
            return;
        threadState().held &= ~HoldsRotation;
        tsanRelease(&semaphoreLogRotation);
        semaphoreLogRotation.release();
    }
    TokenIfFree(const TokenIfFree &) = delete;
    TokenIfFree &operator=(const TokenIfFree &) = delete;
    bool held() const { return taken; }

private:
    bool taken = false;
};

// What every change of the folder's names by the worker holds: the rotation
// token, so that this process's rotations wait on the semaphore (woken at
// once when it comes back) rather than poll for the folder lock, then the
// folder lock, against other processes.
class FolderSection
{
public:
    FolderSection(const QByteArray &folder, const std::atomic<bool> &stopping) :
        token(stopping), folderLock(token.held() ? folder : QByteArray(), &stopping)
    { }
    bool held() const { return token.held() && folderLock.held(); }

private:
    TokenIfFree token;
    FolderLock folderLock;
};

QString reason(int error)
{
    return qt_error_string(error);
}

} // namespace

// Qt's waits: a timed wait of the standard library's on the steady clock is
// pthread_cond_clockwait, which Android's C library has only from API 30.
struct CompressionWorker::Worker
{
    QWaitCondition wake;
    QWaitCondition idle;
    std::thread thread;
    bool ending = false; // told to end; guarded by the mutex
};

// The records of a pass, logged once it holds no lock.
struct PassRecord
{
    QString text;
    LogLevel level;
    QString function;
};

struct CompressionWorker::Pass
{
    QString folder;
    QString baseName;
    unsigned int maxLogFiles = 1;
    Settings settings;
    QByteArray nativeFolder;
    std::vector<PassRecord> records;
    qint64 dueMs = -1; // steady clock: a file waits for its grace time or another's claim
    qint64 ageMs = -1; // steady clock: the age limit's next removal
    bool retry = false;
    bool progress = false; // a file compressed or a pair settled
    // index -> the forms present, by Codec
    std::map<unsigned int, unsigned int> forms;
    QStringList temporaries;

    QString path(unsigned int index, Codec form) const
    {
        return folder + QLatin1Char('/') + baseName + QLatin1Char('.') + QString::number(index) + QLatin1String(".log")
            + codecSuffix(form);
    }
    bool has(unsigned int index, Codec form) const
    {
        const auto found = forms.find(index);
        return found != forms.end() && (found->second & (1u << int(form)));
    }
    void dueAt(qint64 at)
    {
        if (dueMs < 0 || at < dueMs)
            dueMs = at;
    }
    void warn(const QString &text) { records.push_back({text, Warning, QStringLiteral("compressRotatedFiles")}); }
};

// A compressed file written to its temporary name, until it is placed: its
// descriptor and the plain file's, whose claim it keeps.
struct CompressionWorker::Written
{
    int plain = -1;
    int temporary = -1;
    QByteArray temporaryPath;
    struct stat info;
    unsigned int index = 0;
    Codec codec = Codec::None;
    qint64 syncAtMs = 0; // steady clock
    bool placed = false;
    bool forked = false; // a child's copy: the parent's to place
    ~Written()
    {
        if (!placed && !forked)
            ::unlink(temporaryPath.constData());
        ::close(temporary);
        ::close(plain);
    }
};

CompressionWorker::CompressionWorker(classlogs &owner) : owner(owner) { }

CompressionWorker::~CompressionWorker()
{
    stop();
    const bool child = ownerPid.load(std::memory_order_relaxed) != 0 && ownerPid != ::getpid();
    for (const std::unique_ptr<Written> &done : written)
        done->forked = child;
}

void CompressionWorker::configure(const Settings &settings)
{
    const bool wantsThread = settings.codec != Codec::None || settings.budgetBytes > 0 || settings.budgetAgeMs > 0;
    {
        const QMutexLocker lock(&mutex);
        wanted = settings;
        knows = wantsThread;
    }
    if (!wantsThread)
        stop();
}

CompressionWorker::Settings CompressionWorker::settings() const
{
    const QMutexLocker lock(&mutex);
    return wanted;
}

void CompressionWorker::wake(const QString &folderPath, const QString &base, unsigned int maxFiles)
{
    // A child of a fork has no thread; the mutex may have been copied locked.
    const pid_t started = ownerPid.load(std::memory_order_relaxed);
    if (started != 0 && started != ::getpid())
        return;
    const QMutexLocker lock(&mutex);
    if (!knows)
        return;
    folder = folderPath;
    baseName = base;
    maxLogFiles = maxFiles;
    pending = true;
    if (!worker && !start())
        return;
    worker->wake.wakeOne();
}

// Called with the mutex held.
bool CompressionWorker::start()
{
    // Its thread takes no signal meant for the application's own threads.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        auto made = std::make_unique<Worker>();
        stopping = false;
        // A local type as the thread's function: the thread's state for a
        // member of this class would be exported with the library's symbols.
        made->thread = std::thread([this, started = made.get()] { run(*started); });
        worker = std::move(made);
        ownerPid = ::getpid();
    } catch (const std::system_error &) {
    } catch (const std::bad_alloc &) { }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return worker != nullptr;
}

void CompressionWorker::stop()
{
    std::unique_ptr<Worker> ended;
    {
        const QMutexLocker lock(&mutex);
        if (!worker)
            return;
        // In a child of a fork the thread is the parent's: its copy is left
        // alone (the wake-up may be copied with the parent's thread waiting).
        if (ownerPid != ::getpid()) {
            (void)worker.release();
            return;
        }
        worker->ending = true;
        stopping = true;
        worker->wake.wakeAll();
        ended = std::move(worker);
    }
    // From a record of its own (a receiver of the signal that switches the
    // option off) the thread cannot wait for itself: it ends by itself.
    if (ended->thread.get_id() == std::this_thread::get_id())
        (void)ended.release()->thread.detach();
    else
        ended->thread.join();
    const QMutexLocker lock(&mutex);
    if (ended)
        ended->idle.wakeAll();
    running = false;
    pending = false;
    dueMs = -1;
    ageMs = -1;
}

bool CompressionWorker::waitUntilIdle(int timeoutMs)
{
    const QDeadlineTimer until(timeoutMs);
    const QMutexLocker lock(&mutex);
    while (worker && (pending || running || dueMs >= 0)) {
        if (!worker->idle.wait(&mutex, until))
            return !(worker && (pending || running || dueMs >= 0));
    }
    return true;
}

void CompressionWorker::reach(Step step)
{
    if (stepHook)
        stepHook(step);
}

void CompressionWorker::run(Worker &self)
{
    ::prctl(PR_SET_NAME, "liblogs archive", 0, 0, 0);
    // Behind the application's threads when the processors are busy.
    ::setpriority(PRIO_PROCESS, id_t(::gettid()), 10);
    QMutexLocker lock(&mutex);
    for (;;) {
        for (;;) {
            if (self.ending) {
                written.clear(); // their temporary files removed: the plain ones stay
                return;
            }
            if (pending)
                break;
            qint64 next = dueMs;
            if (ageMs >= 0 && (next < 0 || ageMs < next))
                next = ageMs;
            if (next < 0) {
                self.wake.wait(&mutex);
                continue;
            }
            const qint64 now = steadyMs();
            if (now >= next)
                break;
            self.wake.wait(&mutex, QDeadlineTimer(next - now));
        }
        Pass pass;
        pass.folder = folder;
        pass.baseName = baseName;
        pass.maxLogFiles = maxLogFiles;
        pass.settings = wanted;
        pending = false;
        running = true;
        dueMs = -1;
        ageMs = -1;
        lock.unlock();

        runPass(pass);
        // Claims of other processes end within a compression's time; the wait
        // grows only while passes get nowhere (a holder stopped, a long mail).
        if (pass.retry) {
            retryMs = pass.progress ? firstRetryMs : qBound(firstRetryMs, retryMs * 2, lastRetryMs);
            pass.dueAt(steadyMs() + retryMs);
        } else {
            retryMs = 0;
        }
        // With no lock held: a record may start a size check, and a rotation,
        // in this thread.
        if (!stopping) {
            for (const PassRecord &record : pass.records)
                owner.log(record.text, record.level, record.function, __FILE__, __LINE__);
        }

        lock.relock();
        running = false;
        if (pass.dueMs >= 0 && (dueMs < 0 || pass.dueMs < dueMs))
            dueMs = pass.dueMs;
        if (pass.ageMs >= 0 && (ageMs < 0 || pass.ageMs < ageMs))
            ageMs = pass.ageMs;
        self.idle.wakeAll();
    }
}

void CompressionWorker::runPass(Pass &pass)
{
    pass.nativeFolder = nativeName(pass.folder);
    QDir dir(pass.folder);
    const QStringList names = dir.entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : names) {
        RotatedName rotated;
        if (name.startsWith(QLatin1Char('.')) && name.endsWith(temporaryEnd))
            pass.temporaries << name;
        else if (parseRotatedName(name, pass.baseName, rotated))
            pass.forms[rotated.index] |= 1u << int(rotated.form);
    }
    placeWritten(pass);
    sweepTemporaries(pass);
    settlePairs(pass);
    if (pass.settings.codec != Codec::None) {
        std::vector<unsigned int> plainOnly;
        for (const auto &entry : pass.forms) {
            if (entry.second == (1u << int(Codec::None)))
                plainOnly.push_back(entry.first);
        }
        for (const unsigned int index : plainOnly) {
            if (stopping)
                return;
            compressIndex(pass, index);
        }
    }
    if (!stopping)
        keepBudget(pass);
}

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
