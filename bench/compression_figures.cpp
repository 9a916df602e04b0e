// SPDX-License-Identifier: MIT
// Compression of the library's own log text (make compression-figures): the
// ratio and the CPU time per MiB of the library's codecs beside the command
// line tools (gzip -6, zstd -1, zstd -3) on the same rotated files. A
// measurement, not a test: it prints a Markdown table for BENCHMARKS.md.
//
// The text: records of an app's typical kinds (requests, state changes,
// sensor readings, retries, errors with their reasons), random but seeded, in
// the short and in the detailed layout, written by the library's file sink
// and rotated at 1 MiB, so the files are exactly what a device keeps.
#include <liblogs/classlogs.h>

#include "file/compression.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using utility::logs::classlogs;
using utility::logs::detail::Codec;
using namespace utility::logs;

namespace {

// Used in three places that must agree: how long writeRecords keeps writing, the count it gives
// the logger, and the numbers 1 to 8 that main reads back.
constexpr int files = 8;
constexpr int rounds = 3;

// CPU time of the calling thread alone, so waiting and other processes are not counted. The value
// means something only as a difference of two calls on the same thread.
double threadCpuSeconds()
{
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Records as an app writes them, seeded: the same text on every run.
void writeRecords(const QString &folder, bool detailed)
{
    // Each layout has its own fixed seed. Adding, removing or moving a draw below shifts all
    // records after it, and figures taken before and after no longer compare the same text.
    QRandomGenerator random(detailed ? 7 : 5);
    classlogs *const logger = classlogs::createInstance(nullptr);
    logger->setOverrideQDebug(false);
    logger->setlogFolderName(folder);
    logger->setLogFileName(QStringLiteral("app"), 1024, files + 1);
    logger->detailedFormat = detailed;
    logger->setVerbosityFile(6);
    logger->initLogFile();
    static const char *const functions[] = {"NetworkClient::onReply", "SyncService::run", "SensorHub::sample",
                                            "MainWindow::refresh",    "Database::commit", "Uploader::retry"};
    static const char *const sources[]
        = {"networkclient.cpp", "syncservice.cpp", "sensorhub.cpp", "mainwindow.cpp", "database.cpp", "uploader.cpp"};
    static const char *const paths[]
        = {"/api/v2/items", "/api/v2/sync", "/api/v1/user/profile", "/static/app.css", "/api/v2/items/search"};
    static const char *const states[] = {"Idle", "Connecting", "Syncing", "Paused", "Error"};
    // The pattern needs a part between two dots, so app.1.log counts and a plain app.log does not.
    // The amount of text is thus set by the rotated files on disk, not by a number of records.
    while (QDir(folder).entryList({QStringLiteral("app.*.log")}, QDir::Files).size() < files) {
        // One draw from 0 to 99 picks the kind through rising limits, so the gaps are the shares
        // in percent: 35 requests, 20 sensor readings, 15 state changes, 12 commits, 10 upload
        // retries, 6 opened views and 2 failed requests.
        const int kind = int(random.bounded(100));
        // One index for both functions and sources, so a record's function and file belong
        // together. The two arrays must stay in the same order and keep six entries each.
        const int place = int(random.bounded(6));
        QString text;
        LogLevel level = Info;
        if (kind < 35) {
            // Nine requests in ten answer 200, the rest 304.
            text = QStringLiteral("GET %1?page=%2 -> %3 (%4 bytes, %5 ms)")
                       .arg(QLatin1String(paths[random.bounded(5)]))
                       .arg(random.bounded(40))
                       .arg(random.bounded(10) < 9 ? 200 : 304)
                       .arg(random.bounded(200000))
                       .arg(random.bounded(900));
            level = Debug;
        } else if (kind < 55) {
            // The lone percent signs after humidity and battery are not followed by a digit, so
            // arg() leaves them as text. The upper bounds are exclusive: bounded(101) gives a
            // battery of 0 to 100.
            text = QStringLiteral("sensor %1: temperature %2 C, humidity %3 %, battery %4 %")
                       .arg(random.bounded(8))
                       .arg(18.0 + random.bounded(12.0), 0, 'f', 2)
                       .arg(30.0 + random.bounded(40.0), 0, 'f', 1)
                       .arg(random.bounded(101));
            level = Verbose;
        } else if (kind < 70) {
            // The two states are drawn independently, so a line may name the same one twice.
            text = QStringLiteral("state %1 -> %2 after %3 ms, queue %4")
                       .arg(QLatin1String(states[random.bounded(5)]), QLatin1String(states[random.bounded(5)]))
                       .arg(random.bounded(5000))
                       .arg(random.bounded(64));
        } else if (kind < 82) {
            text = QStringLiteral("committed transaction %1: %2 rows in %3 ms")
                       .arg(random.generate64() % 100000000)
                       .arg(random.bounded(500))
                       .arg(random.bounded(80));
        } else if (kind < 92) {
            // The inner arg() pads the number to eight hexadecimal digits, 255 becoming 000000ff.
            // The attempt runs from 1 to 5, since the upper bound 6 is excluded.
            text = QStringLiteral("upload %1 of session %2 retried (attempt %3 of 5): connection reset by peer")
                       .arg(QStringLiteral("%1").arg(random.generate(), 8, 16, QLatin1Char('0')))
                       .arg(random.generate64() % 1000000)
                       .arg(random.bounded(1, 6));
            level = Warning;
        } else if (kind < 98) {
            text = QStringLiteral("user %1 opened view %2 in %3 ms")
                       .arg(random.bounded(100000))
                       .arg(QString::fromLatin1(states[random.bounded(5)]).toLower())
                       .arg(random.bounded(300));
        } else {
            text = QStringLiteral("request to 10.%1.%2.%3:8443 failed: SSL handshake failed (error %4), "
                                  "will retry in %5 s")
                       .arg(random.bounded(256))
                       .arg(random.bounded(256))
                       .arg(random.bounded(256))
                       .arg(random.bounded(1, 40))
                       .arg(random.bounded(1, 60));
            level = Error;
        }
        logger->log(text, level, QLatin1String(functions[place]), sources[place], 100 + random.bounded(900));
    }
    // The logger is gone before main reads the files, and before the next layout creates its own.
    delete logger;
}

// An untouched Result also serves as the sign that nothing ran: in stays 0 and cpu keeps its huge
// start value, which any real round undercuts.
struct Result
{
    qint64 in = 0;
    qint64 out = 0;
    double cpu = 1e9; // seconds, the least of the rounds
};

// Packs each file as a stream of its own with a new encoder, as the tools do with one process per
// file. The contents are already in memory, so no file reading enters the time.
Result libraryCodec(Codec codec, const std::vector<QByteArray> &contents)
{
    Result result;
    for (int round = 0; round < rounds; ++round) {
        qint64 in = 0, out = 0;
        const double start = threadCpuSeconds();
        for (const QByteArray &content : contents) {
            detail::SourceIdentity identity;
            identity.size = quint64(content.size());
            detail::Encoder encoder(codec, &identity, 0);
            QByteArray packed;
            // In the worker's pieces: 64 KiB at a time.
            for (int at = 0; at < content.size(); at += 65536)
                encoder.feed(content.constData() + at, qMin(65536, content.size() - at), packed);
            // The packed size is taken only after finish, so what the encoder adds at the end of
            // the stream counts too.
            encoder.finish(packed);
            in += content.size();
            out += packed.size();
        }
        // Other load on the machine can only add time, so the least round is the closest to the
        // codec's own cost. The sizes are those of one round, not a sum over the rounds.
        result.cpu = std::min(result.cpu, threadCpuSeconds() - start);
        result.in = in;
        result.out = out;
    }
    return result;
}

// Declared ahead because toolCodec calls it before its definition.
Result tool(const QString &program, const QStringList &arguments, const QStringList &paths);

// The tool's output size and CPU time (user and system) over the files, less
// what it takes to start and stop on an empty file: the figures compare the
// codecs, not the loading of a program.
Result toolCodec(const QString &program, const QStringList &arguments, const QStringList &paths, const QString &empty)
{
    Result result = tool(program, arguments, paths);
    // The same arguments on one empty file give the cost of one start. Its in is 0 even on
    // success, so the check below looks at its cpu instead.
    const Result idle = tool(program, arguments, QStringList(empty));
    // The tool starts once per file, so the idle cost is taken off once per file: with 8 files and
    // 2 ms idle, 16 ms go. The difference is held at zero, as noise could push it below.
    if (result.in > 0 && idle.cpu < 1e9)
        result.cpu = std::max(0.0, result.cpu - idle.cpu * paths.size());
    return result;
}

Result tool(const QString &program, const QStringList &arguments, const QStringList &paths)
{
    Result result;
    // execv does not search PATH, so the full path is found first. If there is none, the default
    // Result goes back and row prints the tool as not installed.
    const QByteArray executable = QFile::encodeName(QStandardPaths::findExecutable(program));
    if (executable.isEmpty())
        return result;
    for (int round = 0; round < rounds; ++round) {
        qint64 in = 0, out = 0;
        double cpu = 0;
        for (const QString &path : paths) {
            // mkstemp writes the chosen name over the X characters, so this must be a writable
            // array, and a new one for each file.
            char outputName[] = "/tmp/liblogs-figures-XXXXXX";
            const int output = mkstemp(outputName);
            std::vector<QByteArray> args{executable};
            for (const QString &argument : arguments)
                args.push_back(argument.toLocal8Bit());
            args.push_back(QFile::encodeName(path));
            // argv only points into the byte arrays of args, so args must be complete before the
            // pointers are taken and must live until the fork. The closing null is how execv finds
            // the end of the list.
            std::vector<char *> argv;
            for (QByteArray &arg : args)
                argv.push_back(arg.data());
            argv.push_back(nullptr);
            const pid_t child = fork();
            // In the child, standard output becomes the temporary file, and execv returns only on
            // failure. _exit then leaves without flushing the stdio buffers copied from the
            // parent, which would print parts of the table twice.
            if (child == 0) {
                dup2(output, 1);
                execv(argv[0], argv.data());
                _exit(127);
            }
            int status = 0;
            rusage usage{};
            // wait4 reports the usage of this one child, where getrusage for children would give a
            // running total. It also makes sure the output is complete before its size is taken.
            wait4(child, &status, 0, &usage);
            cpu += double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6 + double(usage.ru_stime.tv_sec)
                + double(usage.ru_stime.tv_usec) / 1e6;
            // The offset of the end of the file is the compressed size, so the output need not be
            // read back.
            out += lseek(output, 0, SEEK_END);
            in += QFileInfo(path).size();
            close(output);
            unlink(outputName);
        }
        // cpu is the sum over all files of the round, and the least such sum is kept.
        result.cpu = std::min(result.cpu, cpu);
        result.in = in;
        result.out = out;
    }
    return result;
}

void row(const char *name, const Result &result)
{
    // Must come before the divisions below, which need a size other than zero.
    if (result.in == 0) {
        std::printf("| %s | (not installed) | | |\n", name);
        return;
    }
    // For example, 8 MiB packed to 1 MiB in 0.16 s prints 8.0x, 20.0 ms per MiB and 50 MiB/s.
    const double mib = double(result.in) / (1 << 20);
    std::printf("| %s | %.1fx | %.1f ms | %.0f MiB/s |\n", name, double(result.in) / double(result.out),
                result.cpu * 1000 / mib, mib / result.cpu);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    for (const bool detailed : {false, true}) {
        // A new directory for each layout, removed with its files at the end of the pass, so the
        // count in writeRecords starts from nothing.
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("logs"));
        QDir().mkpath(folder);
        writeRecords(folder, detailed);
        QStringList paths;
        // The library's codecs work on these bytes, the tools on the files in paths. Both lists
        // hold the same files in the same order.
        std::vector<QByteArray> contents;
        for (int index = 1; index <= files; ++index) {
            paths << QStringLiteral("%1/app.%2.log").arg(folder).arg(index);
            QFile file(paths.last());
            file.open(QIODevice::ReadOnly);
            contents.push_back(file.readAll());
        }
        qint64 total = 0;
        for (const QByteArray &content : contents)
            total += content.size();
        std::printf("\n%s layout: %d rotated files, %.1f MiB; CPU time per MiB of log text, the least of %d "
                    "rounds (the tools' start on an empty file subtracted)\n\n",
                    detailed ? "Detailed" : "Short", files, double(total) / (1 << 20), rounds);
        std::printf("| Codec | Ratio | CPU per MiB | Rate |\n|---|---:|---:|---:|\n");
        row("liblogs gzip (zlib, level 6)", libraryCodec(Codec::Gzip, contents));
        const QString empty = dir.filePath(QStringLiteral("empty"));
        // Opening for writing creates the file, and the temporary QFile closes it at once, still
        // empty. It lies beside the logs folder, not among the logs.
        QFile(empty).open(QIODevice::WriteOnly);
        // With -c the tool writes to standard output and leaves its input in place. Without it
        // gzip would replace the log files, and the later rounds and rows would not find them.
        row("gzip -6", toolCodec(QStringLiteral("gzip"), {QStringLiteral("-6"), QStringLiteral("-c")}, paths, empty));
        // A library built without zstd gets no row at all, unlike a missing tool, which is named
        // as not installed.
        if (detail::codecBuilt(Codec::Zstd))
            row("liblogs zstd (level 3)", libraryCodec(Codec::Zstd, contents));
        row("zstd -1",
            tool(QStringLiteral("zstd"), {QStringLiteral("-1"), QStringLiteral("-q"), QStringLiteral("-c")}, paths));
        row("zstd -3",
            tool(QStringLiteral("zstd"), {QStringLiteral("-3"), QStringLiteral("-q"), QStringLiteral("-c")}, paths));
    }
    return 0;
}
