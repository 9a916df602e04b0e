// SPDX-License-Identifier: MIT
// classlogs: the crash records (crashrecord.h does the work in the handler).

#include <liblogs/classlogs.h>

#include "console/androidsupport.h"
#include "crash/crashrecord.h"
#include "logger/classlogs_p.h"

#include <QCoreApplication>
#include <QFile>

#include <atomic>

namespace utility {
namespace logs {

namespace {

// The logger that switched the records on; its end switches them off.
std::atomic<classlogs *> crashLogger(nullptr);

// Read in the signal handler: plain fields only.
int crashSinks()
{
    const classlogs *const logger = crashLogger.load(std::memory_order_relaxed);
    if (!logger)
        return 0;
    return (logger->verbosityFile != 0 ? 1 : 0) | (logger->verbosityStdout != 0 ? 2 : 0);
}

// The ring of recent records before the crash record; in the handler.
int crashPrelude(char *buffer, int size, long utcOffset, long long nowMsecs)
{
    const classlogs *const logger = crashLogger.load(std::memory_order_relaxed);
    return logger ? detail::LoggerPrivate::of(*logger).recent.writeForCrash(buffer, size, utcOffset, nowMsecs) : 0;
}

} // namespace

void classlogs::setCrashRecords(bool enabled)
{
    classlogs *const logger = detail::processLogger(this);
    if (!enabled) {
        classlogs *expected = logger;
        if (crashLogger.compare_exchange_strong(expected, nullptr))
            detail::crash::disable();
        return;
    }
    detail::crash::Outputs outputs;
    outputs.filePath = QFile::encodeName(logger->getLogFileName(QString()));
    outputs.colour = !logger->plainStdout;
#ifdef LIBLOGS_LOGCAT
    outputs.logcatTag = detail::LoggerPrivate::of(*logger).console.logcatTag().toUtf8();
#endif
    crashLogger = logger;
    detail::crash::setPrelude(crashPrelude);
    detail::crash::enable(outputs, crashSinks);
}

void detail::crash::endWithLogger(classlogs *logger)
{
    classlogs *expected = logger;
    if (crashLogger.compare_exchange_strong(expected, nullptr))
        detail::crash::disable();
}

} // namespace logs
} // namespace utility
