// SPDX-License-Identifier: MIT
#pragma once

// The file sink: step 8 of a record (its line appended to the current log
// file, and counted) and step 9 (the size check once enough lines have been
// counted), with the kept-open descriptor of setKeepLogFileOpen. Private:
// not installed.
//
// Lock contract: write() takes semaphoreLogFileWriting for the append;
// checkSize() may take semaphoreLogRotation, the folder lock and then
// semaphoreLogFileWriting for a rotation; neither may be called by a thread
// that holds semaphoreLogFileWriting.

#include <liblogs/classlogs.h>

#include "async/asyncbuffer.h"
#include "record/entry.h"
#include "record/recordformat.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>

namespace utility {
namespace logs {
namespace detail {

class FileSink
{
public:
    // Reads its verbosity, the folder and file settings from owner, afresh
    // for every record: applications may set the public fields directly.
    explicit FileSink(classlogs &owner) : owner(owner) { }
    FileSink(const FileSink &) = delete;
    FileSink &operator=(const FileSink &) = delete;

    bool admits(unsigned int level) const { return format::admits(owner.verbosityFile, level); }
    void write(const Entry &entry);
    // The asynchronous sink's batch: count records' lines in one append, as
    // write() appends one, through a descriptor kept open (the rotation
    // counter tells it of other processes' rotations). With inFlight, the
    // file's identity and size go there first.
    // Returns the file's size after the write, -1 when it is not known.
    qint64 writeBatch(const char *data, qint64 size, int count, async::InFlight *inFlight);
    // checkFile once more than interval lines have been counted.
    void checkSize(int interval)
    {
        if (owner.linesSinceCheck.load(std::memory_order_relaxed) > interval)
            checkSizeNow();
    }
    // Closes the kept descriptor.
    void stop();
    // The size check now, whatever the count (the asynchronous sink's batch
    // passed the limit); not from inside a rotation.
    void checkSizeNow();

    void setKeepOpen(bool enabled);
    bool keepsOpen() const { return keepOpen.load(std::memory_order_relaxed); }

private:
    classlogs &owner;
    std::atomic<bool> keepOpen{false};
};

// The files of the log folder named like rotated files ("*.*.log"), in plain
// name order, as paths below the folder's absolute path; never the current
// file, whatever its base name. Shared by the purge and the mail request
// (classlogs_rotation.cpp).
QStringList rotatedFilePaths(classlogs *logger);

// Closes the file sink's kept descriptor (setKeepLogFileOpen); takes
// semaphoreLogFileWriting.
void closeKeptLogFile();
// The size of the current file as the kept descriptor last wrote to it; -1
// when none is kept for it. Takes semaphoreLogFileWriting.
qint64 keptFileEnd(classlogs *logger);

// The current file's name as the system takes it, made again only when the
// folder, the base name or the locale codec (which encodes it) changed.
// Guarded by its user.
class CurrentFileName
{
public:
    // True when the name is new.
    bool refresh(classlogs *logger);
    const QByteArray &path() const { return native; }

private:
    QString folder;
    QString base;
    const void *codec = nullptr;
    QByteArray native;
};

// The log folder the files are in: logFolderName, or with
// LIBLOGS_APP_DATA_FOLDER (Android) a relative one below the app data folder.
QString logFolderPath(const classlogs *logger);

} // namespace detail
} // namespace logs
} // namespace utility
