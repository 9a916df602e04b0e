// SPDX-License-Identifier: MIT
#pragma once

// What the signal handler needs on each thread, made on the thread itself
// outside the handler: an alternate signal stack, so that a stack overflow
// is reported too, and the bounds of the thread's own stack, which a scan of
// the stack must not leave (a neighbour's guard page lies beyond them).
// Private: not installed.

#include <cstdint>

namespace utility {
namespace logs {
namespace detail {
namespace crash {

struct StackBounds
{
    std::uintptr_t low = 0;  // the lowest address of the stack
    std::uintptr_t high = 0; // one past its highest
};

// Gives the calling thread an alternate signal stack if it has none (the
// application's own stays), and notes its stack's bounds; both go with the
// thread. Not for the handler.
void prepareThreadStacks();

// The calling thread's stack bounds as prepareThreadStacks noted them; zero
// when it did not. Async-signal-safe: a table, not a thread_local, which the
// NDK emulates below API 29 with an allocation at a thread's first use.
StackBounds preparedStackBounds();

} // namespace crash
} // namespace detail
} // namespace logs
} // namespace utility
