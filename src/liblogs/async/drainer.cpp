// SPDX-License-Identifier: MIT
#include "async/drainer.h"

#include "record/recordformat.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cstring>

namespace utility {
namespace logs {
namespace detail {
namespace async {

namespace {

// Milliseconds since the epoch of a clock reading, as the synchronous path
// takes them (seconds * 1000 + nanoseconds / 10^6).
qint64 msecsOf(std::int64_t nanos)
{
    std::int64_t seconds = nanos / 1000000000;
    std::int64_t rest = nanos % 1000000000;
    if (rest < 0) {
        rest += 1000000000;
        --seconds;
    }
    return qint64(seconds) * 1000 + rest / 1000000;
}

struct RingRange
{
    std::uint64_t read;
    std::uint64_t end;
};

// A ring's cursors as a replay may use them: aligned, in order, and no more
// than the ring apart; otherwise none of it.
RingRange checkedRange(const Buffer &buffer, std::uint32_t ring, std::uint64_t end)
{
    const std::uint64_t read = buffer.control(ring).read.load(std::memory_order_relaxed);
    if ((read & 7) != 0 || (end & 7) != 0 || end < read || end - read > buffer.ringBytes())
        return {read, read};
    return {read, end};
}

} // namespace

std::int64_t findWrittenPrefix(const QByteArray &window, const QByteArray &batch, bool &cutAtEnd)
{
    cutAtEnd = false;
    if (batch.isEmpty())
        return 0;
    const int firstEnd = batch.indexOf('\n');
    const QByteArray first = firstEnd < 0 ? batch : batch.left(firstEnd + 1);
    const int at = window.indexOf(first);
    if (at >= 0) {
        const int room = qMin(window.size() - at, batch.size());
        int same = 0;
        while (same < room && window[at + same] == batch[same])
            ++same;
        cutAtEnd = at + same == window.size();
        return same;
    }
    // The first line itself cut at the end of the file.
    for (int start = qMax(0, window.size() - first.size() + 1); start < window.size(); ++start) {
        if (start > 0 && window[start - 1] != '\n')
            continue;
        const int tail = window.size() - start;
        if (std::memcmp(window.constData() + start, first.constData(), std::size_t(tail)) == 0) {
            cutAtEnd = true;
            return tail;
        }
    }
    return 0;
}

namespace {

int formatRecordsWithin(const Buffer &buffer, const std::uint64_t *limit, std::int64_t budget, QByteArray &out,
                        std::uint64_t *reached, QVector<int> *recordEnds)
{
    const std::uint32_t rings = buffer.ringCount();
    const std::uint64_t mask = buffer.ringBytes() - 1;
    RingRange range[maxRings];
    DecodedRecord head[maxRings];
    bool has[maxRings];
    auto load = [&](std::uint32_t i) {
        // Pads only move the cursor.
        while (range[i].read < range[i].end) {
            const std::uint64_t offset = range[i].read & mask;
            const std::uint64_t available
                = qMin<std::uint64_t>(range[i].end - range[i].read, buffer.ringBytes() - offset);
            if (!decode(buffer.data(i) + offset, available, head[i])) {
                range[i].end = range[i].read; // not ours: the replay of this ring ends here
                break;
            }
            if (head[i].kind() != RecordPad)
                return true;
            range[i].read += head[i].head.bytes;
        }
        return false;
    };
    for (std::uint32_t i = 0; i < rings; ++i) {
        range[i] = checkedRange(buffer, i, limit[i]);
        has[i] = load(i);
    }
    int count = 0;
    format::RecordLine line;
    while (budget < 0 || out.size() < budget) {
        std::uint32_t next = rings;
        for (std::uint32_t i = 0; i < rings; ++i) {
            if (has[i] && (next == rings || head[i].head.nanos < head[next].head.nanos))
                next = i;
        }
        if (next == rings)
            break;
        const DecodedRecord &r = head[next];
        const qint64 msecs = msecsOf(r.head.nanos);
        if (r.kind() == RecordDropped) {
            line.build(msecs, r.head.level, droppedText(r.head.thread));
        } else if (r.detailed()) {
            const QByteArray file(r.file.constData(), r.file.size()); // NUL-terminated
            line.buildDetailed(msecs, r.head.level, r.text, r.function, r.detail.line, file.constData(),
                               r.detail.functionWidth, r.detail.fileWidth);
        } else {
            line.build(msecs, r.head.level, r.text);
        }
        out.append(line.record(), line.recordSize());
        if (recordEnds)
            recordEnds->append(out.size());
        ++count;
        range[next].read += r.head.bytes;
        has[next] = load(next);
    }
    for (std::uint32_t i = 0; i < rings; ++i)
        reached[i] = range[i].read;
    return count;
}

} // namespace

int formatRecords(const Buffer &buffer, const std::uint64_t *ends, QByteArray &out)
{
    std::uint64_t reached[maxRings] = {};
    return formatRecordsWithin(buffer, ends, -1, out, reached, nullptr);
}

int cutAtLimit(const QVector<int> &recordEnds, int from, std::int64_t knownSize, std::int64_t limit)
{
    const int end = recordEnds.isEmpty() ? from : recordEnds.last();
    if (knownSize < 0 || limit < 0)
        return end;
    for (const int recordEnd : recordEnds) {
        if (recordEnd > from && knownSize + (recordEnd - from) > limit)
            return recordEnd;
    }
    return end;
}

void Drainer::writeParts(int from, int count)
{
    InFlight &note = buffer.header().inFlight;
    const std::int64_t limit = target.limitBytes();
    while (from < batch.size()) {
        if (knownSize < 0 && limit >= 0)
            knownSize = target.currentSize();
        const int end = cutAtLimit(recordEnds, from, knownSize, limit);
        int records = 0;
        for (const int recordEnd : qAsConst(recordEnds))
            records += recordEnd > from && recordEnd <= end ? 1 : 0;
        note.offset = std::uint64_t(from);
        note.length = std::uint64_t(end - from);
        knownSize = target.writeBatch(batch.constData() + from, end - from, recordEnds.isEmpty() ? count : records,
                                      buffer.isShared() ? &note : nullptr);
        from = end;
        if (from < batch.size() || (knownSize >= 0 && limit >= 0 && knownSize > limit)) {
            target.afterBatch(true);
            knownSize = -1; // a new file, or another process's
        }
    }
}

bool Drainer::empty() const
{
    for (std::uint32_t i = 0; i < buffer.ringCount(); ++i) {
        const RingControl &c = buffer.control(i);
        if (c.read.load(std::memory_order_relaxed) != c.write.load(std::memory_order_acquire))
            return false;
    }
    return true;
}

void Drainer::finishInFlight()
{
    InFlight &note = buffer.header().inFlight;
    if (note.state.load(std::memory_order_acquire) == 0)
        return;
    const std::uint32_t rings = buffer.ringCount();
    std::uint64_t ends[maxRings] = {};
    for (std::uint32_t i = 0; i < rings; ++i)
        ends[i] = checkedRange(buffer, i, buffer.control(i).batchEnd).end;
    // Resized, not cleared: the capacity stays, so no batch frees a large
    // block (its munmap interrupts every thread of the process, the callers too).
    batch.resize(0);
    recordEnds.resize(0);
    std::uint64_t reached[maxRings] = {};
    const int count = formatRecordsWithin(buffer, ends, -1, batch, reached, &recordEnds);
    const std::int64_t from = std::int64_t(qMin<std::uint64_t>(note.offset, std::uint64_t(batch.size())));
    const QByteArray part = QByteArray::fromRawData(batch.constData() + from, int(batch.size() - from));
    bool cutAtEnd = false;
    const std::int64_t there = qMin<std::int64_t>(target.writtenPrefix(note, part, cutAtEnd), part.size());
    std::int64_t resume = from + there;
    if (!cutAtEnd && there < part.size() && there > 0) {
        // Cut inside the file, others' lines after it: the cut record again, whole.
        const int lineStart = batch.lastIndexOf('\n', int(resume) - 1) + 1;
        resume = qMax<std::int64_t>(from, lineStart);
    }
    if (resume < batch.size()) {
        // Resumed at a line's start: what ends the file is another write's
        // (the worker's own record, a rotation's, cut by the kill), and the
        // rest of the batch starts a line of its own.
        if (resume == 0 || batch.at(int(resume) - 1) == '\n')
            target.endCutLine();
        // The records from the one the kill cut on.
        QVector<int> rest;
        for (const int recordEnd : qAsConst(recordEnds)) {
            if (recordEnd > resume)
                rest.append(recordEnd);
        }
        recordEnds = rest;
        writeParts(int(resume), count);
    }
    for (std::uint32_t i = 0; i < rings; ++i)
        buffer.control(i).read.store(ends[i], std::memory_order_release);
    note.state.store(0, std::memory_order_release);
}

int Drainer::drainOnce(std::int64_t bytes)
{
    const std::uint32_t rings = buffer.ringCount();
    std::uint64_t limit[maxRings] = {};
    std::uint64_t reached[maxRings] = {};
    bool moved = false;
    for (std::uint32_t i = 0; i < rings; ++i)
        limit[i] = buffer.control(i).write.load(std::memory_order_acquire);
    // Resized, not cleared: the capacity stays, so no batch frees a large
    // block (its munmap interrupts every thread of the process, the callers too).
    batch.resize(0);
    recordEnds.resize(0);
    const int count = formatRecordsWithin(buffer, limit, bytes, batch, reached, &recordEnds);
    for (std::uint32_t i = 0; i < rings; ++i) {
        moved = moved || reached[i] != buffer.control(i).read.load(std::memory_order_relaxed);
        buffer.control(i).batchEnd = reached[i];
    }
    if (!moved)
        return 0;
    InFlight &note = buffer.header().inFlight;
    writeParts(0, count);
    for (std::uint32_t i = 0; i < rings; ++i)
        buffer.control(i).read.store(reached[i], std::memory_order_release);
    note.state.store(0, std::memory_order_release);
    return count > 0 ? count : -1;
}

bool Drainer::drainAll(std::chrono::steady_clock::time_point deadline)
{
    while (!empty()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        const int written = drainOnce(batchBytes);
        if (written == 0)
            return false; // what is left is no record of ours
        if (written > 0)
            target.afterBatch(false);
    }
    return true;
}

QStringList recoverFolder(const QByteArray &folder, const QByteArray &baseName, FolderId logFolder, BatchTarget &target)
{
    QStringList problems;
    const QByteArray where = folder.isEmpty() ? QByteArray(".") : folder;
    // Qt's listing, not readdir(): a 32-bit process's readdir stops with
    // EOVERFLOW at the 64-bit offsets that ext4 gives under a 64-bit kernel.
    QDir dir(QFile::decodeName(where));
    dir.setFilter(QDir::Files | QDir::Hidden | QDir::System);
    dir.setNameFilters(QStringList(QStringLiteral(".liblogs-async.*")));
    dir.setSorting(QDir::Name);
    QList<QByteArray> names;
    for (const QString &entry : dir.entryList()) {
        const QByteArray name = QFile::encodeName(entry);
        if (isBufferFileName(name.constData()))
            names << name;
    }
    for (const QByteArray &name : qAsConst(names)) {
        Buffer buffer;
        QByteArray why;
        const Buffer::Adoption adoption = buffer.adopt(where + '/' + name, why);
        if (adoption == Buffer::Refused)
            problems << QString::fromLocal8Bit(name) + QStringLiteral(": ") + QString::fromLocal8Bit(why);
        if (adoption != Buffer::Adopted)
            continue;
        const BufferHeader &h = buffer.header();
        if (QByteArray(h.baseName, int(h.baseNameBytes)) != baseName.left(maxBaseNameBytes))
            continue; // another base name's: left for its logger
        if (!(logFolder == FolderId()) && !(FolderId{h.folderDevice, h.folderInode} == logFolder))
            continue; // another log folder's
        Drainer drainer(buffer, target);
        // The batch under way first: a cut inside it is completed in place.
        drainer.finishInFlight();
        target.endCutLine();
        drainer.drainAll(std::chrono::steady_clock::time_point::max());
        buffer.close(true);
    }
    return problems;
}

} // namespace async
} // namespace detail
} // namespace logs
} // namespace utility
