// classlogs: the record path. log() formats a record once and hands it to
// the console, UDP, signal and file sinks in that order, then the size-check
// trigger; the message handler turns Qt's messages into records. The console
// needs no semaphore (stdio locks each line); the UDP and file sinks take
// theirs in classlogs_udp.cpp and classlogs_files.cpp.

#include <liblogs/classlogs.h>

#include "androidsupport.h"
#include "classlogs_p.h"
#include "recordformat.h"
#include "semaphoreguard.h"
#include "syslogformat.h"

#include <QDateTime>
#include <QPointer>

#include <cstdio>
#include <iostream>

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
    explicit LogcatTag(const classlogs *logger)
    {
        const QString tag = android::logcatTag(logger ? detail::LoggerPrivate::of(*logger).logcatTag : QString(),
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
void writeLogcat(unsigned int level, const classlogs *logger, const char *data, int size)
{
    const int priority = android::priorityForLevel(level);
    const LogcatTag tag(logger);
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
#endif

// The console sink. logcat shows its own time and priority: it gets the
// record without the colour sequence.
void writeConsole(const classlogs *logger, unsigned int level, const format::RecordLine &line)
{
#ifdef LIBLOGS_LOGCAT
    if (logger->plainStdout)
        writeLogcat(level, logger, line.message(), line.messageSize() - 1);
    else
        writeLogcat(level, logger, line.record(), line.recordSize() - 1);
#else
    (void)level;
    if (logger->plainStdout)
        writeStdout(line.message(), line.messageSize());
    else
        writeStdout(line.console(), line.consoleSize());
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

} // namespace

void classlogs::log(const QString &text, LogLevel logLevel, const QString &functionName,
                    const char *fileName, unsigned int lineNumber)
{
    if (!ignoreMap.isEmpty() && format::isIgnored(ignoreMap, text, int(logLevel)))
        return;

    const detail::LogScope scope;
    const unsigned int level = static_cast<unsigned int>(logLevel);
    const int interval = checkInterval;
    const bool detailed = detailedFormat;

    // One clock query and one formatting serve every sink.
    const qint64 now = format::currentMSecsSinceEpoch();
    format::RecordLine line;
    if (detailed)
        line.buildDetailed(now, level, text, functionName, lineNumber, fileName, functionNameWidth,
                           fileNameWidth);
    else
        line.build(now, level, text);

    classlogs *logger = detail::processLogger(this);
    if (admits(logger->verbosityStdout, level))
        writeConsole(logger, level, line);

    if (admits(logger->verbosityUdp, level)) {
        const int offset = format::syslogMessageOffset(detailed);
        detail::udpSink(logger, line.record(), line.recordSize(), now, level, offset);
        logger->d->syslogStream.enqueue(now, format::syslogSeverity(level), line.record() + offset,
                                        line.recordSize() - offset - 1);
    }

    if (admits(logger->verbositySignal, level)) {
        QDateTime stamp = QDateTime::fromMSecsSinceEpoch(now, Qt::LocalTime);
        // A receiver may delete the logger, itself or through createInstance:
        // the record's remaining sinks go with it. Neither this object nor the
        // arguments (they may be its members) are touched after the signal.
        const QPointer<classlogs> alive(logger);
        Q_EMIT logger->logging(text, logLevel, functionName, fileName, lineNumber, stamp);
        if (!alive)
            return;
    }

    if (admits(logger->verbosityFile, level))
        detail::fileSink(logger, line.record(), line.recordSize());

    detail::sizeCheckTrigger(logger, interval);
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
    try {
        const LogLevel level = format::levelForMessageType(type);
        const QString function = format::functionNameFromSignature(context.function);
        const QString text = format::cutAtNul(msg);
        classlogs *const logger = instance;
        if (!logger || detail::messageWouldReenter()) {
            writeFallback(level, text);
            return;
        }
        logger->log(text, level, function, context.file, unsigned(context.line));
        // Qt aborts once this returns; buffered console text would be lost.
        if (type == QtFatalMsg)
            std::cout.flush();
    } catch (const std::exception &error) {
        const QString text = QStringLiteral("Exception ") + QString::fromUtf8(error.what());
#ifdef LIBLOGS_LOGCAT
        writeFallback(Exception, text);
#else
        qStdOut(0, text);
#endif
    }
}

} // namespace logs
} // namespace utility
