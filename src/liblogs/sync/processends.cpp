// SPDX-License-Identifier: MIT
#include "sync/processends.h"

#include "sync/tsanannotations.h"

#include <QCoreApplication>
#include <QMetaType>
#include <QMutex>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <vector>

namespace utility {
namespace logs {
namespace detail {

namespace {

// Never destroyed: an exit handler may run after the library's other globals
// have gone.
struct Participants
{
    QMutex mutex;
    std::vector<EndParticipant *> list;
    bool postRoutineAdded = false;
};

// Not under the list's mutex: a participant registers it again while it
// holds its own locks.
std::atomic<bool> exitHandlerRegistered{false};

Participants &participants()
{
    static Participants *const all = new Participants;
    return *all;
}

// Caller holds the list's mutex.
void endEachLocked(Participants &all, ProcessEnd end)
{
    for (EndParticipant *participant : all.list)
        participant->processEnds(end);
}

void applicationEnds()
{
    Participants &all = participants();
    const AnnotatedLocker lock(all.mutex);
    all.postRoutineAdded = false; // QtCore has taken it off its list
    endEachLocked(all, ProcessEnd::ApplicationEnds);
}

void processExits()
{
    Participants &all = participants();
    const AnnotatedLocker lock(all.mutex);
    endEachLocked(all, ProcessEnd::ProcessExits);
    // At dlclose the application may live on: it must not call into an
    // unloaded library.
    if (all.postRoutineAdded) {
        qRemovePostRoutine(applicationEnds);
        all.postRoutineAdded = false;
    }
}

} // namespace

void enlistForEnds(EndParticipant *participant)
{
    Participants &all = participants();
    const AnnotatedLocker lock(all.mutex);
    if (std::find(all.list.begin(), all.list.end(), participant) == all.list.end())
        all.list.push_back(participant);
    if (!all.postRoutineAdded) {
        qAddPostRoutine(applicationEnds);
        all.postRoutineAdded = true;
    }
    if (!exitHandlerRegistered.exchange(true))
        std::atexit(processExits);
}

void unlistFromEnds(EndParticipant *participant)
{
    Participants &all = participants();
    const AnnotatedLocker lock(all.mutex);
    all.list.erase(std::remove(all.list.begin(), all.list.end(), participant), all.list.end());
}

void registerExitHandler()
{
    // Bound to the library: dlclose runs it too.
    exitHandlerRegistered = true;
    std::atexit(processExits);
}

void primeQtGlobals()
{
    QTimer timer;
    timer.start(0);
    timer.stop();
    (void)QMetaType::hasRegisteredConverterFunction(QMetaType::QString, QMetaType::QByteArray);
}

} // namespace detail
} // namespace logs
} // namespace utility
