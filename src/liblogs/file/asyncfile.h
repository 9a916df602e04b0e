// SPDX-License-Identifier: MIT
#pragma once

// The file side of the asynchronous file sink (async/asyncsink.h): where its
// batches go (the file sink, under its token, with its size check), how the
// recovery finds what a killed write left in the file, and the sink's start
// and stop for the logger. Private: not installed.

#include <liblogs/classlogs.h>

#include "async/asyncsink.h"
#include "sync/processends.h"

#include <atomic>

namespace utility {
namespace logs {
namespace detail {

class AsyncFileTarget : public async::BatchTarget
{
public:
    // checkSizes: the size check after each batch (not for a recovery, which
    // holds the folder's lock: a rotation would take the rotation token after it).
    explicit AsyncFileTarget(classlogs &owner, bool checkSizes = true) : owner(owner), checkSizes(checkSizes) { }
    std::int64_t writeBatch(const char *data, std::int64_t size, int count, async::InFlight *inFlight) override;
    std::int64_t limitBytes() override;
    std::int64_t currentSize() override;
    std::int64_t writtenPrefix(const async::InFlight &inFlight, const QByteArray &batch, bool &cutAtEnd) override;
    void afterBatch(bool limitReached) override;
    void forkedChild() override;
    void endCutLine() override;
    classlogs &logger() const { return owner; }

private:
    classlogs &owner;
    const bool checkSizes;
};

// The asynchronous file sink of one logger, with what it was asked for. Its
// worker ends with the logger, when the option is switched off, at the
// application object's end and at the process's exit (a logger never
// deleted, std::exit), whichever comes first, each time after writing what is
// queued (at most 5 s): it formats with Qt, whose globals go with the exit.
// After the application's end the records are written by their callers until
// initLogFile() or setAsyncFileSink(true) starts it again; from the exit on,
// for good.
struct AsyncFile : EndParticipant
{
    explicit AsyncFile(classlogs &owner);
    ~AsyncFile();
    AsyncFile(const AsyncFile &) = delete;
    AsyncFile &operator=(const AsyncFile &) = delete;

    // Starts it when it is wanted, the folder exists and it is not running:
    // recovers the folder's buffers of processes that are gone first. Logs
    // the Warning of an anonymous buffer.
    void startIfWanted(classlogs *logger);
    void stop();
    void processEnds(ProcessEnd end) override;

    async::AsyncFileSink sink;
    AsyncFileTarget target;
    std::atomic<bool> wanted{false};
    std::atomic<qint64> bufferBytes{0};

private:
    void stopSink(bool forGood);
};

// Writes the buffers that processes gone left in the logger's folder into its
// current file (initLogFile and the sink's start). Under the folder's lock.
void recoverAsyncBuffers(classlogs *logger);

} // namespace detail
} // namespace logs
} // namespace utility
