// SPDX-License-Identifier: MIT
#pragma once

// The backtrace of a crash, in the signal handler: the faulting frame from
// the signal's context (per architecture), the unwinder's frames after it,
// and where the unwinder stopped short, the return addresses found on the
// thread's stack. Modules and symbols come from dladdr. Private: not
// installed.

#include "crash/crashtext.h"
#include "crash/threadstacks.h"

namespace utility {
namespace logs {
namespace detail {
namespace crash {

// The unwinder's and dladdr's first-time work (which may allocate and take
// locks), done outside the handler: when the records are switched on.
void prepareUnwinding();

// Appends one line per frame, each after a line feed, of the crash whose
// signal context (ucontext_t) is context; null: the handler's own stack.
// stack: the crashing thread's stack, the only memory a scan reads; zero:
// no scan.
void appendBacktrace(TextOut &out, const void *context, const StackBounds &stack);

} // namespace crash
} // namespace detail
} // namespace logs
} // namespace utility
