// SPDX-License-Identifier: MIT
// The console in logcat: the Android build (LIBLOGS_LOGCAT). logcat shows its
// own time and priority: it gets the record without the colour sequence.
#include "console/consolesink.h"

#include "console/androidsupport.h"

#include <android/log.h>

#include <QCoreApplication>
#include <QVarLengthArray>

#include <cstring>

namespace utility {
namespace logs {
namespace detail {

namespace {

constexpr bool samePriority(android::Priority ours, android_LogPriority theirs)
{
    return int(ours) == int(theirs);
}
static_assert(samePriority(android::PriorityVerbose, ANDROID_LOG_VERBOSE)
                  && samePriority(android::PriorityDebug, ANDROID_LOG_DEBUG)
                  && samePriority(android::PriorityInfo, ANDROID_LOG_INFO)
                  && samePriority(android::PriorityWarn, ANDROID_LOG_WARN)
                  && samePriority(android::PriorityError, ANDROID_LOG_ERROR)
                  && samePriority(android::PriorityFatal, ANDROID_LOG_FATAL),
              "android::Priority must match <android/log.h>");

// A tag as NUL-terminated UTF-8, on the stack: the record path allocates
// nothing for it.
class LogcatTag
{
public:
    LogcatTag(const ConsoleSink *owner, const char *category)
    {
        const QString tag = category ? QString::fromUtf8(category)
            : owner                  ? owner->logcatTag()
                                     : android::logcatTag(QString(), QCoreApplication::applicationName());
        bytes.resize(3 * tag.size() + 1);
        char *const end = format::encodeUtf8(tag, bytes.data());
        *end = '\0';
        size = int(end - bytes.data());
    }
    const char *text() const { return bytes.constData(); }
    int length() const { return size; }

private:
    QVarLengthArray<char, 96> bytes;
    int size = 0;
};

// One text as logcat entries of the same priority and tag, in order: logcat
// would drop whatever lies beyond the size of one entry.
void writeLogcat(unsigned int level, const ConsoleSink *owner, const char *data, int size,
                 const char *category = nullptr)
{
    const int priority = android::priorityForLevel(level);
    const LogcatTag tag(owner, category);
    const int limit = android::entryLimit(tag.length());
    char entry[android::maxEntryBytes + 1];
    do {
        const android::Entry next = android::nextEntry(data, size, limit);
        std::memcpy(entry, data, size_t(next.length));
        entry[next.length] = '\0';
        __android_log_write(priority, tag.text(), entry);
        data += next.consumed;
        size -= next.consumed;
    } while (size > 0);
}

// Console text without one final line feed: every entry is a line of logcat.
int withoutFinalLineFeed(const char *data, int size)
{
    return size > 0 && data[size - 1] == '\n' ? size - 1 : size;
}

} // namespace

ConsoleSink::ConsoleSink(const classlogs &owner) : owner(owner) { }

void ConsoleSink::setColour(classlogs::ConsoleColour mode)
{
    colour = mode;
}

void ConsoleSink::write(const Entry &entry)
{
    const char *const category = entry.categoryAsTag ? entry.category : nullptr;
    if (owner.plainStdout)
        writeLogcat(entry.level, this, entry.message(), entry.messageSize() - 1, category);
    else
        writeLogcat(entry.level, this, entry.record(), entry.recordSize() - 1, category);
}

void ConsoleSink::stop() { }

void ConsoleSink::writeText(const QByteArray &bytes, const ConsoleSink *tagOwner)
{
    // The console is logcat; text that ends no line there still is an entry.
    if (!bytes.isEmpty())
        writeLogcat(Info, tagOwner, bytes.constData(), withoutFinalLineFeed(bytes.constData(), bytes.size()));
}

void ConsoleSink::writeFallback(LogLevel level, const QString &text, const ConsoleSink *tagOwner)
{
    const QByteArray bytes = text.toUtf8();
    writeLogcat(unsigned(level), tagOwner, bytes.constData(), bytes.size());
}

void ConsoleSink::writeHandlerFailure(const QString &text, const ConsoleSink *tagOwner)
{
    writeFallback(Exception, text, tagOwner);
}

} // namespace detail
} // namespace logs
} // namespace utility
