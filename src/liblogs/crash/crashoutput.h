// SPDX-License-Identifier: MIT
#pragma once

// Where a crash record goes and how it gets there: composed in a buffer made
// before any crash, then written with write(2) to the log file (opened by
// name, O_APPEND, so a rotation or removal meanwhile changes nothing), to
// standard output and (LIBLOGS_LOGCAT) to logcat. Private: not installed.

#include <QByteArray>

#include <csignal>

namespace utility {
namespace logs {
namespace detail {
namespace crash {

enum CrashSink {
    ToFile = 1,
    ToConsole = 2,
};

// The file the record goes to; empty or too long: none. The console's
// colour sequence before the record, and the tag of the logcat entries. Not
// reentrant: the caller keeps these from running at once (CrashRecords).
void setRecordFile(const QByteArray &path);
void setRecordConsole(bool colour, const QByteArray &logcatTag);

// What goes before the record's first line, written by the handler into the
// record's buffer (at most size bytes; local time is UTC + utcOffset seconds,
// the crash at nowMsecs): the ring of recent records. Async-signal-safe.
using Prelude = int (*)(char *buffer, int size, long utcOffset, long long nowMsecs);

// Composes the record of the crash (signal, info and context as the handler
// has them), after what prelude writes, and writes it to the sinks
// (CrashSink bits). Async-signal-safe.
void writeCrashRecord(int signal, const siginfo_t *info, const void *context, int sinks, Prelude prelude = nullptr);

} // namespace crash
} // namespace detail
} // namespace logs
} // namespace utility
