// SPDX-License-Identifier: MIT
#include "crash/unwinding.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

namespace utility {
namespace logs {
namespace detail {
namespace crash {

namespace {

constexpr int maxFrames = 64;

// Read when the records are switched on: a function's static would be made
// under the C++ runtime's lock, in the handler.
std::atomic<uintptr_t> page(4096);
// Where the C library lies: an unwinder that stops there (32-bit ARM: glibc's
// raise has no unwind table past it) has not reached the code that crashed.
std::atomic<uintptr_t> cLibrary(0);

struct Backtrace
{
    uintptr_t frames[maxFrames];
    int count = 0;
};

_Unwind_Reason_Code collectFrame(struct _Unwind_Context *context, void *argument)
{
    Backtrace &trace = *static_cast<Backtrace *>(argument);
    if (trace.count >= maxFrames)
        return _URC_END_OF_STACK;
    const uintptr_t pc = uintptr_t(_Unwind_GetIP(context));
    if (pc == 0)
        return _URC_END_OF_STACK;
    trace.frames[trace.count++] = pc;
    return _URC_NO_REASON;
}

uintptr_t faultPc(const void *context)
{
    if (!context)
        return 0;
    const ucontext_t *const uc = static_cast<const ucontext_t *>(context);
#if defined(__x86_64__)
    return uintptr_t(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
    return uintptr_t(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__arm__)
    return uintptr_t(uc->uc_mcontext.arm_pc);
#elif defined(__aarch64__)
    return uintptr_t(uc->uc_mcontext.pc);
#else
    (void)uc;
    return 0;
#endif
}

// The stack pointer of the faulting frame: where a scan of the stack starts.
uintptr_t faultSp(const void *context)
{
    if (!context)
        return 0;
    const ucontext_t *const uc = static_cast<const ucontext_t *>(context);
#if defined(__x86_64__)
    return uintptr_t(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__i386__)
    return uintptr_t(uc->uc_mcontext.gregs[REG_ESP]);
#elif defined(__arm__)
    return uintptr_t(uc->uc_mcontext.arm_sp);
#elif defined(__aarch64__)
    return uintptr_t(uc->uc_mcontext.sp);
#else
    (void)uc;
    return 0;
#endif
}

bool faultInThumb(const void *context)
{
#if defined(__arm__)
    return context && (static_cast<const ucontext_t *>(context)->uc_mcontext.arm_cpsr & 0x20) != 0;
#else
    (void)context;
    return false;
#endif
}

// The caller of the faulting function, where the unwinder may not get past
// the signal frame (32-bit ARM): the link register.
uintptr_t faultLr(const void *context)
{
#if defined(__arm__)
    return context ? uintptr_t(static_cast<const ucontext_t *>(context)->uc_mcontext.arm_lr) : 0;
#else
    (void)context;
    return 0;
#endif
}

// The code address to look pc up by: a return address may already lie in
// the next function; Thumb code's symbols have bit 0 set.
uintptr_t lookupAddress(uintptr_t pc, bool returnAddress, bool thumb)
{
    return (returnAddress ? pc - 1 : pc) | (thumb ? 1 : 0);
}

// The frame's line; the base of the module that holds it, 0 when none does.
uintptr_t frameLine(TextOut &out, int index, uintptr_t pc, uintptr_t lookup, bool scanned = false)
{
    Dl_info info;
    std::memset(&info, 0, sizeof info);
    const bool known = ::dladdr(reinterpret_cast<void *>(lookup), &info) != 0;
    char line[1024];
    const int n = formatFrameLine(line, int(sizeof line), index, reinterpret_cast<void *>(pc),
                                  known ? info.dli_fname : nullptr, known ? info.dli_fbase : nullptr,
                                  known ? info.dli_sname : nullptr, known ? info.dli_saddr : nullptr);
    out.put('\n');
    out.put(line, n);
    if (scanned)
        out.put(" (found on the stack)");
    return known ? uintptr_t(info.dli_fbase) : 0;
}

bool readable(uintptr_t address, uintptr_t pageSize)
{
    unsigned char resident;
    return ::mincore(reinterpret_cast<void *>(address & ~(pageSize - 1)), 1, &resident) == 0;
}

// Words on the stack above sp that look like return addresses into named
// code: what a crash reporter offers where unwinding stopped. Only the
// thread's own stack is read, and of it only the pages that are there: the
// scan never faults (mincore accepts a guard page, which lies beyond the
// bounds).
void scanStack(TextOut &out, int &index, uintptr_t sp, const StackBounds &stack, const Backtrace &trace)
{
    constexpr uintptr_t maxWords = 4096;
    constexpr int maxFound = 16;
    sp = (sp + sizeof(uintptr_t) - 1) & ~uintptr_t(sizeof(uintptr_t) - 1);
    if (sp < stack.low || sp >= stack.high)
        return;
    const uintptr_t pageSize = page.load(std::memory_order_relaxed);
    const uintptr_t words = (stack.high - sp) / sizeof(uintptr_t);
    const uintptr_t end = sp + (words < maxWords ? words : maxWords) * sizeof(uintptr_t);
    int found = 0;
    uintptr_t checkedPage = 0;
    for (uintptr_t at = sp; at < end && found < maxFound; at += sizeof(uintptr_t)) {
        if ((at & ~(pageSize - 1)) != checkedPage) {
            if (!readable(at, pageSize))
                return;
            checkedPage = at & ~(pageSize - 1);
        }
        const uintptr_t word = *reinterpret_cast<const uintptr_t *>(at);
#if defined(__arm__)
        if ((word & 1) == 0)
            continue; // a Thumb return address has bit 0 set
#endif
        if (word < pageSize)
            continue;
        bool listed = false;
        for (int k = 0; k < trace.count && !listed; ++k)
            listed = (trace.frames[k] | 1) == (word | 1);
        Dl_info info;
        if (listed || ::dladdr(reinterpret_cast<void *>(word - 1), &info) == 0 || !info.dli_sname)
            continue;
        frameLine(out, index++, word & ~uintptr_t(1), word - 1, true);
        ++found;
    }
}

} // namespace

void prepareUnwinding()
{
    page.store(uintptr_t(::sysconf(_SC_PAGESIZE)), std::memory_order_relaxed);
    Backtrace trace;
    _Unwind_Backtrace(collectFrame, &trace);
    Dl_info info;
    ::dladdr(reinterpret_cast<void *>(&prepareUnwinding), &info);
    if (::dladdr(reinterpret_cast<void *>(&::abort), &info) != 0)
        cLibrary.store(uintptr_t(info.dli_fbase), std::memory_order_relaxed);
}

void appendBacktrace(TextOut &out, const void *context, const StackBounds &stack)
{
    const uintptr_t libc = cLibrary.load(std::memory_order_relaxed);
    const uintptr_t pc = faultPc(context);
    int index = 0;
    // Whether the frames from the fault on all lie in the C library: then
    // the unwinder may have stopped for want of its tables. One that got
    // beyond it is complete (its last frames in the C library are the
    // thread's start, clone or start_thread) and needs no scan.
    bool onlyCLibrary = pc != 0 && libc != 0;
    if (pc != 0 && frameLine(out, index++, pc, lookupAddress(pc, false, faultInThumb(context))) != libc)
        onlyCLibrary = false;
    Backtrace trace;
    _Unwind_Backtrace(collectFrame, &trace);
    // The unwinder starts inside this handler: what comes after the faulting
    // frame, when it got through the signal frame; else the caller that the
    // link register names.
    int from = trace.count;
    for (int i = 0; i < trace.count; ++i) {
        if (pc != 0 && trace.frames[i] >= pc && trace.frames[i] <= pc + 1) {
            from = i + 1;
            break;
        }
    }
    const uintptr_t lr = faultLr(context);
    if (from == trace.count && lr != 0)
        frameLine(out, index++, lr & ~uintptr_t(1), lookupAddress(lr, true, false));
    for (int i = from; i < trace.count; ++i) {
        if (frameLine(out, index++, trace.frames[i], lookupAddress(trace.frames[i], true, false)) != libc)
            onlyCLibrary = false;
    }
    if (pc == 0) { // no context: the whole trace, this handler included
        for (int i = 0; i < trace.count; ++i)
            frameLine(out, index++, trace.frames[i], lookupAddress(trace.frames[i], true, false));
    }
    if (onlyCLibrary)
        scanStack(out, index, faultSp(context), stack, trace);
}

} // namespace crash
} // namespace detail
} // namespace logs
} // namespace utility
