// SPDX-License-Identifier: MIT
#pragma once

// Pure text of a record: level labels and colours, the admission rules, the
// timestamp, the record layouts and the pieces taken from a Qt message.
// Everything here takes values and returns values; the sinks do the I/O.

#include <liblogs/logtypes.h>

#include <QHash>
#include <QLatin1String>
#include <QString>
#include <QVarLengthArray>

#include <limits>

namespace utility {
namespace logs {
namespace format {

// Five-character label of a level ("OTHER" outside 0..6).
QLatin1String levelLabel(unsigned int level);
// Full colour sequence of a level: ESC "[1;31" "m" and the like.
QLatin1String levelColour(unsigned int level);

// A sink with verbosity v takes level L when v != 0 and L <= v (unsigned).
inline bool admits(unsigned int verbosity, unsigned int level)
{
    return verbosity != 0 && level <= verbosity;
}

// True when an entry's key occurs in text and its threshold is <= level.
bool isIgnored(const QHash<QString, int> &ignoreMap, const QString &text, int level);

// Level of a captured Qt message (type compared as unsigned).
LogLevel levelForMessageType(QtMsgType type);
// Function name taken from a Qt signature such as "void Foo::bar(int)".
QString functionNameFromSignature(const char *signature);
// The message as a NUL-terminated UTF-8 string would give it back.
QString cutAtNul(const QString &message);

// Milliseconds since the epoch from the real-time clock.
qint64 currentMSecsSinceEpoch();

constexpr int timestampLength = 23; // "yyyy-MM-dd HH:mm:ss.zzz"
// Local time of msecs in the timestamp layout; writes exactly 23 chars.
void formatTimestamp(qint64 msecsSinceEpoch, char *out);
QString timestampText(qint64 msecsSinceEpoch);

// Writes the UTF-8 bytes of text, as QString::toUtf8 gives them, to out,
// which has room for 3 * text.size() bytes; returns the end of what it wrote.
char *encodeUtf8(const QString &text, char *out);
// The number of bytes encodeUtf8 writes for text.
qint64 utf8Size(const QString &text);
// How much of size bytes of UTF-8 fits into limit bytes without cutting a
// character: size itself when it fits, else the start of the character at
// limit; limit when no character starts within reach (not UTF-8).
int utf8Cut(const char *data, int size, int limit);

// The largest record buffer: a record's views give their sizes as int.
constexpr qint64 maxRecordBytes = std::numeric_limits<int>::max();
// Room for fixedBytes and the widest UTF-8 form of textUnits UTF-16 code
// units (3 bytes each), or -1 when that is more than limit. Computed so that
// no input overflows.
qint64 widestRecordSize(qint64 fixedBytes, qint64 textUnits, qint64 limit = maxRecordBytes);

// Detailed layout "%1[%2][%3@%4 %5] %6" as text.
QString detailedRecord(const QString &timestamp, unsigned int level, const QString &text, const QString &functionName,
                       unsigned int lineNumber, const char *fileName, int functionNameWidth, int fileNameWidth);

// The bytes of one record, built once: the colour sequence, a blank, the record
// text and "\n". Every sink writes a tail of it.
class RecordLine
{
public:
    // Short layout "%1[%2] %3".
    void build(qint64 msecsSinceEpoch, unsigned int level, const QString &text);
    void buildDetailed(qint64 msecsSinceEpoch, unsigned int level, const QString &text, const QString &functionName,
                       unsigned int lineNumber, const char *fileName, int functionNameWidth, int fileNameWidth);

    // Colour sequence, blank, record, "\n".
    const char *console() const { return bytes.constData(); }
    int consoleSize() const { return bytes.size(); }
    // Record and "\n": the file line and the datagram.
    const char *record() const { return bytes.constData() + recordStart; }
    int recordSize() const { return bytes.size() - recordStart; }
    // Message text and "\n": the plain console line.
    const char *message() const { return bytes.constData() + messageStart; }
    int messageSize() const { return bytes.size() - messageStart; }
    // The MSG of a syslog message, without "\n": what follows the timestamp
    // and "[LABEL]", which its header carries, and the blank behind them in
    // the short layout.
    const char *syslogMessage() const { return bytes.constData() + syslogStart; }
    int syslogMessageSize() const { return bytes.size() - syslogStart - 1; }

private:
    void startWithColour(unsigned int level);
    // Sizes the buffer for fixedBytes and the UTF-8 form of text and prefix;
    // std::bad_alloc when no record can hold them.
    void makeRoom(int fixedBytes, const QString &text, const QString &prefix = QString());
    QVarLengthArray<char, 512> bytes;
    int recordStart = 0;
    int messageStart = 0;
    int syslogStart = 0;
};

} // namespace format
} // namespace logs
} // namespace utility
