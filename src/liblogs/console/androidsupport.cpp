// SPDX-License-Identifier: MIT
#include "console/androidsupport.h"

#include "record/recordformat.h"

#include <QDir>

#include <algorithm>

namespace utility {
namespace logs {
namespace android {

Priority priorityForLevel(unsigned int level)
{
    switch (level) {
    case 0: return PriorityFatal;
    case 1:
    case 2: return PriorityError;
    case 3: return PriorityWarn;
    case 4: return PriorityInfo;
    case 5: return PriorityDebug;
    default: return PriorityVerbose;
    }
}

QString logcatTag(const QString &chosenTag, const QString &applicationName)
{
    if (!chosenTag.isEmpty())
        return chosenTag;
    if (!applicationName.isEmpty())
        return applicationName;
    return QStringLiteral("liblogs");
}

int entryLimit(int tagBytes)
{
    constexpr int payload = 4068;
    // A tag of thousands of bytes still leaves entries that make progress.
    constexpr int leastLimit = 256;
    return std::max(leastLimit, std::min(maxEntryBytes, payload - 3 - tagBytes));
}

Entry nextEntry(const char *data, int size, int limit)
{
    if (size <= limit)
        return {size, size};
    // A line feed at index limit still gives an entry of limit bytes; one at
    // index 0 would give an empty entry and is not taken.
    for (int i = limit; i > 0; --i) {
        if (data[i] == '\n')
            return {i, i + 1};
    }
    const int cut = format::utf8Cut(data, size, limit);
    return {cut, cut};
}

QString logFolderBelow(const QString &folder, const QString &base)
{
    if (base.isEmpty() || QDir::isAbsolutePath(folder))
        return folder;
    if (folder.isEmpty())
        return base;
    return QDir::cleanPath(base + QLatin1Char('/') + folder);
}

} // namespace android
} // namespace logs
} // namespace utility
