// SPDX-License-Identifier: MIT
#include "crash/threadstacks.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <new>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

namespace utility {
namespace logs {
namespace detail {
namespace crash {

namespace {

// Enough for dladdr and the unwinder below a frame that overflowed its stack.
constexpr size_t altStackSize = 64 * 1024;

// This thread's alternate stack, made on its first record and gone with it.
struct AltStack
{
    void *memory = nullptr;

    void make()
    {
        stack_t current;
        if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
            return; // the application's own, or ours already
        void *const block = ::mmap(nullptr, altStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED)
            return;
        stack_t stack;
        std::memset(&stack, 0, sizeof stack);
        stack.ss_sp = block;
        stack.ss_size = altStackSize;
        if (::sigaltstack(&stack, nullptr) != 0) {
            ::munmap(block, altStackSize);
            return;
        }
        memory = block;
    }
    ~AltStack()
    {
        if (!memory)
            return;
        stack_t current;
        if (::sigaltstack(nullptr, &current) != 0 || current.ss_sp != memory || (current.ss_flags & SS_ONSTACK))
            return;
        stack_t off;
        std::memset(&off, 0, sizeof off);
        off.ss_flags = SS_DISABLE;
        if (::sigaltstack(&off, nullptr) == 0)
            ::munmap(memory, altStackSize);
    }
};

// The stack bounds of the prepared threads that are still there, by thread
// id. A thread past the table's size goes without (its record then has no
// frames found on the stack).
struct StackSlot
{
    std::atomic<long> thread{0}; // 0: free; claimed: being written
    std::atomic<std::uintptr_t> low{0};
    std::atomic<std::uintptr_t> high{0};
};
constexpr long claimed = -1;
constexpr int slotCount = 512;
StackSlot slots[slotCount];

struct ThreadStacks
{
    AltStack altStack;
    int slot = -1;

    void noteBounds()
    {
        if (slot >= 0)
            return;
        pthread_attr_t attributes;
        if (::pthread_getattr_np(::pthread_self(), &attributes) != 0)
            return;
        void *address = nullptr;
        size_t size = 0;
        const bool known = ::pthread_attr_getstack(&attributes, &address, &size) == 0 && address && size > 0;
        ::pthread_attr_destroy(&attributes);
        if (!known)
            return;
        for (int i = 0; i < slotCount; ++i) {
            long free = 0;
            if (slots[i].thread.compare_exchange_strong(free, claimed)) {
                slots[i].low.store(std::uintptr_t(address), std::memory_order_relaxed);
                slots[i].high.store(std::uintptr_t(address) + size, std::memory_order_relaxed);
                slots[i].thread.store(long(::gettid()), std::memory_order_release);
                slot = i;
                return;
            }
        }
    }
    ~ThreadStacks()
    {
        if (slot >= 0)
            slots[slot].thread.store(0, std::memory_order_release);
    }
};

// Each prepared thread's ThreadStacks, deleted by the key's destructor when
// the thread ends. Not a thread_local with a destructor: glibc keeps a
// library that registered one mapped until that thread ends, so dlclose
// would leave it loaded. The key goes with the library; threads that still
// run then keep their alternate stacks.
pthread_once_t keyOnce = PTHREAD_ONCE_INIT;
pthread_key_t key;
bool keyMade = false;

void endThreadStacks(void *stacks)
{
    delete static_cast<ThreadStacks *>(stacks);
}

void makeKey()
{
    keyMade = ::pthread_key_create(&key, endThreadStacks) == 0;
}

struct KeyRemover
{
    ~KeyRemover()
    {
        if (keyMade)
            ::pthread_key_delete(key);
    }
} keyRemover;

} // namespace

void prepareThreadStacks()
{
    ::pthread_once(&keyOnce, makeKey);
    if (!keyMade)
        return;
    ThreadStacks *stacks = static_cast<ThreadStacks *>(::pthread_getspecific(key));
    if (!stacks) {
        stacks = new (std::nothrow) ThreadStacks;
        if (!stacks || ::pthread_setspecific(key, stacks) != 0) {
            delete stacks;
            return;
        }
    }
    stacks->altStack.make();
    stacks->noteBounds();
}

StackBounds preparedStackBounds()
{
    const long self = long(::gettid());
    for (const StackSlot &slot : slots) {
        if (slot.thread.load(std::memory_order_acquire) == self)
            return {slot.low.load(std::memory_order_relaxed), slot.high.load(std::memory_order_relaxed)};
    }
    return {};
}

} // namespace crash
} // namespace detail
} // namespace logs
} // namespace utility
