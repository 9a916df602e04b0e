// SPDX-License-Identifier: MIT
// The logging part of tst_endings' child, a module linked with the library:
// sets up one feature, logs twenty records and ends as it is told.
#include <liblogs/classlogs.h>

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <sys/resource.h>
#include <time.h>

using namespace utility::logs;

namespace {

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

void logRecords(classlogs *logger, int first, int count)
{
    for (int n = first; n < first + count; ++n)
        logger->log(QStringLiteral("ending record %1").arg(n), Info, QStringLiteral("endingsRun"), __FILE__, __LINE__);
}

// The feature's set-up. A new feature adds its name here and in
// tst_endings.cpp's table.
bool setUp(classlogs *logger, const QByteArray &feature, int port)
{
    if (feature.startsWith("stream")) {
        logger->setSyslogServer(QStringLiteral("127.0.0.1"), port);
        return true;
    }
    return false;
}

} // namespace

// arguments: ENDING FEATURE PORT FOLDER STOP_MSECS
extern "C" __attribute__((visibility("default"))) int endingsRun(QCoreApplication *app, char **arguments)
{
    const QByteArray ending = arguments[0];
    const QByteArray feature = arguments[1];
    const bool childOfApplication
        = ending == "child-of-application" || ending == "quit-from-thread" || ending == "exit-in-slot";
    classlogs *const logger = classlogs::createInstance(childOfApplication ? app : nullptr);
    logger->setVerbosity(6, 0, 0, 6);
    logger->setlogFolderName(QString::fromLocal8Bit(arguments[3]));
    logger->initLogFile();
    logger->setSyslogStopTimeout(std::atoi(arguments[4]));
    if (!setUp(logger, feature, std::atoi(arguments[2])))
        return 10;
    logRecords(logger, 0, 10);
    if (feature == "stream-collector-gone") {
        // The parent closes the collector once it holds these ten.
        char line[16];
        if (!std::fgets(line, sizeof line, stdin))
            return 11;
    }
    logRecords(logger, 10, 10);
    std::fprintf(stderr, "begin %lld %lld\n", monotonicMsecs(), cpuMsecs());

    if (ending == "quit-from-thread") {
        std::thread quitter;
        QTimer::singleShot(0, app, [&quitter] { quitter = std::thread([] { QCoreApplication::exit(0); }); });
        const int result = QCoreApplication::exec();
        quitter.join();
        return result;
    }
    if (ending == "exit-in-slot") {
        QTimer::singleShot(0, app, [] { std::exit(0); });
        QCoreApplication::exec();
        return 12;
    }
    QTimer::singleShot(0, app, &QCoreApplication::quit);
    const int result = QCoreApplication::exec();
    if (ending == "deleted-after-exec" || ending == "dlclose")
        delete logger;
    else if (ending == "deleted-from-thread")
        std::thread([logger] { delete logger; }).join();
    // child-of-application: the application's destructor deletes it;
    // never-deleted: it is left to the process's exit.
    return result;
}
