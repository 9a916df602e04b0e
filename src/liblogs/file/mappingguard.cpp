// SPDX-License-Identifier: MIT
#include "file/mappingguard.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace utility {
namespace logs {
namespace detail {

namespace {

static_assert(std::atomic<std::uintptr_t>::is_always_lock_free, "read by a signal handler");

// One per mapped counter of a logger: a few are plenty.
constexpr int slotCount = 8;

struct Slot
{
    std::atomic<std::uintptr_t> page{0};
    std::atomic<bool> faulted{false};
};

Slot slots[slotCount];
std::uintptr_t pageSize = 0;
struct sigaction previous;
// Guarded by installMutex.
std::mutex installMutex;
int watching = 0;
bool installed = false;

// Puts zeros in place of the slot's page, once; the read starts again when
// the handler returns, and finds them.
bool takeFault(Slot &slot, std::uintptr_t page)
{
    const std::uintptr_t watched = slot.page.load(std::memory_order_acquire);
    if (watched == 0 || watched != page || slot.faulted.load(std::memory_order_acquire))
        return false;
    if (::mmap(reinterpret_cast<void *>(watched), pageSize, PROT_READ | PROT_WRITE,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0)
        == MAP_FAILED)
        return false;
    slot.faulted.store(true, std::memory_order_release);
    return true;
}

} // namespace

bool recoverWatchedFault(const siginfo_t *info);

namespace {

void onBusError(int signal, siginfo_t *info, void *context)
{
    const int savedErrno = errno;
    if (recoverWatchedFault(info)) {
        errno = savedErrno;
        return;
    }
    errno = savedErrno;
    // Not a watched page: as if this handler had not been installed.
    if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction) {
        previous.sa_sigaction(signal, info, context);
        return;
    }
    if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
        return;
    }
    // The fault comes back when the read starts again, now to the default
    // action; a sent signal has to be sent again.
    ::sigaction(SIGBUS, &previous, nullptr);
    if (!info || info->si_code <= 0)
        ::raise(signal);
}

bool ours(const struct sigaction &action)
{
    return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == onBusError;
}

} // namespace

bool recoverWatchedFault(const siginfo_t *info)
{
    // A fault of the hardware (si_code > 0), not one sent by kill.
    if (!info || info->si_code <= 0 || pageSize == 0)
        return false;
    const std::uintptr_t page = std::uintptr_t(info->si_addr) & ~(pageSize - 1);
    // Then the page below: qemu-user for 32-bit ARM (7.2) reports a read past
    // a mapped file's end one page too high. A slot takes one fault only, so a
    // fault that was not its own comes back and goes on to the previous
    // handler.
    for (const std::uintptr_t candidate : {page, page - pageSize}) {
        for (Slot &slot : slots) {
            if (candidate != 0 && takeFault(slot, candidate))
                return true;
        }
    }
    return false;
}

bool WatchedPage::watch(void *page)
{
    unwatch();
    const std::lock_guard<std::mutex> lock(installMutex);
    int free = 0;
    while (free < slotCount && slots[free].page.load(std::memory_order_relaxed) != 0)
        ++free;
    if (free == slotCount)
        return false;
    if (!installed) {
        pageSize = std::uintptr_t(::sysconf(_SC_PAGESIZE));
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_sigaction = onBusError;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        if (::sigaction(SIGBUS, &action, &previous) != 0)
            return false;
        installed = true;
    }
    slots[free].faulted.store(false, std::memory_order_relaxed);
    slots[free].page.store(std::uintptr_t(page), std::memory_order_release);
    slot = free;
    ++watching;
    return true;
}

void WatchedPage::unwatch()
{
    if (slot < 0)
        return;
    const std::lock_guard<std::mutex> lock(installMutex);
    slots[slot].page.store(0, std::memory_order_release);
    slot = -1;
    // The handler goes with the last watch, so that none is left behind when
    // the library is unloaded; not when another one has come on top of it,
    // which may hand faults on to it.
    struct sigaction now;
    if (--watching == 0 && installed && ::sigaction(SIGBUS, nullptr, &now) == 0 && ours(now)) {
        ::sigaction(SIGBUS, &previous, nullptr);
        installed = false;
    }
}

bool WatchedPage::faulted() const
{
    return slot >= 0 && slots[slot].faulted.load(std::memory_order_acquire);
}

} // namespace detail
} // namespace logs
} // namespace utility
