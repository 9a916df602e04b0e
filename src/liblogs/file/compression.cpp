// SPDX-License-Identifier: MIT
#include "file/compression.h"

#include <zlib.h>
#ifdef LIBLOGS_ZSTD
#include <zstd.h>
#endif

#include <cerrno>
#include <cstring>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace utility {
namespace logs {
namespace detail {

namespace {

// Compresses data to gzip or zstd, decodes it again, and ties a compressed file to the plain file
// it came from. An Encoder takes its input through feed and must be closed with finish; both
// append to the caller's buffer. Given a SourceIdentity, it puts device, inode and size ahead of
// the compressed data, where readIdentity finds them without decoding. A Decoder runs the other
// way, and complete tells whether its input stopped at the end of a member or frame.
// holdsSameBytes checks a compressed file against a plain one.
constexpr int gzipLevel = 6;
constexpr int zstdLevel = 3;
// Room added to the output before a codec call; what the call leaves unused is cut off again. It
// is a step, not a limit on the output.
constexpr int outputChunk = 64 * 1024;

// The identity's bytes: device, inode and size, each 64-bit little-endian.
constexpr int identityBytes = 24;
// The gzip extra subfield's id (RFC 1952 2.3.1.1).
constexpr char gzipSubfield[2] = {'L', 'g'};
// A skippable frame's magic (0x184D2A50..5F, RFC 8878 3.1.2) and our tag.
constexpr quint32 zstdSkippableMagic = 0x184D2A5C;
constexpr char zstdTag[4] = {'L', 'L', 'G', 'S'};

// Lowest byte first, whatever the machine's own order: 0x184D2A5C in 4 bytes becomes 5C 2A 4D 18.
void putLe(char *to, quint64 value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        to[i] = char((value >> (8 * i)) & 0xff);
}

// Takes unsigned bytes, because a negative char would spread its sign over the higher bytes. Each
// byte is widened before the shift, which reaches 56 bits for an 8-byte value.
quint64 getLe(const unsigned char *from, int bytes)
{
    quint64 value = 0;
    for (int i = 0; i < bytes; ++i)
        value |= quint64(from[i]) << (8 * i);
    return value;
}

// The offsets 0, 8 and 16 must stay in step with getIdentity and identityBytes, or files already
// written are no longer recognised.
void putIdentity(char *to, const SourceIdentity &identity)
{
    putLe(to, identity.device, 8);
    putLe(to + 8, identity.inode, 8);
    putLe(to + 16, identity.size, 8);
}

SourceIdentity getIdentity(const unsigned char *from)
{
    SourceIdentity identity;
    identity.device = getLe(from, 8);
    identity.inode = getLe(from + 8, 8);
    identity.size = getLe(from + 16, 8);
    return identity;
}

// Reads exactly size bytes or fails; an end of file before that is a failure too. The descriptor's
// own position is not moved.
bool preadAll(int fd, char *to, qint64 size, qint64 offset)
{
    qint64 done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, to + done, size_t(size - done), off_t(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += got;
    }
    return true;
}

} // namespace

// Without LIBLOGS_ZSTD an Encoder or Decoder for zstd gets no state, and its feed returns false.
bool codecBuilt(Codec codec)
{
    switch (codec) {
    case Codec::None:
    case Codec::Gzip: return true;
    case Codec::Zstd:
#ifdef LIBLOGS_ZSTD
        return true;
#else
        return false;
#endif
    }
    return false;
}

QLatin1String codecSuffix(Codec codec)
{
    switch (codec) {
    case Codec::Gzip: return QLatin1String(".gz");
    case Codec::Zstd: return QLatin1String(".zst");
    case Codec::None: break;
    }
    return QLatin1String("");
}

QLatin1String codecMediaType(Codec codec)
{
    switch (codec) {
    case Codec::Gzip: return QLatin1String("application/gzip");
    case Codec::Zstd: return QLatin1String("application/zstd");
    case Codec::None: break;
    }
    return QLatin1String("application/octet-stream");
}

// Goes by the ending alone, in lower case: app.log.gz gives Gzip, app.log.GZ gives None. It can
// return Zstd in a build that lacks it, so codecBuilt has to be asked separately.
Codec codecOfName(const QString &name)
{
    if (name.endsWith(QLatin1String(".gz")))
        return Codec::Gzip;
    if (name.endsWith(QLatin1String(".zst")))
        return Codec::Zstd;
    return Codec::None;
}

// ---------------------------------------------------------------------------
// Encoder

struct Encoder::State
{
    Codec codec;
    z_stream zlib{};
    // zlib keeps pointers to this header and to extra, and reads them only when a later deflate
    // call writes the header. Both must therefore live as long as the stream.
    gz_header gzipHeader{};
    char extra[4 + identityBytes];
    QByteArray prefix; // written before the first output: zstd's skippable frame
#ifdef LIBLOGS_ZSTD
    ZSTD_CCtx *zstd = nullptr;
#endif

    ~State()
    {
        // The constructor sets codec to None when deflateInit2 fails, so deflateEnd is not called
        // on a stream that was never set up.
        if (codec == Codec::Gzip)
            deflateEnd(&zlib);
#ifdef LIBLOGS_ZSTD
        ZSTD_freeCCtx(zstd);
#endif
    }

    // Appends to out until the input is used up or, with Z_FINISH, the stream has ended. With 100
    // bytes in out, the buffer grows to 65636; if deflate leaves 65000 free, it is cut to 636, so
    // 536 were added.
    bool deflateInto(QByteArray &out, int flush)
    {
        for (;;) {
            const int start = out.size();
            out.resize(start + outputChunk);
            zlib.next_out = reinterpret_cast<Bytef *>(out.data() + start);
            zlib.avail_out = outputChunk;
            const int result = deflate(&zlib, flush);
            out.resize(start + outputChunk - int(zlib.avail_out));
            if (result == Z_STREAM_END)
                return true;
            // Z_BUF_ERROR only says that this call could make no progress. It is not fatal: the
            // test below ends the loop, or the next round offers fresh room.
            if (result != Z_OK && result != Z_BUF_ERROR)
                return false;
            // Done with this input once the output had room to spare.
            if (flush != Z_FINISH && zlib.avail_in == 0 && zlib.avail_out != 0)
                return true;
        }
    }

#ifdef LIBLOGS_ZSTD
    // With ZSTD_e_continue the work is done once the input is taken, even if zstd still holds
    // output back. With ZSTD_e_end it goes on until the call returns 0, when the whole frame is
    // flushed.
    bool zstdInto(QByteArray &out, const char *data, size_t size, ZSTD_EndDirective mode)
    {
        ZSTD_inBuffer in{data, size, 0};
        for (;;) {
            const int start = out.size();
            out.resize(start + outputChunk);
            ZSTD_outBuffer buffer{out.data() + start, size_t(outputChunk), 0};
            const size_t left = ZSTD_compressStream2(zstd, &buffer, &in, mode);
            out.resize(start + int(buffer.pos));
            if (ZSTD_isError(left))
                return false;
            if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size)
                return true;
        }
    }
#endif
};

// state is set only as the last step of a successful setup. After an early return, or for
// Codec::None, it stays null and feed and finish return false. mtime reaches the gzip header only.
Encoder::Encoder(Codec codec, const SourceIdentity *identity, quint32 mtime)
{
    auto made = std::make_unique<State>();
    made->codec = codec;
    if (codec == Codec::Gzip) {
        // 15 is the largest window; adding 16 asks zlib for a gzip wrapper, which deflateSetHeader
        // needs.
        if (deflateInit2(&made->zlib, gzipLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            made->codec = Codec::None;
            return;
        }
        made->gzipHeader.time = mtime;
        made->gzipHeader.os = 3; // Unix
        if (identity) {
            made->extra[0] = gzipSubfield[0];
            made->extra[1] = gzipSubfield[1];
            // The subfield's length counts the identity alone, 24, while extra_len also covers the
            // 4 bytes of id and length, 28 in all.
            putLe(made->extra + 2, identityBytes, 2);
            putIdentity(made->extra + 4, *identity);
            made->gzipHeader.extra = reinterpret_cast<Bytef *>(made->extra);
            made->gzipHeader.extra_len = sizeof made->extra;
        }
        if (deflateSetHeader(&made->zlib, &made->gzipHeader) != Z_OK)
            return;
        // Only the pointer moves; the State stays where it is, so the addresses handed to zlib
        // remain valid.
        state = std::move(made);
        return;
    }
#ifdef LIBLOGS_ZSTD
    if (codec == Codec::Zstd) {
        made->zstd = ZSTD_createCCtx();
        if (!made->zstd || ZSTD_isError(ZSTD_CCtx_setParameter(made->zstd, ZSTD_c_compressionLevel, zstdLevel))
            || ZSTD_isError(ZSTD_CCtx_setParameter(made->zstd, ZSTD_c_checksumFlag, 1)))
            return;
        if (identity) {
            // A pledge binds: zstd reports an error at the end of the frame if the bytes fed do
            // not add up to identity->size. A source that grew or shrank meanwhile thus makes the
            // encoding fail.
            if (ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(made->zstd, identity->size)))
                return;
            char frame[8 + 4 + identityBytes];
            putLe(frame, zstdSkippableMagic, 4);
            // The size field counts what follows it, tag and identity, 28 bytes; the whole frame
            // takes 36. Decoders pass over such a frame, so it adds nothing to the decoded text.
            putLe(frame + 4, 4 + identityBytes, 4);
            std::memcpy(frame + 8, zstdTag, 4);
            putIdentity(frame + 12, *identity);
            made->prefix = QByteArray(frame, sizeof frame);
        }
        state = std::move(made);
        return;
    }
#endif
    (void)mtime;
}

// Defined here because destroying state needs the complete State type.
Encoder::~Encoder() = default;

bool Encoder::feed(const char *data, qint64 size, QByteArray &out)
{
    if (!state)
        return false;
    // Written once, ahead of the compressed bytes. finish makes the same test for the case that
    // feed was never called.
    if (!state->prefix.isEmpty()) {
        out.append(state->prefix);
        state->prefix.clear();
    }
#ifdef LIBLOGS_ZSTD
    if (state->codec == Codec::Zstd)
        return state->zstdInto(out, data, size_t(size), ZSTD_e_continue);
#endif
    // zlib counts its input in 32 bits.
    while (size > 0) {
        // 3 GiB go in as three pieces, whereas a bare cast of 4 GiB to uInt would give 0.
        const uInt piece = uInt(qMin<qint64>(size, 1 << 30));
        state->zlib.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
        state->zlib.avail_in = piece;
        if (!state->deflateInto(out, Z_NO_FLUSH))
            return false;
        data += piece;
        size -= piece;
    }
    return true;
}

bool Encoder::finish(QByteArray &out)
{
    if (!state)
        return false;
    if (!state->prefix.isEmpty()) {
        out.append(state->prefix);
        state->prefix.clear();
    }
#ifdef LIBLOGS_ZSTD
    if (state->codec == Codec::Zstd)
        return state->zstdInto(out, nullptr, 0, ZSTD_e_end);
#endif
    // feed has used up its input, so what remains is the output zlib still holds and the gzip
    // trailer.
    state->zlib.next_in = nullptr;
    state->zlib.avail_in = 0;
    return state->deflateInto(out, Z_FINISH);
}

// ---------------------------------------------------------------------------
// Decoder

struct Decoder::State
{
    Codec codec;
    z_stream zlib{};
    bool inMember = false; // inside a gzip member or zstd frame
    // Set once inflateInit2 has succeeded, so the destructor calls inflateEnd only on a stream
    // that was set up.
    bool zlibReady = false;
#ifdef LIBLOGS_ZSTD
    ZSTD_DCtx *zstd = nullptr;
#endif

    ~State()
    {
        if (zlibReady)
            inflateEnd(&zlib);
#ifdef LIBLOGS_ZSTD
        ZSTD_freeDCtx(zstd);
#endif
    }
};

Decoder::Decoder(Codec codec)
{
    auto made = std::make_unique<State>();
    made->codec = codec;
    if (codec == Codec::Gzip) {
        if (inflateInit2(&made->zlib, 15 + 16) != Z_OK)
            return;
        made->zlibReady = true;
        state = std::move(made);
        return;
    }
#ifdef LIBLOGS_ZSTD
    if (codec == Codec::Zstd) {
        made->zstd = ZSTD_createDCtx();
        if (made->zstd)
            state = std::move(made);
    }
#endif
}

Decoder::~Decoder() = default;

bool Decoder::feed(const char *data, qint64 size, QByteArray &out)
{
    if (!state)
        return false;
#ifdef LIBLOGS_ZSTD
    if (state->codec == Codec::Zstd) {
        ZSTD_inBuffer in{data, size_t(size), 0};
        while (in.pos < in.size) {
            const int start = out.size();
            out.resize(start + outputChunk);
            ZSTD_outBuffer buffer{out.data() + start, size_t(outputChunk), 0};
            const size_t hint = ZSTD_decompressStream(state->zstd, &buffer, &in);
            out.resize(start + int(buffer.pos));
            if (ZSTD_isError(hint))
                return false;
            // zstd returns 0 exactly when a frame is decoded and flushed in full. More input after
            // that starts the next frame, so the identity frame and the data frame pass through
            // the same loop.
            state->inMember = hint != 0;
        }
        // Output may be held back while all input is taken.
        for (;;) {
            const int start = out.size();
            out.resize(start + outputChunk);
            ZSTD_outBuffer buffer{out.data() + start, size_t(outputChunk), 0};
            ZSTD_inBuffer none{nullptr, 0, 0};
            // This hint serves the error test only. Between frames it asks for the next header and
            // is not 0, so storing it in inMember would make a finished stream look cut off.
            const size_t hint = ZSTD_decompressStream(state->zstd, &buffer, &none);
            out.resize(start + int(buffer.pos));
            if (ZSTD_isError(hint))
                return false;
            if (buffer.pos < buffer.size)
                return true;
        }
    }
#endif
    const Bytef *next = reinterpret_cast<const Bytef *>(data);
    qint64 left = size;
    while (left > 0) {
        if (!state->inMember) {
            // A new member begins (gzip allows several in a row).
            if (inflateReset(&state->zlib) != Z_OK)
                return false;
            state->inMember = true;
        }
        const uInt piece = uInt(qMin<qint64>(left, 1 << 30));
        state->zlib.next_in = const_cast<Bytef *>(next);
        state->zlib.avail_in = piece;
        int result;
        do {
            const int start = out.size();
            out.resize(start + outputChunk);
            state->zlib.next_out = reinterpret_cast<Bytef *>(out.data() + start);
            state->zlib.avail_out = outputChunk;
            result = inflate(&state->zlib, Z_NO_FLUSH);
            out.resize(start + outputChunk - int(state->zlib.avail_out));
            // Z_BUF_ERROR with no input left is harmless: the round before filled the output
            // exactly, and this extra call found nothing more to deliver.
            if (result != Z_OK && result != Z_STREAM_END && (result != Z_BUF_ERROR || state->zlib.avail_in > 0))
                return false;
            // On while input is left, or inflate may hold output for lack of room.
        } while (result != Z_STREAM_END && (state->zlib.avail_in > 0 || state->zlib.avail_out == 0));
        if (result == Z_STREAM_END)
            state->inMember = false;
        // Advances by what inflate took, not by the piece: if a member ends with 300 of 1000 bytes
        // unread, next moves 700 and the loop starts a new member there.
        const qint64 used = qint64(piece) - qint64(state->zlib.avail_in);
        next += used;
        left -= used;
    }
    return true;
}

// True as well for a valid decoder that was fed nothing, which is why decodeAll refuses empty
// input itself.
bool Decoder::complete() const
{
    return state && !state->inMember;
}

// A stream cut short passes feed and fails only at complete. On failure plain may hold the part
// decoded so far, so use it only after true.
bool decodeAll(Codec codec, const QByteArray &compressed, QByteArray &plain)
{
    Decoder decoder(codec);
    plain.clear();
    return decoder.isValid() && !compressed.isEmpty() && decoder.feed(compressed.constData(), compressed.size(), plain)
        && decoder.complete();
}

bool readIdentity(int fd, Codec codec, SourceIdentity &identity)
{
    // 40 bytes: the fixed gzip header with XLEN takes 12, the subfield's id and length 4, the
    // identity 24. The zstd identity ends at byte 36 already, and the data frame after it fills
    // the rest.
    unsigned char head[12 + 4 + identityBytes];
    if (!preadAll(fd, reinterpret_cast<char *>(head), sizeof head, 0))
        return false;
    if (codec == Codec::Gzip) {
        // ID1 ID2 CM FLG MTIME(4) XFL OS, then with FEXTRA: XLEN and the
        // subfields. Ours is the only one the library writes, so it comes first.
        constexpr unsigned char fextra = 4;
        if (head[0] != 0x1f || head[1] != 0x8b || head[2] != 8 || !(head[3] & fextra))
            return false;
        // XLEN may be larger than 28, so further subfields behind ours do no harm, but ours must
        // come first and be exactly 24 bytes long.
        if (getLe(head + 10, 2) < 4 + identityBytes || head[12] != gzipSubfield[0] || head[13] != gzipSubfield[1]
            || getLe(head + 14, 2) != identityBytes)
            return false;
        identity = getIdentity(head + 16);
        return true;
    }
    if (codec == Codec::Zstd) {
        if (getLe(head, 4) != zstdSkippableMagic || getLe(head + 4, 4) != 4 + identityBytes
            || std::memcmp(head + 8, zstdTag, 4) != 0)
            return false;
        identity = getIdentity(head + 12);
        return true;
    }
    return false;
}

// For gzip nothing is decompressed: the size and CRC-32 in the trailer are compared with those of
// the plain file. For zstd the file is decoded chunk by chunk and compared byte by byte. In both
// cases only the first plainSize bytes of the plain file count.
bool holdsSameBytes(int compressedFd, Codec codec, int plainFd, qint64 plainSize)
{
    constexpr qint64 chunk = 256 * 1024;
    QByteArray plain;
    if (codec == Codec::Gzip) {
        // RFC 1952 2.3.1: CRC-32 and ISIZE, the size modulo 2^32, end the member.
        struct stat info;
        unsigned char trailer[8];
        // 18 bytes are the least a gzip file can have, a 10-byte header and the 8-byte trailer;
        // the test also keeps the trailer's offset from going negative.
        if (::fstat(compressedFd, &info) != 0 || info.st_size < 18
            || !preadAll(compressedFd, reinterpret_cast<char *>(trailer), 8, qint64(info.st_size) - 8))
            return false;
        // The cheap test comes first and spares reading the plain file. Only the low 32 bits are
        // stored: 5 GiB, 5368709120, appears as 1073741824.
        if (getLe(trailer + 4, 4) != (quint64(plainSize) & 0xffffffffu))
            return false;
        uLong crc = crc32(0, nullptr, 0);
        plain.resize(int(chunk));
        for (qint64 offset = 0; offset < plainSize; offset += chunk) {
            const qint64 piece = qMin(chunk, plainSize - offset);
            if (!preadAll(plainFd, plain.data(), piece, offset))
                return false;
            crc = crc32(crc, reinterpret_cast<const Bytef *>(plain.constData()), uInt(piece));
        }
        return getLe(trailer, 4) == quint64(crc);
    }
    Decoder decoder(codec);
    if (!decoder.isValid())
        return false;
    std::vector<char> compressed(static_cast<size_t>(chunk));
    QByteArray decoded;
    qint64 compared = 0;
    for (qint64 offset = 0;; offset += chunk) {
        const ssize_t got = ::pread(compressedFd, compressed.data(), compressed.size(), off_t(offset));
        if (got < 0 && errno == EINTR) {
            // continue still runs the loop's offset += chunk; taking chunk off first makes the
            // next round read the same place again.
            offset -= chunk;
            continue;
        }
        if (got < 0)
            return false;
        if (got == 0)
            break;
        if (!decoder.feed(compressed.data(), got, decoded))
            return false;
        // Stops as soon as more is decoded than the plain file should hold, before reading past
        // plainSize.
        if (compared + decoded.size() > plainSize)
            return false;
        plain.resize(decoded.size());
        if (!preadAll(plainFd, plain.data(), decoded.size(), compared) || plain != decoded)
            return false;
        compared += decoded.size();
        decoded.clear();
    }
    // The chunks compared so far were equal, but the compressed file may have ended early: the
    // frame must be closed and the total must reach plainSize.
    return decoder.complete() && compared == plainSize;
}

} // namespace detail
} // namespace logs
} // namespace utility
