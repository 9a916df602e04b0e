// classlogs: the record path. log() formats a record once and hands it to
// the console, UDP, signal and file sinks in that order, then the size-check
// trigger; the message handler turns Qt's messages into records. The console
// needs no semaphore (stdio locks each line); the UDP and file sinks take
// theirs in classlogs_udp.cpp and classlogs_files.cpp.

#include <liblogs/classlogs.h>

#include "classlogs_p.h"
#include "recordformat.h"
#include "semaphoreguard.h"
#include "syslogformat.h"

#include <QDateTime>

#include <cstdio>
#include <iostream>

namespace utility {
namespace logs {

using format::admits;

namespace {

void writeStdout(const char *data, int size)
{
    // One write per line: with stdio synchronisation each is one fwrite, which
    // stdio locks, so lines of concurrent threads never interleave.
    std::cout.write(data, size);
}

// A Qt message that cannot become a record (no logger, or raised from inside
// log() or a sink) goes to standard error as Qt's default output would show it.
void writeFallback(const QString &text)
{
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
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

    classlogs *logger = processLogger();
    if (admits(logger->verbosityStdout, level)) {
        if (logger->plainStdout)
            writeStdout(line.message(), line.messageSize());
        else
            writeStdout(line.console(), line.consoleSize());
    }

    if (admits(logger->verbosityUdp, level))
        logger->udpSink(line.record(), line.recordSize(), now, level, format::syslogMessageOffset(detailed));

    if (admits(logger->verbositySignal, level)) {
        QDateTime stamp = QDateTime::fromMSecsSinceEpoch(now, Qt::LocalTime);
        emit logger->logging(text, logLevel, functionName, fileName, lineNumber, stamp);
        // A receiver may have replaced or destroyed the logger.
        logger = processLogger();
    }

    if (admits(logger->verbosityFile, level))
        logger->fileSink(line.record(), line.recordSize());

    logger->sizeCheckTrigger(interval);
}

void classlogs::qStdOut(int, QString text)
{
    const QByteArray bytes = text.toUtf8();
    writeStdout(bytes.constData(), bytes.size());
}

void classlogs::messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    try {
        const LogLevel level = format::levelForMessageType(type);
        const QString function = format::functionNameFromSignature(context.function);
        const QString text = format::cutAtNul(msg);
        classlogs *const logger = instance;
        if (!logger || detail::messageWouldReenter()) {
            writeFallback(text);
            return;
        }
        logger->log(text, level, function, context.file, unsigned(context.line));
        // Qt aborts once this returns; buffered console text would be lost.
        if (type == QtFatalMsg)
            std::cout.flush();
    } catch (const std::exception &error) {
        qStdOut(0, QStringLiteral("Exception ") + QString::fromUtf8(error.what()));
    }
}

} // namespace logs
} // namespace utility
