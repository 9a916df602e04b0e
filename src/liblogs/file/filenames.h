// SPDX-License-Identifier: MIT
#pragma once

// The names of the log files: the folder (below the app's data folder on
// Android), the current file's name as the system takes it, the rotated files
// found by listing the folder. Private: not installed.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

namespace utility {
namespace logs {
class classlogs;
namespace detail {

// Path bytes as QFile hands them to the system, so that the sink opens the
// very file that Qt's own calls (rename, remove, exists) see.
inline QByteArray nativeName(const QString &name)
{
    return QFile::encodeName(name);
}

// The folder part of a path as the system takes it: "." for none, "/" for the
// root.
QByteArray folderOf(const QByteArray &path);

// The log folder the files are in: logFolderName, or with
// LIBLOGS_APP_DATA_FOLDER (Android) a relative one below the app data folder.
QString logFolderPath(const classlogs *logger);

// The current file's name as the system takes it, made again only when the
// folder, the base name or the locale codec (which encodes it) changed.
// Guarded by its user.
class CurrentFileName
{
public:
    // True when the name is new.
    bool refresh(classlogs &logger);
    const QByteArray &path() const { return native; }

private:
    QString folder;
    QString base;
    const void *codec = nullptr;
    QByteArray native;
};

// The files of the log folder named like rotated files ("*.*.log"), in plain
// name order, as paths below the folder's absolute path; never the current
// file, whatever its base name. Shared by the purge and the mail request.
QStringList rotatedFilePaths(classlogs *logger);

// Both names reach the same file: the same path once made absolute, or the
// same inode (a case-insensitive volume, a symlinked folder).
bool sameFile(const QString &path, const QString &otherPath);

} // namespace detail
} // namespace logs
} // namespace utility
