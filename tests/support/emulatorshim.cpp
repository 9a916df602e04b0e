// SPDX-License-Identifier: MIT
// Linked into every test executable of a cross build whose tests run under
// qemu-user (tests/CMakeLists.txt).
//
// qemu-user 7.2 refuses clone(CLONE_PIDFD) but hands waitid(P_PIDFD, ...) to
// the host kernel, which knows it. Qt's forkfd takes the waitid answer as proof
// that pidfds work, so QProcess::start() then "starts" a process with pid -1,
// and its kill() or destructor sends kill(-1, SIGKILL): every process the user
// may signal dies. Failing the probe puts Qt on its plain fork() path, which
// qemu runs correctly (and which works on any kernel); kill(-1) is refused
// outright.

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

template<typename Function>
Function nextDefinition(const char *name)
{
    void *const symbol = dlsym(RTLD_NEXT, name);
    if (!symbol) {
        std::fprintf(stderr, "emulatorshim: no %s after the executable's own\n", name);
        std::abort();
    }
    return reinterpret_cast<Function>(symbol);
}

} // namespace

// Qt reaches the kernel's waitid and clone through syscall(); the executable's
// definition comes first for the libraries' calls. Six argument words are what
// libc's syscall() passes on, so they are forwarded as they came.
extern "C" long syscall(long number, ...) noexcept
{
    va_list args;
    va_start(args, number);
    long word[6];
    for (long &w : word)
        w = va_arg(args, long);
    va_end(args);

    if (number == SYS_waitid && word[0] == P_PIDFD) {
        errno = ENOSYS;
        return -1;
    }
    using Syscall = long (*)(long, ...);
    static const Syscall next = nextDefinition<Syscall>("syscall");
    return next(number, word[0], word[1], word[2], word[3], word[4], word[5]);
}

extern "C" int kill(pid_t pid, int signal) noexcept
{
    if (pid == -1) {
        std::fprintf(stderr, "emulatorshim: refused kill(-1, %d), which would hit every process\n", signal);
        std::abort();
    }
    using Kill = int (*)(pid_t, int);
    static const Kill next = nextDefinition<Kill>("kill");
    return next(pid, signal);
}
