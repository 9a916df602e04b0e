// SPDX-License-Identifier: MIT
#pragma once

// The crash signals' handlers: installed once over the handlers that were
// there before, which come back at the crash (and when the records are
// switched off), so the signal is raised again to them: core dumps,
// tombstones and debuggers still see it. Private: not installed.

#include <atomic>
#include <csignal>

namespace utility {
namespace logs {
namespace detail {
namespace crash {

// What the handler calls, once per process, for the first crash.
using CrashWriter = void (*)(int signal, const siginfo_t *info, const void *context);

// Not reentrant: the caller keeps them from running at once (CrashRecords).
// Installs the handlers unless they are; writer is the one called from now on.
void installHandlers(CrashWriter writer);
// Puts the previous handlers back, where the application has not installed
// others since.
void uninstallHandlers();

// True from installHandlers to uninstallHandlers or the crash: the record
// path prepares its threads meanwhile. A relaxed load.
extern std::atomic<bool> handlersInstalled;

} // namespace crash
} // namespace detail
} // namespace logs
} // namespace utility
