// SPDX-License-Identifier: MIT
#pragma once

// Qt's message output taken over: the library's handler installed and
// removed, the handler it replaced (put back and chained only while asked),
// and where a captured message's category shows in its record. Private: not
// installed.
//
// Lock contract: takes no lock. qInstallMessageHandler is Qt's own, atomic.

#include <liblogs/classlogs.h>

#include "record/entry.h"

namespace utility {
namespace logs {
namespace detail {

class MessageCapture
{
public:
    // Installs classlogs::messageHandler, keeping the handler it replaces.
    void install();
    // Qt's default output again, or the kept handler while it is chained.
    void remove();
    void setChainPrevious(bool enabled) { chainPrevious = enabled; }
    // The kept handler, after the sinks, while it is chained.
    void chain(QtMsgType type, const QMessageLogContext &context, const QString &msg) const;

    void setCategories(classlogs::QtCategoryOptions options) { categories = options; }
    // The category of a captured message in the record: none for "default",
    // and in the record text or the logcat tag as setQtCategories asks.
    void describe(Entry &entry, const char *category) const
    {
        if (category)
            describeCategory(entry, category);
    }
    // The category as the record text shows it, or null.
    const char *inRecord(const char *category) const
    {
        return category && (categories & classlogs::CategoryInRecord) && shows(category) ? category : nullptr;
    }
    // False for "default" and "liblogs", which never show.
    static bool shows(const char *category);

private:
    void describeCategory(Entry &entry, const char *category) const;

    QtMessageHandler previous = nullptr;
    bool chainPrevious = false;
    classlogs::QtCategoryOptions categories;
};

} // namespace detail
} // namespace logs
} // namespace utility
