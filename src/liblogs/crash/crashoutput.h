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

// Composes the record of the crash (signal, info and context as the handler
// has them) and writes it to the sinks (CrashSink bits). Async-signal-safe.
void writeCrashRecord(int signal, const siginfo_t *info, const void *context, int sinks);

} // namespace crash
} // namespace detail
} // namespace logs
} // namespace utility
