// SPDX-License-Identifier: MIT
// classlogs: the record path. log() filters a record, builds its entry once
// and hands it to the sinks in their order: console, UDP and the syslog
// stream, the signals, the file, then the file's size check. The sinks are
// those of the process-wide logger; the filter, the layout and the size
// check's interval are the called logger's. Opt-in steps before the entry:
// repeats folded, and the ring of recent records, which takes the records
// the file does not and writes them into the file before a trigger record.

#include <liblogs/classlogs.h>
#include <liblogs/logmacros.h>

#include "crash/crashrecord.h"
#include "logger/classlogs_p.h"
#include "record/entry.h"
#include "record/recordformat.h"
#include "sync/relaxedfield.h"
#include "sync/semaphoreguard.h"

#include <QDateTime>
#include <QMetaMethod>
#include <QPointer>

#include <cstring>
#include <memory>

#include <time.h>

namespace utility {
namespace logs {

const QLoggingCategory libraryCategory("liblogs");
std::atomic<unsigned int> recentRecordsThreshold(0);

namespace {

// Looked up once, when the library is loaded.
const QMetaMethod loggingSignal = QMetaMethod::fromSignal(&classlogs::logging);
const QMetaMethod recordSignal = QMetaMethod::fromSignal(&classlogs::recordLogged);

using detail::Entry;
using detail::LoggerPrivate;

// The record text of entry in layout's layout, "[category] " before the
// message when category is not null.
Q_ALWAYS_INLINE void buildEntry(const classlogs &layout, Entry &entry, const QString &text, const char *category)
{
    const QString categorised
        = category ? QLatin1Char('[') + QString::fromUtf8(category) + QLatin1String("] ") + text : QString();
    const QString &message = category ? categorised : text;
    if (layout.detailedFormat)
        entry.buildDetailed(entry.msecs, entry.level, message, entry.function, entry.lineNumber, entry.file,
                            layout.functionNameWidth, layout.fileNameWidth);
    else
        entry.build(entry.msecs, entry.level, message);
}

// The raw parts of a record in layout's layout for the asynchronous file sink;
// message is the record's text with its category.
Q_ALWAYS_INLINE void rawRecord(const classlogs &layout, std::int64_t nanos, unsigned int level, const QString &message,
                               const QString &functionName, const char *fileName, unsigned int lineNumber,
                               detail::async::RawRecord &raw)
{
    raw.nanos = nanos;
    raw.level = level;
    raw.text = message.constData();
    raw.textUnits = int(message.size());
    if (layout.detailedFormat) {
        raw.detailed = true;
        raw.line = lineNumber;
        raw.functionWidth = layout.functionNameWidth;
        raw.fileWidth = layout.fileNameWidth;
        raw.function = functionName.constData();
        raw.functionUnits = int(functionName.size());
        raw.file = fileName;
        raw.fileBytes = fileName ? int(std::strlen(fileName)) : 0;
    }
}

// An entry for the asynchronous file sink, when it is on and takes it, after
// the records its thread queued before; false: the caller writes it.
bool queueEntry(const classlogs &layout, LoggerPrivate &sinks, const Entry &entry, const char *category)
{
    if (!sinks.async.sink.on())
        return false;
    const QString categorised = category && entry.categoryInRecord
        ? QLatin1Char('[') + QString::fromUtf8(category) + QLatin1String("] ") + entry.text
        : QString();
    detail::async::RawRecord raw;
    rawRecord(layout, std::int64_t(entry.msecs) * 1000000, entry.level,
              category && entry.categoryInRecord ? categorised : entry.text, entry.function, entry.file,
              entry.lineNumber, raw);
    return sinks.async.sink.enqueue(raw);
}

} // namespace

template<bool evidence>
Q_ALWAYS_INLINE bool detail::LoggerPrivate::deliver(classlogs &self, classlogs &logger, qint64 msecs,
                                                    unsigned int level, const QString &text,
                                                    const QString &functionName, const char *fileName,
                                                    unsigned int lineNumber, const char *category)
{
    const int interval = self.checkInterval;
    LoggerPrivate &sinks = LoggerPrivate::of(logger);

    if (evidence && sinks.recent.active()) {
        const bool toFile = sinks.file.admits(level);
        if (!toFile && sinks.recent.keeps(level))
            sinks.recent.keep(msecs, level, text, functionName, fileName, lineNumber, sinks.capture.inRecord(category));
        // Only the ring took it: no entry is made.
        if (!toFile && !sinks.console.admits(level) && !sinks.udp.admits(level)
            && !format::admits(loadRelaxed(logger.verbositySignal), level)) {
            sinks.file.checkSize(interval);
            return true;
        }
    }

    // One formatting serves every sink.
    Entry entry(msecs, level, text, functionName, fileName, lineNumber);
    sinks.capture.describe(entry, category);
    buildEntry(self, entry, text, entry.categoryInRecord ? entry.category : nullptr);

    if (sinks.console.admits(level))
        sinks.console.write(entry);

    if (sinks.udp.admits(level)) {
        sinks.udp.write(entry);
        sinks.stream.write(entry);
    }

    // Without a receiver an emission has no effect: neither the timestamp as
    // a QDateTime (local time: costly) nor the value is made.
    if (format::admits(loadRelaxed(logger.verbositySignal), level)
        && (logger.isSignalConnected(loggingSignal) || logger.isSignalConnected(recordSignal))) {
        if (!LoggerPrivate::emitRecord(logger, entry))
            return false;
    }

    if (evidence && sinks.recent.triggers(level) && loadRelaxed(logger.verbosityFile) != 0)
        LoggerPrivate::dumpRecent(self, logger);

    // With the ring or the fold on, the asynchronous file sink takes the
    // record here (without them log() queues it before any of this).
    if (sinks.file.admits(level) && !(evidence && queueEntry(self, sinks, entry, category)))
        sinks.file.write(entry);

    sinks.file.checkSize(interval);
    return true;
}

void classlogs::log(const QString &text, LogLevel logLevel, const QString &functionName, const char *fileName,
                    unsigned int lineNumber)
{
    detail::LoggerPrivate::logRecord(*this, text, logLevel, functionName, fileName, lineNumber, nullptr);
}

void classlogs::logWithCategory(const QString &text, LogLevel logLevel, const QString &functionName,
                                const char *fileName, unsigned int lineNumber, const char *category)
{
    detail::LoggerPrivate::logRecord(*this, text, logLevel, functionName, fileName, lineNumber, category);
}

void detail::LoggerPrivate::logRecord(classlogs &self, const QString &text, LogLevel logLevel,
                                      const QString &functionName, const char *fileName, unsigned int lineNumber,
                                      const char *category)
{
    // Nothing would take it and no size check is due: the steps below would
    // leave no trace, whether the ignore map dropped the record or not.
    if (!self.wouldLog(logLevel))
        return;
    if (!self.ignoreMap.isEmpty() && format::isIgnored(self.ignoreMap, text, int(logLevel)))
        return;

    const LogScope scope;
    crash::prepareThread();
    const unsigned int level = static_cast<unsigned int>(logLevel);
    classlogs *const logger = processLogger(&self);
    LoggerPrivate &sinks = of(*logger);
    if (sinks.async.sink.on() && sinks.file.admits(level) && !sinks.evidence.load(std::memory_order_relaxed)) {
        queuedRecord(self, *logger, text, level, functionName, fileName, lineNumber, category);
        return;
    }
    // One clock query serves every sink.
    const qint64 msecs = format::currentMSecsSinceEpoch();
    if (Q_UNLIKELY(sinks.evidence.load(std::memory_order_relaxed)))
        logWithEvidence(self, *logger, msecs, level, text, functionName, fileName, lineNumber, category);
    else
        deliver<false>(self, *logger, msecs, level, text, functionName, fileName, lineNumber, category);
}

void detail::LoggerPrivate::logWithEvidence(classlogs &self, classlogs &logger, qint64 msecs, unsigned int level,
                                            const QString &text, const QString &functionName, const char *fileName,
                                            unsigned int lineNumber, const char *category)
{
    LoggerPrivate &sinks = of(logger);
    if (sinks.repeats.active()) {
        RepeatFold::Count count;
        const bool folded = sinks.repeats.note(msecs, level, text, functionName, fileName, lineNumber, category, count);
        if (count.repeats != 0 && !deliverCount(self, logger, count))
            return;
        if (folded) {
            sinks.file.checkSize(self.checkInterval);
            return;
        }
    }
    deliver<true>(self, logger, msecs, level, text, functionName, fileName, lineNumber, category);
}

bool detail::LoggerPrivate::deliverCount(classlogs &self, classlogs &logger, const RepeatFold::Count &count)
{
    return deliver<true>(self, logger, count.msecs, count.level, count.text(), count.function,
                         count.hasFile ? count.file.constData() : nullptr, count.lineNumber,
                         count.hasCategory ? count.category.constData() : nullptr);
}

void detail::LoggerPrivate::flushRepeats(classlogs &logger)
{
    LoggerPrivate &sinks = of(logger);
    RepeatFold::Count count;
    if (!sinks.repeats.flush(count))
        return;
    const LogScope scope;
    deliverCount(logger, logger, count);
}

void detail::LoggerPrivate::dumpRecent(const classlogs &layout, classlogs &logger)
{
    LoggerPrivate &sinks = of(logger);
    const QVector<KeptRecord> kept = sinks.recent.take();
    if (kept.isEmpty())
        return;
    const QString header = QStringLiteral("Recent records: %1, oldest first").arg(kept.size());
    const QString function = QStringLiteral("dumpRecentRecords");
    // Queued with the asynchronous file sink, so that they come before the
    // trigger record, which is queued too.
    {
        Entry entry(format::currentMSecsSinceEpoch(), Info, header, function, nullptr, 0);
        if (!queueEntry(layout, sinks, entry, nullptr)) {
            buildEntry(layout, entry, header, nullptr);
            sinks.file.write(entry);
        }
    }
    for (const KeptRecord &record : kept) {
        Entry entry(record.msecs, record.level, record.text, record.function,
                    record.hasFile ? record.file.constData() : nullptr, record.lineNumber);
        const char *const category = record.category.isEmpty() ? nullptr : record.category.constData();
        entry.categoryInRecord = category != nullptr;
        if (!queueEntry(layout, sinks, entry, category)) {
            buildEntry(layout, entry, record.text, category);
            sinks.file.write(entry);
        }
    }
}

// The record path with the asynchronous file sink on and the file taking the
// record: a record only the file takes is copied into the sink's buffer
// unformatted; one that other sinks take is formatted for them and queued
// after them, so that each thread's records reach the file in its order.
// Kept apart so that the synchronous path stays as it was.
void detail::LoggerPrivate::queuedRecord(classlogs &self, classlogs &logger, const QString &text, unsigned int level,
                                         const QString &functionName, const char *fileName, unsigned int lineNumber,
                                         const char *category)
{
    LoggerPrivate &sinks = of(logger);
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    async::RawRecord raw;
    raw.nanos = std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    raw.level = level;
    if (self.detailedFormat) {
        raw.detailed = true;
        raw.line = lineNumber;
        raw.functionWidth = self.functionNameWidth;
        raw.fileWidth = self.fileNameWidth;
        raw.function = functionName.constData();
        raw.functionUnits = functionName.size();
        raw.file = fileName;
        raw.fileBytes = fileName ? int(std::strlen(fileName)) : 0;
    }
    const bool signalTakes = format::admits(loadRelaxed(logger.verbositySignal), level)
        && (logger.isSignalConnected(loggingSignal) || logger.isSignalConnected(recordSignal));
    const bool othersTake = sinks.console.admits(level) || sinks.udp.admits(level) || signalTakes;
    if (!othersTake && !sinks.capture.inRecord(category)) {
        raw.text = text.constData();
        raw.textUnits = text.size();
        if (sinks.async.sink.enqueue(raw))
            return;
    }

    const int interval = self.checkInterval;
    Entry entry(qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000, level, text, functionName, fileName, lineNumber);
    sinks.capture.describe(entry, category);
    const QString categorised = entry.categoryInRecord
        ? QLatin1Char('[') + QString::fromUtf8(category) + QLatin1String("] ") + text
        : QString();
    const QString &message = entry.categoryInRecord ? categorised : text;
    raw.text = message.constData();
    raw.textUnits = message.size();
    bool built = false;
    auto build = [&] {
        if (built)
            return;
        built = true;
        if (self.detailedFormat)
            entry.buildDetailed(entry.msecs, level, message, functionName, lineNumber, fileName, self.functionNameWidth,
                                self.fileNameWidth);
        else
            entry.build(entry.msecs, level, message);
    };
    if (othersTake) {
        build();
        if (sinks.console.admits(level))
            sinks.console.write(entry);
        if (sinks.udp.admits(level)) {
            sinks.udp.write(entry);
            sinks.stream.write(entry);
        }
        if (signalTakes && !emitRecord(logger, entry))
            return;
    }
    // Not queued (the worker's own record, one larger than half a ring, the
    // sink stopping): written here, after this thread's queued records.
    if (!sinks.async.sink.enqueue(raw)) {
        build();
        sinks.file.write(entry);
    }
    sinks.file.checkSize(interval);
}

bool detail::LoggerPrivate::emitRecord(classlogs &logger, const Entry &entry)
{
    QDateTime stamp = QDateTime::fromMSecsSinceEpoch(entry.msecs, Qt::LocalTime);
    const LogLevel level = static_cast<LogLevel>(entry.level);
    // The value is made only for a receiver, and before logging: its
    // receivers may change or delete what the arguments refer to.
    std::unique_ptr<LogRecord> record;
    if (logger.isSignalConnected(recordSignal)) {
        record = std::make_unique<LogRecord>();
        record->text = entry.text;
        record->level = level;
        record->functionName = entry.function;
        record->fileName = QString::fromUtf8(entry.file);
        record->lineNumber = entry.lineNumber;
        record->timestamp = stamp;
        record->category = entry.category ? QString::fromUtf8(entry.category) : QString();
        record->threadId = Entry::thread();
    }
    // A receiver may delete the logger, itself or through createInstance:
    // the record's remaining sinks go with it. Neither this object nor the
    // arguments (they may be its members) are touched after the signal.
    const QPointer<classlogs> alive(&logger);
    Q_EMIT logger.logging(entry.text, level, entry.function, entry.file, entry.lineNumber, stamp);
    if (!alive)
        return false;
    if (record) {
        Q_EMIT logger.recordLogged(*record);
        if (!alive)
            return false;
    }
    return true;
}

QString classlogs::functionNameOf(const char *signature)
{
    return format::functionNameFromSignature(signature);
}

QString LogRecord::label() const
{
    return format::levelLabel(static_cast<unsigned int>(level));
}

void classlogs::qStdOut(int, QString text)
{
    detail::ConsoleSink::writeText(text.toUtf8(), instance ? &detail::LoggerPrivate::of(*instance).console : nullptr);
}

} // namespace logs
} // namespace utility
