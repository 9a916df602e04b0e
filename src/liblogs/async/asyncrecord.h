// SPDX-License-Identifier: MIT
#pragma once

// One record in a ring of the asynchronous file sink: its raw parts as the
// caller had them (the clock reading, the level, the message's UTF-16 code
// units, and for the detailed layout the function, the source file, the line
// and the column widths), copied without formatting. The worker (and the
// recovery) build the file line from them with the same RecordLine as the
// synchronous sink, so the file gets the same bytes. Pure: no I/O.
//
// In a ring: RecordHead, [DetailHead], text (UTF-16), [function (UTF-16),
// file (bytes)], padded to 8 bytes. A pad record fills the end of a ring that
// the next record does not fit; a dropped record carries the count of the
// records a full buffer dropped before it (setAsyncFileDropWhenFull).

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstring>

namespace utility {
namespace logs {
namespace detail {
namespace async {

enum RecordKind : std::uint32_t {
    RecordText = 1,
    RecordPad = 2,
    RecordDropped = 3,
};
constexpr std::uint32_t kindMask = 0xFF;
constexpr std::uint32_t detailedFlag = 0x100;

struct RecordHead
{
    std::uint32_t bytes; // the whole record with its padding
    std::uint32_t kind;  // RecordKind, with detailedFlag
    std::uint32_t level;
    std::uint32_t textUnits;
    std::int64_t nanos;   // CLOCK_REALTIME in nanoseconds since the epoch
    std::uint64_t thread; // the logging thread; for RecordDropped, the count
};
static_assert(sizeof(RecordHead) == 32, "packed");

struct DetailHead
{
    std::uint32_t line;
    std::int32_t functionWidth;
    std::int32_t fileWidth;
    std::uint32_t functionUnits;
    std::uint32_t fileBytes;
    std::uint32_t reserved;
};
static_assert(sizeof(DetailHead) == 24, "packed");

constexpr std::uint32_t alignUp(std::uint64_t bytes)
{
    return std::uint32_t((bytes + 7) & ~std::uint64_t(7));
}

// The parts of one record as log() has them.
struct RawRecord
{
    std::int64_t nanos = 0;
    std::uint64_t thread = 0; // 0: the calling thread's (the sink knows it)
    unsigned int level = 0;
    const QChar *text = nullptr;
    int textUnits = 0;
    bool detailed = false;
    unsigned int line = 0;
    int functionWidth = 0;
    int fileWidth = 0;
    const QChar *function = nullptr;
    int functionUnits = 0;
    const char *file = nullptr;
    int fileBytes = 0;
};

// Its size in a ring; more than maxBytes (or than 32 bits hold) gives 0.
inline std::uint32_t encodedSize(const RawRecord &r, std::uint64_t maxBytes)
{
    std::uint64_t bytes = sizeof(RecordHead) + std::uint64_t(r.textUnits) * 2;
    if (r.detailed)
        bytes += sizeof(DetailHead) + std::uint64_t(r.functionUnits) * 2 + std::uint64_t(r.fileBytes);
    bytes = alignUp(bytes);
    return bytes > maxBytes ? 0 : std::uint32_t(bytes);
}

// Copies the record to out, which has encodedSize bytes; thread stands for
// r.thread when that is 0.
inline void encode(const RawRecord &r, std::uint32_t bytes, char *out, std::uint64_t thread = 0)
{
    RecordHead head;
    head.bytes = bytes;
    head.kind = RecordText | (r.detailed ? detailedFlag : 0);
    head.level = r.level;
    head.textUnits = std::uint32_t(r.textUnits);
    head.nanos = r.nanos;
    head.thread = r.thread ? r.thread : thread;
    std::memcpy(out, &head, sizeof head);
    char *p = out + sizeof head;
    if (r.detailed) {
        const DetailHead detail{
            r.line, r.functionWidth, r.fileWidth, std::uint32_t(r.functionUnits), std::uint32_t(r.fileBytes), 0};
        std::memcpy(p, &detail, sizeof detail);
        p += sizeof detail;
    }
    std::memcpy(p, r.text, std::size_t(r.textUnits) * 2); // QString's data is never null
    p += std::size_t(r.textUnits) * 2;
    if (r.detailed) {
        std::memcpy(p, r.function, std::size_t(r.functionUnits) * 2);
        p += std::size_t(r.functionUnits) * 2;
        if (r.fileBytes > 0) // the file may be null
            std::memcpy(p, r.file, std::size_t(r.fileBytes));
    }
}

// A pad is as short as 8 bytes, the smallest gap at a ring's end: only its
// size and kind are written.
inline void encodePad(std::uint32_t bytes, char *out)
{
    const std::uint32_t words[2] = {bytes, RecordPad};
    std::memcpy(out, words, sizeof words);
}

inline void encodeMarker(RecordKind kind, std::uint32_t bytes, std::int64_t nanos, std::uint64_t value, char *out)
{
    const RecordHead head{bytes, kind, 3 /* Warning */, 0, nanos, value};
    std::memcpy(out, &head, sizeof head);
}

// A record read back from a ring, its parts pointing into it.
struct DecodedRecord
{
    RecordHead head;
    DetailHead detail;
    QString text; // raw data: valid while the ring's bytes are
    QString function;
    QByteArray file;
    std::uint32_t kind() const { return head.kind & kindMask; }
    bool detailed() const { return (head.kind & detailedFlag) != 0; }
};

// Reads the record at data, of which available bytes are published; false
// when what is there is no whole record of ours (a buffer that does not hold
// what its header says): the replay of the ring ends there. data is 8-byte
// aligned.
bool decode(const char *data, std::uint64_t available, DecodedRecord &out);

// The text of a dropped record.
QString droppedText(std::uint64_t count);

} // namespace async
} // namespace detail
} // namespace logs
} // namespace utility
