// SPDX-License-Identifier: MIT
#pragma once

// The log files of one upload: listed as the mail lists them, opened once
// when the upload begins (what is sent is what each file held then, whatever
// a rotation renames or a record appends meanwhile), read back one attempt at
// a time, and removed after they were sent where asked. Private: not
// installed.
//
// Lock contract: openLogFiles and removeSentFile take semaphoreLogRotation
// (rank 1) and removeSentFile the folder lock (rank 3) after it, waiting only
// while their caller has not been told to stop; they log nothing.

#include <QFile>
#include <QIODevice>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <vector>

namespace utility {
namespace logs {
class classlogs;
namespace detail {

struct UploadFile
{
    QString name; // the name it is sent under
    QString path;
    bool current = false; // the current log file, never removed
    qint64 size = 0;
    std::unique_ptr<QFile> file;
    quint64 device = 0;
    quint64 inode = 0;
};

// The files a mail of the logs attaches, in its order: the current file as
// named, then every rotated one. Reads the logger's settings: call it in a
// thread that may log.
QStringList logFilesToUpload(classlogs &logger);

// Opens paths (the first is the current file), skipping what is gone or
// cannot be read and a file met twice. False when stop was set before the
// rotation token came.
bool openLogFiles(const QStringList &paths, std::vector<UploadFile> &files, const std::atomic<bool> &stop);

// Removes a sent rotated file if its path still names the file that was sent:
// a rotation may have moved another one there meanwhile. True when it is gone.
bool removeSentFile(const UploadFile &file, const std::atomic<bool> &stop);

// The first size bytes of an open file, as the body of one attempt; reads of
// several slices of one file do not disturb each other.
class FileSlice : public QIODevice
{
public:
    FileSlice(QFile *file, qint64 size, QObject *parent);

    bool isSequential() const override { return false; }
    qint64 size() const override { return length; }
    bool seek(qint64 pos) override;
    bool atEnd() const override { return offset >= length; }
    // The file held fewer bytes than it did when it was opened (emptied).
    bool shrank() const { return shortRead; }

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QFile *const file;
    const qint64 length;
    qint64 offset = 0;
    bool shortRead = false;
};

} // namespace detail
} // namespace logs
} // namespace utility
