// SPDX-License-Identifier: MIT
#include "crash/crashrecord.h"

#include "file/writeall.h"

#ifdef LIBLOGS_LOGCAT
#include <android/log.h>
#endif

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

namespace utility {
namespace logs {
namespace detail {
namespace crash {

thread_local bool threadPrepared = false;
std::atomic<bool> anyEnabled(false);

namespace {

constexpr int crashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int signalCount = int(sizeof crashSignals / sizeof crashSignals[0]);
constexpr int maxFrames = 64;
constexpr int pathSize = 4096;
// Enough for dladdr and the unwinder below a frame that overflowed its stack.
constexpr size_t altStackSize = 64 * 1024;

struct sigaction previous[signalCount];
bool installed = false;

// Two slots: the handler reads the one published last, while the next name
// is written into the other.
char paths[2][pathSize];
std::atomic<int> currentPath(-1);
bool colour = true;
char logcatTag[128] = "liblogs";
int (*sinksOn)() = nullptr;
std::atomic<void (*)()> beforeRecord(nullptr);
// Local time's offset from UTC, read when the records were switched on and
// when a thread first logs: localtime_r takes a lock, the handler may not.
std::atomic<long> utcOffset(0);

// One crash at a time: the thread that writes the record. Another thread that
// crashes meanwhile waits for the process to end; the same thread crashing
// inside the handler goes straight on to the previous handlers.
std::atomic<long> writer(0);

char text[32 * 1024];
// Read when the records are switched on: a function's static would be made
// under the C++ runtime's lock, in the handler.
uintptr_t page = 4096;

long threadId()
{
    return long(::gettid());
}

void readUtcOffset()
{
    const time_t now = ::time(nullptr);
    struct tm local;
    if (::localtime_r(&now, &local))
        utcOffset.store(local.tm_gmtoff, std::memory_order_relaxed);
}

// Text into a fixed buffer; what does not fit is cut.
struct Out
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
    void decimal(unsigned long long value, int width = 1)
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
    void hex(uintptr_t value)
    {
        put("0x");
        char digits[2 * sizeof value];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value & 15];
            value >>= 4;
        } while (value != 0);
        while (n > 0)
            put(digits[--n]);
    }
};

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

// Days since 1970-01-01 to the civil date (H. Hinnant's algorithm).
void civilDate(long long days, long long &year, unsigned &month, unsigned &day)
{
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = unsigned(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = (long long)yoe + era * 400 + (month <= 2 ? 1 : 0);
}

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

// The caller of the faulting function, where the unwinder may not get past
// the signal frame (32-bit ARM): the link register.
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

void frameLine(Out &out, int index, uintptr_t pc, uintptr_t lookup, bool scanned = false)
{
    Dl_info info;
    std::memset(&info, 0, sizeof info);
    const bool known = ::dladdr(reinterpret_cast<void *>(lookup), &info) != 0;
    char line[1024];
    const int n = formatFrameLine(line, int(sizeof line), index, reinterpret_cast<void *>(pc),
                                  known ? info.dli_fname : nullptr, known ? info.dli_fbase : nullptr,
                                  known ? info.dli_sname : nullptr, known ? info.dli_saddr : nullptr);
    out.put('\n');
    for (int i = 0; i < n; ++i)
        out.put(line[i]);
    if (scanned)
        out.put(" (found on the stack)");
}

// Where the C library lies: an unwinder that stops there (32-bit ARM: glibc's
// raise has no unwind table past it) has not reached the code that crashed.
bool inCLibrary(uintptr_t pc)
{
    Dl_info pcInfo, libcInfo;
    return ::dladdr(reinterpret_cast<void *>(pc), &pcInfo) != 0
        && ::dladdr(reinterpret_cast<void *>(&::abort), &libcInfo) != 0 && pcInfo.dli_fbase == libcInfo.dli_fbase;
}

bool readable(uintptr_t address)
{
    unsigned char resident;
    return ::mincore(reinterpret_cast<void *>(address & ~(page - 1)), 1, &resident) == 0;
}

// Words on the stack above sp that look like return addresses into named
// code: what a crash reporter offers where unwinding stopped. Pages are
// tested before they are read, so the scan never faults.
void scanStack(Out &out, int &index, uintptr_t sp, const Backtrace &trace)
{
    constexpr int maxWords = 4096;
    constexpr int maxFound = 16;
    int found = 0;
    uintptr_t checkedPage = 0;
    for (int i = 0; i < maxWords && found < maxFound; ++i) {
        const uintptr_t at = sp + uintptr_t(i) * sizeof(uintptr_t);
        if ((at & ~(page - 1)) != checkedPage) {
            if (!readable(at))
                return;
            checkedPage = at & ~(page - 1);
        }
        const uintptr_t word = *reinterpret_cast<const uintptr_t *>(at);
#if defined(__arm__)
        if ((word & 1) == 0)
            continue; // a Thumb return address has bit 0 set
#endif
        if (word < page)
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

int composeRecord(int signal, const siginfo_t *info, const void *context)
{
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    char name[17] = {};
    ::prctl(PR_GET_NAME, reinterpret_cast<unsigned long>(name), 0, 0, 0);
    // Only the hardware's faults have an address; one sent by kill, raise
    // or abort (si_code <= 0) has none.
    const bool hasAddress = info && info->si_code > 0 && signal != SIGABRT;
    Out out{text, int(sizeof text) - 1};
    out.length = formatHeadLine(text, out.size, (long long)now.tv_sec + utcOffset.load(std::memory_order_relaxed),
                                int(now.tv_nsec / 1000000), signal, info ? info->si_addr : nullptr, hasAddress,
                                threadId(), name);

    const uintptr_t pc = faultPc(context);
    int index = 0;
    if (pc != 0)
        frameLine(out, index++, pc, lookupAddress(pc, false, faultInThumb(context)));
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
    for (int i = from; i < trace.count; ++i)
        frameLine(out, index++, trace.frames[i], lookupAddress(trace.frames[i], true, false));
    if (pc == 0) { // no context: the whole trace, this handler included
        for (int i = 0; i < trace.count; ++i)
            frameLine(out, index++, trace.frames[i], lookupAddress(trace.frames[i], true, false));
    }
    const uintptr_t lastFrame = from < trace.count ? trace.frames[trace.count - 1] : pc;
    if (faultSp(context) != 0 && lastFrame != 0 && inCLibrary(lastFrame))
        scanStack(out, index, faultSp(context), trace);
    out.put('\n');
    return out.length;
}

void writeRecord(int length)
{
    const int sinks = sinksOn ? sinksOn() : 3;
    const int slot = currentPath.load(std::memory_order_acquire);
    if ((sinks & 1) && slot >= 0 && paths[slot][0] != '\0') {
        int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK;
#ifdef O_LARGEFILE
        flags |= O_LARGEFILE;
#endif
        const int fd = ::open(paths[slot], flags, 0666);
        if (fd >= 0) {
            writeAll(fd, text, length); // one write: the record stays whole among others' appends
            ::close(fd);
        }
    }
    if (sinks & 2) {
        static const char colourSequence[] = "\x1b[1;31m ";
        if (colour)
            writeAll(STDOUT_FILENO, colourSequence, int(sizeof colourSequence) - 1);
        writeAll(STDOUT_FILENO, text, length);
#ifdef LIBLOGS_LOGCAT
        // An entry holds about 4 KB: cut after a line feed.
        int start = 0;
        while (start < length) {
            int end = start + 4000 < length ? start + 4000 : length;
            for (int i = end - 1; end < length && i > start; --i) {
                if (text[i] == '\n') {
                    end = i + 1;
                    break;
                }
            }
            const char saved = text[end];
            text[end] = '\0';
            __android_log_write(ANDROID_LOG_FATAL, logcatTag, text + start);
            text[end] = saved;
            start = end;
        }
#endif
    }
}

void restorePrevious()
{
    for (int i = 0; i < signalCount; ++i)
        ::sigaction(crashSignals[i], &previous[i], nullptr);
    installed = false;
}

void handler(int signal, siginfo_t *info, void *context)
{
    const int savedErrno = errno;
    const long self = threadId();
    long none = 0;
    if (writer.compare_exchange_strong(none, self)) {
        if (void (*hook)() = beforeRecord.load(std::memory_order_acquire))
            hook();
        writeRecord(composeRecord(signal, info, context));
    } else if (none != self) {
        // Another thread writes its record and then ends the process; give it
        // two seconds before this one's signal goes its way.
        for (int i = 0; i < 200 && writer.load() != 0; ++i) {
            struct timespec pause = {0, 10 * 1000 * 1000};
            ::nanosleep(&pause, nullptr);
        }
    }
    // A crash inside this handler (none == self) comes here at once.
    restorePrevious();
    anyEnabled.store(false, std::memory_order_relaxed);
    errno = savedErrno;
    // A fault of the hardware comes back when the instruction runs again, now
    // to the previous handler; a sent signal has to be sent again.
    if (!info || info->si_code <= 0 || signal == SIGABRT)
        ::raise(signal);
}

// This thread's alternate stack, made on its first record and gone with it.
struct AltStack
{
    void *memory = nullptr;

    void make()
    {
        stack_t current;
        if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
            return; // the application's own
        void *const block = ::mmap(nullptr, altStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED)
            return;
        stack_t stack;
        std::memset(&stack, 0, sizeof stack);
        stack.ss_sp = block;
        stack.ss_size = altStackSize;
        if (::sigaltstack(&stack, nullptr) != 0) {
            ::munmap(block, altStackSize);
            return;
        }
        memory = block;
    }
    ~AltStack()
    {
        if (!memory)
            return;
        stack_t current;
        if (::sigaltstack(nullptr, &current) != 0 || current.ss_sp != memory || (current.ss_flags & SS_ONSTACK))
            return;
        stack_t off;
        std::memset(&off, 0, sizeof off);
        off.ss_flags = SS_DISABLE;
        if (::sigaltstack(&off, nullptr) == 0)
            ::munmap(memory, altStackSize);
    }
};

thread_local AltStack altStack;

} // namespace

int formatHeadLine(char *buffer, int size, long long secondsLocal, int milliseconds, int signal,
                   const void *faultAddress, bool hasAddress, long thread, const char *threadName)
{
    Out out{buffer, size};
    long long days = secondsLocal / 86400;
    long long second = secondsLocal % 86400;
    if (second < 0) {
        second += 86400;
        --days;
    }
    long long year;
    unsigned month, day;
    civilDate(days, year, month, day);
    out.decimal((unsigned long long)(year < 0 ? 0 : year), 4);
    out.put('-');
    out.decimal(month, 2);
    out.put('-');
    out.decimal(day, 2);
    out.put(' ');
    out.decimal((unsigned long long)(second / 3600), 2);
    out.put(':');
    out.decimal((unsigned long long)(second / 60 % 60), 2);
    out.put(':');
    out.decimal((unsigned long long)(second % 60), 2);
    out.put('.');
    out.decimal((unsigned long long)milliseconds, 3);
    out.put("[FATAL] Crash: ");
    out.put(signalName(signal));
    if (hasAddress) {
        out.put(" at address ");
        out.hex(uintptr_t(faultAddress));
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

int formatFrameLine(char *buffer, int size, int index, const void *pc, const char *module, const void *moduleBase,
                    const char *symbol, const void *symbolAddress)
{
    Out out{buffer, size};
    out.put('#');
    out.decimal((unsigned long long)index, 2);
    out.put(' ');
    out.hex(uintptr_t(pc));
    if (module && *module) {
        out.put(' ');
        out.put(module);
        out.put('+');
        out.hex(uintptr_t(pc) - uintptr_t(moduleBase));
    }
    if (symbol && *symbol) {
        out.put(" (");
        out.put(symbol);
        out.put('+');
        out.hex(uintptr_t(pc) - uintptr_t(symbolAddress));
        out.put(')');
    }
    return out.length;
}

void setBeforeRecord(void (*hook)())
{
    beforeRecord.store(hook, std::memory_order_release);
}

void setFilePath(const QByteArray &path)
{
    const int next = currentPath.load(std::memory_order_relaxed) == 0 ? 1 : 0;
    const int length = path.size() < pathSize ? path.size() : 0; // a name too long: no file
    std::memcpy(paths[next], path.constData(), size_t(length));
    paths[next][length] = '\0';
    currentPath.store(next, std::memory_order_release);
}

void prepareThreadSlow()
{
    threadPrepared = true;
    altStack.make();
    readUtcOffset();
}

void enable(const Outputs &outputs, int (*readSinks)())
{
    setFilePath(outputs.filePath);
    colour = outputs.colour;
    const int tagLength = outputs.logcatTag.size() < int(sizeof logcatTag) ? outputs.logcatTag.size() : 0;
    if (tagLength > 0) {
        std::memcpy(logcatTag, outputs.logcatTag.constData(), size_t(tagLength));
        logcatTag[tagLength] = '\0';
    }
    sinksOn = readSinks;
    page = uintptr_t(::sysconf(_SC_PAGESIZE));
    prepareThreadSlow();
    // The unwinder and dladdr do their first-time work now, not in the handler.
    Backtrace trace;
    _Unwind_Backtrace(collectFrame, &trace);
    Dl_info info;
    ::dladdr(reinterpret_cast<void *>(&enable), &info);
    if (installed)
        return;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < signalCount; ++i)
        ::sigaction(crashSignals[i], &action, &previous[i]);
    installed = true;
    writer.store(0);
    anyEnabled.store(true, std::memory_order_relaxed);
}

void disable()
{
    if (!installed)
        return;
    anyEnabled.store(false, std::memory_order_relaxed);
    for (int i = 0; i < signalCount; ++i) {
        struct sigaction now;
        if (::sigaction(crashSignals[i], nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO)
            && now.sa_sigaction == handler)
            ::sigaction(crashSignals[i], &previous[i], nullptr);
    }
    installed = false;
}

bool enabled()
{
    return installed;
}

} // namespace crash
} // namespace detail
} // namespace logs
} // namespace utility
