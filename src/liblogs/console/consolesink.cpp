// SPDX-License-Identifier: MIT
#include "console/consolesink.h"

#include "console/androidsupport.h"

#include <QCoreApplication>

namespace utility {
namespace logs {
namespace detail {

QString ConsoleSink::logcatTag() const
{
    return android::logcatTag(chosenTag, QCoreApplication::applicationName());
}

} // namespace detail
} // namespace logs
} // namespace utility
