// SPDX-License-Identifier: MIT
#pragma once

// What the signal handler needs on each thread, made on the thread itself
// outside the handler: an alternate signal stack, so that a stack overflow
// is reported too. Private: not installed.

namespace utility {
namespace logs {
namespace detail {
namespace crash {

// Gives the calling thread an alternate signal stack if it has none (the
// application's own stays); it goes with the thread. Not for the handler.
void prepareThreadStacks();

} // namespace crash
} // namespace detail
} // namespace logs
} // namespace utility
