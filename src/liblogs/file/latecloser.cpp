// SPDX-License-Identifier: MIT
#include "file/latecloser.h"

#include <algorithm>
#include <condition_variable>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace utility {
namespace logs {
namespace detail {

struct LateCloser::Worker
{
    std::condition_variable wake;
    std::thread thread;
};

#ifdef __ANDROID__
LateCloser::LateCloser() = default;
LateCloser::~LateCloser() = default;

bool LateCloser::take(int)
{
    return false;
}

void LateCloser::processEnds(ProcessEnd) { }
#else
LateCloser::LateCloser()
{
    enlistForEnds(this);
}

LateCloser::~LateCloser()
{
    unlistFromEnds(this);
    endThread();
}

void LateCloser::processEnds(ProcessEnd end)
{
    if (end == ProcessEnd::ProcessExits)
        endThread();
}

void LateCloser::endThread()
{
    // In a child of a fork the thread is the parent's: the copy of its state
    // is left alone (its mutex may have been copied locked, its wake-up with
    // the parent's thread waiting on it).
    const pid_t starter = owner.load(std::memory_order_acquire);
    if (starter != 0 && starter != ::getpid()) {
        (void)worker.release();
        return;
    }
    std::unique_ptr<Worker> ending;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        ended = true;
        if (!worker)
            return;
        stopping = true;
        ending = std::move(worker);
    }
    ending->wake.notify_one();
    ending->thread.join();
}

bool LateCloser::take(int fd)
{
    std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return false; // never waits: a fork may have copied it locked
    if (ended)
        return false;
    if (!worker && !start())
        return false;
    if (owner.load(std::memory_order_relaxed) != ::getpid() || count == capacity)
        return false;
    waiting[count++] = fd;
    lock.unlock();
    worker->wake.notify_one();
    return true;
}

// Called with the mutex held.
bool LateCloser::start()
{
    // Its thread takes no signal meant for the application's own threads.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        auto made = std::make_unique<Worker>();
        // A local type as the thread's function: the thread's state for a
        // member of this class would be exported with the library's symbols.
        made->thread = std::thread([this, started = made.get()] { run(*started); });
        // Named before take() returns, not by the thread once it runs.
        ::pthread_setname_np(made->thread.native_handle(), "liblogs closer");
        worker = std::move(made);
        owner.store(::getpid(), std::memory_order_release);
    } catch (const std::system_error &) {
    } catch (const std::bad_alloc &) { }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return worker != nullptr;
}

void LateCloser::run(Worker &self)
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        self.wake.wait(lock, [this] { return count > 0 || stopping; });
        if (count == 0)
            return; // stopping, and every descriptor it took is closed
        int closing[capacity];
        const int closingCount = count;
        std::copy(waiting, waiting + count, closing);
        count = 0;
        lock.unlock();
        for (int k = 0; k < closingCount; ++k)
            ::close(closing[k]);
        lock.lock();
    }
}
#endif

bool removeFile(const QByteArray &path, LateCloser *closer)
{
#ifndef __ANDROID__
    if (closer) {
        // Held open across the unlink, the file's blocks stay until the close.
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd >= 0) {
            const bool removed = ::unlink(path.constData()) == 0;
            if (!removed || !closer->take(fd))
                ::close(fd);
            return removed;
        }
    }
#else
    (void)closer;
#endif
    return ::unlink(path.constData()) == 0;
}

} // namespace detail
} // namespace logs
} // namespace utility
