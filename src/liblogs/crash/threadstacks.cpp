// SPDX-License-Identifier: MIT
#include "crash/threadstacks.h"

#include <csignal>
#include <cstring>

#include <sys/mman.h>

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

thread_local AltStack altStack;

} // namespace

void prepareThreadStacks()
{
    altStack.make();
}

} // namespace crash
} // namespace detail
} // namespace logs
} // namespace utility
