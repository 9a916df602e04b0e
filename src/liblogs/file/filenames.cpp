// SPDX-License-Identifier: MIT
#include "file/filenames.h"

#include <liblogs/classlogs.h>

#include "console/androidsupport.h"

#include <QDir>
#include <QFileInfo>
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
#include <QTextCodec>
#endif
#ifdef LIBLOGS_APP_DATA_FOLDER
#include <QStandardPaths>
#endif

#include <sys/stat.h>

namespace utility {
namespace logs {
namespace detail {

namespace {

// What nativeName depends on besides the name: Qt 5 encodes with the locale
// codec, which the application may change at any time; Qt 6 always in UTF-8.
const void *fileNameCodec()
{
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    return QTextCodec::codecForLocale();
#else
    return nullptr;
#endif
}

// A name set once is shared by the copy kept here: no comparison of texts.
bool sameText(const QString &a, const QString &b)
{
    return a.isSharedWith(b) || a == b;
}

} // namespace

QByteArray folderOf(const QByteArray &path)
{
    const int slash = path.lastIndexOf('/');
    if (slash < 0)
        return QByteArrayLiteral(".");
    return slash == 0 ? QByteArrayLiteral("/") : path.left(slash);
}

// An Android app's working directory is "/", where it may write nothing: there
// a relative folder lies below the app's own data folder.
QString logFolderPath(const classlogs *logger)
{
#ifdef LIBLOGS_APP_DATA_FOLDER
    return android::logFolderBelow(logger->logFolderName,
                                   QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
#else
    return logger->logFolderName;
#endif
}

bool CurrentFileName::refresh(classlogs &logger)
{
    const void *const current = fileNameCodec();
    if (current == codec && sameText(logger.logFolderName, folder) && sameText(logger.logFileName, base))
        return false;
    folder = logger.logFolderName;
    base = logger.logFileName;
    codec = current;
    native = nativeName(logger.getLogFileName(QString()));
    return true;
}

// QDir::Files alone, so no folders or hidden files; plain name order, so .10
// comes before .2. A base name with a dot makes the current file match too; it
// is left out.
QStringList rotatedFilePaths(classlogs *logger)
{
    QDir folder(logFolderPath(logger));
    folder.setNameFilters(QStringList(QStringLiteral("*.*.log")));
    folder.setFilter(QDir::Files);
    folder.setSorting(QDir::Name);
    const QString folderPath = folder.absolutePath();
    const QString current = logger->getLogFileName(QString());
    QStringList paths;
    const QStringList names = folder.entryList();
    for (const QString &name : names) {
        const QString path = folderPath + QLatin1Char('/') + name;
        if (!sameFile(path, current))
            paths << path;
    }
    return paths;
}

bool sameFile(const QString &path, const QString &otherPath)
{
    if (QDir::cleanPath(QFileInfo(path).absoluteFilePath()) == QDir::cleanPath(QFileInfo(otherPath).absoluteFilePath()))
        return true;
    struct stat a, b;
    return ::stat(nativeName(path).constData(), &a) == 0 && ::stat(nativeName(otherPath).constData(), &b) == 0
        && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace detail
} // namespace logs
} // namespace utility
