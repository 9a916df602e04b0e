// SPDX-License-Identifier: MIT
#pragma once

// One record as every sink takes it: its bytes, built once by log() (the
// RecordLine views: console, record, message, syslog MSG), and what it was
// made of. Refers to log()'s arguments: it lives for the one call. Private:
// not installed.

#include "record/recordformat.h"

#include <QString>
#include <QThread>

namespace utility {
namespace logs {
namespace detail {

class Entry : public format::RecordLine
{
public:
    Entry(qint64 msecs, unsigned int level, const QString &text, const QString &function, const char *file,
          unsigned int lineNumber) :
        msecs(msecs), level(level), text(text), function(function), file(file), lineNumber(lineNumber)
    { }
    Entry(const Entry &) = delete;
    Entry &operator=(const Entry &) = delete;

    // The syslog MSGID: the category, where the record text carries it.
    const char *msgId() const { return categoryInRecord ? category : nullptr; }
    // The thread that logs it; the sinks run in it.
    static quint64 thread() { return quint64(quintptr(QThread::currentThreadId())); }

    const qint64 msecs; // the instant: one clock reading, milliseconds since the epoch
    const unsigned int level;
    const QString &text; // the message as log() received it, without the category
    const QString &function;
    const char *const file; // may be null
    const unsigned int lineNumber;
    // The Qt category of a captured message; null for none and for "default".
    const char *category = nullptr;
    // Where it shows (classlogs::setQtCategories): in the record text
    // ("[category] " before the message), as the logcat tag.
    bool categoryInRecord = false;
    bool categoryAsTag = false;
};

} // namespace detail
} // namespace logs
} // namespace utility
