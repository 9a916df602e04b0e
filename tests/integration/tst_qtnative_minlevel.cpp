// SPDX-License-Identifier: MIT
// The macros of a source file compiled with a minimum level: Warning.
#define LIBLOGS_MIN_LEVEL 3
#ifndef QT_MESSAGELOGCONTEXT
#define QT_MESSAGELOGCONTEXT
#endif
#include <liblogs/logmacros.h>

// Each argument counts its evaluation: only Fatal to Warning may.
int logEveryLevelBelowWarningCompiledOut(int &evaluated)
{
    auto count = [&evaluated] { return QString::number(++evaluated); };
    LIBLOGS_FATAL(count());
    LIBLOGS_EXCEPTION(count());
    LIBLOGS_ERROR(count());
    const int warningLine = __LINE__ + 1;
    LIBLOGS_WARNING(count());
    LIBLOGS_INFO(count());
    LIBLOGS_DEBUG(count());
    LIBLOGS_VERBOSE(count());
    LIBLOGS_FATAL_STREAM() << count();
    LIBLOGS_EXCEPTION_STREAM() << count();
    LIBLOGS_ERROR_STREAM() << count();
    LIBLOGS_WARNING_STREAM() << count();
    LIBLOGS_INFO_STREAM() << count();
    LIBLOGS_DEBUG_STREAM() << count();
    LIBLOGS_VERBOSE_STREAM() << count();
    return warningLine;
}
