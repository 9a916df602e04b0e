// SPDX-License-Identifier: MIT
#pragma once

// Pure pieces of the Android build: the logcat priority of a level, the tag,
// the cutting of a record into logcat entries, and the log folder below the
// app data location. They need no Android and are tested on every build; the
// calls to logcat itself sit behind LIBLOGS_LOGCAT in classlogs_record.cpp.

#include <QString>

namespace utility {
namespace logs {
namespace android {

// android_LogPriority of <android/log.h>, a fixed ABI (checked against the
// header where it is included).
enum Priority {
    PriorityVerbose = 2,
    PriorityDebug = 3,
    PriorityInfo = 4,
    PriorityWarn = 5,
    PriorityError = 6,
    PriorityFatal = 7,
};

// Fatal -> FATAL, Exception and Error -> ERROR, Warning -> WARN, Info -> INFO,
// Debug -> DEBUG, Verbose and any level beyond it -> VERBOSE.
Priority priorityForLevel(unsigned int level);

// The tag set with setLogcatTag, else the application's name, else "liblogs".
QString logcatTag(const QString &chosenTag, const QString &applicationName);

// logcat keeps at most this many text bytes of one entry, less the tag: its
// payload (4068 bytes) holds the priority, the tag and the text, each string
// with its NUL.
constexpr int maxEntryBytes = 4000;
int entryLimit(int tagBytes);

// The next entry of size bytes of UTF-8 text: its length, at most limit, and
// how many bytes it uses up (one more when it ends at a line feed, which the
// entry leaves out: every entry is a line of its own in logcat). A cut falls
// after the last line feed within reach, else before the limit but never
// inside a UTF-8 sequence.
struct Entry
{
    int length;
    int consumed;
};
Entry nextEntry(const char *data, int size, int limit);

// The log folder as the file sink uses it: an absolute folder as given, a
// relative one below base (the app data location); with an empty base, as
// given.
QString logFolderBelow(const QString &folder, const QString &base);

} // namespace android
} // namespace logs
} // namespace utility
