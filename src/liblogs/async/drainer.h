// SPDX-License-Identifier: MIT
#pragma once

// What the asynchronous file sink's worker and the recovery of a buffer left
// by a process that is gone have in common: reading the rings in merge order,
// the file bytes of their records, the batch noted before its write and
// looked for in the file after a kill, and the replay of a folder's buffers.
// Private: not installed.

#include "async/asyncbuffer.h"
#include "async/asyncrecord.h"

#include <QByteArray>
#include <QStringList>
#include <QVector>

#include <chrono>
#include <cstdint>

namespace utility {
namespace logs {
namespace detail {
namespace async {

// The most a batch holds before it is written.
constexpr std::int64_t batchBytes = 1 << 20;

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
    // In a child of fork(), which has no worker: what the batches left set is
    // forgotten. No lock, no allocation (the fork's handler calls it).
    virtual void forkedChild() { }
    // Before a dead process's records are replayed: a line of its that the
    // kill cut at the file's end (a write cut where it crossed a page) is
    // ended, so that the replay does not run on in it.
    virtual void endCutLine() { }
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

} // namespace async
} // namespace detail
} // namespace logs
} // namespace utility
