/*
 * Builds syslog messages in the RFC 5424 form: priority, version, local timestamp with
 * milliseconds and UTC offset, identity and text. The identity is made apart from the datagram, so
 * one string can serve many builds, which copy it in as it stands. Date, time and offset come from
 * a cache per thread, remade when the second changes; the milliseconds are written anew for each
 * record. Facilities, levels and names out of range are mapped to usable values, but the severity
 * handed to a build is taken unchecked.
 */
#include "syslogformat.h"

#include <cstring>
#include <ctime>
#include <limits>

namespace utility {
namespace logs {
namespace format {

namespace {

// Needs a value from 0 to 99: 7 gives "07", while 100 would put ':' in the first place. Writes no
// terminator.
inline void put2(char *out, int value)
{
    out[0] = char('0' + value / 10);
    out[1] = char('0' + value % 10);
}

// "yyyy-MM-ddTHH:mm:ss" and "+hh:mm" of one second, one per thread, made again
// whenever a record's second differs from the cached one, with the same calls
// (tzset, localtime_r) as the record's own timestamp, so both texts name the
// same local time.
struct SyslogSecondCache {
    // No millisecond count divided by 1000 reaches this value, so a thread's first record fills
    // the cache.
    qint64 second = std::numeric_limits<qint64>::min();
    char dateTime[19];
    char offset[6];
};

void fillCache(SyslogSecondCache &cache, qint64 second)
{
    // localtime_r need not look at TZ itself; without this a changed time zone could go unnoticed.
    tzset();
    const time_t t = time_t(second);
    struct tm tm;
    localtime_r(&t, &tm);
    long offset = tm.tm_gmtoff;
    // The text has room for hours and minutes only. An offset with odd seconds switches the whole
    // text to UTC and +00:00, so it still names the same instant.
    if (offset % 60 != 0) {
        gmtime_r(&t, &tm);
        offset = 0;
    }
    const int year = (tm.tm_year + 1900) % 10000;
    char *c = cache.dateTime;
    put2(c, year / 100);
    put2(c + 2, year % 100);
    c[4] = '-';
    put2(c + 5, tm.tm_mon + 1);
    c[7] = '-';
    put2(c + 8, tm.tm_mday);
    c[10] = 'T';
    put2(c + 11, tm.tm_hour);
    c[13] = ':';
    put2(c + 14, tm.tm_min);
    c[16] = ':';
    put2(c + 17, tm.tm_sec);

    cache.offset[0] = offset < 0 ? '-' : '+';
    // The sign is already written, so the size is split: -12600 s gives 210 minutes, hence
    // "-03:30".
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    put2(cache.offset + 1, int(minutes / 60 % 100));
    cache.offset[3] = ':';
    put2(cache.offset + 4, int(minutes % 60));
    cache.second = second;
}

} // namespace

// Levels 0 to 6 index the table, so 4 gives 6; a higher level gives 7.
int syslogSeverity(unsigned int level)
{
    static constexpr int severities[] = {2, 3, 3, 4, 6, 7, 7};
    return level < sizeof severities / sizeof *severities ? severities[level] : 7;
}

int syslogFacility(int facility)
{
    return facility >= 0 && facility <= 23 ? facility : 1;
}

// Keeps printable ASCII without the blank, which separates header fields: "my app" becomes
// "my_app". A surrogate pair counts as one character and gives one '_'. An empty name gives "-",
// the format's nil value.
QByteArray syslogName(const QString &name, int maxLength)
{
    QByteArray field;
    field.reserve(qMin(name.size(), maxLength));
    for (int i = 0; i < name.size() && field.size() < maxLength; ++i) {
        const char16_t u = name.at(i).unicode();
        if (u >= 33 && u <= 126) {
            field += char(u);
            continue;
        }
        if (QChar::isHighSurrogate(u) && i + 1 < name.size() && name.at(i + 1).isLowSurrogate())
            ++i;
        field += '_';
    }
    return field.isEmpty() ? QByteArray("-") : field;
}

// The two dashes are the nil message id and structured data; the closing blank lets the text
// follow directly.
QByteArray syslogIdentity(const QString &hostName, const QString &appName, qint64 processId)
{
    return syslogName(hostName, syslogHostNameLength) + ' ' + syslogName(appName, syslogAppNameLength) + ' '
        + QByteArray::number(processId) + " - - ";
}

void formatSyslogTimestamp(qint64 msecsSinceEpoch, char *out)
{
    thread_local SyslogSecondCache cache;
    qint64 second = msecsSinceEpoch / 1000;
    int millis = int(msecsSinceEpoch % 1000);
    // Division rounds towards zero, so times before 1970 need a step back: -1 ms gives second 0
    // and -1, corrected to second -1 and 999.
    if (millis < 0) {
        millis += 1000;
        --second;
    }
    if (second != cache.second)
        fillCache(cache, second);
    std::memcpy(out, cache.dateTime, sizeof cache.dateTime);
    out[19] = '.';
    out[20] = char('0' + millis / 100);
    put2(out + 21, millis % 100);
    std::memcpy(out + 23, cache.offset, sizeof cache.offset);
}

QByteArray syslogTimestampText(qint64 msecsSinceEpoch)
{
    char text[syslogTimestampLength];
    formatSyslogTimestamp(msecsSinceEpoch, text);
    return QByteArray(text, syslogTimestampLength);
}

void SyslogDatagram::build(int facility, int severity, qint64 msecsSinceEpoch, const QByteArray &identity,
                           const char *message, int messageSize)
{
    // "<191>1 " at most, the timestamp, a blank.
    bytes.resize(7 + syslogTimestampLength + 1 + identity.size() + messageSize);
    char *out = bytes.data();
    *out++ = '<';
    // Facility 23 with severity 7 gives 191, facility 1 with severity 6 gives 14. The digits are
    // written without leading zeros.
    const int pri = syslogFacility(facility) * 8 + severity;
    if (pri >= 100)
        *out++ = char('0' + pri / 100);
    if (pri >= 10)
        *out++ = char('0' + pri / 10 % 10);
    *out++ = char('0' + pri % 10);
    *out++ = '>';
    *out++ = '1';
    *out++ = ' ';
    formatSyslogTimestamp(msecsSinceEpoch, out);
    out += syslogTimestampLength;
    *out++ = ' ';
    std::memcpy(out, identity.constData(), size_t(identity.size()));
    out += identity.size();
    if (messageSize > 0)
        std::memcpy(out, message, size_t(messageSize));
    out += messageSize;
    // Cuts what the size estimate reserved for priority digits that were not needed: "<14>" leaves
    // one byte over.
    bytes.resize(int(out - bytes.data()));
}

} // namespace format
} // namespace logs
} // namespace utility
