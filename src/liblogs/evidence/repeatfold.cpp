// SPDX-License-Identifier: MIT
#include "evidence/repeatfold.h"

#include <cstring>

namespace utility {
namespace logs {
namespace detail {

namespace {

// Null and empty are kept apart: a null s matches only a kept null, and "" only a kept "".
bool sameBytes(const QByteArray &kept, bool hasKept, const char *s)
{
    if (!s)
        return !hasKept;
    return hasKept && std::strcmp(kept.constData(), s) == 0;
}

} // namespace

QString RepeatFold::Count::text() const
{
    return QStringLiteral("last record repeated %1 times").arg(repeats);
}

bool RepeatFold::note(qint64 msecs, unsigned int recordLevel, const QString &recordText, const QString &recordFunction,
                      const char *recordFile, unsigned int recordLine, const char *recordCategory, Count &pending)
{
    const QMutexLocker locker(&mutex);
    // The window runs from the written record, not the last repeat, so a steady stream still
    // surfaces: with window 1000 and a record written at 0, repeats at 400 and 900 fold, and one
    // at 1000 is written, with pending.repeats 2.
    if (hasLast && recordLevel == level && recordLine == lineNumber && recordText == text
        && msecs - firstMsecs < window.load(std::memory_order_relaxed) && recordFunction == function
        && sameBytes(file, hasFile, recordFile) && sameBytes(category, hasCategory, recordCategory)) {
        ++repeats;
        lastMsecs = msecs;
        return true;
    }
    // Has to come before the assignments below, which overwrite the fields that the count copies.
    takeCount(pending);
    hasLast = true;
    firstMsecs = msecs;
    lastMsecs = msecs;
    level = recordLevel;
    text = recordText;
    function = recordFunction;
    hasFile = recordFile != nullptr;
    file = hasFile ? QByteArray(recordFile) : QByteArray();
    lineNumber = recordLine;
    hasCategory = recordCategory != nullptr;
    category = hasCategory ? QByteArray(recordCategory) : QByteArray();
    return false;
}

bool RepeatFold::flush(Count &pending)
{
    const QMutexLocker locker(&mutex);
    const bool counted = takeCount(pending);
    // With no record to compare with, even an identical next one is written and starts a new
    // window.
    hasLast = false;
    return counted;
}

// The caller holds the mutex. Zeroing repeats keeps a count from being delivered twice.
bool RepeatFold::takeCount(Count &pending)
{
    if (!hasLast || repeats == 0) {
        // The other fields of pending stay as they were.
        pending.repeats = 0;
        return false;
    }
    pending.repeats = repeats;
    pending.msecs = lastMsecs;
    pending.level = level;
    pending.function = function;
    pending.file = file;
    pending.hasFile = hasFile;
    pending.lineNumber = lineNumber;
    pending.category = category;
    pending.hasCategory = hasCategory;
    repeats = 0;
    return true;
}

} // namespace detail
} // namespace logs
} // namespace utility
