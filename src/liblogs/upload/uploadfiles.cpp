// SPDX-License-Identifier: MIT
#include "upload/uploadfiles.h"

#include <liblogs/classlogs.h>

#include "file/filenames.h"
#include "file/filesink.h"
#include "file/sharedfolder.h"
#include "sync/semaphoreguard.h"

#include <QFileInfo>

#include <sys/stat.h>

namespace utility {
namespace logs {
namespace detail {

namespace {

// How often a wait for a lock looks whether it should stop.
constexpr int stopLookMsecs = 20;

// Device and inode tell a file apart whatever its name. Taken from the open descriptor, they
// describe the file that will be read, even if its path is renamed meanwhile.
bool identify(int fd, quint64 &device, quint64 &inode)
{
    struct stat info;
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    device = quint64(info.st_dev);
    inode = quint64(info.st_ino);
    return true;
}

} // namespace

QStringList logFilesToUpload(classlogs &logger)
{
    // The current file has to stay first: openLogFiles marks index 0 as current, which keeps it
    // from being removed.
    QStringList paths{logger.getLogFileName(QString())};
    paths += rotatedFilePaths(&logger);
    return paths;
}

bool openLogFiles(const QStringList &paths, std::vector<UploadFile> &files, const std::atomic<bool> &stop)
{
    const SemaphoreGuard token(semaphoreLogRotation, stopLookMsecs, [&stop] { return !stop.load(); });
    if (!token.holds())
        return false;
    for (int i = 0; i < paths.size(); ++i) {
        UploadFile entry;
        entry.path = paths[i];
        entry.name = QFileInfo(entry.path).fileName();
        entry.current = i == 0;
        entry.file = std::make_unique<QFile>(entry.path);
        if (!entry.file->open(QIODevice::ReadOnly) || !identify(int(entry.file->handle()), entry.device, entry.inode))
            continue;
        bool seen = false;
        // Two paths may lead to one file, through a link for example. The first one met wins, so
        // the current file keeps its mark.
        for (const UploadFile &other : files)
            seen = seen || (other.device == entry.device && other.inode == entry.inode);
        if (seen)
            continue;
        // Fixes how much is sent; records appended later lie beyond it.
        entry.size = entry.file->size();
        files.push_back(std::move(entry));
    }
    return true;
}

bool removeSentFile(const UploadFile &file, const std::atomic<bool> &stop)
{
    // The rotation token comes before the folder lock, in the order of their ranks. Both are held
    // from the comparison to the removal, so no rotation that takes them can swap the file in
    // between.
    const SemaphoreGuard token(semaphoreLogRotation, stopLookMsecs, [&stop] { return !stop.load(); });
    if (!token.holds())
        return false;
    // Against the rotations of other processes that log into the folder.
    const FolderLock folder(folderOf(nativeName(file.path)));
    struct stat info;
    const QByteArray path = nativeName(file.path);
    if (::stat(path.constData(), &info) != 0 || quint64(info.st_dev) != file.device
        || quint64(info.st_ino) != file.inode)
        return false;
    return QFile::remove(file.path);
}

FileSlice::FileSlice(QFile *file, qint64 size, QObject *parent) : QIODevice(parent), file(file), length(size)
{
    // Unbuffered: no read-ahead beyond what the network asks for.
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

// The base class keeps its own position, so both must move together. A position equal to length is
// allowed and reads nothing.
bool FileSlice::seek(qint64 pos)
{
    if (pos < 0 || pos > length || !QIODevice::seek(pos))
        return false;
    offset = pos;
    return true;
}

qint64 FileSlice::readData(char *data, qint64 maxSize)
{
    // With length 100 and offset 90, a request for 64 bytes is cut to 10.
    const qint64 wanted = qMin(maxSize, length - offset);
    if (wanted <= 0)
        return 0;
    // Slices share the QFile, and another one may have moved its position since the last read.
    if (!file->seek(offset))
        return -1;
    const qint64 read = file->read(data, wanted);
    // Bytes were still due here, so even a plain end of file is an error: the promised size can't
    // be delivered. A failed read sets the mark too.
    if (read <= 0) {
        shortRead = true;
        return -1;
    }
    offset += read;
    return read;
}

} // namespace detail
} // namespace logs
} // namespace utility
