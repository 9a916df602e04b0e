// SPDX-License-Identifier: MIT
// The child of tst_endings: an application that loads its logging part
// (endingsapp.cpp, a module linked with the library) as it would a plugin,
// lets it end as it is told, and reports on standard error at the very end of
// the process (its exit handler, registered first, runs last) the clock, its
// CPU time, its threads, after a dlclose whether the library is still mapped,
// and whether SIGSEGV's handler lies in the library.
#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>

namespace {

bool closedModule = false;
// The library's file and where it was mapped while loaded.
std::string libraryPath;
struct Range
{
    unsigned long low, high;
};
Range libraryRanges[32];
int libraryRangeCount = 0;

long long monotonicMsecs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

long long cpuMsecs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000LL
        + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

std::string readSmallFile(const std::string &path)
{
    std::string text;
    if (FILE *file = std::fopen(path.c_str(), "r")) {
        char buffer[4096];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            text.append(buffer, got);
        std::fclose(file);
    }
    return text;
}

// "N name,name," of /proc/self/task.
std::string threads()
{
    int count = 0;
    std::string names;
    if (DIR *dir = opendir("/proc/self/task")) {
        while (const dirent *entry = readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            ++count;
            std::string name = readSmallFile(std::string("/proc/self/task/") + entry->d_name + "/comm");
            while (!name.empty() && (name.back() == '\n' || name.back() == ' '))
                name.pop_back();
            for (char &c : name)
                c = c == ' ' ? '_' : c;
            names += name + ",";
        }
        closedir(dir);
    }
    return std::to_string(count) + " " + names;
}

// The library's threads have ended when its stop returned, but the system
// may list one for a moment more, as it winds down (Qt detaches its
// threads): wait, boundedly, until it is gone.
// Under an emulator every thread bears the emulator's name, and one joined a
// moment ago may still be listed (qemu ends its host thread after the join
// has returned): there the count is waited for too, for at most 2 s.
int threadsAtStart = 0;

void waitForLibraryThreads()
{
    const char *const emulator = std::getenv("LIBLOGS_TEST_EMULATOR");
    const bool emulated = emulator && *emulator;
    const timespec step{0, 1000000};
    for (int round = 0; round < 5000; ++round) {
        const std::string now = threads();
        if (now.find("liblogs") == std::string::npos
            && !(emulated && round < 2000 && std::atoi(now.c_str()) > threadsAtStart))
            break;
        nanosleep(&step, nullptr);
    }
}

// The library the module links: its file, and its mappings now.
void noteLibrary(void *module)
{
    void *const instance = dlsym(module, "_ZN7utility4logs9classlogs8instanceE");
    Dl_info info{};
    if (!instance || !dladdr(instance, &info) || !info.dli_fname)
        return;
    libraryPath = info.dli_fname;
    const std::string maps = readSmallFile("/proc/self/maps");
    size_t at = 0;
    while (at < maps.size() && libraryRangeCount < 32) {
        const size_t end = maps.find('\n', at);
        const std::string line = maps.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? maps.size() : end + 1;
        unsigned long low = 0, high = 0;
        if (line.find(libraryPath) != std::string::npos && std::sscanf(line.c_str(), "%lx-%lx", &low, &high) == 2)
            libraryRanges[libraryRangeCount++] = {low, high};
    }
}

// Whether SIGSEGV's handler lies in the library (its crash records' handler).
int segvHandlerInLibrary()
{
    struct sigaction now
    { };
    if (sigaction(SIGSEGV, nullptr, &now) != 0)
        return -1;
    const unsigned long handler = (now.sa_flags & SA_SIGINFO) ? reinterpret_cast<unsigned long>(now.sa_sigaction)
                                                              : reinterpret_cast<unsigned long>(now.sa_handler);
    for (int i = 0; i < libraryRangeCount; ++i) {
        if (handler >= libraryRanges[i].low && handler < libraryRanges[i].high)
            return 1;
    }
    return 0;
}

void reportAtExit()
{
    waitForLibraryThreads();
    const int mapped = closedModule && !libraryPath.empty()
        ? int(readSmallFile("/proc/self/maps").find(libraryPath) != std::string::npos)
        : -1;
    std::fprintf(stderr, "end %lld %lld threads %s mapped %d segv-handler-in-library %d\n", monotonicMsecs(),
                 cpuMsecs(), threads().c_str(), mapped, segvHandlerInLibrary());
}

} // namespace

// endingschild MODULE ENDING FEATURE PORT FOLDER STOP_MSECS
int main(int argc, char **argv)
{
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer starts a thread of its own with the first one made: made
    // now, it is among those the child starts with.
    std::thread([] {}).join();
#endif
    std::atexit(reportAtExit);
    const std::string started = threads();
    threadsAtStart = std::atoi(started.c_str());
    std::fprintf(stderr, "start threads %s\n", started.c_str());
    if (argc < 7)
        return 2;
    QCoreApplication app(argc, argv);
    void *const module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 3;
    }
    noteLibrary(module);
    using Run = int (*)(QCoreApplication *, char **);
    const Run run = reinterpret_cast<Run>(dlsym(module, "endingsRun"));
    if (!run)
        return 4;
    const int result = run(&app, argv + 2);
    if (std::strcmp(argv[2], "dlclose") == 0) {
        // The application lives on: nothing of the library may be left for
        // its destructor to call.
        if (dlclose(module) != 0)
            return 5;
        closedModule = true;
    }
    return result;
}
