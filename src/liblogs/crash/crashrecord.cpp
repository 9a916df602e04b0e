// SPDX-License-Identifier: MIT
#include "crash/crashrecord.h"

#include <liblogs/classlogs.h>

#include "crash/crashoutput.h"
#include "crash/threadstacks.h"
#include "crash/unwinding.h"
#include "logger/classlogs_p.h"
#include "record/localtime.h"
#include "record/recordformat.h"
#include "sync/relaxedfield.h"

#include <QFile>

namespace utility {
namespace logs {
namespace detail {
namespace crash {

namespace {

// Constant-initialised: the handler may read it before any constructor ran.
CrashRecords records;

} // namespace

// Set once per thread and not cleared when the records are switched off, so a later switching on
// does not send the thread through the slow path again.
thread_local bool CrashRecords::threadPrepared = false;

CrashRecords &CrashRecords::process()
{
    return records;
}

// Everything the handler reads is put in place before installHandlers, so a crash right after it
// finds its file, owner and unwinding data.
void CrashRecords::setEnabled(classlogs &logger, bool enabled)
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (!enabled) {
        switchOff(logger);
        return;
    }
    setRecordFile(QFile::encodeName(logger.getLogFileName(QString())));
#ifdef LIBLOGS_LOGCAT
    setRecordConsole(!logger.plainStdout, LoggerPrivate::of(logger).console.logcatTag().toUtf8());
#else
    setRecordConsole(!logger.plainStdout, QByteArray());
#endif
    // The latest logger to switch the records on takes them over; switchOff by an earlier one then
    // changes nothing.
    owner.store(&logger);
    // The handler's local time takes the offset of the latest record's
    // second; this is the first one when no record has been made yet.
    format::localSecond(format::currentMSecsSinceEpoch() / 1000);
    // Called directly because prepareThread does nothing until handlersInstalled is true, which on
    // a first switching on comes later.
    prepareThreadSlow();
    prepareUnwinding();
    installHandlers(writeAtCrash);
}

void CrashRecords::endWith(classlogs &logger)
{
    const std::lock_guard<std::mutex> lock(mutex);
    switchOff(logger);
}

// The caller holds mutex. The exchange succeeds only for the current owner, so another logger's
// end leaves the handlers installed.
void CrashRecords::switchOff(classlogs &logger)
{
    classlogs *expected = &logger;
    if (owner.compare_exchange_strong(expected, nullptr))
        uninstallHandlers();
}

void CrashRecords::setFilePath(const QByteArray &path)
{
    // Two calls at once could pick the same spare copy of the path and mix their texts in it.
    const std::lock_guard<std::mutex> lock(mutex);
    setRecordFile(path);
}

void CrashRecords::prepareThreadSlow()
{
    threadPrepared = true;
    prepareThreadStacks();
}

// Runs in the handler. Any non-zero verbosity selects its sink: file 3 and stdout 0 give ToFile
// (1), both non-zero give 3, and no owner gives 0.
int CrashRecords::sinksAtCrash()
{
    const classlogs *const logger = records.owner.load(std::memory_order_relaxed);
    if (!logger)
        return 0;
    return (loadRelaxed(logger->verbosityFile) != 0 ? ToFile : 0)
        | (loadRelaxed(logger->verbosityStdout) != 0 ? ToConsole : 0);
}

namespace {
std::atomic<void (*)()> beforeRecord(nullptr);
} // namespace

void setBeforeRecord(void (*hook)())
{
    beforeRecord.store(hook, std::memory_order_release);
}

int CrashRecords::recentAtCrash(char *buffer, int size, long utcOffset, long long nowMsecs)
{
    const classlogs *const logger = records.owner.load(std::memory_order_relaxed);
    return logger ? LoggerPrivate::of(*logger).recent.writeForCrash(buffer, size, utcOffset, nowMsecs) : 0;
}

// The hook runs before anything is composed, so what it changes can still show in the record.
void CrashRecords::writeAtCrash(int signal, const siginfo_t *info, const void *context)
{
    if (void (*hook)() = beforeRecord.load(std::memory_order_acquire))
        hook();
    writeCrashRecord(signal, info, context, sinksAtCrash(), recentAtCrash);
}

} // namespace crash
} // namespace detail
} // namespace logs
} // namespace utility
