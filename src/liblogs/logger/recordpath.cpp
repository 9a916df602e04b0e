// SPDX-License-Identifier: MIT
// classlogs: the record path. log() filters a record, builds its entry once
// and hands it to the sinks in their order: console, UDP and the syslog
// stream, the signals, the file, then the file's size check. The sinks are
// those of the process-wide logger; the filter, the layout and the size
// check's interval are the called logger's.

#include <liblogs/classlogs.h>

#include "crash/crashrecord.h"
#include "logger/classlogs_p.h"
#include "record/entry.h"
#include "record/recordformat.h"
#include "sync/semaphoreguard.h"

#include <QDateTime>
#include <QMetaMethod>
#include <QPointer>

#include <cstring>
#include <memory>

#include <time.h>

namespace utility {
namespace logs {

namespace {

// Looked up once, when the library is loaded.
const QMetaMethod loggingSignal = QMetaMethod::fromSignal(&classlogs::logging);
const QMetaMethod recordSignal = QMetaMethod::fromSignal(&classlogs::recordLogged);

} // namespace

void classlogs::log(const QString &text, LogLevel logLevel, const QString &functionName, const char *fileName,
                    unsigned int lineNumber)
{
    detail::LoggerPrivate::logRecord(*this, text, logLevel, functionName, fileName, lineNumber, nullptr);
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
    const int interval = self.checkInterval;
    classlogs *const logger = processLogger(&self);
    LoggerPrivate &sinks = of(*logger);
    if (sinks.async.sink.on() && sinks.file.admits(level)) {
        queuedRecord(self, *logger, text, level, functionName, fileName, lineNumber, category);
        return;
    }

    // One clock query and one formatting serve every sink.
    Entry entry(format::currentMSecsSinceEpoch(), level, text, functionName, fileName, lineNumber);
    sinks.capture.describe(entry, category);
    {
        const QString categorised = entry.categoryInRecord
            ? QLatin1Char('[') + QString::fromUtf8(category) + QLatin1String("] ") + text
            : QString();
        const QString &message = entry.categoryInRecord ? categorised : text;
        if (self.detailedFormat)
            entry.buildDetailed(entry.msecs, level, message, functionName, lineNumber, fileName, self.functionNameWidth,
                                self.fileNameWidth);
        else
            entry.build(entry.msecs, level, message);
    }

    if (sinks.console.admits(level))
        sinks.console.write(entry);

    if (sinks.udp.admits(level)) {
        sinks.udp.write(entry);
        sinks.stream.write(entry);
    }

    // Without a receiver an emission has no effect: neither the timestamp as
    // a QDateTime (local time: costly) nor the value is made.
    if (format::admits(logger->verbositySignal, level)
        && (logger->isSignalConnected(loggingSignal) || logger->isSignalConnected(recordSignal))) {
        if (!emitRecord(*logger, entry))
            return;
    }

    if (sinks.file.admits(level))
        sinks.file.write(entry);

    sinks.file.checkSize(interval);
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
    const bool signalTakes = format::admits(logger.verbositySignal, level)
        && (logger.isSignalConnected(loggingSignal) || logger.isSignalConnected(recordSignal));
    const bool othersTake = sinks.console.admits(level) || sinks.udp.admits(level) || signalTakes;
    if (!othersTake && !category) {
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
