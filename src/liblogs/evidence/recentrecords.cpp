// SPDX-License-Identifier: MIT
#include "evidence/recentrecords.h"

#include "record/localtime.h"
#include "record/recordformat.h"
#include "sync/tsanannotations.h"

#include <QThread>

#include <algorithm>
#include <cstring>

namespace utility {
namespace logs {
namespace detail {

// One kept record: its scalars and where its parts lie in the arena (text
// and function as UTF-16 code units, then the file's and the category's
// bytes). seq is odd while a writer fills the slot, so that the crash
// handler, which reads without the lock, leaves a slot that changed: the
// writer makes it odd by an acquire read-modify-write and even by a release
// store, the reader reads it with acquire before the slot and with a release
// read-modify-write after it. Whichever of the reader's second look and the
// writer's first change comes first, a reader that saw any of the new bytes
// sees seq changed (no fence: ThreadSanitizer follows these). A slot dropped
// while its bytes may be written for another one (dropOldest while the ring
// is not full by count, take) is made odd the same way and stays odd until it
// is written again: a reader that read the ring's bounds before the drop
// leaves it too.
struct RecentRecords::Slot
{
    mutable std::atomic<quint32> seq{0};
    qint64 msecs = 0;
    quint32 level = 0;
    quint32 lineNumber = 0;
    quint32 offset = 0;
    quint32 textUnits = 0;
    quint32 functionUnits = 0;
    quint32 fileBytes = 0;
    quint32 categoryBytes = 0;
    bool hasFile = false;
};

// Made whole by configure(): nothing here grows afterwards. The records'
// parts lie in the arena in the order of the records, circularly: a part that
// would cross the arena's end starts again at 0.
struct RecentRecords::Storage
{
    Storage(int count, quint32 bytes) :
        capacity(count), arenaSize(bytes), records(new Slot[size_t(count)]), words(new quint64[bytes / 8])
    { }
    char *arena() const { return reinterpret_cast<char *>(words.get()); }
    // The slot i places after first (unsigned: no signed division helper on 32-bit ARM).
    Slot &at(int i) const { return records[unsigned(first.load(std::memory_order_relaxed) + i) % unsigned(capacity)]; }

    // Where need bytes go, or false when the oldest record has to go first.
    bool place(quint32 need, quint32 &at)
    {
        if (count.load(std::memory_order_relaxed) == 0) {
            head = 0;
            at = 0;
            return need <= arenaSize;
        }
        const quint32 oldest = records[first.load(std::memory_order_relaxed)].offset;
        if (oldest < head) { // in use: [oldest, head)
            if (head + need <= arenaSize) {
                at = head;
                return true;
            }
            if (need <= oldest) {
                at = 0;
                return true;
            }
            return false;
        }
        // In use: [oldest, end) and [0, head); full when they meet.
        if (oldest > head && head + need <= oldest) {
            at = head;
            return true;
        }
        return false;
    }
    void dropOldest()
    {
        if (count.load(std::memory_order_relaxed) != capacity)
            records[first.load(std::memory_order_relaxed)].seq.fetch_add(1, std::memory_order_acquire);
        first.store(int(unsigned(first.load(std::memory_order_relaxed) + 1) % unsigned(capacity)),
                    std::memory_order_relaxed);
        count.store(count.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    }

    const int capacity;
    const quint32 arenaSize;
    const std::unique_ptr<Slot[]> records;
    const std::unique_ptr<quint64[]> words;
    // Written under the lock; atomics for the crash handler's reading.
    std::atomic<int> first{0};
    std::atomic<int> count{0};
    quint32 head = 0;
};

namespace {

constexpr quint32 maxFunctionUnits = 256;
constexpr quint32 maxFileBytes = 512;
constexpr quint32 maxCategoryBytes = 128;

quint32 roundUp8(quint32 n)
{
    return (n + 7) & ~quint32(7);
}

quint32 boundedLength(const char *s, quint32 limit)
{
    quint32 n = 0;
    while (s && n < limit && s[n] != '\0')
        ++n;
    return n;
}

// Text into a fixed buffer, cut where it ends.
struct Out
{
    char *buffer;
    int size;
    int length = 0;

    void put(char c)
    {
        if (length < size)
            buffer[length++] = c;
    }
    void put(const char *s, int n)
    {
        for (int i = 0; i < n; ++i)
            put(s[i]);
    }
    void two(int value)
    {
        put(char('0' + value / 10 % 10));
        put(char('0' + value % 10));
    }
    // UTF-16 as UTF-8; a lone surrogate becomes U+FFFD.
    void utf8(const char16_t *units, quint32 n)
    {
        for (quint32 i = 0; i < n; ++i) {
            char32_t c = units[i];
            if (c >= 0xd800 && c < 0xdc00 && i + 1 < n && units[i + 1] >= 0xdc00 && units[i + 1] < 0xe000) {
                c = 0x10000 + ((c - 0xd800) << 10) + (units[i + 1] - 0xdc00);
                ++i;
            } else if (c >= 0xd800 && c < 0xe000) {
                c = 0xfffd;
            }
            if (c < 0x80) {
                put(char(c));
            } else if (c < 0x800) {
                put(char(0xc0 | (c >> 6)));
                put(char(0x80 | (c & 0x3f)));
            } else if (c < 0x10000) {
                put(char(0xe0 | (c >> 12)));
                put(char(0x80 | ((c >> 6) & 0x3f)));
                put(char(0x80 | (c & 0x3f)));
            } else {
                put(char(0xf0 | (c >> 18)));
                put(char(0x80 | ((c >> 12) & 0x3f)));
                put(char(0x80 | ((c >> 6) & 0x3f)));
                put(char(0x80 | (c & 0x3f)));
            }
        }
    }
    // "yyyy-MM-dd HH:mm:ss.zzz" of msecs at offset seconds east of UTC,
    // without the C library's zone code, as the crash record's head.
    void timestamp(qint64 msecs, long offset)
    {
        const qint64 seconds = msecs >= 0 ? msecs / 1000 : (msecs - 999) / 1000;
        const int millis = int(msecs - seconds * 1000);
        char text[format::localSecondLength];
        format::civilText((long long)(seconds + offset), text);
        put(text, format::localSecondLength);
        put('.');
        put(char('0' + millis / 100));
        two(millis % 100);
    }
};

} // namespace

RecentRecords::RecentRecords() = default;

RecentRecords::~RecentRecords()
{
    delete storage.load(std::memory_order_relaxed);
    delete retired;
}

void RecentRecords::lock() const
{
    for (int spins = 0; busy.test_and_set(std::memory_order_acquire); ++spins) {
        if (spins >= 64)
            QThread::yieldCurrentThread();
    }
}

void RecentRecords::unlock() const
{
    busy.clear(std::memory_order_release);
}

void RecentRecords::configure(int count, unsigned int level)
{
    count = std::min(count, maxCount);
    Storage *const made = count > 0 ? new Storage(count, quint32(count) * bytesPerRecord + 64 * 1024) : nullptr;
    lock();
    Storage *const old = storage.exchange(made, std::memory_order_acq_rel);
    Storage *const freed = retired;
    retired = old;
    limit.store(made ? level + 1 : 0, std::memory_order_relaxed);
    unlock();
    delete freed;
}

void RecentRecords::keep(qint64 msecs, unsigned int level, const QString &text, const QString &function,
                         const char *file, unsigned int lineNumber, const char *category)
{
    const quint32 functionUnits = std::min(quint32(function.size()), maxFunctionUnits);
    const quint32 fileBytes = boundedLength(file, maxFileBytes);
    const quint32 categoryBytes = boundedLength(category, maxCategoryBytes);
    const quint32 fixed = 2 * functionUnits + fileBytes + categoryBytes;
    quint32 textUnits = quint32(text.size());
    lock();
    Storage *const s = storage.load(std::memory_order_relaxed);
    if (!s) {
        unlock();
        return;
    }
    if (fixed + 2 * quint64(textUnits) > s->arenaSize) {
        textUnits = (s->arenaSize - fixed) / 2;
        if (textUnits > 0 && text.at(int(textUnits) - 1).isHighSurrogate())
            --textUnits;
    }
    const quint32 need = roundUp8(2 * textUnits + fixed);
    quint32 at = 0;
    while (s->count.load(std::memory_order_relaxed) == s->capacity || !s->place(need, at))
        s->dropOldest();
    Slot &slot = s->at(s->count.load(std::memory_order_relaxed));
    quint32 seq = slot.seq.load(std::memory_order_relaxed);
    if ((seq & 1) == 0)
        seq = slot.seq.fetch_add(1, std::memory_order_acquire) + 1;
    slot.msecs = msecs;
    slot.level = level;
    slot.lineNumber = lineNumber;
    slot.offset = at;
    slot.textUnits = textUnits;
    slot.functionUnits = functionUnits;
    slot.fileBytes = fileBytes;
    slot.categoryBytes = categoryBytes;
    slot.hasFile = file != nullptr;
    char *out = s->arena() + at;
    std::memcpy(out, text.constData(), 2 * size_t(textUnits));
    out += 2 * textUnits;
    std::memcpy(out, function.constData(), 2 * size_t(functionUnits));
    out += 2 * functionUnits;
    if (fileBytes)
        std::memcpy(out, file, fileBytes);
    out += fileBytes;
    if (categoryBytes)
        std::memcpy(out, category, categoryBytes);
    slot.seq.store(seq + 1, std::memory_order_release);
    s->head = at + need;
    s->count.store(s->count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    unlock();
}

QVector<KeptRecord> RecentRecords::take()
{
    QVector<KeptRecord> records;
    lock();
    Storage *const s = storage.load(std::memory_order_relaxed);
    const int count = s ? s->count.load(std::memory_order_relaxed) : 0;
    records.reserve(count);
    for (int i = 0; i < count; ++i) {
        const Slot &slot = s->at(i);
        const char *in = s->arena() + slot.offset;
        KeptRecord record;
        record.msecs = slot.msecs;
        record.level = slot.level;
        record.lineNumber = slot.lineNumber;
        record.text = QString(reinterpret_cast<const QChar *>(in), int(slot.textUnits));
        in += 2 * slot.textUnits;
        record.function = QString(reinterpret_cast<const QChar *>(in), int(slot.functionUnits));
        in += 2 * slot.functionUnits;
        record.file = QByteArray(in, int(slot.fileBytes));
        record.hasFile = slot.hasFile;
        in += slot.fileBytes;
        record.category = QByteArray(in, int(slot.categoryBytes));
        records.append(std::move(record));
        slot.seq.fetch_add(1, std::memory_order_acquire);
    }
    if (s) {
        s->first.store(0, std::memory_order_relaxed);
        s->count.store(0, std::memory_order_relaxed);
        s->head = 0;
    }
    unlock();
    return records;
}

int RecentRecords::size() const
{
    lock();
    const Storage *const s = storage.load(std::memory_order_relaxed);
    const int count = s ? s->count.load(std::memory_order_relaxed) : 0;
    unlock();
    return count;
}

namespace {

// The bytes Out::utf8 writes for n code units.
quint32 utf8Length(const char16_t *units, quint32 n)
{
    quint32 length = 0;
    for (quint32 i = 0; i < n; ++i) {
        const char16_t c = units[i];
        if (c < 0x80)
            length += 1;
        else if (c < 0x800)
            length += 2;
        else if (c >= 0xd800 && c < 0xdc00 && i + 1 < n && units[i + 1] >= 0xdc00 && units[i + 1] < 0xe000) {
            length += 4;
            ++i;
        } else
            length += 3;
    }
    return length;
}

} // namespace

int RecentRecords::writeForCrash(char *buffer, int size, long utcOffset, long long nowMsecs) const
{
    const Storage *const s = storage.load(std::memory_order_acquire);
    if (!s || size <= 0)
        return 0;
    const UnreportedReads seqlock;
    const int first = s->first.load(std::memory_order_relaxed);
    const int count = std::min(s->count.load(std::memory_order_relaxed), s->capacity);
    if (count <= 0)
        return 0;
    const auto slotAt
        = [s, first](int i) -> const Slot & { return s->records[unsigned(first + i) % unsigned(s->capacity)]; };
    // One look at a slot's bounds, checked before any arena byte is read by
    // them: a writer may change the slot meanwhile.
    struct Bounds
    {
        quint32 offset, textUnits, functionUnits, fileBytes, categoryBytes;
    };
    const auto boundsOf = [s](const Slot &slot, Bounds &b) {
        b.offset = __atomic_load_n(&slot.offset, __ATOMIC_RELAXED);
        b.textUnits = __atomic_load_n(&slot.textUnits, __ATOMIC_RELAXED);
        b.functionUnits = __atomic_load_n(&slot.functionUnits, __ATOMIC_RELAXED);
        b.fileBytes = __atomic_load_n(&slot.fileBytes, __ATOMIC_RELAXED);
        b.categoryBytes = __atomic_load_n(&slot.categoryBytes, __ATOMIC_RELAXED);
        return quint64(b.offset) + 2 * quint64(b.textUnits) + 2 * quint64(b.functionUnits) + b.fileBytes
            + b.categoryBytes
            <= s->arenaSize;
    };
    // The newest records that fit, with room for the header line.
    constexpr int headerRoom = 80;
    qint64 room = size - headerRoom;
    int from = count;
    while (from > 0) {
        Bounds b;
        if (!boundsOf(slotAt(from - 1), b))
            break;
        const qint64 line = 32 + (b.categoryBytes ? b.categoryBytes + 3 : 0)
            + utf8Length(reinterpret_cast<const char16_t *>(s->arena() + b.offset), b.textUnits);
        if (line > room)
            break;
        room -= line;
        --from;
    }
    if (from == count)
        return 0;

    Out out{buffer, size};
    out.timestamp(nowMsecs, utcOffset);
    const QLatin1String info = format::levelLabel(4);
    out.put('[');
    out.put(info.data(), info.size());
    out.put("] Recent records: ", 18);
    char digits[12];
    int n = 0;
    for (unsigned int left = unsigned(count - from); n == 0 || left != 0; left /= 10)
        digits[n++] = char('0' + left % 10);
    while (n > 0)
        out.put(digits[--n]);
    out.put(", oldest first\n", 15);
    for (int i = from; i < count; ++i) {
        const Slot &slot = slotAt(i);
        const quint32 seq = slot.seq.load(std::memory_order_acquire);
        Bounds b;
        if ((seq & 1) || !boundsOf(slot, b))
            continue;
        const int start = out.length;
        const char *const in = s->arena() + b.offset;
        out.timestamp(slot.msecs, utcOffset);
        const QLatin1String label = format::levelLabel(slot.level);
        out.put('[');
        out.put(label.data(), label.size());
        out.put("] ", 2);
        if (b.categoryBytes) {
            out.put('[');
            out.put(in + 2 * (b.textUnits + b.functionUnits) + b.fileBytes, int(b.categoryBytes));
            out.put("] ", 2);
        }
        out.utf8(reinterpret_cast<const char16_t *>(in), b.textUnits);
        out.put('\n');
        if (slot.seq.fetch_add(0, std::memory_order_release) != seq)
            out.length = start;
    }
    return out.length;
}

} // namespace detail
} // namespace logs
} // namespace utility
