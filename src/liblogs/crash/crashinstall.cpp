// SPDX-License-Identifier: MIT
#include "crash/crashinstall.h"

#include "file/mappingguard.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <unistd.h>

namespace utility {
namespace logs {
namespace detail {
namespace crash {

std::atomic<bool> handlersInstalled(false);

namespace {

constexpr int crashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int signalCount = int(sizeof crashSignals / sizeof crashSignals[0]);

struct sigaction previous[signalCount];
std::atomic<CrashWriter> writer(nullptr);

// One crash at a time: the thread that writes the record. Another thread that
// crashes meanwhile waits for the process to end; the same thread crashing
// inside the handler goes straight on to the previous handlers.
std::atomic<long> writingThread(0);

void restorePrevious()
{
    for (int i = 0; i < signalCount; ++i)
        ::sigaction(crashSignals[i], &previous[i], nullptr);
    handlersInstalled.store(false, std::memory_order_relaxed);
}

void handler(int signal, siginfo_t *info, void *context)
{
    const int savedErrno = errno;
    // A read of the rotation counter's page cut short under it is no crash:
    // the page reads zeros now and the read goes on.
    if (signal == SIGBUS && recoverWatchedFault(info)) {
        errno = savedErrno;
        return;
    }
    const long self = long(::gettid());
    long none = 0;
    if (writingThread.compare_exchange_strong(none, self)) {
        const CrashWriter write = writer.load();
        if (write)
            write(signal, info, context);
    } else if (none != self) {
        // Another thread writes its record and then ends the process; give it
        // two seconds before this one's signal goes its way.
        for (int i = 0; i < 200 && writingThread.load() != 0; ++i) {
            struct timespec pause = {0, 10 * 1000 * 1000};
            ::nanosleep(&pause, nullptr);
        }
    }
    // A crash inside this handler (none == self) comes here at once.
    restorePrevious();
    errno = savedErrno;
    // A fault of the hardware comes back when the instruction runs again, now
    // to the previous handler; a sent signal has to be sent again.
    if (!info || info->si_code <= 0 || signal == SIGABRT)
        ::raise(signal);
}

} // namespace

void installHandlers(CrashWriter write)
{
    writer.store(write);
    if (handlersInstalled.load(std::memory_order_relaxed))
        return;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < signalCount; ++i)
        ::sigaction(crashSignals[i], &action, &previous[i]);
    writingThread.store(0);
    handlersInstalled.store(true, std::memory_order_relaxed);
}

void uninstallHandlers()
{
    if (!handlersInstalled.load(std::memory_order_relaxed))
        return;
    handlersInstalled.store(false, std::memory_order_relaxed);
    for (int i = 0; i < signalCount; ++i) {
        struct sigaction now;
        if (::sigaction(crashSignals[i], nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO)
            && now.sa_sigaction == handler)
            ::sigaction(crashSignals[i], &previous[i], nullptr);
    }
}

} // namespace crash
} // namespace detail
} // namespace logs
} // namespace utility
