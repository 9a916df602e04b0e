// SPDX-License-Identifier: MIT
#pragma once

// The one loop that writes a whole buffer to a descriptor: the log file, the
// console off a terminal, the crash record. Async-signal-safe (write(2) and
// errno only). Private: not installed.

#include <QtGlobal>

#include <cerrno>

#include <unistd.h>

namespace utility {
namespace logs {
namespace detail {

// Writes what it can, resuming after a signal and after a short write; the
// number of bytes written, less than size when write failed (a full disk, an
// I/O error, a closed pipe).
inline qint64 writeAll(int fd, const char *data, qint64 size)
{
    qint64 done = 0;
    while (done < size) {
        const ssize_t written = ::write(fd, data + done, size_t(size - done));
        if (written <= 0) {
            if (written < 0 && errno == EINTR)
                continue;
            break;
        }
        done += written;
    }
    return done;
}

} // namespace detail
} // namespace logs
} // namespace utility
