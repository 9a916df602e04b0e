// SPDX-License-Identifier: MIT
#pragma once

// The text of a crash record, pure: values in, bytes out, no system call and
// no allocation, so the signal handler can use it. The head line is a record
// in the usual layout, "yyyy-MM-dd HH:mm:ss.zzz[FATAL] Crash: ...", made from
// the record's own pieces (the local-time unit's civil text, Fatal's label).
// Private: not installed.

#include <cstdint>

namespace utility {
namespace logs {
namespace detail {
namespace crash {

// Text into a fixed buffer; what does not fit is cut.
struct TextOut
{
    char *buffer;
    int size;
    int length = 0;

    void put(char c)
    {
        if (length < size)
            buffer[length++] = c;
    }
    void put(const char *s)
    {
        while (s && *s)
            put(*s++);
    }
    void put(const char *s, int n)
    {
        for (int i = 0; i < n; ++i)
            put(s[i]);
    }
    void decimal(unsigned long long value, int width = 1);
    void hex(std::uintptr_t value);
};

// "SIGSEGV (segmentation fault)" and the like.
const char *signalName(int signal);

// The record's first line into buffer (at most size bytes, no NUL); its
// length. secondsLocal: local time in seconds since the epoch.
int formatHeadLine(char *buffer, int size, long long secondsLocal, int milliseconds, int signal,
                   const void *faultAddress, bool hasAddress, long thread, const char *threadName);
// One frame line: "#nn 0xaddress module+0xoffset (symbol+0xoffset)".
int formatFrameLine(char *buffer, int size, int index, const void *pc, const char *module, const void *moduleBase,
                    const char *symbol, const void *symbolAddress);

} // namespace crash
} // namespace detail
} // namespace logs
} // namespace utility
