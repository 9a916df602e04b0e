// SPDX-License-Identifier: MIT
#pragma once

// The local time of a record's second, the one cache of it: the record's
// timestamp text, the syslog timestamp's UTC offset and the crash record's
// head all come from here, so they always agree. Private: not installed.

#include <QtGlobal>

namespace utility {
namespace logs {
namespace format {

constexpr int localSecondLength = 19; // "yyyy-MM-dd HH:mm:ss"

// One second of local time: its text and its offset from UTC, made together.
struct LocalSecond
{
    qint64 second;                // seconds since the epoch
    char text[localSecondLength]; // "yyyy-MM-dd HH:mm:ss", the year modulo 10000
    long utcOffset;               // seconds east of UTC
};

// This thread's local time of second, made again whenever a record's second
// differs from the cached one (forwards, or backwards after the clock was set
// back), never otherwise. Making it calls tzset() and localtime_r(), as
// QDateTime does for local time, so the text is QDateTime's: tzset() takes up
// a changed TZ and, with TZ unset, a replaced zone file (glibc compares the
// file's identity and time; bionic reads the zone property again), so a new
// zone shows from the first record of the next second on. Offset changes
// inside a zone's rules (daylight saving) fall on whole seconds, so they show
// from their very instant.
const LocalSecond &localSecond(qint64 second);

// The UTC offset of the latest local second made by any thread, or 0 before
// the first: one relaxed load, for a signal handler, which may not call
// localtime_r (it takes a lock).
long latestUtcOffset();

// The text of localSecond from a local time in seconds since the epoch,
// without the C library (Hinnant's civil date): for a signal handler.
void civilText(long long localSeconds, char *out);

} // namespace format
} // namespace logs
} // namespace utility
