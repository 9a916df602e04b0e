// SPDX-License-Identifier: MIT
#include "crash/crashoutput.h"

#include "crash/crashtext.h"
#include "crash/unwinding.h"
#include "file/writeall.h"
#include "record/localtime.h"
#include "record/recordformat.h"

#ifdef LIBLOGS_LOGCAT
#include <android/log.h>
#endif

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace utility {
namespace logs {
namespace detail {
namespace crash {

namespace {

// A text the handler reads while the next one is written: two copies, the
// handler takes the one published last.
template<int Size>
struct Published
{
    char texts[2][Size] = {};
    std::atomic<int> current{-1};

    void set(const char *text, int length)
    {
        const int next = current.load(std::memory_order_relaxed) == 0 ? 1 : 0;
        if (length >= Size)
            length = 0;
        std::memcpy(texts[next], text, size_t(length));
        texts[next][length] = '\0';
        current.store(next, std::memory_order_release);
    }
    const char *get() const
    {
        const int slot = current.load(std::memory_order_acquire);
        return slot >= 0 ? texts[slot] : "";
    }
};

Published<4096> filePath;
Published<128> logcatTag;
std::atomic<bool> colour(true);

// The record, with room before it for the console's colour sequence and blank.
constexpr int prefixRoom = 16;
char buffer[prefixRoom + 32 * 1024];
char *const record = buffer + prefixRoom;
constexpr int recordRoom = int(sizeof buffer) - prefixRoom;

int composeRecord(int signal, const siginfo_t *info, const void *context, Prelude prelude)
{
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    char name[17] = {};
    ::prctl(PR_GET_NAME, reinterpret_cast<unsigned long>(name), 0, 0, 0);
    // Only the hardware's faults have an address; one sent by kill, raise
    // or abort (si_code <= 0) has none.
    const bool hasAddress = info && info->si_code > 0 && signal != SIGABRT;
    TextOut out{record, recordRoom - 1}; // room for logcat's NUL
    // The ring of recent records first, in at most half the buffer.
    if (prelude)
        out.length = prelude(record, out.size / 2, format::latestUtcOffset(),
                             (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000);
    out.length += formatHeadLine(record + out.length, out.size - out.length,
                                 (long long)now.tv_sec + format::latestUtcOffset(), int(now.tv_nsec / 1000000), signal,
                                 info ? info->si_addr : nullptr, hasAddress, long(::gettid()), name);
    appendBacktrace(out, context, preparedStackBounds());
    out.put('\n');
    return out.length;
}

void writeFile(int length)
{
    const char *const path = filePath.get();
    if (path[0] == '\0')
        return;
    int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK;
#ifdef O_LARGEFILE
    flags |= O_LARGEFILE;
#endif
    const int fd = ::open(path, flags, 0666);
    if (fd < 0)
        return;
    writeAll(fd, record, length); // one write: the record stays whole among others' appends
    ::close(fd);
}

// The console's copy waits this long at most for room: standard output may
// be a pipe whose reader has stopped, a terminal held by flow control or a
// stalled socket, and the crash must still end the process.
constexpr long long consoleWaitMs = 200;

long long monotonicMs()
{
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

enum class Descriptor {
    NonBlocking, // write returns EAGAIN when full
    Socket,      // send with MSG_DONTWAIT
    Blocking,    // written PIPE_BUF at a time, after poll found room
};

// Writes what fd takes before the deadline. poll comes before every write:
// a pipe without a reader shows as POLLERR there, where a write would raise
// SIGPIPE and end the process by that signal instead of the crash's.
void writeBounded(int fd, Descriptor kind, const char *data, int size)
{
    const long long deadline = monotonicMs() + consoleWaitMs;
    int done = 0;
    while (done < size) {
        const long long left = deadline - monotonicMs();
        struct pollfd wait = {fd, POLLOUT, 0};
        const int ready = ::poll(&wait, 1, left > 0 ? int(left) : 0);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || (wait.revents & (POLLERR | POLLHUP | POLLNVAL)) || !(wait.revents & POLLOUT))
            return;
        int chunk = size - done;
        if (kind == Descriptor::Blocking && chunk > PIPE_BUF)
            chunk = PIPE_BUF; // what a pipe with room takes without blocking
        const ssize_t written = kind == Descriptor::Socket
            ? ::send(fd, data + done, size_t(chunk), MSG_DONTWAIT | MSG_NOSIGNAL)
            : ::write(fd, data + done, size_t(chunk));
        if (written > 0)
            done += int(written);
        else if (written == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
            return;
    }
}

void writeConsole(int length)
{
    char *start = record;
    if (colour.load(std::memory_order_relaxed)) {
        const auto sequence = format::levelColour(Fatal);
        const int size = int(sequence.size());
        if (size + 1 <= prefixRoom) {
            start = record - size - 1;
            std::memcpy(start, sequence.data(), size_t(size));
            record[-1] = ' ';
        }
    }
    const int size = int(record + length - start);
    struct stat status;
    if (::fstat(STDOUT_FILENO, &status) != 0)
        return;
    if (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode)) {
        writeAll(STDOUT_FILENO, start, size);
    } else if (S_ISSOCK(status.st_mode)) {
        writeBounded(STDOUT_FILENO, Descriptor::Socket, start, size);
    } else {
        // A description of the pipe or terminal of its own: O_NONBLOCK on
        // standard output's would reach every process that shares it.
        const int fd = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            writeBounded(fd, Descriptor::NonBlocking, start, size);
            ::close(fd);
        } else if (errno != ENXIO) { // ENXIO: a named pipe without a reader
            writeBounded(STDOUT_FILENO, Descriptor::Blocking, start, size);
        }
    }
}

#ifdef LIBLOGS_LOGCAT
void writeLogcat(int length)
{
    const char *const tag = logcatTag.get();
    // An entry holds about 4 KB: cut after a line feed.
    int start = 0;
    while (start < length) {
        int end = start + 4000 < length ? start + 4000 : length;
        for (int i = end - 1; end < length && i > start; --i) {
            if (record[i] == '\n') {
                end = i + 1;
                break;
            }
        }
        const char saved = record[end];
        record[end] = '\0';
        __android_log_write(ANDROID_LOG_FATAL, tag[0] != '\0' ? tag : "liblogs", record + start);
        record[end] = saved;
        start = end;
    }
}
#endif

} // namespace

void setRecordFile(const QByteArray &path)
{
    filePath.set(path.constData(), int(path.size()));
}

void setRecordConsole(bool withColour, const QByteArray &tag)
{
    colour.store(withColour, std::memory_order_relaxed);
    if (!tag.isEmpty())
        logcatTag.set(tag.constData(), int(tag.size()));
}

void writeCrashRecord(int signal, const siginfo_t *info, const void *context, int sinks, Prelude prelude)
{
    const int length = composeRecord(signal, info, context, prelude);
    if (sinks & ToFile)
        writeFile(length);
    if (sinks & ToConsole) {
        writeConsole(length);
#ifdef LIBLOGS_LOGCAT
        writeLogcat(length);
#endif
    }
}

} // namespace crash
} // namespace detail
} // namespace logs
} // namespace utility
