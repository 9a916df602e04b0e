// SPDX-License-Identifier: MIT
// classlogs: the log files' settings and names, and the file operations, each
// forwarded to the file sink of the process-wide logger (filesink.h).

#include <liblogs/classlogs.h>

#include "file/filesink.h"
#include "logger/classlogs_p.h"

namespace utility {
namespace logs {

namespace {

// Holds the logger's settings for its file names, size limits and header, and hands the file
// operations to a FileSink. fileSinkOf asks processLogger first, so the sink used is that of the
// logger it returns, which need not be the object called. The bool results of the operations are
// the sink's own answers, passed back unchanged.
detail::FileSink &fileSinkOf(classlogs *logger)
{
    return detail::LoggerPrivate::of(*detail::processLogger(logger)).file;
}

} // namespace

void classlogs::setKeepLogFileOpen(bool enabled)
{
    fileSinkOf(this).setKeepOpen(enabled);
}

// The suffix goes between base name and extension: base name logging with suffix .1 gives a path
// ending in /logging.1.log.
QString classlogs::getLogFileName(QString suffix)
{
    return detail::logFolderPath(this) + QLatin1Char('/') + logFileName + suffix + QLatin1String(".log");
}

bool classlogs::setlogFolderName(const QString &folder)
{
    logFolderName = folder;
    return true;
}

bool classlogs::setLogFileName(const QString &baseName, unsigned int sizeKB, unsigned int fileCount)
{
    classlogs *const logger = detail::processLogger(this);
    logger->logFileName = baseName;
    // Limits out of range are corrected, not refused: sizeKB 0 becomes 1, fileCount 0 becomes 1,
    // and 100 or more becomes 99.
    logger->maxFileSizeKB = sizeKB == 0 ? 1 : sizeKB;
    logger->maxLogFiles = fileCount == 0 ? 1 : (fileCount >= 100 ? 99 : fileCount);
    return true;
}

void classlogs::setLogFileHeader(const QString &header)
{
    detail::processLogger(this)->logFileHeader = header;
}

bool classlogs::initLogFile()
{
    return detail::processLogger(this)->_initLogFile();
}

bool classlogs::_initLogFile()
{
    return fileSinkOf(this).initLogFile();
}

bool classlogs::initFile()
{
    detail::FileSink &sink = fileSinkOf(this);
    const bool made = sink.initFile();
    // Called after the work whatever its outcome; checkFile and rollingFile keep the same order.
    sink.reportCounterTrouble();
    return made;
}

bool classlogs::emptyLogFile()
{
    return fileSinkOf(this).emptyLogFile();
}

bool classlogs::checkFile()
{
    detail::FileSink &sink = fileSinkOf(this);
    const bool checked = sink.checkFile();
    sink.reportCounterTrouble();
    return checked;
}

bool classlogs::rollingFile()
{
    detail::FileSink &sink = fileSinkOf(this);
    const bool rotated = sink.rollingFile();
    sink.reportCounterTrouble();
    return rotated;
}

bool classlogs::removeLastFile()
{
    return fileSinkOf(this).removeLastFile();
}

bool classlogs::deleteRotationFiles()
{
    return fileSinkOf(this).deleteRotationFiles();
}

} // namespace logs
} // namespace utility
