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

// Where the batches go: the file sink, under its token and its rules.
class BatchTarget
{
public:
    virtual ~BatchTarget() = default;
    // Appends the lines (count records) to the current log file in one
    // write; inFlight, when not null, is noted first (the file, its size).
    // The file's size after the write; -1 when it is not known.
    virtual std::int64_t writeBatch(const char *data, std::int64_t size, int count, InFlight *inFlight) = 0;
    // The size beyond which the current file is rotated; -1: none to keep to.
    virtual std::int64_t limitBytes() = 0;
    // The current file's size now; -1 when it is not known.
    virtual std::int64_t currentSize() = 0;
    // How many leading bytes of batch a write noted in inFlight put into a
    // file that is still there; the bytes of a line cut at the end of that
    // file count, so that what follows completes it. cutAtEnd says whether
    // the bytes found end the file (the rest may then follow them directly).
    virtual std::int64_t writtenPrefix(const InFlight &inFlight, const QByteArray &batch, bool &cutAtEnd) = 0;
    // After each batch: the size check of the lines counted; with
    // limitReached, at once (the batch was cut where the file passed its limit).
    virtual void afterBatch(bool limitReached) = 0;
};

// How far the bytes at the start of window (the file from the noted size on)
// hold batch: the first place where batch's first line starts, then the
// common length; 0 when its first line is nowhere. cutAtEnd: that length
// reaches the end of window. Pure.
std::int64_t findWrittenPrefix(const QByteArray &window, const QByteArray &batch, bool &cutAtEnd);

// Builds the file bytes of the records in the rings of buffer between their
// read cursors and ends (ends[i] for ring i), in merge order: by clock
// reading, then ring. Appends to out; returns the number of records.
int formatRecords(const Buffer &buffer, const std::uint64_t *ends, QByteArray &out);

// The first record end in recordEnds past from at which a file of knownSize
// bytes, given the bytes from from on, is larger than limit: where a batch
// is cut so that the rotation comes where the synchronous sink's would.
// The batch's end when it never is, or when size or limit are unknown (-1).
int cutAtLimit(const QVector<int> &recordEnds, int from, std::int64_t knownSize, std::int64_t limit);

// Writes what a buffer holds between its read and write cursors to target,
// in batches of about batchBytes, finishing a noted batch first; the batches
// are noted too, so that a process killed while it drains leaves nothing
// twice. Used by the worker and by the recovery.
class Drainer
{
public:
    Drainer(Buffer &buffer, BatchTarget &target) : buffer(buffer), target(target) { }
    // The batch of a process that was killed while writing it.
    void finishInFlight();
    // One batch; the number of records written.
    int drainOnce(std::int64_t batchBytes);
    // Everything published now; false when time ran out first.
    bool drainAll(std::chrono::steady_clock::time_point deadline);
    bool empty() const;

private:
    // Writes batch[from, end) in parts that each end where the file passes
    // its limit, noting each; count records in all.
    void writeParts(int from, int count);

    Buffer &buffer;
    BatchTarget &target;
    QByteArray batch;
    QVector<int> recordEnds;
    std::int64_t knownSize = -1;
};

// Replays every buffer file of folder left by a process that is gone (its
// lock free, its pid dead or another process's now), whose base name is
// baseName and, unless logFolder is none, whose log folder is logFolder, into
// target, each in its order, then removes it. The caller holds the log
// folder's lock. Returns one text per buffer that was left alone for a reason
// other than a live owner (for a Warning record).
QStringList recoverFolder(const QByteArray &folder, const QByteArray &baseName, FolderId logFolder,
                          BatchTarget &target);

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
    std::mutex lifecycle; // start and stop
};

} // namespace async
} // namespace detail
} // namespace logs
} // namespace utility
