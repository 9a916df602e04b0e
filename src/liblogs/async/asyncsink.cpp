// SPDX-License-Identifier: MIT
// The asynchronous file sink's record path: a record copied into the calling
// thread's ring, without a lock (but in the shared ring), a system call or a
// read-modify-write in the common case.
#include "async/sinkstate.h"

namespace utility {
namespace logs {
namespace detail {
namespace async {

bool AsyncFileSink::enqueue(const RawRecord &record)
{
    Shared *const s = current.load(std::memory_order_acquire);
    ThreadRing &mine = threadRing;
    if (Q_UNLIKELY(mine.sink != s || !s)) {
        if (!s || mine.worker)
            return false;
        std::shared_ptr<Shared> shared = std::atomic_load(&state);
        if (shared.get() != s || !claimRing(shared))
            return false;
    }
    if (Q_UNLIKELY(!mine.exclusive)) {
        const std::lock_guard<std::mutex> lock(s->sharedRing);
        return put(s, mine.ring, record);
    }
    return put(s, mine.ring, record);
}

inline bool AsyncFileSink::put(Shared *s, std::uint32_t ring, const RawRecord &record)
{
    RingSlot &slot = s->ringSlots[ring];
    slot.writing.store(1, std::memory_order_relaxed);
    lightBarrier();
    if (Q_UNLIKELY(current.load(std::memory_order_relaxed) != s)) {
        slot.writing.store(0, std::memory_order_release);
        return false;
    }
    const std::uint64_t ringBytes = s->ringBytes;
    RingControl &c = *slot.control;
    const std::uint32_t size = encodedSize(record, ringBytes / 2);
    std::uint64_t w = c.write.load(std::memory_order_relaxed);
    // The common case: room before the ring's end, no drop to report.
    if (Q_LIKELY(size != 0 && size <= ringBytes - (w & (ringBytes - 1)) && w + size - slot.cachedRead <= ringBytes
                 && slot.dropped.load(std::memory_order_relaxed) == 0)) {
        encode(record, size, slot.data + (w & (ringBytes - 1)), threadRing.thread);
    } else {
        const Room room = makeRoom(s, slot, record, size, w);
        if (room != Room::Copied)
            return room == Room::Dropped; // writing cleared
    }
    w += size;
    c.write.store(w, std::memory_order_release);
    const std::uint32_t worker = s->workerState.load(std::memory_order_relaxed);
    if (Q_UNLIKELY(worker == Sleeping || (worker == Napping && w - slot.cachedRead > ringBytes / 2)))
        s->wake();
    slot.writing.store(0, std::memory_order_release);
    return true;
}

// The ring's end, a full ring, a drop to report, a record too large: copies
// the record at w (moved past a pad and a dropped record); or, with writing
// cleared, drops and counts it, or refuses it (the caller writes it itself).
AsyncFileSink::Room AsyncFileSink::makeRoom(Shared *s, RingSlot &slot, const RawRecord &record, std::uint32_t size,
                                            std::uint64_t &w)
{
    const std::uint64_t ringBytes = s->ringBytes;
    RingControl &c = *slot.control;
    char *const data = slot.data;
    if (size == 0) {
        // Too large for the ring: the caller writes it, after this ring's records.
        const std::uint64_t end = c.write.load(std::memory_order_relaxed);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (c.read.load(std::memory_order_acquire) < end && std::chrono::steady_clock::now() < until
               && s->workerRunning.load(std::memory_order_acquire))
            s->waitForBatch(s->batches.load(std::memory_order_acquire), 1000000);
        slot.writing.store(0, std::memory_order_release);
        return Room::Refused;
    }
    for (;;) {
        const bool marker = slot.dropped.load(std::memory_order_relaxed) != 0;
        const std::uint64_t need = size + (marker ? sizeof(RecordHead) : 0);
        const std::uint64_t contiguous = ringBytes - (w & (ringBytes - 1));
        const std::uint64_t total = need <= contiguous ? need : contiguous + need;
        if (w + total - slot.cachedRead > ringBytes) {
            slot.cachedRead = c.read.load(std::memory_order_acquire);
            if (w + total - slot.cachedRead > ringBytes) {
                if (dropWhenFull.load(std::memory_order_relaxed)) {
                    slot.dropped.fetch_add(1, std::memory_order_relaxed);
                    s->wake();
                    slot.writing.store(0, std::memory_order_release);
                    return Room::Dropped;
                }
                // Full: wait for the worker, which this wakes, a batch at a time.
                const std::uint32_t seen = s->batches.load(std::memory_order_acquire);
                if (c.read.load(std::memory_order_acquire) == slot.cachedRead)
                    s->waitForBatch(seen, 2 * 1000000L);
                if (current.load(std::memory_order_relaxed) != s || !s->workerRunning.load()) {
                    slot.writing.store(0, std::memory_order_release);
                    return Room::Refused;
                }
                continue;
            }
        }
        if (need > contiguous) {
            encodePad(std::uint32_t(contiguous), data + (w & (ringBytes - 1)));
            w += contiguous;
        }
        if (marker) {
            encodeMarker(RecordDropped, sizeof(RecordHead), record.nanos, slot.dropped.exchange(0),
                         data + (w & (ringBytes - 1)));
            w += sizeof(RecordHead);
        }
        break;
    }
    encode(record, size, data + (w & (ringBytes - 1)), threadRing.thread);
    return Room::Copied;
}

} // namespace async
} // namespace detail
} // namespace logs
} // namespace utility
