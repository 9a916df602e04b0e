// SPDX-License-Identifier: MIT
// classlogs: the record path. log() formats a record once and hands it to
// the console, UDP, signal and file sinks in that order, then the size-check
// trigger; the message handler turns Qt's messages into records. The console
// needs no semaphore (stdio locks each line); the UDP and file sinks take
// theirs in classlogs_udp.cpp and classlogs_files.cpp.

#include <liblogs/classlogs.h>

#include "console/androidsupport.h"
#include "crash/crashrecord.h"
#include "logger/classlogs_p.h"
#include "net/syslogformat.h"
#include "record/recordformat.h"
#include "sync/semaphoreguard.h"

#include <QDateTime>
#include <QMetaMethod>
#include <QPointer>
#include <QThread>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#ifndef LIBLOGS_LOGCAT
#include <stdio_ext.h>
#include <unistd.h>
#endif

#ifdef LIBLOGS_LOGCAT
#include <android/log.h>

#include <QCoreApplication>
#include <QVarLengthArray>

#include <cstring>
#endif

namespace utility {
namespace logs {

using format::admits;

namespace {

#ifdef LIBLOGS_LOGCAT
constexpr bool samePriority(android::Priority ours, android_LogPriority theirs)
{
    return int(ours) == int(theirs);
}
static_assert(samePriority(android::PriorityVerbose, ANDROID_LOG_VERBOSE)
                  && samePriority(android::PriorityDebug, ANDROID_LOG_DEBUG)
                  && samePriority(android::PriorityInfo, ANDROID_LOG_INFO)
                  && samePriority(android::PriorityWarn, ANDROID_LOG_WARN)
                  && samePriority(android::PriorityError, ANDROID_LOG_ERROR)
                  && samePriority(android::PriorityFatal, ANDROID_LOG_FATAL),
              "android::Priority must match <android/log.h>");

// The tag of a logger (none: no logger exists) as NUL-terminated UTF-8, on the
// stack: the record path allocates nothing for it.
class LogcatTag
{
public:
    explicit LogcatTag(const classlogs *logger, const char *category = nullptr)
    {
        const QString tag = category
            ? QString::fromUtf8(category)
            : android::logcatTag(logger ? detail::LoggerPrivate::of(*logger).logcatTag : QString(),
                                 QCoreApplication::applicationName());
        bytes.resize(3 * tag.size() + 1);
        char *const end = format::encodeUtf8(tag, bytes.data());
        *end = '\0';
        size = int(end - bytes.data());
    }
    const char *text() const { return bytes.constData(); }
    int length() const { return size; }

private:
    QVarLengthArray<char, 96> bytes;
    int size = 0;
};

// One text as logcat entries of the same priority and tag, in order: logcat
// would drop whatever lies beyond the size of one entry.
void writeLogcat(unsigned int level, const classlogs *logger, const char *data, int size,
                 const char *category = nullptr)
{
    const int priority = android::priorityForLevel(level);
    const LogcatTag tag(logger, category);
    const int limit = android::entryLimit(tag.length());
    char entry[android::maxEntryBytes + 1];
    do {
        const android::Entry next = android::nextEntry(data, size, limit);
        std::memcpy(entry, data, size_t(next.length));
        entry[next.length] = '\0';
        __android_log_write(priority, tag.text(), entry);
        data += next.consumed;
        size -= next.consumed;
    } while (size > 0);
}

// Console text without one final line feed: every entry is a line of logcat.
int withoutFinalLineFeed(const char *data, int size)
{
    return size > 0 && data[size - 1] == '\n' ? size - 1 : size;
}
#else
void writeStdout(const char *data, int size)
{
    // One write per line: with stdio synchronisation each is one fwrite, which
    // stdio locks, so lines of concurrent threads never interleave.
    std::cout.write(data, size);
}

// Off a terminal stdio would hold the line in its buffer, to be lost by a
// crash or a kill: one write(2) per line, whole, before log() returns. Text
// the application left in stdio's buffer goes first, so the order stays.
void writeThrough(const char *data, int size)
{
    if (__fpending(stdout) != 0)
        std::fflush(stdout);
    while (size > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, data, size_t(size));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return; // as a failing stream would: the line is lost
        }
        data += written;
        size -= int(written);
    }
}
#endif

// The console sink. logcat shows its own time and priority: it gets the
// record without the colour sequence.
void writeConsole(classlogs *logger, unsigned int level, const format::RecordLine &line, const char *category)
{
#ifdef LIBLOGS_LOGCAT
    if (!(detail::LoggerPrivate::of(*logger).qtCategories & classlogs::CategoryAsLogcatTag))
        category = nullptr;
    if (logger->plainStdout)
        writeLogcat(level, logger, line.message(), line.messageSize() - 1, category);
    else
        writeLogcat(level, logger, line.record(), line.recordSize() - 1, category);
#else
    (void)level;
    (void)category;
    detail::LoggerPrivate &p = detail::LoggerPrivate::of(*logger);
    const bool terminal = p.stdoutIsTerminal;
    const char *data = line.message();
    int size = line.messageSize();
    if (!logger->plainStdout) {
        const classlogs::ConsoleColour mode = p.consoleColour;
        if (mode == classlogs::ColourAlways || (mode == classlogs::ColourAutomatic && terminal)) {
            data = line.console();
            size = line.consoleSize();
            if (terminal && !p.wroteColourToTerminal.load(std::memory_order_relaxed))
                p.wroteColourToTerminal = true;
        } else {
            data = line.record();
            size = line.recordSize();
        }
    }
    if (terminal)
        writeStdout(data, size);
    else
        writeThrough(data, size);
#endif
}

// A Qt message that cannot become a record (no logger, or raised from inside
// log() or a sink) goes to standard error as Qt's default output would show it
// (to logcat in a logcat build, as Qt's default output on Android does).
void writeFallback(LogLevel level, const QString &text)
{
#ifdef LIBLOGS_LOGCAT
    const QByteArray bytes = text.toUtf8();
    writeLogcat(unsigned(level), classlogs::instance, bytes.constData(), bytes.size());
#else
    (void)level;
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
#endif
}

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

    const detail::LogScope scope;
    detail::crash::prepareThread();
    const unsigned int level = static_cast<unsigned int>(logLevel);
    const int interval = self.checkInterval;
    const bool detailed = self.detailedFormat;
    classlogs *logger = detail::processLogger(&self);
    const LoggerPrivate &p = of(*logger);

    // "default" is the category of every uncategorised Qt message.
    if (category && std::strcmp(category, "default") == 0)
        category = nullptr;
    const bool categoryInRecord = category && (p.qtCategories & classlogs::CategoryInRecord);

    // One clock query and one formatting serve every sink.
    const qint64 now = format::currentMSecsSinceEpoch();
    format::RecordLine line;
    {
        const QString categorised = categoryInRecord
            ? QLatin1Char('[') + QString::fromUtf8(category) + QLatin1String("] ") + text
            : QString();
        const QString &message = categoryInRecord ? categorised : text;
        if (detailed)
            line.buildDetailed(now, level, message, functionName, lineNumber, fileName, self.functionNameWidth,
                               self.fileNameWidth);
        else
            line.build(now, level, message);
    }

    if (admits(logger->verbosityStdout, level))
        writeConsole(logger, level, line, category);

    if (admits(logger->verbosityUdp, level)) {
        const int offset = format::syslogMessageOffset(detailed);
        const char *const msgId = categoryInRecord ? category : nullptr;
        detail::udpSink(logger, line.record(), line.recordSize(), now, level, offset, msgId);
        logger->d->syslogStream.enqueue(now, format::syslogSeverity(level), line.record() + offset,
                                        line.recordSize() - offset - 1, msgId);
    }

    // Without a receiver an emission has no effect: neither the timestamp as
    // a QDateTime (local time: costly) nor the value is made.
    if (admits(logger->verbositySignal, level)
        && (logger->isSignalConnected(loggingSignal) || logger->isSignalConnected(recordSignal))) {
        QDateTime stamp = QDateTime::fromMSecsSinceEpoch(now, Qt::LocalTime);
        // The value is made only for a receiver, and before logging: its
        // receivers may change or delete what the arguments refer to.
        std::unique_ptr<LogRecord> record;
        if (logger->isSignalConnected(recordSignal)) {
            record = std::make_unique<LogRecord>();
            record->text = text;
            record->level = logLevel;
            record->functionName = functionName;
            record->fileName = QString::fromUtf8(fileName);
            record->lineNumber = lineNumber;
            record->timestamp = stamp;
            record->category = category ? QString::fromUtf8(category) : QString();
            record->threadId = quint64(quintptr(QThread::currentThreadId()));
        }
        // A receiver may delete the logger, itself or through createInstance:
        // the record's remaining sinks go with it. Neither this object nor the
        // arguments (they may be its members) are touched after the signal.
        const QPointer<classlogs> alive(logger);
        Q_EMIT logger->logging(text, logLevel, functionName, fileName, lineNumber, stamp);
        if (!alive)
            return;
        if (record) {
            Q_EMIT logger->recordLogged(*record);
            if (!alive)
                return;
        }
    }

    if (admits(logger->verbosityFile, level))
        detail::fileSink(logger, line.record(), line.recordSize());

    detail::sizeCheckTrigger(logger, interval);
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
    const QByteArray bytes = text.toUtf8();
#ifdef LIBLOGS_LOGCAT
    // The console is logcat; text that ends no line there still is an entry.
    if (!bytes.isEmpty())
        writeLogcat(Info, instance, bytes.constData(), withoutFinalLineFeed(bytes.constData(), bytes.size()));
#else
    writeStdout(bytes.constData(), bytes.size());
#endif
}

void classlogs::messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    classlogs *const logger = instance;
    try {
        const LogLevel level = format::levelForMessageType(type);
        const QString function = format::functionNameFromSignature(context.function);
        const QString text = format::cutAtNul(msg);
        if (!logger || detail::messageWouldReenter()) {
            writeFallback(level, text);
        } else {
            detail::LoggerPrivate::logRecord(*logger, text, level, function, context.file, unsigned(context.line),
                                             context.category);
            // Qt aborts once this returns; buffered console text would be lost.
            if (type == QtFatalMsg)
                std::cout.flush();
        }
    } catch (const std::exception &error) {
        const QString text = QStringLiteral("Exception ") + QString::fromUtf8(error.what());
#ifdef LIBLOGS_LOGCAT
        writeFallback(Exception, text);
#else
        qStdOut(0, text);
#endif
    }
    // The logger may have gone meanwhile (a receiver deleted it): instance
    // is read again.
    if (classlogs *const current = instance) {
        const detail::LoggerPrivate &p = detail::LoggerPrivate::of(*current);
        if (p.chainPreviousHandler && p.previousHandler && p.previousHandler != messageHandler)
            p.previousHandler(type, context, msg);
    }
}

void detail::LoggerPrivate::installMessageHandler(classlogs &logger)
{
    const QtMessageHandler previous = qInstallMessageHandler(classlogs::messageHandler);
    if (previous != classlogs::messageHandler)
        of(logger).previousHandler = previous;
}

void detail::LoggerPrivate::removeMessageHandler(classlogs &logger)
{
    const LoggerPrivate &p = of(logger);
    qInstallMessageHandler(p.chainPreviousHandler ? p.previousHandler : nullptr);
}

} // namespace logs
} // namespace utility
