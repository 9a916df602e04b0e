// SPDX-License-Identifier: MIT
#pragma once

// The asynchronous file sink (classlogs::setAsyncFileSink): log() copies a
// record's raw parts into this process's buffer (asyncbuffer.h) and returns;
// the worker thread "liblogs file" builds the file lines with the synchronous
// sink's RecordLine and hands them to the file sink in batches, one write(2)
// each. Private: not installed.
//
// Rings: every logging thread gets a ring of its own (a single producer, no
// lock, no read-modify-write), the last ring is shared by the threads beyond
// them under a process-local mutex. So a thread killed half-way through its
// copy holds back no other thread's records, and each thread's records stay in
// its order. Across threads the worker merges the rings by clock reading.
//
// Waking: the worker says in state whether it runs, naps between batches or
// sleeps for want of records; a producer makes a system call (futex) only when
// it finds the worker asleep, or napping while its ring is half full. The
// store-load order that this needs on the producer's side is paid by the
// worker before it sleeps (membarrier: every thread of the process passes a
// full barrier), or, where the kernel has no membarrier, by a fence in every
// producer.
//
// Exactly once: the worker writes a batch only after noting it in the
// buffer's InFlight (the file, its size before, the batch's length), and
// moves the read cursors past it once written; a process killed between the
// two leaves the note, and the recovery looks in the file for how much of the
// batch is there.
//
// Lock contract: enqueue() takes no lock of the library's (the shared ring's
// mutex is a leaf); the worker takes what FileSink takes for a record, and
// for the size check what checkSize takes, never while it holds another.

#include "async/asyncbuffer.h"
#include "async/asyncrecord.h"
#include "async/drainer.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace utility {
namespace logs {
namespace detail {
namespace async {

class AsyncFileSink
{
public:
    AsyncFileSink();
    ~AsyncFileSink();
    AsyncFileSink(const AsyncFileSink &) = delete;
    AsyncFileSink &operator=(const AsyncFileSink &) = delete;

    // One relaxed load: whether log() hands file records to enqueue().
    bool on() const { return active.load(std::memory_order_relaxed); }

    // Starts the sink on a new buffer in folder (made there, or in anonymous
    // memory where the folder refuses it: then why says so; with no folder,
    // anonymous for the reason why already gives). logFolder: the log folder
    // the records are for. target outlives the sink's running. False when
    // nothing could be made.
    bool start(const QByteArray &folder, const QByteArray &baseName, FolderId logFolder, std::int64_t bufferBytes,
               BatchTarget &target, QByteArray &why);
    // Writes what is queued (at most until timeout), ends the worker and
    // removes the buffer file; what could not be written stays in it for the
    // next start. True when everything was written.
    bool stop(std::chrono::milliseconds timeout);
    // stop(), and no start from then on (the process's exit).
    bool end(std::chrono::milliseconds timeout);
    // Waits until every record queued before the call is in the file.
    bool flush(std::chrono::milliseconds timeout);

    void setDropWhenFull(bool drop) { dropWhenFull.store(drop, std::memory_order_relaxed); }
    // Tests: a buffer file that cannot be mapped, as on some FUSE mounts.
    void refuseSharedMappingForTests(bool refuse) { refuseShared = refuse; }

    // Copies the record into this thread's ring. False when the caller must
    // write it itself, in order: the sink is off, this is the worker's own
    // record, or the record is larger than half a ring (the ring was written
    // out first).
    bool enqueue(const RawRecord &record);

    // For a crash record, async-signal-safe: lets the worker write what is
    // queued, waiting at most timeoutMs; nothing when called on the worker.
    void flushForCrash(int timeoutMs);
    // Whether the calling thread is the worker.
    bool isWorkerThread() const;
    // In a child of fork(): off, the parent's buffer left to the parent.
    void abandonAfterFork();

    struct Shared;
    struct RingSlot;

private:
    enum class Room {
        Copied,
        Dropped,
        Refused,
    };
    bool put(Shared *s, std::uint32_t ring, const RawRecord &record);
    static void watchForks(AsyncFileSink *sink);
    static void unwatchForks(AsyncFileSink *sink);
    Room makeRoom(Shared *s, RingSlot &slot, const RawRecord &record, std::uint32_t size, std::uint64_t &w);

    std::shared_ptr<Shared> state; // std::atomic_load/store: the producers claim a ring from it
    std::atomic<Shared *> current{nullptr};
    std::atomic<bool> active{false};
    std::atomic<bool> dropWhenFull{false};
    bool refuseShared = false;
    bool ended = false;   // by end(); under lifecycle
    std::mutex lifecycle; // start and stop
};

} // namespace async
} // namespace detail
} // namespace logs
} // namespace utility
