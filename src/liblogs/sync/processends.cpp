// SPDX-License-Identifier: MIT
#include "sync/processends.h"

#include "sync/tsanannotations.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QMetaType>
#include <QMutex>
#include <QString>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <vector>

// The C++ ABI's registration of an exit handler for this library: run at
// the exit, or when the library is unloaded, whichever comes first.
// std::atexit does the same on glibc, but the sanitizers' replacement of it
// binds the handler to no library, and it then ran after dlclose.
extern "C" int __cxa_atexit(void (*handler)(void *), void *argument, void *dso);
extern "C" void *__dso_handle;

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

void processExits(void *)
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
        __cxa_atexit(processExits, nullptr, &__dso_handle);
}

void unlistFromEnds(EndParticipant *participant)
{
    Participants &all = participants();
    const AnnotatedLocker lock(all.mutex);
    all.list.erase(std::remove(all.list.begin(), all.list.end(), participant), all.list.end());
}

void registerExitHandler()
{
    exitHandlerRegistered = true;
    __cxa_atexit(processExits, nullptr, &__dso_handle);
}

void primeQtGlobals()
{
    QTimer timer;
    timer.start(0);
    timer.stop();
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    (void)QMetaType::hasRegisteredConverterFunction(QMetaType::fromType<QString>(), QMetaType::fromType<QByteArray>());
#else
    (void)QMetaType::hasRegisteredConverterFunction(QMetaType::QString, QMetaType::QByteArray);
#endif
}

} // namespace detail
} // namespace logs
} // namespace utility
