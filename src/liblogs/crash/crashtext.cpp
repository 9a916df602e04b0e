// SPDX-License-Identifier: MIT
#include "crash/crashtext.h"

#include "record/localtime.h"
#include "record/recordformat.h"

#include <csignal>

namespace utility {
namespace logs {
namespace detail {
namespace crash {

// Digits come out lowest first and are put in reverse; width only pads, so 7 with width 3 gives
// "007" and 1234 stays whole. The do loop lets zero give one digit.
void TextOut::decimal(unsigned long long value, int width)
{
    char digits[24];
    int n = 0;
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int i = n; i < width; ++i)
        put('0');
    while (n > 0)
        put(digits[--n]);
}

void TextOut::hex(std::uintptr_t value)
{
    put("0x");
    // Two hex digits per byte hold the largest value; leading zeros are not written, so 0 becomes
    // "0x0".
    char digits[2 * sizeof value];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[value & 15];
        value >>= 4;
    } while (value != 0);
    while (n > 0)
        put(digits[--n]);
}

const char *signalName(int signal)
{
    switch (signal) {
    case SIGSEGV: return "SIGSEGV (segmentation fault)";
    case SIGBUS: return "SIGBUS (bus error)";
    case SIGFPE: return "SIGFPE (arithmetic exception)";
    case SIGILL: return "SIGILL (illegal instruction)";
    case SIGABRT: return "SIGABRT (abort)";
    default: return "signal";
    }
}

// The time is already local, so no offset is added here. Each piece goes through TextOut, so a
// small buffer cuts the line's end and the returned length stays within size.
int formatHeadLine(char *buffer, int size, long long secondsLocal, int milliseconds, int signal,
                   const void *faultAddress, bool hasAddress, long thread, const char *threadName)
{
    TextOut out{buffer, size};
    char second[format::localSecondLength];
    format::civilText(secondsLocal, second);
    out.put(second, format::localSecondLength);
    out.put('.');
    out.decimal((unsigned long long)milliseconds, 3);
    const auto label = format::levelLabel(Fatal);
    out.put('[');
    out.put(label.data(), int(label.size()));
    out.put("] Crash: ");
    out.put(signalName(signal));
    // A flag rather than a null test, since a null dereference has the real fault address 0 and
    // should show it.
    if (hasAddress) {
        out.put(" at address ");
        out.hex(std::uintptr_t(faultAddress));
    }
    out.put(" in thread ");
    out.decimal((unsigned long long)thread);
    if (threadName && *threadName) {
        out.put(" \"");
        out.put(threadName);
        out.put('"');
    }
    return out.length;
}

// Module and symbol are each left out when null or empty, leaving at least the index and pc.
int formatFrameLine(char *buffer, int size, int index, const void *pc, const char *module, const void *moduleBase,
                    const char *symbol, const void *symbolAddress)
{
    TextOut out{buffer, size};
    out.put('#');
    out.decimal((unsigned long long)index, 2);
    out.put(' ');
    out.hex(std::uintptr_t(pc));
    if (module && *module) {
        out.put(' ');
        out.put(module);
        out.put('+');
        // The offset into the module does not depend on where it was loaded: pc 0x7f001234 with
        // base 0x7f000000 gives "+0x1234".
        out.hex(std::uintptr_t(pc) - std::uintptr_t(moduleBase));
    }
    if (symbol && *symbol) {
        out.put(" (");
        out.put(symbol);
        out.put('+');
        // Counted from pc itself, so for a caller's frame it is the offset of the return address,
        // just past the call.
        out.hex(std::uintptr_t(pc) - std::uintptr_t(symbolAddress));
        out.put(')');
    }
    return out.length;
}

} // namespace crash
} // namespace detail
} // namespace logs
} // namespace utility
