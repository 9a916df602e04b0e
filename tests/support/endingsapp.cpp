// SPDX-License-Identifier: MIT
// The logging part of tst_endings' child, a module linked with the library:
// sets up one feature, logs twenty records and ends as it is told.
#include <liblogs/classlogs.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <dirent.h>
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

// Runs the application's event loop until done() holds or 30 s have passed.
template<typename Done>
bool runUntil(Done done)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return done();
}

// A background mail to the parent's scripted server: its status has come
// (idle), or its message is under way when the ending comes (the server
// stalls after the message's data).
bool mailInBackground(classlogs *logger, int port, bool waitForStatus)
{
    logger->setSmtpConfig(QString(), QString(), QStringLiteral("127.0.0.1"), port, 10000);
    logger->setSmtpAuthentication(SmtpMailer::NoAuthentication);
    logger->setMailInBackground(true);
    QStringList statuses;
    bool underWay = false;
    const QObject watching; // the connections end with it
    QObject::connect(logger, &classlogs::statusMail, &watching,
                     [&statuses](const QString &status) { statuses << status; });
    QObject::connect(logger, &classlogs::mailProgress, &watching, [&underWay](qint64, qint64) { underWay = true; });
    logger->sendMail(QStringLiteral("ending mail"), QStringLiteral("body"));
    if (waitForStatus)
        return runUntil([&statuses] { return !statuses.isEmpty(); }) && statuses == QStringList{"Message sent"};
    return runUntil([&underWay] { return underWay; }) && statuses.isEmpty();
}

// The feature's set-up. A new feature adds its name here and in
// tst_endings.cpp's table.
bool setUp(classlogs *logger, const QByteArray &feature, int port)
{
    if (feature.startsWith("stream")) {
        logger->setSyslogServer(QStringLiteral("127.0.0.1"), port);
        return true;
    }
    if (feature == "mail-idle" || feature == "mail-mid")
        return mailInBackground(logger, port, feature == "mail-idle");
    if (feature == "upload-idle" || feature == "upload-mid") {
        logger->setUploadTarget(QUrl(QStringLiteral("http://127.0.0.1:%1/up/").arg(port)));
        QStringList statuses;
        const QObject watching;
        QObject::connect(logger, &classlogs::statusUpload, &watching,
                         [&statuses](const QString &status) { statuses << status; });
        logger->uploadLogs();
        if (feature == "upload-idle")
            return runUntil([&statuses] { return !statuses.isEmpty(); })
                && statuses == QStringList{"Upload complete: 1 file"};
        // The parent says when its server holds the request it will never answer.
        char line[16];
        return std::fgets(line, sizeof line, stdin) && statuses.isEmpty();
    }
    if (feature == "file-kept-open") {
        // Two rotations: the second removes the oldest file, whose blocks
        // the closer's thread frees.
        logger->setKeepLogFileOpen(true);
        logger->setLogFileName(QStringLiteral("logging"), 1, 1);
        const QString filler(100, QLatin1Char('f'));
        for (int n = 0; n < 120; ++n)
            logger->log(filler, Info, QStringLiteral("setUp"), __FILE__, __LINE__);
        return true;
    }
    if (feature == "crash-records") {
        logger->setCrashRecords(true);
        return true;
    }
    return false;
}

// "name,name," of the process's threads.
std::string threadNames()
{
    std::string names;
    if (DIR *dir = opendir("/proc/self/task")) {
        while (const dirent *entry = readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            char path[300];
            std::snprintf(path, sizeof path, "/proc/self/task/%s/comm", entry->d_name);
            char name[32] = {};
            if (FILE *file = std::fopen(path, "r")) {
                if (std::fgets(name, sizeof name, file)) {
                    for (char *c = name; *c; ++c)
                        *c = *c == '\n' ? '\0' : *c == ' ' ? '_' : *c;
                }
                std::fclose(file);
            }
            names += std::string(name) + ",";
        }
        closedir(dir);
    }
    return names;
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
    std::fprintf(stderr, "begin %lld %lld threads %s\n", monotonicMsecs(), cpuMsecs(), threadNames().c_str());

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
