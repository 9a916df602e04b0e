// SPDX-License-Identifier: MIT
// The console on standard output: every build but the Android one.
#include "console/consolesink.h"

#include "file/writeall.h"

#include <cstdio>
#include <iostream>

#include <stdio_ext.h>
#include <unistd.h>

namespace utility {
namespace logs {
namespace detail {

namespace {

bool stdoutIsTerminal()
{
    return isatty(STDOUT_FILENO) == 1;
}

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
    writeAll(STDOUT_FILENO, data, size); // failing as a stream would: the line is lost
}

} // namespace

ConsoleSink::ConsoleSink(const classlogs &owner) : owner(owner), terminal(stdoutIsTerminal()) { }

void ConsoleSink::setColour(classlogs::ConsoleColour mode)
{
    colour = mode;
    terminal = stdoutIsTerminal();
}

void ConsoleSink::write(const Entry &entry)
{
    const char *data = entry.message();
    int size = entry.messageSize();
    if (!owner.plainStdout) {
        if (colour == classlogs::ColourAlways || (colour == classlogs::ColourAutomatic && terminal)) {
            data = entry.console();
            size = entry.consoleSize();
            if (terminal && !wroteColour.load(std::memory_order_relaxed))
                wroteColour = true;
        } else {
            data = entry.record();
            size = entry.recordSize();
        }
    }
    if (terminal)
        writeStdout(data, size);
    else
        writeThrough(data, size);
}

void ConsoleSink::stop()
{
    // The terminal keeps the last colour set, past the program's end.
    if (wroteColour) {
        std::cout.write("\x1b[0m", 4);
        std::cout.flush();
    }
}

void ConsoleSink::writeText(const QByteArray &bytes, const ConsoleSink *)
{
    writeStdout(bytes.constData(), bytes.size());
}

void ConsoleSink::writeFallback(LogLevel, const QString &text, const ConsoleSink *)
{
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
}

void ConsoleSink::writeHandlerFailure(const QString &text, const ConsoleSink *tagOwner)
{
    writeText(text.toUtf8(), tagOwner);
}

} // namespace detail
} // namespace logs
} // namespace utility
