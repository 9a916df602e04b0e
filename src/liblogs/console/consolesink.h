// SPDX-License-Identifier: MIT
#pragma once

// The console sink: standard output, or logcat in an Android build
// (LIBLOGS_LOGCAT). The choice is made once, when the library is built:
// stdoutconsole.cpp or logcatconsole.cpp defines what writes. Private: not
// installed.
//
// Lock contract: takes no lock of the library's, from any thread. Standard
// output keeps lines whole on its own (stdio locks each fwrite; off a terminal
// each line is one write(2)), and logcat takes each entry whole.

#include <liblogs/classlogs.h>

#include "record/entry.h"
#include "record/recordformat.h"
#include "sync/relaxedfield.h"

#include <QByteArray>
#include <QString>

#include <atomic>

namespace utility {
namespace logs {
namespace detail {

class ConsoleSink
{
public:
    // Reads its verbosity and the plain flag from owner, afresh for every
    // record: applications may set the public fields directly.
    explicit ConsoleSink(const classlogs &owner);
    ConsoleSink(const ConsoleSink &) = delete;
    ConsoleSink &operator=(const ConsoleSink &) = delete;

    bool admits(unsigned int level) const { return format::admits(loadRelaxed(owner.verbosityStdout), level); }
    // The record as the console shows it: its level's colour sequence, a
    // blank, the record and a line feed, or without the colour, or the
    // message alone (plainStdout); logcat gets no colour and no final line
    // feed, at the level's priority.
    void write(const Entry &entry);
    // The logger's end: a terminal that was sent a colour gets its own back.
    void stop();

    // Looks at whether standard output is a terminal again.
    void setColour(classlogs::ConsoleColour mode);
    void setLogcatTag(const QString &tag) { chosenTag = tag; }
    // The tag of the logcat entries: the one set, else the application's
    // name, else "liblogs".
    QString logcatTag() const;

    // Text that is no record (qStdOut): its bytes as they are; to logcat at
    // priority I with the tag of tagOwner (none: the default tag).
    static void writeText(const QByteArray &bytes, const ConsoleSink *tagOwner);
    // A Qt message that cannot become a record, as Qt's default output shows
    // it: on standard error, or in logcat.
    static void writeFallback(LogLevel level, const QString &text, const ConsoleSink *tagOwner);
    // What the message handler writes when it fails itself.
    static void writeHandlerFailure(const QString &text, const ConsoleSink *tagOwner);

private:
    const classlogs &owner;
    classlogs::ConsoleColour colour = classlogs::ColourAlways;
    // isatty(1) when the logger was made or the colour mode last set: off a
    // terminal each console line is written through before log() returns.
    bool terminal = false;
    // A colour sequence went to a terminal: stop() resets the colour there.
    std::atomic<bool> wroteColour{false};
    QString chosenTag;
};

} // namespace detail
} // namespace logs
} // namespace utility
