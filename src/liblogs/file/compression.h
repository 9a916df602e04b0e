// SPDX-License-Identifier: MIT
#pragma once

// The codecs of compressed log files: gzip (zlib's deflate in the gzip form of
// RFC 1952, which every tool reads) and, in builds that found libzstd, zstd
// (RFC 8878). A rotated file's compressed form names the plain file it was
// made from (device, inode, size) in a field that the tools skip: a gzip extra
// subfield "Lg", a zstd skippable frame. A process that finds both forms of
// one index (a compression killed between placing its file and removing the
// plain one) can so tell its own leftover from an unrelated file. Values in,
// values out, apart from the descriptors the checks read. Private: not
// installed.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <memory>

namespace utility {
namespace logs {
namespace detail {

// The values match classlogs::FileCompression.
enum class Codec : int {
    None = 0,
    Gzip = 1,
    Zstd = 2,
};

// True for gzip always, for zstd where the build has libzstd; true for None.
bool codecBuilt(Codec codec);
// What the codec's files add to a plain name: ".gz", ".zst"; empty for None.
QLatin1String codecSuffix(Codec codec);
// The MIME type of the codec's files: "application/gzip", "application/zstd".
QLatin1String codecMediaType(Codec codec);
// The codec whose suffix name ends with; None for any other name.
Codec codecOfName(const QString &name);

// The plain file a compressed file was made from.
struct SourceIdentity
{
    quint64 device = 0;
    quint64 inode = 0;
    quint64 size = 0;

    bool operator==(const SourceIdentity &other) const
    {
        return device == other.device && inode == other.inode && size == other.size;
    }
};

// One compressed stream, fed in pieces. gzip at level 6, zstd at level 3 with
// the frame's content size and checksum (so "zstd -t" checks the bytes too).
class Encoder
{
public:
    // identity null: no identity field (a stream that is not a rotated file's,
    // such as a mail's attachment). With an identity, zstd expects exactly
    // identity->size bytes. mtime: the gzip header's modification time.
    Encoder(Codec codec, const SourceIdentity *identity, quint32 mtime);
    ~Encoder();
    Encoder(const Encoder &) = delete;
    Encoder &operator=(const Encoder &) = delete;

    // False when the codec is not built or its state could not be made.
    bool isValid() const { return state != nullptr; }
    // Appends the compressed form of size bytes to out; false on an error
    // of the codec, after which the stream is useless.
    bool feed(const char *data, qint64 size, QByteArray &out);
    // Appends the end of the stream (the rest of the data and the gzip
    // trailer, or the zstd frame's end and checksum).
    bool finish(QByteArray &out);

private:
    struct State;
    std::unique_ptr<State> state;
};

// Decodes a compressed stream fed in pieces; gzip members and zstd frames
// (skippable ones included) may follow one another, as the tools allow.
class Decoder
{
public:
    explicit Decoder(Codec codec);
    ~Decoder();
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;

    bool isValid() const { return state != nullptr; }
    // Appends what size bytes of the stream decode to; false when they are
    // not the codec's (or a checksum failed).
    bool feed(const char *data, qint64 size, QByteArray &out);
    // True when the bytes fed so far end with a whole member or frame.
    bool complete() const;

private:
    struct State;
    std::unique_ptr<State> state;
};

// The whole of a compressed stream decoded; false when it is not one or ends
// inside a member or frame.
bool decodeAll(Codec codec, const QByteArray &compressed, QByteArray &plain);

// The identity field at the start of the compressed file at fd; false when
// it has none.
bool readIdentity(int fd, Codec codec, SourceIdentity &identity);

// The compressed file at compressedFd holds exactly the first plainSize bytes
// of the file at plainFd: for gzip its trailer's CRC-32 and size are theirs,
// for zstd its frame decodes to them (and its checksum holds).
bool holdsSameBytes(int compressedFd, Codec codec, int plainFd, qint64 plainSize);

} // namespace detail
} // namespace logs
} // namespace utility
