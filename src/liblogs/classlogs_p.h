#pragma once

// What the files of classlogs share beyond the class itself. Private: not
// installed, not exported.

#include <liblogs/classlogs.h>

#include <QString>
#include <QStringList>

namespace utility {
namespace logs {
namespace detail {

// The source file that the logger's own records (rotation, purge, caught
// exceptions) name, whichever of the logger's files raises them: their text
// does not depend on how the definition is divided into files.
constexpr const char *ownSourceFile = LIBLOGS_OWN_SOURCE_FILE;

// Both names reach the same file: the same path once made absolute, or the
// same inode (a case-insensitive volume, a symlinked folder).
bool sameFile(const QString &path, const QString &otherPath);

// The files of the log folder named like rotated files ("*.*.log"), in plain
// name order, as paths below the folder's absolute path; never the current
// file, whatever its base name. Shared by the purge and the mail request.
QStringList rotatedFilePaths(classlogs *logger);

// The log folder the files are in: logFolderName, or with
// LIBLOGS_APP_DATA_FOLDER (Android) a relative one below the app data folder.
QString logFolderPath(const classlogs *logger);

} // namespace detail
} // namespace logs
} // namespace utility
