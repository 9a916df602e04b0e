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
#include "sync/relaxedfield.h"
#include "sync/semaphoreguard.h"

#include <QDateTime>
#include <QMetaMethod>
#include <QPointer>

#include <memory>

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
    if (format::admits(loadRelaxed(logger->verbositySignal), level)
        && (logger->isSignalConnected(loggingSignal) || logger->isSignalConnected(recordSignal))) {
        if (!emitRecord(*logger, entry))
            return;
    }

    if (sinks.file.admits(level))
        sinks.file.write(entry);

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
