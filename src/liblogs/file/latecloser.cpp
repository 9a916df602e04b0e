// SPDX-License-Identifier: MIT
#include "file/latecloser.h"

#include <algorithm>
#include <condition_variable>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace utility {
namespace logs {
namespace detail {

struct LateCloser::Worker
{
    std::condition_variable wake;
    std::thread thread;
};

LateCloser::LateCloser() = default;

#ifdef __ANDROID__
LateCloser::~LateCloser() = default;

bool LateCloser::take(int)
{
    return false;
}
#else
LateCloser::~LateCloser()
{
    if (!worker)
        return;
    // In a child of a fork the thread is the parent's: the copy of its state
    // is left alone (its mutex may have been copied locked, its wake-up with
    // the parent's thread waiting on it).
    if (owner != ::getpid()) {
        (void)worker.release();
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    worker->wake.notify_one();
    worker->thread.join();
}

bool LateCloser::take(int fd)
{
    std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return false; // never waits: a fork may have copied it locked
    if (!worker && !start())
        return false;
    if (owner != ::getpid() || count == capacity)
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
        worker = std::move(made);
        owner = ::getpid();
    } catch (const std::system_error &) {
    } catch (const std::bad_alloc &) { }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return worker != nullptr;
}

void LateCloser::run(Worker &self)
{
    ::prctl(PR_SET_NAME, "liblogs closer", 0, 0, 0);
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
