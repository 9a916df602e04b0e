// SPDX-License-Identifier: MIT
#include "record/localtime.h"

#include <atomic>
#include <ctime>
#include <limits>

namespace utility {
namespace logs {
namespace format {

namespace {

// Renders a count of seconds as the fixed 19-character date and time, by two routes that share
// writeText: localSecond asks the C library and keeps one result per thread, while civilText does
// the calendar arithmetic itself from seconds already shifted to local time. Each refill of a
// thread's cache also stores its UTC offset in latestOffset, which latestUtcOffset reads from
// whichever thread asks.
std::atomic<long> latestOffset(0);

inline void put2(char *out, int value)
{
    out[0] = char('0' + value / 10);
    out[1] = char('0' + value % 10);
}

void writeText(char *out, int year, int month, int day, int hour, int minute, int second)
{
    year %= 10000;
    put2(out, year / 100);
    put2(out + 2, year % 100);
    out[4] = '-';
    put2(out + 5, month);
    out[7] = '-';
    put2(out + 8, day);
    out[10] = ' ';
    put2(out + 11, hour);
    out[13] = ':';
    put2(out + 14, minute);
    out[16] = ':';
    put2(out + 17, second);
}

} // namespace

const LocalSecond &localSecond(qint64 second)
{
    // The smallest qint64 marks an empty cache, so a thread's first call fills it. The returned
    // reference is to this one entry: a later call with another second overwrites it.
    thread_local LocalSecond cache{std::numeric_limits<qint64>::min(), {}, 0};
    if (second != cache.second) {
        tzset();
        const time_t t = time_t(second);
        struct tm tm;
        localtime_r(&t, &tm);
        writeText(cache.text, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        cache.utcOffset = tm.tm_gmtoff;
        cache.second = second;
        latestOffset.store(cache.utcOffset, std::memory_order_relaxed);
    }
    return cache;
}

long latestUtcOffset()
{
    return latestOffset.load(std::memory_order_relaxed);
}

void civilText(long long localSeconds, char *out)
{
    long long days = localSeconds / 86400;
    long long second = localSeconds % 86400;
    // Division truncates towards zero, so -1 gives day 0 and second -1; this makes it day -1,
    // second 86399: 1969-12-31 23:59:59.
    if (second < 0) {
        second += 86400;
        --days;
    }
    // Counts days from 0000-03-01, so that a leap day ends its year. Day 0 becomes 719468: era 4,
    // doe 135080, yoe 369, doy 306, mp 10, which gives 1970-01-01.
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = unsigned(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = (long long)yoe + era * 400 + (month <= 2 ? 1 : 0);
    writeText(out, int(year < 0 ? 0 : year % 10000), int(month), int(day), int(second / 3600), int(second / 60 % 60),
              int(second % 60));
}

} // namespace format
} // namespace logs
} // namespace utility
