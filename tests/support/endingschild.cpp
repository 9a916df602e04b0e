// SPDX-License-Identifier: MIT
// The child of tst_endings: an application that loads its logging part
// (endingsapp.cpp, a module linked with the library) as it would a plugin,
// lets it end as it is told, and reports on standard error at the very end of
// the process (its exit handler, registered first, runs last) the clock, its
// CPU time, its threads and, after a dlclose, whether the library is still
// mapped.
#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <dlfcn.h>
#include <sys/resource.h>
#include <time.h>

namespace {

bool closedModule = false;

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
void waitForLibraryThreads()
{
    const timespec step{0, 1000000};
    for (int round = 0; round < 5000 && threads().find("liblogs") != std::string::npos; ++round)
        nanosleep(&step, nullptr);
}

void reportAtExit()
{
    waitForLibraryThreads();
    const int mapped
        = closedModule ? int(readSmallFile("/proc/self/maps").find("/liblogs.so") != std::string::npos) : -1;
    std::fprintf(stderr, "end %lld %lld threads %s mapped %d\n", monotonicMsecs(), cpuMsecs(), threads().c_str(),
                 mapped);
}

} // namespace

// endingschild MODULE ENDING FEATURE PORT FOLDER STOP_MSECS
int main(int argc, char **argv)
{
    std::atexit(reportAtExit);
    std::fprintf(stderr, "start threads %s\n", threads().c_str());
    if (argc < 7)
        return 2;
    QCoreApplication app(argc, argv);
    void *const module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 3;
    }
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
