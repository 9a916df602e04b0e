// SPDX-License-Identifier: MIT
#pragma once

// The worker of compressed rotated files (setCompressRotatedFiles) and of the
// storage budget (setStorageBudget): a thread of the file sink's own,
// "liblogs archive", that does off the logging call what a rotation leaves.
// Private: not installed.
//
// Compressing rotated file <base>.<n>.log, crash- and multi-process-safe:
//   1. open it; skip it while it was written within the grace time (a process
//      of the folder that opened the current file just before a rotation may
//      still append to it), and while another process holds its flock (that
//      one is compressing it: the claim follows the inode through renames and
//      goes with a killed process);
//   2. compress from that descriptor into ".<base>.<n>.log.gz.<pid>-<seq>.
//      liblogs-tmp", made and flocked under the folder lock and flocked while
//      it is written, whose header names the plain file (device, inode, size;
//      compression.h); after syncDelayMs, when the kernel has written it out
//      by itself, fsync it;
//   3. under the rotation token (if it comes within a rotation's time: a mail
//      holds it while it gathers and sends, and the worker comes back later)
//      and the folder lock, with the plain file unchanged since step 1:
//      find the index its inode has now (a rotation may have moved it up, or
//      deleted it: then the work is dropped), rename the temporary file to
//      <base>.<m>.log.gz without replacing anything, remove <base>.<m>.log.
// A kill leaves, after step 2, a temporary file that nobody holds locked:
// any worker of the folder removes it, under the folder lock (a file being
// made shows in the folder before its maker can lock it). After the rename in step 3 and before
// the removal, both forms of index m: the worker that finds them, under the
// folder lock, removes the plain one when the compressed one names it and
// holds exactly its bytes (the gzip trailer's CRC-32 and size; the zstd
// frame's content and checksum), else the compressed one. A compressed file
// that names another file is left alone, and so is its plain neighbour.
//
// Locks: the rotation token (rank 1, waited for 100 ms at most), then the
// folder lock (rank 3), for the making of a temporary file, the sweep, step 3,
// a pair's removal and the budget's removals, a few system calls each; the
// worker's own mutex is a leaf. It logs (a budget's removals, a failure) with
// no lock held.

#include "file/compression.h"
#include "sync/processends.h"

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include <sys/types.h>

namespace utility {
namespace logs {
class classlogs;
namespace detail {

// Its thread ends with the logger, when both options are off, at the
// application object's end and at the process's exit (a logger never
// deleted, std::exit), whichever comes first: a pass uses Qt's globals, which
// go with the exit. A rotation after the application's end starts it again;
// from the exit on it starts no thread.
class CompressionWorker : public EndParticipant
{
public:
    struct Settings
    {
        Codec codec = Codec::None;
        qint64 budgetBytes = 0; // 0: no limit of the folder's bytes
        qint64 budgetAgeMs = 0; // 0: no limit of the rotated files' age
        bool operator==(const Settings &other) const
        {
            return codec == other.codec && budgetBytes == other.budgetBytes && budgetAgeMs == other.budgetAgeMs;
        }
    };

    // The steps of a compression, for tests that stop a process at one.
    enum Step {
        TemporaryMade,
        HalfWritten,
        TemporaryWritten, // whole, waiting for its fsync
        TemporarySynced,
        Placed, // the compressed file has its name, the plain one is still there
        PlainRemoved,
    };

    explicit CompressionWorker(classlogs &owner);
    ~CompressionWorker();
    CompressionWorker(const CompressionWorker &) = delete;
    CompressionWorker &operator=(const CompressionWorker &) = delete;

    // Takes effect with the next pass; with nothing to do the thread ends.
    void configure(const Settings &settings);
    Settings settings() const;
    // Compressed files are rotated files too: set while a codec or a budget is.
    bool knowsCompressedFiles() const { return knows.load(std::memory_order_relaxed); }

    // A pass over folder for the files of baseName (maxLogFiles bounds where
    // a rotation can have moved one): after a rotation, at initLogFile, when a
    // setting changed. Starts the thread when a setting asks for one. Never
    // waits for a compression.
    void wake(const QString &folder, const QString &baseName, unsigned int maxLogFiles);
    // Ends the thread: a compression under way is dropped (its temporary file
    // removed) within one chunk's work, a fsync or the folder lock's wait.
    void stop();
    // stop(); at the exit, no thread from then on.
    void processEnds(ProcessEnd end) override;

    // Test knobs. graceMs: how long a rotated file must have been left
    // unwritten before it is compressed. stepHook: called at each step.
    std::atomic<int> graceMs{1000};
    // How long a compressed file waits, written, for its fsync and placing:
    // long enough for the kernel to write it out and the file system's own
    // commit (ext4: every 5 s) to take its allocation, so that the fsync then
    // holds up no one. 0: at once.
    std::atomic<int> syncDelayMs{6000};
    void (*stepHook)(Step) = nullptr;
    // Waits, bounded, until no pass is running or asked for and no file waits
    // for its grace time or for another process; false after timeoutMs.
    bool waitUntilIdle(int timeoutMs);

private:
    struct Worker;
    struct Pass;
    struct Written;
    bool start();
    void run(Worker &worker);
    void runPass(Pass &pass);
    void sweepTemporaries(Pass &pass);
    void settlePairs(Pass &pass);
    void compressIndex(Pass &pass, unsigned int index);
    void placeWritten(Pass &pass);
    void place(Pass &pass, Written &done);
    void keepBudget(Pass &pass);
    void reach(Step step);

    classlogs &owner;
    std::atomic<bool> knows{false};
    std::atomic<bool> stopping{false};
    std::atomic<unsigned int> sequence{0};
    qint64 retryMs = 0; // the thread's: the wait after a pass that found a file claimed or locked
    std::vector<std::unique_ptr<Written>> written; // the thread's: waiting for their fsync

    mutable QMutex mutex;
    std::unique_ptr<Worker> worker;
    Settings wanted;
    QString folder;
    QString baseName;
    unsigned int maxLogFiles = 1;
    bool pending = false;
    bool running = false;
    bool exited = false; // the process's exit came: no thread any more
    qint64 dueMs = -1;   // a file that waits: its grace time, another's claim
    qint64 ageMs = -1;   // the age limit's next removal
    std::atomic<pid_t> ownerPid{0};
};

} // namespace detail
} // namespace logs
} // namespace utility
