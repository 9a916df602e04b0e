// SPDX-License-Identifier: MIT
#include "net/syslogformat.h"

#include "record/localtime.h"

#include <QDateTime>

#include <cstring>

namespace utility {
namespace logs {
namespace format {

namespace {

// "+01:00": the offset in hours and minutes; false when it is no whole
// number of minutes, which RFC 5424 cannot write.
bool offsetText(long offset, char *text)
{
    // The magnitude is split into digits and the sign is written apart, so a negative offset never
    // yields a negative digit: -12600 seconds is 210 minutes and gives "-03:30".
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    text[0] = offset < 0 ? '-' : '+';
    text[1] = char('0' + minutes / 600 % 10);
    text[2] = char('0' + minutes / 60 % 10);
    text[3] = ':';
    text[4] = char('0' + minutes % 60 / 10);
    text[5] = char('0' + minutes % 10);
    // The six characters are written in either case; on false they lack the odd seconds, and the
    // caller has to overwrite them.
    return offset % 60 == 0;
}

} // namespace

int syslogSeverity(unsigned int level)
{
    // Indexed by level. A negative level cast to unsigned is a huge index and ends at 7 as well.
    static constexpr int severities[] = {2, 3, 3, 4, 6, 7, 7};
    return level < sizeof severities / sizeof *severities ? severities[level] : 7;
}

int syslogFacility(int facility)
{
    return facility >= 0 && facility <= 23 ? facility : 1;
}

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
        // Skips the low half, so that a pair gives one "_"; a lone surrogate falls through and
        // gives one too.
        if (QChar::isHighSurrogate(u) && i + 1 < name.size() && name.at(i + 1).isLowSurrogate())
            ++i;
        field += '_';
    }
    return field.isEmpty() ? QByteArray("-") : field;
}

QByteArray syslogIdentity(const QString &hostName, const QString &appName, qint64 processId)
{
    return syslogName(hostName, syslogHostNameLength) + ' ' + syslogName(appName, syslogAppNameLength) + ' '
        + QByteArray::number(processId) + " - - ";
}

QByteArray syslogIdentityWithMsgId(const QByteArray &identity, const QString &msgId)
{
    if (!identity.endsWith("- - "))
        return identity;
    // Drops the four characters "- - " but keeps the blank after PROCID: "h a 12 - - " with "net"
    // becomes "h a 12 net - ". An empty msgId becomes "-" and restores the same identity.
    return identity.left(identity.size() - 4) + syslogName(msgId, syslogMsgIdLength) + " - ";
}

void formatSyslogTimestamp(qint64 msecsSinceEpoch, char *out)
{
    // Division truncates towards zero, so before 1970 a remainder must round down: -1 ms gives 0
    // here and then second -1, the one that contains it.
    qint64 second = msecsSinceEpoch / 1000;
    if (msecsSinceEpoch % 1000 < 0)
        --second;
    // The record's own date and time, "T" for the blank, and its offset.
    if (offsetText(localSecond(second).utcOffset, out + timestampLength)) {
        formatTimestamp(msecsSinceEpoch, out);
        out[10] = 'T';
        return;
    }
    // Both parts are replaced here, as offsetText has already left its inexact offset behind the
    // timestamp.
    const QByteArray utc = QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch, Qt::UTC)
                               .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"))
                               .toLatin1();
    std::memcpy(out, utc.constData(), size_t(timestampLength));
    std::memcpy(out + timestampLength, "+00:00", 6);
}

QByteArray syslogTimestampText(qint64 msecsSinceEpoch)
{
    char text[syslogTimestampLength];
    formatSyslogTimestamp(msecsSinceEpoch, text);
    // The buffer has no terminating zero, hence the explicit length.
    return QByteArray(text, syslogTimestampLength);
}

void SyslogDatagram::build(int facility, int severity, qint64 msecsSinceEpoch, const QByteArray &identity,
                           const char *message, int messageSize)
{
    // "<191>1 " at most, the timestamp, a blank.
    bytes.resize(7 + syslogTimestampLength + 1 + identity.size() + messageSize);
    // Taken after the resize, which may move the bytes to the heap.
    char *out = bytes.data();
    *out++ = '<';
    // At most 23 * 8 + 7 = 191, the three digits reserved for. Only the facility is clamped here;
    // severity must already be 0..7. Facility 1 with severity 6 gives "<14>".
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
    // Cuts what a shorter PRI left over: "<14>1 " takes six of the seven characters reserved.
    bytes.resize(int(out - bytes.data()));
}

} // namespace format
} // namespace logs
} // namespace utility
