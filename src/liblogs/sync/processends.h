// SPDX-License-Identifier: MIT
#pragma once

// The ends that can come before a logger's own, for the parts of the library
// that run a thread: the application object's end (a post routine of
// QCoreApplication, run while every thread's event loop still works: after
// it QtCore delivers no event, in any thread, until a new application object
// exists), the process's exit (std::exit, or a return from main with a logger
// never deleted) and the library's unloading (dlclose runs the exit handler
// too). Private.
//
// Lock: the list's mutex ranks first (classlogs_p.h). The ends hold it while
// each participant ends, so a participant's destructor, which leaves the
// list, waits for an end under way; nothing takes it while it holds another
// lock of the library's.

#include <atomic>

namespace utility {
namespace logs {
namespace detail {

enum class ProcessEnd {
    ApplicationEnds, // the QCoreApplication is being destroyed; events still run
    ProcessExits,    // std::exit, the end of main, or dlclose
};

class EndParticipant
{
public:
    // Ends whatever of the participant needs it, bounded; with the list's
    // mutex held. Both ends may come, one after the other.
    virtual void processEnds(ProcessEnd end) = 0;

protected:
    ~EndParticipant() = default;
};

// Any thread; listed once however often. Registers the exit handler and the
// post routine when they are not registered yet.
void enlistForEnds(EndParticipant *participant);
// From the participant's destructor (or before it ends itself): waits for an
// end under way.
void unlistFromEnds(EndParticipant *participant);
// Registers the exit handler again. Exit handlers run in the reverse order
// of their registration, the destructors of Qt's global objects among them:
// registered after a participant's thread made the Qt objects it uses (its
// first connection), the handler runs before they go.
void registerExitHandler();
// The same, the first time a part calls it with its flag (after its thread's
// first job).
inline void registerExitHandlerOnce(std::atomic<bool> &registered)
{
    if (!registered.load(std::memory_order_relaxed) && !registered.exchange(true))
        registerExitHandler();
}
// Makes Qt's global objects that a worker's first connection makes and its
// end still uses (the timer ids, the metatype converters) if none was made
// yet, so that an exit handler registered next runs before their destruction.
// In a QThread of the library's, which has an event dispatcher.
void primeQtGlobals();

} // namespace detail
} // namespace logs
} // namespace utility
