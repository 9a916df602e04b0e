// SPDX-License-Identifier: MIT
// The compression worker's thread: its start, its end, its waits between the
// passes over the folder, and the records of a pass. The pass itself is
// compressionpass.cpp.
#include "file/compressionworker.h"

#include <liblogs/classlogs.h>

#include "file/compressionpass.h"
#include "file/filenames.h"
#include "file/rotationplan.h"
#include "sync/tsanannotations.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QWaitCondition>

#include <system_error>
#include <thread>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace utility {
namespace logs {
namespace detail {

using namespace archive;

// Qt's waits: a timed wait of the standard library's on the steady clock is
// pthread_cond_clockwait, which Android's C library has only from API 30.
struct CompressionWorker::Worker
{
    QWaitCondition wake;
    QWaitCondition idle;
    std::thread thread;
    bool ending = false; // told to end; guarded by the mutex
};

namespace {

// The exit handler is registered again once the Qt objects that a pass makes
// exist, so that it ends the thread before they go: first after they are
// made in the thread that starts the first one (an exit may come during its
// first pass), then after that pass (for whatever else it made).
std::atomic<bool> exitHandlerBeforePass{false};
std::atomic<bool> exitHandlerAfterPass{false};

void makePassGlobals(const QString &folder)
{
    QDir dir(folder);
    dir.setNameFilters({QStringLiteral("*.*.log")});
    dir.setFilter(QDir::Files);
    (void)dir.entryList();
    (void)QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
    (void)QFileInfo(dir.absolutePath()).fileName();
    (void)QDateTime::currentMSecsSinceEpoch();
}

} // namespace

CompressionWorker::CompressionWorker(classlogs &owner) : owner(owner)
{
    enlistForEnds(this);
}

CompressionWorker::~CompressionWorker()
{
    unlistFromEnds(this);
    stop();
    const bool child = ownerPid.load(std::memory_order_relaxed) != 0 && ownerPid != ::getpid();
    for (const std::unique_ptr<Written> &done : written)
        done->forked = child;
}

void CompressionWorker::configure(const Settings &settings)
{
    const bool wantsThread = settings.codec != Codec::None || settings.budgetBytes > 0 || settings.budgetAgeMs > 0;
    {
        const AnnotatedLocker lock(mutex);
        wanted = settings;
        knows = wantsThread;
    }
    if (!wantsThread)
        stop();
}

CompressionWorker::Settings CompressionWorker::settings() const
{
    const AnnotatedLocker lock(mutex);
    return wanted;
}

void CompressionWorker::wake(const QString &folderPath, const QString &base, unsigned int maxFiles)
{
    // A child of a fork has no thread; the mutex may have been copied locked.
    const pid_t started = ownerPid.load(std::memory_order_relaxed);
    if (started != 0 && started != ::getpid())
        return;
    const AnnotatedLocker lock(mutex);
    if (!knows || exited)
        return;
    folder = folderPath;
    baseName = base;
    maxLogFiles = maxFiles;
    pending = true;
    if (!worker) {
        if (!exitHandlerBeforePass.load(std::memory_order_relaxed) && !exitHandlerBeforePass.exchange(true)) {
            makePassGlobals(folder);
            registerExitHandler();
        }
        if (!start())
            return;
    }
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
        const AnnotatedLocker lock(mutex);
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
    const AnnotatedLocker lock(mutex);
    if (ended)
        ended->idle.wakeAll();
    running = false;
    pending = false;
    dueMs = -1;
    ageMs = -1;
}

void CompressionWorker::processEnds(ProcessEnd end)
{
    if (end == ProcessEnd::ProcessExits) {
        const AnnotatedLocker lock(mutex);
        exited = true;
    }
    stop();
}

bool CompressionWorker::waitUntilIdle(int timeoutMs)
{
    const QDeadlineTimer until(timeoutMs);
    AnnotatedLocker lock(mutex);
    while (worker && (pending || running || dueMs >= 0)) {
        if (!lock.wait(worker->idle, until))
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
    AnnotatedLocker lock(mutex);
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
                lock.wait(self.wake);
                continue;
            }
            const qint64 now = steadyMs();
            if (now >= next)
                break;
            lock.wait(self.wake, QDeadlineTimer(next - now));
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
        registerExitHandlerOnce(exitHandlerAfterPass);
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

} // namespace detail
} // namespace logs
} // namespace utility
