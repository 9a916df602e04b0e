// SPDX-License-Identifier: MIT
#pragma once

// The ring of recent records (setRecentRecords): the last records that the
// log file did not take, copied raw into buffers made when the ring is set up
// (no formatting, no allocation per record), formatted only when they are
// written: into the file on a trigger record or on request (take), or by the
// crash handler (writeForCrash), which reads the same buffers without a lock
// and without allocating. Private: not installed.
//
// Lock contract: keep(), take() and configure() take the ring's own spin
// lock (a leaf: nothing is called while it is held); writeForCrash() takes
// none.

#include <QByteArray>
#include <QString>
#include <QVector>

#include <atomic>
#include <memory>

namespace utility {
namespace logs {
namespace detail {

// One record taken out of the ring, for the file.
struct KeptRecord
{
    qint64 msecs = 0;
    unsigned int level = 0;
    unsigned int lineNumber = 0;
    QString text;
    QString function;
    QByteArray file;
    bool hasFile = false;
    QByteArray category; // empty: none shown in the record text
};

class RecentRecords
{
public:
    static constexpr int maxCount = 100000;
    // Bytes of the arena per record: text, function, file and category.
    static constexpr int bytesPerRecord = 512;

    RecentRecords();
    ~RecentRecords();
    RecentRecords(const RecentRecords &) = delete;
    RecentRecords &operator=(const RecentRecords &) = delete;

    // Drops what is kept; count 0 switches the ring off.
    void configure(int count, unsigned int level);
    void setTrigger(unsigned int level) { trigger.store(level, std::memory_order_relaxed); }

    bool active() const { return limit.load(std::memory_order_relaxed) != 0; }
    // One more than the least severe level kept; 0: off.
    unsigned int threshold() const { return limit.load(std::memory_order_relaxed); }
    bool keeps(unsigned int level) const { return level < limit.load(std::memory_order_relaxed); }
    bool triggers(unsigned int level) const { return active() && level <= trigger.load(std::memory_order_relaxed); }

    // A record as log() received it; category null or the one its record
    // text shows. Parts beyond the arena are cut (the function, file and
    // category first to a few hundred bytes, then the text).
    void keep(qint64 msecs, unsigned int level, const QString &text, const QString &function, const char *file,
              unsigned int lineNumber, const char *category);
    // Everything kept, oldest first; the ring is empty afterwards.
    QVector<KeptRecord> take();
    int size() const;

    // A header line (at nowMsecs, "Recent records: N, oldest first"), then the
    // newest kept records that fit, oldest first, in the short layout
    // ("timestamp[LABEL] message\n", the category before the message as the
    // record shows it), into buffer; the local time is UTC + utcOffset
    // seconds. For the crash handler: no lock, no allocation; a record being
    // written meanwhile is left out. Returns the bytes written, 0 when the
    // ring is empty.
    int writeForCrash(char *buffer, int size, long utcOffset, long long nowMsecs) const;

private:
    struct Slot;
    struct Storage;
    void lock() const;
    void unlock() const;

    mutable std::atomic_flag busy = ATOMIC_FLAG_INIT;
    std::atomic<unsigned int> limit{0};
    std::atomic<unsigned int> trigger{2}; // Error
    std::atomic<Storage *> storage{nullptr};
    // The storage replaced last, freed one replacement later: a crash handler
    // that was reading it meanwhile does not read freed memory.
    Storage *retired = nullptr;
};

} // namespace detail
} // namespace logs
} // namespace utility
