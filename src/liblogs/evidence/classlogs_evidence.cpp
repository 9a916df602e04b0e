// SPDX-License-Identifier: MIT
// classlogs: evidence for when things go wrong, opt-in: the ring of recent
// records (recentrecords.h) and the repeats folded (repeatfold.h). The record
// path (logger/recordpath.cpp) feeds both.

#include <liblogs/classlogs.h>

#include "logger/classlogs_p.h"
#include "sync/relaxedfield.h"
#include "sync/semaphoreguard.h"

namespace utility {
namespace logs {

void classlogs::setRecentRecords(int count, LogLevel level)
{
    classlogs *const logger = detail::processLogger(this);
    detail::RecentRecords &recent = detail::LoggerPrivate::of(*logger).recent;
    recent.configure(count, static_cast<unsigned int>(level));
    detail::LoggerPrivate::of(*logger).updateEvidence();
    if (logger == instance || !instance)
        recentRecordsThreshold.store(recent.threshold(), std::memory_order_relaxed);
}

void classlogs::setRecentRecordsTrigger(LogLevel level)
{
    detail::LoggerPrivate::of(*detail::processLogger(this)).recent.setTrigger(static_cast<unsigned int>(level));
}

void classlogs::dumpRecentRecords()
{
    classlogs *const logger = detail::processLogger(this);
    if (detail::loadRelaxed(logger->verbosityFile) == 0)
        return;
    const detail::LogScope scope;
    detail::LoggerPrivate::dumpRecent(*logger, *logger);
}

void classlogs::setFoldRepeats(int windowMsecs)
{
    classlogs *const logger = detail::processLogger(this);
    detail::RepeatFold &repeats = detail::LoggerPrivate::of(*logger).repeats;
    repeats.setWindow(windowMsecs);
    detail::LoggerPrivate::of(*logger).updateEvidence();
    if (windowMsecs <= 0)
        detail::LoggerPrivate::flushRepeats(*logger);
}

} // namespace logs
} // namespace utility
