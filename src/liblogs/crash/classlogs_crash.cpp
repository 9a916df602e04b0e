// SPDX-License-Identifier: MIT
// classlogs: the crash records (crashrecord.h).

#include <liblogs/classlogs.h>

#include "crash/crashrecord.h"
#include "logger/classlogs_p.h"

namespace utility {
namespace logs {

void classlogs::setCrashRecords(bool enabled)
{
    detail::crash::CrashRecords::process().setEnabled(*detail::processLogger(this), enabled);
}

} // namespace logs
} // namespace utility
