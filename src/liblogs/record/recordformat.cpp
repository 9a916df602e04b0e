// SPDX-License-Identifier: MIT
#include "record/recordformat.h"

#include "record/localtime.h"

#include <QStringList>

#include <cstring>
#include <ctime>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace utility {
namespace logs {
namespace format {

namespace {

// Builds the bytes of a record and holds the text helpers around it. RecordLine writes one buffer
// in order: startWithColour puts down the colour and a blank, makeRoom grows the buffer to the
// widest size the text can need, the timestamp, label and text are encoded behind it, and a last
// resize trims the rest. The start offsets noted on the way let the sinks share that buffer. The
// timestamp comes from localSecond's cache, and the UTF-8 encoder writes without bounds checks, so
// it relies on the room computed beforehand.
struct LevelText
{
    const char *label;
    const char *colour;
};

// Indexed by level; the last row serves every value outside 0..6.
constexpr LevelText levelTable[] = {
    {"FATAL", "\x1b[1;31m"}, {"EXCEP", "\x1b[1;31m"}, {"ERROR", "\x1b[1;31m"}, {"WARN ", "\x1b[1;35m"},
    {"INFO ", "\x1b[1;39m"}, {"DEBUG", "\x1b[1;32m"}, {"VERB ", "\x1b[0;39m"}, {"OTHER", "\x1b[0;39m"},
};
constexpr unsigned int otherLevel = 7;
// Each label has five characters and each colour seven bytes, ESC included. Both are copied by
// these lengths without looking for a terminator, so a new row must keep to them.
constexpr int labelLength = 5;
constexpr int colourLength = 7;

const LevelText &levelText(unsigned int level)
{
    return levelTable[level < otherLevel ? level : otherLevel];
}

inline void put2(char *out, int value)
{
    out[0] = char('0' + value / 10);
    out[1] = char('0' + value % 10);
}

// Most records are ASCII: copies the run of ASCII code units at p, sixteen
// at a time where the processor has vectors for it, then four at a time, then
// one by one, and returns where the run ends (at end, or at the first other
// code unit).
inline const QChar *copyAscii(const QChar *p, const QChar *end, char *&out)
{
#if defined(__SSE2__)
    const __m128i highBits = _mm_set1_epi16(short(0xFF80));
    const __m128i zero = _mm_setzero_si128();
    while (end - p >= 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 8));
        // A code unit is ASCII when none of its bits from 0x80 up is set, so or-ing both halves
        // tests sixteen units at once. A block with one other unit is left whole to the loops
        // below.
        const __m128i high = _mm_and_si128(_mm_or_si128(a, b), highBits);
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(high, zero)) != 0xFFFF)
            break;
        // Narrowing to bytes loses nothing here, as the test above has shown each unit to be below
        // 0x80.
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_packus_epi16(a, b));
        out += 16;
        p += 16;
    }
#elif defined(__ARM_NEON)
    const uint16x8_t highBits = vdupq_n_u16(0xFF80);
    while (end - p >= 16) {
        const uint16x8_t a = vld1q_u16(reinterpret_cast<const uint16_t *>(p));
        const uint16x8_t b = vld1q_u16(reinterpret_cast<const uint16_t *>(p + 8));
        const uint64x2_t high = vreinterpretq_u64_u16(vandq_u16(vorrq_u16(a, b), highBits));
        if ((vgetq_lane_u64(high, 0) | vgetq_lane_u64(high, 1)) != 0)
            break;
        vst1q_u8(reinterpret_cast<uint8_t *>(out), vcombine_u8(vmovn_u16(a), vmovn_u16(b)));
        out += 16;
        p += 16;
    }
#endif
    while (end - p >= 4) {
        quint64 units;
        // Copied rather than read through a cast pointer, since p need not be aligned for a
        // quint64. The mask is the same for each of the four units, so byte order does not matter.
        std::memcpy(&units, p, sizeof units);
        if (units & Q_UINT64_C(0xFF80FF80FF80FF80))
            break;
        out[0] = char(p[0].unicode());
        out[1] = char(p[1].unicode());
        out[2] = char(p[2].unicode());
        out[3] = char(p[3].unicode());
        out += 4;
        p += 4;
    }
    // The last few before the next other character or the end, one by one:
    // a record's text seldom ends on a multiple of four.
    while (p != end && p->unicode() < 0x80)
        *out++ = char((p++)->unicode());
    return p;
}

QString detailedPrefix(const QString &timestamp, unsigned int level, const QString &functionName,
                       unsigned int lineNumber, const char *fileName, int functionNameWidth, int fileNameWidth)
{
    QString file = fileName ? QString::fromUtf8(fileName) : QString();
    // Keeps what follows the last separator: "src/net/a.cpp" gives "a.cpp". Without a separator
    // lastIndexOf returns -1, so mid(0) keeps the whole name.
    file = file.mid(file.lastIndexOf(QLatin1Char('/')) + 1);
    file = file.mid(file.lastIndexOf(QLatin1Char('\\')) + 1);

    QString prefix = timestamp;
    prefix += QLatin1Char('[');
    prefix += levelLabel(level);
    prefix += QLatin1String("][");
    // The function name is padded or cut to its width. The line number and the file name are only
    // padded: 42 becomes "00042", while 123456 keeps its six digits and widens the prefix.
    prefix += functionName.leftJustified(functionNameWidth, QLatin1Char(' '), true);
    prefix += QLatin1Char('@');
    prefix += QString::number(lineNumber).rightJustified(5, QLatin1Char('0'));
    prefix += QLatin1Char(' ');
    prefix += file.leftJustified(fileNameWidth, QLatin1Char(' '));
    prefix += QLatin1String("] ");
    return prefix;
}

} // namespace

QLatin1String levelLabel(unsigned int level)
{
    return QLatin1String(levelText(level).label, labelLength);
}

QLatin1String levelColour(unsigned int level)
{
    return QLatin1String(levelText(level).colour, colourLength);
}

bool isIgnored(const QHash<QString, int> &ignoreMap, const QString &text, int level)
{
    // The level is compared first, so the text is searched only for entries that apply. An entry
    // with threshold 4 ignores matching records of level 4 and above and lets level 3 pass. The
    // match is case-sensitive, and an empty key matches any text.
    for (auto it = ignoreMap.constBegin(); it != ignoreMap.constEnd(); ++it) {
        if (it.value() <= level && text.contains(it.key()))
            return true;
    }
    return false;
}

LogLevel levelForMessageType(QtMsgType type)
{
    switch (static_cast<unsigned int>(type)) {
    case 0: return Debug;   // QtDebugMsg
    case 1: return Warning; // QtWarningMsg
    case 2: return Error;   // QtCriticalMsg, QtSystemMsg
    case 3: return Fatal;   // QtFatalMsg
    default: return Info;   // QtInfoMsg and anything else
    }
}

QString functionNameFromSignature(const char *signature)
{
    QString name = QString::fromUtf8(signature);
    // The parameters go first, so that blanks among them cannot be taken for the one before the
    // name: "void Foo::bar(int a)" becomes "void Foo::bar", then "Foo::bar". A parenthesis at the
    // very start is not cut at.
    const int paren = name.indexOf(QLatin1Char('('));
    if (paren > 0)
        name.truncate(paren);
    // The last blank-separated part; a trailing blank leaves an empty name.
    return name.mid(name.lastIndexOf(QLatin1Char(' ')) + 1);
}

QString cutAtNul(const QString &message)
{
    const int nul = message.indexOf(QChar(0));
    return nul < 0 ? message : message.left(nul);
}

qint64 currentMSecsSinceEpoch()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void formatTimestamp(qint64 msecsSinceEpoch, char *out)
{
    qint64 second = msecsSinceEpoch / 1000;
    int millis = int(msecsSinceEpoch % 1000);
    // Keeps the milliseconds in 0..999 before the epoch too: -1 divides into second 0 and -1 ms,
    // and becomes second -1 and 999 ms.
    if (millis < 0) {
        millis += 1000;
        --second;
    }
    std::memcpy(out, localSecond(second).text, localSecondLength);
    out[19] = '.';
    out[20] = char('0' + millis / 100);
    put2(out + 21, millis % 100);
}

QString timestampText(qint64 msecsSinceEpoch)
{
    char text[timestampLength];
    formatTimestamp(msecsSinceEpoch, text);
    return QString::fromLatin1(text, timestampLength);
}

char *encodeUtf8(const QString &text, char *out)
{
    // No bound is checked while writing. Three bytes per code unit are always enough: a surrogate
    // pair takes four bytes for its two units.
    const QChar *p = text.constData();
    const QChar *const end = p + text.size();
    while (p != end) {
        p = copyAscii(p, end, out);
        if (p == end)
            break;
        // Not ASCII: copyAscii stops only there.
        const char16_t u = p->unicode();
        ++p;
        if (u < 0x800) {
            *out++ = char(0xC0 | (u >> 6));
            *out++ = char(0x80 | (u & 0x3F));
        } else if (u < 0xD800 || u > 0xDFFF) {
            *out++ = char(0xE0 | (u >> 12));
            *out++ = char(0x80 | ((u >> 6) & 0x3F));
            *out++ = char(0x80 | (u & 0x3F));
        } else if (u <= 0xDBFF && p != end && p->isLowSurrogate()) {
            // p already stands on the second half of the pair, which is consumed here as well.
            // D83D DE00 combines to U+1F600 and is written as F0 9F 98 80.
            const char32_t c = QChar::surrogateToUcs4(u, p->unicode());
            ++p;
            *out++ = char(0xF0 | (c >> 18));
            *out++ = char(0x80 | ((c >> 12) & 0x3F));
            *out++ = char(0x80 | ((c >> 6) & 0x3F));
            *out++ = char(0x80 | (c & 0x3F));
        } else {
            *out++ = '?'; // a lone surrogate, as QString::toUtf8 writes it
        }
    }
    return out;
}

int utf8Cut(const char *data, int size, int limit)
{
    if (size <= limit)
        return size;
    // data[cut] is the first byte left out. While it is a continuation byte, the cut would split a
    // character, so it moves back to the lead byte. For 61 C3 A9 and limit 2, data[2] is A9, so
    // the cut moves to 1 and only the 61 is kept.
    int cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(data[cut]) & 0xC0) == 0x80)
        --cut;
    return cut > 0 ? cut : limit;
}

qint64 utf8Size(const QString &text)
{
    // The branches must match those of encodeUtf8 case by case: for very long texts makeRoom sizes
    // the buffer from this count alone, and a count too low would let the encoder write past its
    // end.
    qint64 size = 0;
    const QChar *p = text.constData();
    const QChar *const end = p + text.size();
    while (p != end) {
        const char16_t u = p->unicode();
        ++p;
        if (u < 0x80)
            size += 1;
        else if (u < 0x800)
            size += 2;
        else if (u < 0xD800 || u > 0xDFFF)
            size += 3;
        else if (u <= 0xDBFF && p != end && p->isLowSurrogate()) {
            ++p;
            size += 4;
        } else
            size += 1; // '?'
    }
    return size;
}

qint64 widestRecordSize(qint64 fixedBytes, qint64 textUnits, qint64 limit)
{
    // Dividing the remaining room avoids a product that could overflow, and the earlier tests keep
    // the subtraction in range. With limit 100 and 10 fixed bytes, 30 units fit exactly and 31
    // give -1.
    if (fixedBytes < 0 || textUnits < 0 || fixedBytes > limit || textUnits > (limit - fixedBytes) / 3)
        return -1;
    return fixedBytes + 3 * textUnits;
}

QString detailedRecord(const QString &timestamp, unsigned int level, const QString &text, const QString &functionName,
                       unsigned int lineNumber, const char *fileName, int functionNameWidth, int fileNameWidth)
{
    // Uses the same prefix as buildDetailed, so the text and the bytes of a detailed record keep
    // one layout.
    return detailedPrefix(timestamp, level, functionName, lineNumber, fileName, functionNameWidth, fileNameWidth)
        + text;
}

void RecordLine::startWithColour(unsigned int level)
{
    // Starts the buffer anew; the record begins at byte 8, after seven colour bytes and a blank.
    bytes.resize(colourLength + 1);
    std::memcpy(bytes.data(), levelText(level).colour, colourLength);
    bytes[colourLength] = ' ';
    recordStart = colourLength + 1;
}

void RecordLine::makeRoom(int fixedBytes, const QString &text, const QString &prefix)
{
    // The widest form, trimmed to what was written once the record is built.
    // A text too long for that (some 715 million code units) is measured
    // instead; one whose bytes cannot be a record fails as an allocation.
    qint64 room = widestRecordSize(fixedBytes, qint64(prefix.size()) + text.size());
    if (room < 0) {
        room = fixedBytes + utf8Size(prefix) + utf8Size(text);
        if (room > maxRecordBytes)
            qBadAlloc(); // throws std::bad_alloc, as Qt's own allocations do
    }
    // Growing may move the buffer, though it keeps the bytes already written. Pointers into it
    // must therefore be taken after this call, as both build methods do.
    bytes.resize(int(room));
}

void RecordLine::build(qint64 msecsSinceEpoch, unsigned int level, const QString &text)
{
    startWithColour(level);
    // Besides the text: 8 bytes up to recordStart, 23 of timestamp, 5 of label, 3 for the brackets
    // and the blank, 1 for the line feed, 40 in all. "hi" reserves 46 and ends up with 42.
    makeRoom(recordStart + timestampLength + labelLength + 3 + 1, text);
    char *out = bytes.data() + recordStart;
    formatTimestamp(msecsSinceEpoch, out);
    out += timestampLength;
    *out++ = '[';
    std::memcpy(out, levelText(level).label, labelLength);
    out += labelLength;
    *out++ = ']';
    *out++ = ' ';
    messageStart = int(out - bytes.data());
    syslogStart = messageStart;
    out = encodeUtf8(text, out);
    *out++ = '\n';
    // The views compute their sizes from bytes.size(), so without this trim the sinks would also
    // write the unused room.
    bytes.resize(int(out - bytes.data()));
}

void RecordLine::buildDetailed(qint64 msecsSinceEpoch, unsigned int level, const QString &text,
                               const QString &functionName, unsigned int lineNumber, const char *fileName,
                               int functionNameWidth, int fileNameWidth)
{
    startWithColour(level);
    // Function and file names may hold non-ASCII characters, so the prefix is made as text and
    // encoded later; its length in bytes is known only then, and messageStart is taken from where
    // the encoder stopped.
    const QString prefix = detailedPrefix(timestampText(msecsSinceEpoch), level, functionName, lineNumber, fileName,
                                          functionNameWidth, fileNameWidth);
    makeRoom(recordStart + 1, text, prefix);
    char *out = encodeUtf8(prefix, bytes.data() + recordStart);
    messageStart = int(out - bytes.data());
    // Timestamp, label and brackets are ASCII, one byte per character, so this offset can be
    // computed: 8 + 23 + 5 + 2 = 38, the bracket that opens the function name. The syslog message
    // thus keeps function, line and file, unlike message().
    syslogStart = recordStart + timestampLength + labelLength + 2;
    out = encodeUtf8(text, out);
    *out++ = '\n';
    bytes.resize(int(out - bytes.data()));
}

} // namespace format
} // namespace logs
} // namespace utility
