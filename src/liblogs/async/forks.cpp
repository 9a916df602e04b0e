// SPDX-License-Identifier: MIT
// The asynchronous file sink and fork(): a child has the parent's mapping but
// not its worker, and must write nothing into the parent's rings. The worker
// holds the file's semaphore inside a batch; a child forked meanwhile would
// find it taken for ever at its first record, so a fork waits for the batch
// under way and holds the next one back until it is done.
#include "async/sinkstate.h"

#include <pthread.h>

namespace utility {
namespace logs {
namespace detail {
namespace async {

namespace {

// The running sinks. Slots of atomics, since the child's handler may take no
// lock.
constexpr int watchedSinks = 8;
std::atomic<AsyncFileSink *> watched[watchedSinks];
// The gates the forking thread holds, each with its sink state kept alive:
// the sink may stop meanwhile. Per thread, as two threads may fork at once.
thread_local std::shared_ptr<AsyncFileSink::Shared> *held[watchedSinks];

void beforeFork()
{
    for (int i = 0; i < watchedSinks; ++i) {
        AsyncFileSink *const sink = watched[i].load();
        std::shared_ptr<AsyncFileSink::Shared> shared = sink ? sink->sharedState() : nullptr;
        if (!shared)
            continue;
        shared->forkGate.lock();
        held[i] = new std::shared_ptr<AsyncFileSink::Shared>(std::move(shared));
    }
}

void inParent()
{
    for (std::shared_ptr<AsyncFileSink::Shared> *&gate : held) {
        if (!gate)
            continue;
        (*gate)->forkGate.unlock();
        delete gate;
        gate = nullptr;
    }
}

void inChild()
{
    // The parent's states stay as they are (their workers do not exist here,
    // so their thread objects may not be destroyed).
    for (std::shared_ptr<AsyncFileSink::Shared> *&gate : held) {
        if (!gate)
            continue;
        (*gate)->forkGate.unlock();
        gate = nullptr;
    }
    for (std::atomic<AsyncFileSink *> &slot : watched) {
        if (AsyncFileSink *sink = slot.exchange(nullptr))
            sink->abandonAfterFork();
    }
}

} // namespace

std::shared_ptr<AsyncFileSink::Shared> AsyncFileSink::sharedState() const
{
    return std::atomic_load(&state);
}

void AsyncFileSink::watchForks(AsyncFileSink *sink)
{
    static const int registered = ::pthread_atfork(beforeFork, inParent, inChild);
    Q_UNUSED(registered);
    for (std::atomic<AsyncFileSink *> &slot : watched) {
        AsyncFileSink *none = nullptr;
        if (slot.compare_exchange_strong(none, sink))
            return;
    }
}

void AsyncFileSink::unwatchForks(AsyncFileSink *sink)
{
    for (std::atomic<AsyncFileSink *> &slot : watched) {
        AsyncFileSink *expected = sink;
        slot.compare_exchange_strong(expected, nullptr);
    }
}

void AsyncFileSink::abandonAfterFork()
{
    // Only the forking thread runs here: no producer is inside the rings.
    // The parent's state is left as it is; its mapping and descriptor go, so
    // that the parent's lock goes with the parent alone.
    active.store(false, std::memory_order_relaxed);
    current.store(nullptr, std::memory_order_relaxed);
    std::shared_ptr<Shared> *kept = new std::shared_ptr<Shared>(std::atomic_load(&state));
    (*kept)->buffer.abandon();
    std::atomic_store(&state, std::shared_ptr<Shared>());
}

} // namespace async
} // namespace detail
} // namespace logs
} // namespace utility
