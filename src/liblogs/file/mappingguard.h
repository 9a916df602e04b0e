// SPDX-License-Identifier: MIT
#pragma once

// A page of a shared file mapping that may be read after its file has been cut
// short, by anyone who can write the file. Such a read raises SIGBUS, which
// ends the process; while the page is watched, a SIGBUS handler puts an
// anonymous page of zeros in its place, notes the fault and lets the read go
// on. Every other SIGBUS goes on to the handler that was there before (or to
// the default action, which then ends the process as it would have). The
// reader pays nothing: it loads from the page as before. Private: not
// installed.
//
// The handler is installed with the first watch and removed with the last,
// when it is still the process's SIGBUS handler. A handler installed after it
// that does not hand faults on (to the handler it replaced) takes this one's
// faults too.

#include <csignal>

namespace utility {
namespace logs {
namespace detail {

// A SIGBUS of a watched page made good (zeros in its place); false for any
// other fault. Async-signal-safe: for another SIGBUS handler installed after
// this one's (the crash records'), which asks first.
bool recoverWatchedFault(const siginfo_t *info);

class WatchedPage
{
public:
    WatchedPage() = default;
    ~WatchedPage() { unwatch(); }
    WatchedPage(const WatchedPage &) = delete;
    WatchedPage &operator=(const WatchedPage &) = delete;

    // Watches the page-aligned mapping at page (one page), before it is first
    // read; false when every slot is taken (then it must not be read).
    bool watch(void *page);
    // Ends the watch; call it before the page is unmapped.
    void unwatch();
    // The page was cut short under a read: it reads zeros since.
    bool faulted() const;

private:
    int slot = -1;
};

} // namespace detail
} // namespace logs
} // namespace utility
