// SPDX-License-Identifier: MIT
#pragma once

// The removal of a rotation's oldest file, with its blocks freed off the
// logging thread: the close of the last descriptor of a removed file frees
// them, on ext4 most of a rotation's time. Private: not installed.

#include "sync/processends.h"

#include <QByteArray>

#include <atomic>
#include <memory>
#include <mutex>

#include <sys/types.h>

namespace utility {
namespace logs {
namespace detail {

// Closes descriptors of removed files on a thread of its own, "liblogs
// closer", started with the first descriptor it takes and ended, once it has
// closed all it took, by the destructor or at the process's exit (a logger
// never deleted, std::exit), whichever comes first; from the exit on, the
// caller closes what it removes. On Android it never takes one and starts no
// thread.
class LateCloser : public EndParticipant
{
public:
    LateCloser();
    ~LateCloser();
    LateCloser(const LateCloser &) = delete;
    LateCloser &operator=(const LateCloser &) = delete;

    // False when the caller must close fd itself: no thread could be started,
    // the queue is full, or this is a child of the process that started the
    // thread (fork), where that thread does not run.
    bool take(int fd);

    // At the exit: the thread ends, as in the destructor. Nothing at the
    // application's end, which a closer does not need.
    void processEnds(ProcessEnd end) override;

private:
    struct Worker;
    bool start();
    void run(Worker &worker);
    void endThread();

    std::mutex mutex;
    // The thread and what wakes it, made by start(). A child of a fork leaves
    // it be: the wake-up's destruction would wait for the parent's thread.
    std::unique_ptr<Worker> worker;
    // A fixed few (a rotation hands over one): no container code, which would
    // be exported with the library's symbols.
    static constexpr int capacity = 16;
    int waiting[capacity];
    int count = 0;
    bool stopping = false;
    bool ended = false; // by the exit: no thread any more
    std::atomic<pid_t> owner{0};
};

// Removes the file at path; true when it is gone. With a closer, its blocks
// are freed by the closer's thread, not by this call.
bool removeFile(const QByteArray &path, LateCloser *closer);

} // namespace detail
} // namespace logs
} // namespace utility
