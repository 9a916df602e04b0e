// SPDX-License-Identifier: MIT
// The logging part of tst_endings' child, a module linked with the library:
// sets up one feature, logs twenty records and ends as it is told.
#include <liblogs/classlogs.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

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

// Waits, bounded, until done() holds, looking every millisecond.
template<typename Done>
bool waitUntil(Done done)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < 30000)
        QThread::msleep(1);
    return done();
}

// The rotated files of "archive-mid", as rotations leave them, their last
// record an hour old: the worker compresses them at once. Each line names its
// file and number (tst_endings reads them back, plain or compressed).
constexpr int rotatedFiles = 2;
constexpr int rotatedRecords = 30000;

bool fillRotated(const QString &folder)
{
    for (int file = 1; file <= rotatedFiles; ++file) {
        QByteArray bytes;
        for (int n = 0; n < rotatedRecords; ++n)
            bytes += "2024-01-02 03:04:05.678[INFO ] rotated f" + QByteArray::number(file) + " r"
                + QByteArray::number(n) + " of a file that a rotation left\n";
        const QString name = QStringLiteral("%1/logging.%2.log").arg(folder).arg(file);
        QFile out(name);
        if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size())
            return false;
        out.close();
        const struct timespec times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
        if (::utimensat(AT_FDCWD, QFile::encodeName(name).constData(), times, 0) != 0)
            return false;
    }
    std::fprintf(stderr, "rotated %d %d\n", rotatedFiles, rotatedRecords);
    return true;
}

// The compression worker's temporary files in folder: any process's, or
// those of other processes than the one whose mark is given.
int temporaries(const QString &folder, const QString &otherThan = QString())
{
    int count = 0;
    for (const QString &name : QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (name.endsWith(QLatin1String(".liblogs-tmp")) && (otherThan.isEmpty() || !name.contains(otherThan)))
            ++count;
    }
    return count;
}

// The lines of the log file that contain text.
int linesWith(const QString &folder, const QByteArray &text)
{
    QFile file(folder + QStringLiteral("/logging.log"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return int(file.readAll().count(text));
}

// Records logged in bursts until a look at the file finds some not yet
// written: the ending comes with records queued. Reports how many were logged
// and how many the file held then.
bool logUntilQueued(classlogs *logger, const QString &folder)
{
    constexpr int burst = 2000;
    int logged = 0;
    for (int round = 0; round < 100; ++round) {
        for (int n = 0; n < burst; ++n, ++logged)
            logger->log(QStringLiteral("queued record %1").arg(logged), Info, QStringLiteral("endingsRun"), __FILE__,
                        __LINE__);
        const int written = linesWith(folder, "] queued record ");
        if (written < logged) {
            std::fprintf(stderr, "queued %d %d\n", logged, written);
            return true;
        }
    }
    return false;
}

// The feature's set-up. A new feature adds its name here and in
// tst_endings.cpp's table.
bool setUp(classlogs *logger, const QByteArray &feature, int port, const QString &folder)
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
    if (feature == "archive-idle") {
        // The storage budget alone: its pass finds nothing to remove.
        logger->setStorageBudget(qint64(1) << 30);
        return waitUntil([] { return threadNames().find("liblogs_archive") != std::string::npos; });
    }
    if (feature == "archive-mid") {
        // The ending comes once the first compression has its temporary file.
        logger->setLogFileName(QStringLiteral("logging"), 100, 3);
        if (!fillRotated(folder))
            return false;
        logger->setCompressRotatedFiles(classlogs::GzipCompression);
        return waitUntil([&folder] { return temporaries(folder) > 0; });
    }
    if (feature == "async-queued") {
        logger->setLogFileName(QStringLiteral("logging"), 1 << 20, 1);
        logger->setAsyncFileSink(true);
        return waitUntil([] { return threadNames().find("liblogs_file") != std::string::npos; });
    }
    return false;
}

// A later process on the folder of "archive-mid": its worker's first pass
// removes the temporary files that no process holds any more.
int nextStart(classlogs *logger, const QString &folder)
{
    logger->setLogFileName(QStringLiteral("logging"), 100, 3);
    logger->initLogFile();
    logger->setCompressRotatedFiles(classlogs::GzipCompression);
    const QString own = QStringLiteral(".%1-").arg(::getpid());
    // One listing: the own worker's temporary file comes and goes meanwhile.
    const bool swept = waitUntil([&] { return temporaries(folder, own) == 0; });
    delete logger;
    return swept ? 0 : 13;
}

// After the library's own post routine (added later, so run earlier): the
// asynchronous sink has ended with the application object, and a record is
// in the file when its log() returns.
classlogs *loggerAfterApplication = nullptr;
QString folderAfterApplication;

void afterApplication()
{
    loggerAfterApplication->log(QStringLiteral("after the application"), Info, QStringLiteral("afterApplication"),
                                __FILE__, __LINE__);
    std::fprintf(stderr, "after-application %d %d\n", linesWith(folderAfterApplication, "] after the application\n"),
                 threadNames().find("liblogs_file") != std::string::npos ? 1 : 0);
}

} // namespace

// arguments: ENDING FEATURE PORT FOLDER STOP_MSECS
extern "C" __attribute__((visibility("default"))) int endingsRun(QCoreApplication *app, char **arguments)
{
    const QByteArray ending = arguments[0];
    const QByteArray feature = arguments[1];
    const bool childOfApplication
        = ending == "child-of-application" || ending == "quit-from-thread" || ending == "exit-in-slot";
    const bool checkAfterApplication = ending == "never-deleted" && feature == "async-queued";
    if (checkAfterApplication)
        qAddPostRoutine(afterApplication);
    classlogs *const logger = classlogs::createInstance(childOfApplication ? app : nullptr);
    logger->setVerbosity(6, 0, 0, 6);
    const QString folder = QString::fromLocal8Bit(arguments[3]);
    if (checkAfterApplication) {
        loggerAfterApplication = logger;
        folderAfterApplication = folder;
    }
    logger->setlogFolderName(folder);
    if (ending == "next-start")
        return nextStart(logger, folder);
    logger->initLogFile();
    logger->setSyslogStopTimeout(std::atoi(arguments[4]));
    if (!setUp(logger, feature, std::atoi(arguments[2]), folder))
        return 10;
    logRecords(logger, 0, 10);
    if (feature == "stream-collector-gone") {
        // The parent closes the collector once it holds these ten.
        char line[16];
        if (!std::fgets(line, sizeof line, stdin))
            return 11;
    }
    logRecords(logger, 10, 10);
    if (feature == "async-queued" && !logUntilQueued(logger, folder))
        return 14;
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
