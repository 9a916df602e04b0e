// SPDX-License-Identifier: MIT
#pragma once

// Repeats folded (setFoldRepeats): a record that repeats the one before it
// (same text, level, function, file, line and category) within the window
// since that one was written is counted instead of written; the count comes
// out as one record "last record repeated N times" before the next record that
// is written, or when flushed (stopLogging, folding switched off). Done once,
// before every sink, in the record path. Private: not installed.
//
// Lock contract: its own mutex, a leaf: the count record is delivered by the
// caller after note() or flush() has returned.

#include <QByteArray>
#include <QMutex>
#include <QString>

#include <atomic>

namespace utility {
namespace logs {
namespace detail {

class RepeatFold
{
public:
    // A count to deliver: the repeated record's level and place, its last
    // repeat's instant, and how many repeats were folded.
    struct Count
    {
        quint64 repeats = 0;
        qint64 msecs = 0;
        unsigned int level = 0;
        QString function;
        QByteArray file;
        bool hasFile = false;
        unsigned int lineNumber = 0;
        QByteArray category;
        bool hasCategory = false;

        QString text() const;
    };

    bool active() const { return window.load(std::memory_order_relaxed) > 0; }
    // The window in milliseconds; 0 or less: off (what is pending is flushed
    // by the caller first).
    void setWindow(qint64 msecs) { window.store(msecs > 0 ? msecs : 0, std::memory_order_relaxed); }

    // A record that passed the filters: true when it is a repeat to fold.
    // Otherwise it becomes the record that later ones are compared with,
    // and pending gets the count of the repeats of the one before, if any.
    bool note(qint64 msecs, unsigned int level, const QString &text, const QString &function, const char *file,
              unsigned int lineNumber, const char *category, Count &pending);
    // The count of the repeats so far, if any; the next record is written.
    bool flush(Count &pending);

private:
    bool takeCount(Count &pending);

    std::atomic<qint64> window{0};
    QMutex mutex;
    bool hasLast = false;
    qint64 firstMsecs = 0; // the written record's instant: the window starts there
    qint64 lastMsecs = 0;
    quint64 repeats = 0;
    unsigned int level = 0;
    QString text;
    QString function;
    QByteArray file;
    bool hasFile = false;
    unsigned int lineNumber = 0;
    QByteArray category;
    bool hasCategory = false;
};

} // namespace detail
} // namespace logs
} // namespace utility
