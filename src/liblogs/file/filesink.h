// SPDX-License-Identifier: MIT
#pragma once

// The file sink: step 8 of a record (its line appended to the current log
// file, and counted) and step 9 (the size check once enough lines have been
// counted), with the kept-open descriptor of setKeepLogFileOpen; the file
// operations of classlogs (initLogFile, initFile, emptyLogFile, checkFile,
// rollingFile, removeLastFile, deleteRotationFiles) on the sink of the
// process-wide logger. filesink.cpp has the record and the current file,
// rotation.cpp the size check, the rotation and the purge. Private: not
// installed.
//
// Locks (the table in logger/classlogs_p.h): semaphoreLogFileWriting guards
// the current file's bytes and the sink's name, kept descriptor and writer
// state; a rotation and a purge run under semaphoreLogRotation, then the
// folder lock (sharedfolder.h), then semaphoreLogFileWriting for the swap.
// write() takes semaphoreLogFileWriting; checkSize() may take them all; no
// operation may be called by a thread that holds semaphoreLogFileWriting.
//
// Threads: "liblogs closer" (latecloser.h), which frees the blocks of the
// oldest file a rotation removes while the file is kept open; started by the
// first such rotation, ended with the sink. "liblogs archive"
// (compressionworker.h), which compresses rotated files and keeps the storage
// budget; started by the first rotation or initLogFile with either option on,
// ended when both are off and with the sink.

#include <liblogs/classlogs.h>

#include "async/asyncbuffer.h"
#include "file/compressionworker.h"
#include "file/filenames.h"
#include "file/keptfile.h"
#include "file/latecloser.h"
#include "file/logfilewriter.h"
#include "record/entry.h"
#include "record/recordformat.h"
#include "sync/relaxedfield.h"

#include <QByteArray>

#include <atomic>

namespace utility {
namespace logs {
namespace detail {

class FileSink
{
public:
    // Reads its verbosity, the folder and file settings from owner, afresh
    // for every record: applications may set the public fields directly.
    explicit FileSink(classlogs &owner) : owner(owner), kept(counterTrouble), bumper(counterTrouble), compressor(owner)
    { }
    FileSink(const FileSink &) = delete;
    FileSink &operator=(const FileSink &) = delete;

    bool admits(unsigned int level) const { return format::admits(loadRelaxed(owner.verbosityFile), level); }
    void write(const Entry &entry);
    // The asynchronous sink's batch: count records' lines in one append, as
    // write() appends one, through the kept descriptor (the rotation counter
    // tells it of other processes' rotations) whatever setKeepOpen says. With
    // inFlight, the file's identity and size go there first. Returns the
    // file's size after the write, -1 when it is not known.
    qint64 writeBatch(const char *data, qint64 size, int count, async::InFlight *inFlight);
    // The current file's size for the batches' cut at the limit (the kept
    // descriptor's end where it can); the batches' end, which closes the
    // descriptor unless setKeepOpen keeps it.
    qint64 sizeForBatches();
    void endBatches();
    // In a child of fork(): its records go by path, and so does its size
    // check, not by the end the parent's worker saw through kept. The fork
    // was made with semaphoreLogFileWriting held, so no writer is inside.
    void forgetBatches() { batchesKeepFile = false; }
    // Appends a line end when the current file's last byte is none (a
    // killed process's cut line), before a recovery appends.
    void endCutLine();
    // The size check once more than interval lines have been counted.
    void checkSize(int interval)
    {
        if (owner.linesSinceCheck.load(std::memory_order_relaxed) > interval) {
            checkSizeNow();
            // A rotation counter found unusable since the last check (by the
            // kept descriptor or a rotation): said here, off the record's own
            // path, with no lock of the sink held.
            if (counterTrouble.pending())
                reportCounterTrouble();
        }
    }
    // Closes the kept descriptor.
    void stop();
    // The size check now, whatever the count (the asynchronous sink's batch
    // passed the limit); nothing from inside a rotation.
    void checkSizeNow();

    void setKeepOpen(bool enabled);
    bool keepsOpen() const { return keepOpen.load(std::memory_order_relaxed); }

    // setCompressRotatedFiles and setStorageBudget; false for a codec this
    // build lacks, which changes nothing.
    bool setCompression(Codec codec);
    void setBudget(qint64 maxBytes, qint64 maxAgeSeconds);
    // Rotated files may be compressed: their names are rotated files' too.
    bool knowsCompressedFiles() const { return compressor.knowsCompressedFiles(); }
    CompressionWorker &compression() { return compressor; }
    // Ends the compression worker (the logger's end).
    void endWorkers();

    // classlogs's operations of the same names, with their records and
    // exception guards.
    bool initLogFile();
    bool initFile();
    bool emptyLogFile();
    bool checkFile();
    bool rollingFile(bool onlyWhenOversized = false);
    bool removeLastFile();
    bool deleteRotationFiles();
    // The Warning of a rotation counter that cannot be used, once per
    // process; the caller holds no lock of the file sink.
    void reportCounterTrouble();

private:
    void wakeCompressor();
    // The current file's name; the caller holds semaphoreLogFileWriting.
    const QByteArray &currentPath();
    // The current file's size in bytes, -1 when it is missing. With
    // fromKeptEnd, where the kept descriptor last wrote to it, while that is
    // still the current file: no look at the path, which costs a round trip to
    // the daemon on a FUSE mount.
    qint64 currentFileSize(bool fromKeptEnd);
    void closeKeptFile();

    classlogs &owner;
    std::atomic<bool> keepOpen{false};
    // Its own lock; filled under the others, logged outside them.
    CounterTrouble counterTrouble;
    // Guarded by semaphoreLogFileWriting.
    CurrentFileName name;
    KeptFile kept;
    bool batchesKeepFile = false; // the asynchronous sink writes through kept
    LogFileWriter files;
    // Each with a lock of its own.
    RotationBumper bumper;
    LateCloser closer;
    CompressionWorker compressor;
};

} // namespace detail
} // namespace logs
} // namespace utility
