// SPDX-License-Identifier: MIT
// Cost of one record through liblogs, beside the floor it cannot go below (the
// bare system calls of the same bytes) and beside spdlog. After the run the
// ratios of the medians are printed with the goal each is held to.
//
// Standard output is /dev/null for the whole run, so the console cases write
// off a terminal, as an application's redirected output is, except those that
// put a pseudo-terminal there for their time; the report goes to the original
// standard output.
#include <liblogs/classlogs.h>
#include <liblogs/logmacros.h>

#include "mail/mailstream.h"
#include "mail/mailtext.h"
#include "net/syslogformat.h"

#ifdef LIBLOGS_BENCH_LOGCAT
#include "console/androidsupport.h"

#include <android/log.h>
#endif

#include <benchmark/benchmark.h>

#ifdef LIBLOGS_BENCH_SPDLOG
#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/sinks/udp_sink.h>
#include <spdlog/version.h>
#endif

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <ext/stdio_filebuf.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using utility::logs::classlogs;

namespace {

const QString benchText = QStringLiteral("benchmark record with a typical length of some fifty chars");
const std::string benchStdText = benchText.toStdString();
// What liblogs writes for it: the record and "\n" (file, datagram), and on the
// console the colour sequence and a blank before it.
const std::string recordLine = "2019-03-05 14:07:09.042[INFO ] " + benchStdText + "\n";
const std::string consoleLine = "\x1b[1;39m " + recordLine;
// spdlog's closest layout: the same length, the level in lower case.
const char spdlogPattern[] = "%Y-%m-%d %H:%M:%S.%e[%-5!l] %v";

// Every single-threaded case runs on the same processor, and the UDP collector
// on the same other one: where a case runs decides how far its data travels
// between caches (a datagram's above all, from sender to receiver), and the
// ratio of two cases that ran in different places would measure that too.
cpu_set_t allowedProcessors;

int allowedProcessor(int fromTheEnd)
{
    for (int cpu = CPU_SETSIZE - 1, seen = 0; cpu >= 0; --cpu) {
        if (CPU_ISSET(cpu, &allowedProcessors) && seen++ == fromTheEnd)
            return cpu;
    }
    return -1;
}

void pinTo(int cpu)
{
    if (cpu < 0 || allowedProcessor(1) < 0)
        return; // one processor: nothing to choose
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
}

void pinCase(const benchmark::State &)
{
    pinTo(allowedProcessor(0));
}

void unpinCase(const benchmark::State &)
{
    sched_setaffinity(0, sizeof allowedProcessors, &allowedProcessors);
}

#define PINNED_BENCHMARK(function) BENCHMARK(function)->Setup(pinCase)->Teardown(unpinCase)

classlogs *freshLogger()
{
    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setOverrideQDebug(false);
    return logger;
}

void logRecord(classlogs *logger)
{
    logger->log(benchText, utility::logs::Info, QStringLiteral("bench"), __FILE__, __LINE__);
}

// Where the file cases write: LIBLOGS_BENCH_FOLDER (bench/file_systems.sh
// points it at ext4, tmpfs and a FUSE mount in turn), else the system's
// temporary folder.
QString benchFolderTemplate()
{
    const QString base = qEnvironmentVariable("LIBLOGS_BENCH_FOLDER");
    return (base.isEmpty() ? QDir::tempPath() : base) + QStringLiteral("/liblogs-bench-XXXXXX");
}

// A log folder with the file the sink writes, removed with the object.
struct LogFolder
{
    QTemporaryDir dir{benchFolderTemplate()};
    QString folder = dir.filePath(QStringLiteral("logs"));
    QByteArray path = QFile::encodeName(folder + QStringLiteral("/bench.log"));
    std::string stdPath = path.toStdString();
    LogFolder() { QDir().mkpath(folder); }
};

int openAppend(const char *path)
{
    return ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

// ---------------------------------------------------------------------------
// A record no sink takes: still timestamped and formatted.

void BM_RecordNoSink(benchmark::State &state)
{
    classlogs *logger = freshLogger();
    for (auto _ : state)
        logRecord(logger);
    delete logger;
}
PINNED_BENCHMARK(BM_RecordNoSink);

// The same through the macros: they ask before the text is even looked at.
void BM_MacroNoSink(benchmark::State &state)
{
    classlogs *logger = freshLogger();
    for (auto _ : state)
        LIBLOGS_INFO(benchText);
    delete logger;
}
PINNED_BENCHMARK(BM_MacroNoSink);

void BM_MacroStreamNoSink(benchmark::State &state)
{
    classlogs *logger = freshLogger();
    for (auto _ : state)
        LIBLOGS_INFO_STREAM() << benchText << 42;
    delete logger;
}
PINNED_BENCHMARK(BM_MacroStreamNoSink);

// The ring of recent records on at Debug: a record no sink takes is copied
// raw into it (clock, the ring's lock, the parts copied).
void BM_RecordNoSinkRing(benchmark::State &state)
{
    classlogs *logger = freshLogger();
    logger->setRecentRecords(1000, utility::logs::Debug);
    for (auto _ : state)
        logRecord(logger);
    delete logger;
}
PINNED_BENCHMARK(BM_RecordNoSinkRing);

void BM_MacroNoSinkRing(benchmark::State &state)
{
    classlogs *logger = freshLogger();
    logger->setRecentRecords(1000, utility::logs::Debug);
    for (auto _ : state)
        LIBLOGS_INFO(benchText);
    delete logger;
}
PINNED_BENCHMARK(BM_MacroNoSinkRing);

Q_LOGGING_CATEGORY(lcBench, "bench.net")

// A categorised macro's record no sink takes: the category is not asked.
void BM_CategoryMacroNoSink(benchmark::State &state)
{
    classlogs *logger = freshLogger();
    for (auto _ : state)
        LIBLOGS_CINFO(lcBench, benchText);
    delete logger;
}
PINNED_BENCHMARK(BM_CategoryMacroNoSink);

// A sink would take the record and the category's rule drops it: the check
// beyond today's macro. The signal sink without a receiver takes the level.
void BM_MacroCategoryOff(benchmark::State &state)
{
    classlogs *logger = freshLogger();
    logger->setVerbositySignal(6);
    QLoggingCategory::setFilterRules(QStringLiteral("liblogs.info=false"));
    for (auto _ : state)
        LIBLOGS_INFO(benchText);
    QLoggingCategory::setFilterRules(QString());
    delete logger;
}
PINNED_BENCHMARK(BM_MacroCategoryOff);

void BM_CategoryMacroCategoryOff(benchmark::State &state)
{
    classlogs *logger = freshLogger();
    logger->setVerbositySignal(6);
    QLoggingCategory::setFilterRules(QStringLiteral("bench.net.info=false"));
    for (auto _ : state)
        LIBLOGS_CINFO(lcBench, benchText);
    QLoggingCategory::setFilterRules(QString());
    delete logger;
}
PINNED_BENCHMARK(BM_CategoryMacroCategoryOff);

// A repeat folded: compared and counted, written nowhere.
void BM_RecordFoldedRepeat(benchmark::State &state)
{
    classlogs *logger = freshLogger();
    logger->setVerbositySignal(6);
    logger->setFoldRepeats(1 << 30);
    for (auto _ : state)
        logRecord(logger);
    delete logger;
}
PINNED_BENCHMARK(BM_RecordFoldedRepeat);

// ---------------------------------------------------------------------------
// The signal sink: logging with no receiver, and recordLogged with none and
// with a direct one (the value is made only for a receiver).

void BM_SignalNoReceiver(benchmark::State &state)
{
    classlogs *logger = freshLogger();
    logger->setVerbositySignal(6);
    for (auto _ : state)
        logRecord(logger);
    delete logger;
}
PINNED_BENCHMARK(BM_SignalNoReceiver);

void BM_SignalRecordReceiver(benchmark::State &state)
{
    classlogs *logger = freshLogger();
    logger->setVerbositySignal(6);
    int received = 0;
    QObject::connect(
        logger, &classlogs::recordLogged, logger,
        [&received](const utility::logs::LogRecord &record) { received += record.lineNumber != 0; },
        Qt::DirectConnection);
    for (auto _ : state)
        logRecord(logger);
    benchmark::DoNotOptimize(received);
    delete logger;
}
PINNED_BENCHMARK(BM_SignalRecordReceiver);

// The ignore map: every entry whose threshold the level reaches is searched
// for in the message, so a record that none drops costs one search per entry.
// No sink takes the record: what is measured is the walk (and the formatting).

void BM_IgnoreMap(benchmark::State &state)
{
    classlogs *logger = freshLogger();
    QHash<QString, int> map;
    for (int i = 0; i < int(state.range(0)); ++i)
        map.insert(QStringLiteral("no such text %1").arg(i), 0);
    logger->setIgnoreMap(map);
    for (auto _ : state)
        logRecord(logger);
    state.SetComplexityN(state.range(0));
    delete logger;
}
PINNED_BENCHMARK(BM_IgnoreMap)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Complexity(benchmark::oN);

// ---------------------------------------------------------------------------
// Console, colour, off a terminal (standard output /dev/null): each record is
// written through, one write(2) before log() returns.

void BM_ConsoleColour(benchmark::State &state)
{
    classlogs *logger = freshLogger();
    logger->setVerbosityStdout(6);
    for (auto _ : state)
        logRecord(logger);
    std::cout.flush();
    delete logger;
}
PINNED_BENCHMARK(BM_ConsoleColour);

// The floor off a terminal: one write(2) of the same bytes.
void BM_BareWrite(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(::write(STDOUT_FILENO, consoleLine.data(), consoleLine.size()));
}
PINNED_BENCHMARK(BM_BareWrite);

// std::cout off a terminal keeps the line in stdio's buffer (lost by a crash).
void BM_BareCout(benchmark::State &state)
{
    for (auto _ : state)
        std::cout.write(consoleLine.data(), std::streamsize(consoleLine.size()));
    std::cout.flush();
}
PINNED_BENCHMARK(BM_BareCout);

// Standard output on a pseudo-terminal for the case, line-buffered as stdio
// makes it for a terminal; a thread reads the other side. Raw, so the
// terminal adds no "\r".
class TerminalStdout
{
public:
    TerminalStdout()
    {
        std::cout.flush();
        std::fflush(stdout);
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
            return;
        struct termios raw;
        tcgetattr(slave, &raw);
        cfmakeraw(&raw);
        tcsetattr(slave, TCSANOW, &raw);
        reader = std::thread([fd = master] {
            char buffer[65536];
            while (::read(fd, buffer, sizeof buffer) > 0) { }
        });
        saved = dup(STDOUT_FILENO);
        dup2(slave, STDOUT_FILENO);
        setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    }
    ~TerminalStdout()
    {
        if (saved < 0)
            return;
        std::cout.flush();
        std::fflush(stdout);
        setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
        dup2(saved, STDOUT_FILENO);
        ::close(saved);
        ::close(slave); // the reader's read fails now
        reader.join();
        ::close(master);
    }
    bool isOpen() const { return saved >= 0; }

private:
    int master = -1;
    int slave = -1;
    int saved = -1;
    std::thread reader;
};

void BM_ConsoleTerminal(benchmark::State &state)
{
    TerminalStdout terminal;
    if (!terminal.isOpen()) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }
    classlogs *logger = freshLogger(); // sees the terminal
    logger->setVerbosityStdout(6);
    for (auto _ : state)
        logRecord(logger);
    delete logger;
}
PINNED_BENCHMARK(BM_ConsoleTerminal);

void BM_BareCoutTerminal(benchmark::State &state)
{
    TerminalStdout terminal;
    if (!terminal.isOpen()) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }
    for (auto _ : state)
        std::cout.write(consoleLine.data(), std::streamsize(consoleLine.size()));
}
PINNED_BENCHMARK(BM_BareCoutTerminal);

#ifdef LIBLOGS_BENCH_LOGCAT
// ---------------------------------------------------------------------------
// Console to logcat (a LIBLOGS_LOGCAT build): one record, against a bare
// __android_log_write of the same text and tag. Debian's liblog writes each
// entry to standard error: run with 2>/dev/null.

// This build's console sink is logcat: the colour console case measures it.
void BM_LogcatRecord(benchmark::State &state)
{
    BM_ConsoleColour(state);
}
PINNED_BENCHMARK(BM_LogcatRecord);

void BM_BareLogcatWrite(benchmark::State &state)
{
    const QByteArray tag = utility::logs::android::logcatTag(QString(), QCoreApplication::applicationName()).toUtf8();
    const std::string text = recordLine.substr(0, recordLine.size() - 1);
    for (auto _ : state)
        __android_log_write(ANDROID_LOG_INFO, tag.constData(), text.c_str());
}
PINNED_BENCHMARK(BM_BareLogcatWrite);
#endif

// ---------------------------------------------------------------------------
// File: one record appended per call. liblogs includes its size checks and
// rotations (100 KiB, three older files).

// A logger on the folder: 100 KiB files, three older ones, the file sink on.
classlogs *fileLogger(const LogFolder &folder, bool keptOpen)
{
    classlogs *logger = freshLogger();
    logger->setlogFolderName(folder.folder);
    logger->setLogFileName(QStringLiteral("bench"), 100, 3);
    logger->setKeepLogFileOpen(keptOpen);
    logger->initLogFile();
    logger->setVerbosityFile(6);
    return logger;
}

void BM_FileSink(benchmark::State &state)
{
    LogFolder folder;
    classlogs *logger = fileLogger(folder, false);
    for (auto _ : state)
        logRecord(logger);
    delete logger;
}
PINNED_BENCHMARK(BM_FileSink);

// The floor of the file sink: open, append and close the same line.
void BM_BarePosixAppend(benchmark::State &state)
{
    LogFolder folder;
    for (auto _ : state) {
        const int fd = openAppend(folder.path.constData());
        benchmark::DoNotOptimize(::write(fd, recordLine.data(), recordLine.size()));
        ::close(fd);
    }
}
PINNED_BENCHMARK(BM_BarePosixAppend);

// The same with the descriptor kept open (setKeepLogFileOpen), beside its
// floor: a bare write of the same line on a kept-open O_APPEND descriptor.
void BM_FileSinkKept(benchmark::State &state)
{
    LogFolder folder;
    classlogs *logger = fileLogger(folder, true);
    for (auto _ : state)
        logRecord(logger);
    delete logger;
}
PINNED_BENCHMARK(BM_FileSinkKept);

// The same with a limit no run reaches: no rotation, as spdlog's basic sink
// never rotates. The size checks still run.
void BM_FileSinkKeptOneFile(benchmark::State &state)
{
    LogFolder folder;
    classlogs *logger = fileLogger(folder, true);
    logger->setLogFileName(QStringLiteral("bench"), 4 * 1024 * 1024, 3);
    for (auto _ : state)
        logRecord(logger);
    delete logger;
}
PINNED_BENCHMARK(BM_FileSinkKeptOneFile);

void BM_BareKeptWrite(benchmark::State &state)
{
    LogFolder folder;
    const int fd = openAppend(folder.path.constData());
    for (auto _ : state)
        benchmark::DoNotOptimize(::write(fd, recordLine.data(), recordLine.size()));
    ::close(fd);
}
PINNED_BENCHMARK(BM_BareKeptWrite);

// ---------------------------------------------------------------------------
// Four threads logging to the file at once; time per record of all four.

struct SharedFile
{
    std::unique_ptr<LogFolder> folder;
    classlogs *logger = nullptr;
    std::mutex mutex;
};
SharedFile sharedFile;

void BM_FileSinkThreads(benchmark::State &state)
{
    if (state.thread_index() == 0) {
        sharedFile.folder.reset(new LogFolder);
        sharedFile.logger = fileLogger(*sharedFile.folder, false);
    }
    for (auto _ : state)
        logRecord(sharedFile.logger);
    if (state.thread_index() == 0) {
        delete sharedFile.logger;
        sharedFile.logger = nullptr;
        sharedFile.folder.reset();
    }
}
BENCHMARK(BM_FileSinkThreads)->Threads(4)->UseRealTime();

// The floor: the bare open, append and close under one mutex.
void BM_BarePosixAppendMutex(benchmark::State &state)
{
    if (state.thread_index() == 0)
        sharedFile.folder.reset(new LogFolder);
    for (auto _ : state) {
        const std::lock_guard<std::mutex> lock(sharedFile.mutex);
        const int fd = openAppend(sharedFile.folder->path.constData());
        benchmark::DoNotOptimize(::write(fd, recordLine.data(), recordLine.size()));
        ::close(fd);
    }
    if (state.thread_index() == 0)
        sharedFile.folder.reset();
}
BENCHMARK(BM_BarePosixAppendMutex)->Threads(4)->UseRealTime();

// ---------------------------------------------------------------------------
// The time of single calls with four threads logging at once: the median, the
// 99th and 99.9th percentile and the worst call, beside a plain mutex around
// the same writes. Arg 0: liblogs; 1: liblogs, file kept open; 2: open, write,
// close under a std::mutex; 3: a write on a kept-open descriptor under one;
// 4 and 5: 0 and 1 without size checks (so without rotations), which leaves
// the hand-over of the file semaphore alone.

void BM_FileCallTimes(benchmark::State &state)
{
    constexpr int threads = 4;
    constexpr int recordsPerThread = 20000;
    const int kind = int(state.range(0));
    for (auto _ : state) {
        LogFolder folder;
        classlogs *logger = nullptr;
        if (kind < 2 || kind > 3) {
            logger = fileLogger(folder, kind == 1 || kind == 5);
            if (kind > 3)
                logger->checkInterval = threads * recordsPerThread;
        }
        const int keptFd = kind == 3 ? openAppend(folder.path.constData()) : -1;
        std::mutex mutex;
        std::vector<std::vector<double>> times(threads);
        std::atomic<int> ready(0);
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                std::vector<double> &mine = times[size_t(t)];
                mine.reserve(recordsPerThread);
                ++ready;
                while (ready.load() < threads) { }
                for (int n = 0; n < recordsPerThread; ++n) {
                    const auto start = std::chrono::steady_clock::now();
                    if (logger) {
                        logRecord(logger);
                    } else {
                        const std::lock_guard<std::mutex> lock(mutex);
                        const int fd = kind == 3 ? keptFd : openAppend(folder.path.constData());
                        benchmark::DoNotOptimize(::write(fd, recordLine.data(), recordLine.size()));
                        if (kind == 2)
                            ::close(fd);
                    }
                    mine.push_back(
                        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
                }
            });
        }
        for (std::thread &worker : workers)
            worker.join();
        if (keptFd >= 0)
            ::close(keptFd);
        delete logger;
        std::vector<double> all;
        for (const auto &mine : times)
            all.insert(all.end(), mine.begin(), mine.end());
        std::sort(all.begin(), all.end());
        const auto at = [&all](double q) { return all[std::min(all.size() - 1, size_t(q * double(all.size())))]; };
        state.counters["p50_us"] = at(0.5);
        state.counters["p99_us"] = at(0.99);
        state.counters["p999_us"] = at(0.999);
        state.counters["max_us"] = all.back();
    }
}
BENCHMARK(BM_FileCallTimes)->DenseRange(0, 5)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// UDP: one datagram per record to a collector on loopback.

// Drains all the time without ever sleeping, so that every datagram finds room
// at the receiver, as it does with a real collector, and no send pays for
// waking the receiver: otherwise the slower sender would find it asleep more
// often and pay more per datagram than the faster one.
class LoopbackCollector
{
public:
    LoopbackCollector()
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), size) != 0
            || getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
            std::perror("collector socket");
            std::exit(1);
        }
        port = ntohs(address.sin_port);
        drain = std::thread([this] {
            pinTo(allowedProcessor(1));
            char buffer[65536];
            while (!stop.load(std::memory_order_relaxed))
                (void)recv(fd, buffer, sizeof buffer, 0);
        });
    }
    ~LoopbackCollector()
    {
        stop = true;
        drain.join();
        close(fd);
    }

    quint16 port = 0;

private:
    int fd = -1;
    std::atomic<bool> stop{false};
    std::thread drain;
};

void BM_UdpRecord(benchmark::State &state)
{
    LoopbackCollector collector;
    classlogs *logger = freshLogger();
    logger->setVerbosityUdp(6);
    logger->setUDPsocket(QStringLiteral("127.0.0.1"), collector.port);
    for (auto _ : state)
        logRecord(logger);
    delete logger;
}
PINNED_BENCHMARK(BM_UdpRecord);

void BM_WriteUdp(benchmark::State &state)
{
    LoopbackCollector collector;
    classlogs *logger = freshLogger();
    logger->setUDPsocket(QStringLiteral("127.0.0.1"), collector.port);
    const QString line = QString::fromStdString(recordLine);
    for (auto _ : state)
        logger->writeUDP(line);
    delete logger;
}
PINNED_BENCHMARK(BM_WriteUdp);

// The floor of a UDP case: sendto of its bytes from an IPv4 socket.
void runBareSendto(benchmark::State &state, const std::string &bytes)
{
    LoopbackCollector collector;
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(collector.port);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to));
    close(fd);
}

void BM_BareSendto(benchmark::State &state)
{
    runBareSendto(state, recordLine);
}
PINNED_BENCHMARK(BM_BareSendto);

// The same record framed as RFC 5424 (setUdpSyslog), beside a bare sendto of
// the framed bytes: what the header costs on top of the send.
void BM_UdpSyslogRecord(benchmark::State &state)
{
    LoopbackCollector collector;
    classlogs *logger = freshLogger();
    logger->setVerbosityUdp(6);
    logger->setUDPsocket(QStringLiteral("127.0.0.1"), collector.port);
    logger->setUdpSyslog(true, QStringLiteral("liblogs-bench"));
    for (auto _ : state)
        logRecord(logger);
    delete logger;
}
PINNED_BENCHMARK(BM_UdpSyslogRecord);

void BM_BareSendtoSyslog(benchmark::State &state)
{
    utility::logs::format::SyslogDatagram datagram;
    const QByteArray message = benchText.toUtf8();
    datagram.build(1, 6, 0,
                   utility::logs::format::syslogIdentity(QSysInfo::machineHostName(), QStringLiteral("liblogs-bench"),
                                                         QCoreApplication::applicationPid()),
                   message.constData(), message.size());
    runBareSendto(state, std::string(datagram.data(), size_t(datagram.size())));
}
PINNED_BENCHMARK(BM_BareSendtoSyslog);

// Not a floor of liblogs' own: the same bytes through the kind of socket
// QUdpSocket opens when it binds on its first send (IPv6, dual-stack, the IPv4
// destination mapped), to show which part of the gap to the floor is the
// kernel's.
void BM_BareSendtoDualStack(benchmark::State &state)
{
    LoopbackCollector collector;
    const int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    const int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr);
    to.sin6_port = htons(collector.port);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            sendto(fd, recordLine.data(), recordLine.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to));
    close(fd);
}
PINNED_BENCHMARK(BM_BareSendtoDualStack);

// Not a floor either: what QUdpSocket::writeDatagram, which the sink sends
// with, costs for the same bytes, to show which part of the gap is Qt's.
void BM_QUdpSocketWriteDatagram(benchmark::State &state)
{
    LoopbackCollector collector;
    QUdpSocket socket;
    const QHostAddress to(QHostAddress::LocalHost);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            socket.writeDatagram(recordLine.data(), qint64(recordLine.size()), to, collector.port));
}
PINNED_BENCHMARK(BM_QUdpSocketWriteDatagram);

// ---------------------------------------------------------------------------
// The syslog stream (setSyslogServer): the caller's part is a copy into the
// queue; the worker thread frames and sends to a collector that drains a TCP
// connection on loopback on another processor. The queue is as large as a
// run: what the worker has not sent yet waits instead of being dropped.

class LoopbackStreamCollector
{
public:
    LoopbackStreamCollector()
    {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), size) != 0
            || listen(listener, 4) != 0 || getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
            std::perror("stream collector socket");
            std::exit(1);
        }
        port = ntohs(address.sin_port);
        drain = std::thread([this] {
            pinTo(allowedProcessor(1));
            const int connection = accept(listener, nullptr, nullptr);
            char buffer[65536];
            while (connection >= 0 && recv(connection, buffer, sizeof buffer, 0) > 0) { }
            if (connection >= 0)
                close(connection);
        });
    }
    ~LoopbackStreamCollector()
    {
        drain.join(); // the logger's end closed the connection
        close(listener);
    }

    quint16 port = 0;

private:
    int listener = -1;
    std::thread drain;
};

void BM_SyslogStreamRecord(benchmark::State &state)
{
    LoopbackStreamCollector collector;
    classlogs *logger = freshLogger();
    logger->setVerbosityUdp(6);
    logger->setSyslogQueueLimits(100000000, qint64(1) << 40);
    logger->setSyslogStopTimeout(60000);
    logger->setSyslogServer(QStringLiteral("127.0.0.1"), collector.port);
    for (auto _ : state)
        logRecord(logger);
    // Outside the timed loop: the end waits until the worker has sent it all.
    delete logger;
}
PINNED_BENCHMARK(BM_SyslogStreamRecord);

// ---------------------------------------------------------------------------
// Mail composition: 10 MB of attachments (five 2 MB log files) beside the
// Base64 encoding alone of the same bytes.
struct MailAttachment
{
    QString path;
    QByteArray content;
};

QVector<MailAttachment> mailAttachments(int totalBytes, int files)
{
    QVector<MailAttachment> attachments;
    for (int f = 0; f < files; ++f) {
        QByteArray content(totalBytes / files, '\0');
        for (int i = 0; i < content.size(); ++i)
            content[i] = char("log line 0123456789 abcdefghij\n"[(i + f) % 31]);
        attachments.append({QStringLiteral("/var/log/app/logging.%1.log").arg(f + 1), content});
    }
    return attachments;
}

void BM_BareToBase64(benchmark::State &state)
{
    const auto attachments = mailAttachments(int(state.range(0)), 5);
    for (auto _ : state) {
        for (const auto &attachment : attachments) {
            QByteArray base64 = attachment.content.toBase64();
            benchmark::DoNotOptimize(base64.data());
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
PINNED_BENCHMARK(BM_BareToBase64)->Arg(10 << 20)->Unit(benchmark::kMillisecond);

// The message as the mailer sends it: read from the files (here in the page
// cache) and composed piece by piece into one reused buffer, as it goes to
// the socket.
void BM_StreamMail(benchmark::State &state)
{
    const auto attachments = mailAttachments(int(state.range(0)), 5);
    QTemporaryDir dir;
    QStringList paths;
    for (const auto &attachment : attachments) {
        paths << dir.filePath(QFileInfo(attachment.path).fileName());
        QFile file(paths.last());
        if (!file.open(QIODevice::WriteOnly) || file.write(attachment.content) != attachment.content.size()) {
            state.SkipWithError("cannot write the attachments");
            return;
        }
    }
    const QString body = QStringLiteral("Log files of the application.\n.\n");
    const QString boundary = utility::logs::mailtext::mimeBoundary(body);
    const QString head = utility::logs::mailtext::messageHead(
        QStringLiteral("ops@example.org"), QStringLiteral("app@example.org"), QStringLiteral("Logs"), body, boundary,
        utility::logs::mailtext::newHeadStamp(QStringLiteral("app@example.org")));
    QByteArray piece;
    for (auto _ : state) {
        utility::logs::mailtext::MessageStream stream(head, boundary);
        for (const QString &path : qAsConst(paths))
            stream.attach(utility::logs::mailtext::openAttachment(path), path);
        while (!stream.atEnd()) {
            piece.clear();
            stream.readNext(piece);
            benchmark::DoNotOptimize(piece.data());
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
PINNED_BENCHMARK(BM_StreamMail)->Arg(10 << 20)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// spdlog, each sink beside the liblogs case it compares with.

#ifdef LIBLOGS_BENCH_SPDLOG

std::shared_ptr<spdlog::logger> spdlogLogger(spdlog::sink_ptr sink, bool flushEach)
{
    auto logger = std::make_shared<spdlog::logger>("bench", std::move(sink));
    logger->set_pattern(spdlogPattern);
    logger->set_level(spdlog::level::trace);
    logger->flush_on(flushEach ? spdlog::level::trace : spdlog::level::off);
    return logger;
}

void runSpdlog(benchmark::State &state, spdlog::logger &logger)
{
    for (auto _ : state)
        logger.info(benchStdText);
    logger.flush();
}

void BM_SpdlogLevelOff(benchmark::State &state)
{
    LogFolder folder;
    auto logger = spdlogLogger(std::make_shared<spdlog::sinks::basic_file_sink_mt>(folder.stdPath), false);
    logger->set_level(spdlog::level::off);
    runSpdlog(state, *logger);
}
PINNED_BENCHMARK(BM_SpdlogLevelOff);

void BM_SpdlogColourConsole(benchmark::State &state)
{
    auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::always);
    auto logger = spdlogLogger(sink, false);
    logger->set_pattern("%^%Y-%m-%d %H:%M:%S.%e[%-5!l]%$ %v");
    runSpdlog(state, *logger);
}
PINNED_BENCHMARK(BM_SpdlogColourConsole);

// spdlog's plain stdout sink: fwrite and fflush of each line.
void BM_SpdlogStdout(benchmark::State &state)
{
    auto logger = spdlogLogger(std::make_shared<spdlog::sinks::stdout_sink_mt>(), false);
    runSpdlog(state, *logger);
}
PINNED_BENCHMARK(BM_SpdlogStdout);

// On the terminal: the colour sink (colour as it detects it) and the plain one.
void BM_SpdlogColourTerminal(benchmark::State &state)
{
    TerminalStdout terminal;
    auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic);
    auto logger = spdlogLogger(sink, false);
    logger->set_pattern("%^%Y-%m-%d %H:%M:%S.%e[%-5!l]%$ %v");
    runSpdlog(state, *logger);
}
PINNED_BENCHMARK(BM_SpdlogColourTerminal);

void BM_SpdlogStdoutTerminal(benchmark::State &state)
{
    TerminalStdout terminal;
    auto logger = spdlogLogger(std::make_shared<spdlog::sinks::stdout_sink_mt>(), false);
    runSpdlog(state, *logger);
}
PINNED_BENCHMARK(BM_SpdlogStdoutTerminal);

void BM_SpdlogBasicFile(benchmark::State &state)
{
    LogFolder folder;
    auto logger = spdlogLogger(std::make_shared<spdlog::sinks::basic_file_sink_mt>(folder.stdPath), false);
    runSpdlog(state, *logger);
}
PINNED_BENCHMARK(BM_SpdlogBasicFile);

void BM_SpdlogBasicFileFlush(benchmark::State &state)
{
    LogFolder folder;
    auto logger = spdlogLogger(std::make_shared<spdlog::sinks::basic_file_sink_mt>(folder.stdPath), true);
    runSpdlog(state, *logger);
}
PINNED_BENCHMARK(BM_SpdlogBasicFileFlush);

void BM_SpdlogRotatingFile(benchmark::State &state)
{
    LogFolder folder;
    auto logger
        = spdlogLogger(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(folder.stdPath, 100 * 1024, 3), false);
    runSpdlog(state, *logger);
}
PINNED_BENCHMARK(BM_SpdlogRotatingFile);

void BM_SpdlogRotatingFileFlush(benchmark::State &state)
{
    LogFolder folder;
    auto logger
        = spdlogLogger(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(folder.stdPath, 100 * 1024, 3), true);
    runSpdlog(state, *logger);
}
PINNED_BENCHMARK(BM_SpdlogRotatingFileFlush);

std::shared_ptr<spdlog::logger> sharedSpdlog;

void BM_SpdlogBasicFileFlushThreads(benchmark::State &state)
{
    if (state.thread_index() == 0) {
        sharedFile.folder.reset(new LogFolder);
        sharedSpdlog
            = spdlogLogger(std::make_shared<spdlog::sinks::basic_file_sink_mt>(sharedFile.folder->stdPath), true);
    }
    for (auto _ : state)
        sharedSpdlog->info(benchStdText);
    if (state.thread_index() == 0) {
        sharedSpdlog.reset();
        sharedFile.folder.reset();
    }
}
BENCHMARK(BM_SpdlogBasicFileFlushThreads)->Threads(4)->UseRealTime();

void BM_SpdlogUdp(benchmark::State &state)
{
    LoopbackCollector collector;
    auto logger = spdlogLogger(
        std::make_shared<spdlog::sinks::udp_sink_mt>(spdlog::sinks::udp_sink_config("127.0.0.1", collector.port)),
        false);
    runSpdlog(state, *logger);
}
PINNED_BENCHMARK(BM_SpdlogUdp);

#endif // LIBLOGS_BENCH_SPDLOG

// ---------------------------------------------------------------------------
// The summary: every median beside its floor, then the ratios, each against
// its goal.

struct Row
{
    const char *group;
    const char *role;
    const char *name;
    bool floor; // the bare system calls the group is measured against
};

const Row rows[] = {
    {"no sink", "liblogs, all verbosities 0", "BM_RecordNoSink", false},
    {"no sink", "liblogs macro, all verbosities 0", "BM_MacroNoSink", false},
    {"no sink", "liblogs stream macro, all verbosities 0", "BM_MacroStreamNoSink", false},
    {"no sink", "spdlog, level off", "BM_SpdlogLevelOff", false},
    {"no sink, ring of recent records at Debug", "liblogs, kept in the ring", "BM_RecordNoSinkRing", false},
    {"no sink, ring of recent records at Debug", "liblogs macro, kept in the ring", "BM_MacroNoSinkRing", false},
    {"category", "liblogs category macro, all verbosities 0", "BM_CategoryMacroNoSink", false},
    {"category", "liblogs macro, a sink on, liblogs.info=false", "BM_MacroCategoryOff", false},
    {"category", "liblogs category macro, a sink on, its rule off", "BM_CategoryMacroCategoryOff", false},
    {"repeats folded", "liblogs, the same record again", "BM_RecordFoldedRepeat", false},
    {"signal", "liblogs, no receiver", "BM_SignalNoReceiver", false},
    {"signal", "liblogs, recordLogged received directly", "BM_SignalRecordReceiver", false},
    {"console colour, terminal", "liblogs", "BM_ConsoleTerminal", false},
    {"console colour, terminal", "std::cout of the same bytes", "BM_BareCoutTerminal", true},
    {"console colour, terminal", "spdlog colour sink", "BM_SpdlogColourTerminal", false},
    {"console colour, terminal", "spdlog stdout sink", "BM_SpdlogStdoutTerminal", false},
    {"console colour, off a terminal", "liblogs, written through", "BM_ConsoleColour", false},
    {"console colour, off a terminal", "write(1) of the same bytes", "BM_BareWrite", true},
    {"console colour, off a terminal", "std::cout, buffered", "BM_BareCout", false},
    {"console colour, off a terminal", "spdlog colour sink, forced", "BM_SpdlogColourConsole", false},
    {"console colour, off a terminal", "spdlog stdout sink", "BM_SpdlogStdout", false},
    {"logcat", "liblogs", "BM_LogcatRecord", false},
    {"logcat", "__android_log_write of the same text", "BM_BareLogcatWrite", true},
    {"file", "liblogs", "BM_FileSink", false},
    {"file", "open+write+close", "BM_BarePosixAppend", true},
    {"file", "spdlog basic", "BM_SpdlogBasicFile", false},
    {"file", "spdlog basic, flush each", "BM_SpdlogBasicFileFlush", false},
    {"file", "spdlog rotating", "BM_SpdlogRotatingFile", false},
    {"file", "spdlog rotating, flush each", "BM_SpdlogRotatingFileFlush", false},
    {"file, kept open", "liblogs, setKeepLogFileOpen", "BM_FileSinkKept", false},
    {"file, kept open", "write on a kept-open descriptor", "BM_BareKeptWrite", true},
    {"file, kept open", "spdlog basic, flush each", "BM_SpdlogBasicFileFlush", false},
    {"file, kept open", "spdlog rotating, flush each", "BM_SpdlogRotatingFileFlush", false},
    {"file, kept open, no rotation", "liblogs, setKeepLogFileOpen, 4 GiB limit", "BM_FileSinkKeptOneFile", false},
    {"file, kept open, no rotation", "write on a kept-open descriptor", "BM_BareKeptWrite", true},
    {"file, kept open, no rotation", "spdlog basic, flush each", "BM_SpdlogBasicFileFlush", false},
    {"file, 4 threads", "liblogs", "BM_FileSinkThreads", false},
    {"file, 4 threads", "open+write+close, one mutex", "BM_BarePosixAppendMutex", true},
    {"file, 4 threads", "spdlog basic, flush each", "BM_SpdlogBasicFileFlushThreads", false},
    {"UDP", "liblogs record", "BM_UdpRecord", false},
    {"UDP", "liblogs writeUDP", "BM_WriteUdp", false},
    {"UDP", "sendto of the same bytes", "BM_BareSendto", true},
    {"UDP", "the same, dual-stack socket", "BM_BareSendtoDualStack", false},
    {"UDP", "the same, QUdpSocket::writeDatagram", "BM_QUdpSocketWriteDatagram", false},
    {"UDP", "spdlog UDP sink", "BM_SpdlogUdp", false},
    {"UDP, RFC 5424", "liblogs record, setUdpSyslog", "BM_UdpSyslogRecord", false},
    {"UDP, RFC 5424", "sendto of the same bytes", "BM_BareSendtoSyslog", true},
    {"syslog stream (TCP)", "liblogs record, caller's cost", "BM_SyslogStreamRecord", false},
    {"mail, 10 MB attached", "liblogs message as sent, from the files", "BM_StreamMail/10485760", false},
    {"mail, 10 MB attached", "QByteArray::toBase64 of the same", "BM_BareToBase64/10485760", true},
};

struct Goal
{
    enum Kind {
        AtMostTimes, // subject time <= limit * reference time
        AtLeastRate, // reference time / subject time >= limit (throughput)
        Faster,      // subject time < reference time
        AtMostNs,    // subject time <= limit ns
    };
    const char *what;
    const char *subject;
    const char *reference;
    Kind kind;
    double limit;
};

const Goal goals[] = {
    {"record no sink takes, log()", "BM_RecordNoSink", nullptr, Goal::AtMostNs, 15},
    {"record no sink takes, macro", "BM_MacroNoSink", nullptr, Goal::AtMostNs, 10},
    {"record no sink takes, ring on at Debug", "BM_RecordNoSinkRing", nullptr, Goal::AtMostNs, 60},
    {"terminal: console / bare cout", "BM_ConsoleTerminal", "BM_BareCoutTerminal", Goal::AtMostTimes, 3},
    {"off a terminal: console / bare write", "BM_ConsoleColour", "BM_BareWrite", Goal::AtMostTimes, 1.3},
    {"console colour / spdlog colour", "BM_ConsoleColour", "BM_SpdlogColourConsole", Goal::Faster, 1},
    {"logcat record / bare log write", "BM_LogcatRecord", "BM_BareLogcatWrite", Goal::AtMostTimes, 1.2},
    {"file sink / bare open+write+close", "BM_FileSink", "BM_BarePosixAppend", Goal::AtMostTimes, 1.25},
    {"kept file sink / bare write", "BM_FileSinkKept", "BM_BareKeptWrite", Goal::AtMostTimes, 1.3},
    {"kept file sink / spdlog flush each", "BM_FileSinkKept", "BM_SpdlogBasicFileFlush", Goal::Faster, 1},
    {"kept file sink / spdlog rotating flush each", "BM_FileSinkKept", "BM_SpdlogRotatingFileFlush", Goal::Faster, 1},
    {"kept, no rotation / bare write", "BM_FileSinkKeptOneFile", "BM_BareKeptWrite", Goal::AtMostTimes, 1.3},
    {"kept, no rotation / spdlog basic flush each", "BM_FileSinkKeptOneFile", "BM_SpdlogBasicFileFlush", Goal::Faster,
     1},
    {"4 threads: records/s / mutex floor", "BM_FileSinkThreads", "BM_BarePosixAppendMutex", Goal::AtLeastRate, 0.9},
    {"UDP sink / bare sendto", "BM_UdpRecord", "BM_BareSendto", Goal::AtMostTimes, 1.2},
    {"writeUDP / bare sendto", "BM_WriteUdp", "BM_BareSendto", Goal::AtMostTimes, 1.2},
    {"UDP syslog record / bare sendto", "BM_UdpSyslogRecord", "BM_BareSendtoSyslog", Goal::AtMostTimes, 1.25},
    {"syslog stream record / UDP sink", "BM_SyslogStreamRecord", "BM_UdpRecord", Goal::AtMostTimes, 1},
    {"10 MB mail as sent / bare toBase64", "BM_StreamMail/10485760", "BM_BareToBase64/10485760", Goal::AtMostTimes,
     1.5},
};

// Shows every run as the console reporter does and keeps the median real time
// of each benchmark (the single run when there are no repetitions).
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    using ConsoleReporter::ConsoleReporter;

    void ReportRuns(const std::vector<Run> &runs) override
    {
        // Of the aggregates only the median and its spread are worth a line.
        std::vector<Run> shown;
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name == "median" || run.aggregate_name == "cv"
                || run.report_big_o || run.report_rms)
                shown.push_back(run);
        }
        ConsoleReporter::ReportRuns(shown);
        for (const Run &run : runs) {
            if (run.error_occurred)
                continue;
            const std::string name
                = run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args);
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians[name] = nanoseconds(run);
            else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "cv")
                spreads[name] = run.real_accumulated_time;
            else if (run.run_type == Run::RT_Iteration && run.repetitions <= 1)
                medians[name] = nanoseconds(run);
        }
    }

    bool measuredAny() const { return !medians.empty(); }

    void printMedians(std::ostream &out) const
    {
        out << "\nMedian real time per record (x: times the floor of its group)\n";
        const char *group = "";
        double floor = 0;
        for (const Row &row : rows) {
            const auto median = medians.find(row.name);
            if (median == medians.end())
                continue;
            if (std::strcmp(group, row.group) != 0) {
                group = row.group;
                floor = 0;
                for (const Row &other : rows) {
                    const auto m = medians.find(other.name);
                    if (other.floor && std::strcmp(other.group, group) == 0 && m != medians.end())
                        floor = m->second;
                }
                out << "  " << group << "\n";
            }
            out << "    " << std::left << std::setw(40) << (std::string(row.floor ? "floor: " : "") + row.role)
                << std::right << std::setw(11) << duration(median->second);
            if (floor > 0)
                out << std::setw(9) << (number(median->second / floor, 2) + "x");
            out << "\n";
        }
    }

    void printRatios(std::ostream &out) const
    {
        out << "\nRatios of median real times (goal in brackets)\n";
        bool allMet = true;
        for (const Goal &goal : goals) {
            const auto subject = medians.find(goal.subject);
            const auto reference = goal.reference ? medians.find(goal.reference) : medians.end();
            if (subject == medians.end() || (goal.reference && reference == medians.end()))
                continue; // filtered out
            const double s = subject->second;
            const double r = goal.reference ? reference->second : 0;
            double value = 0;
            bool met = false;
            std::string target;
            switch (goal.kind) {
            case Goal::AtMostTimes:
                value = s / r;
                met = value <= goal.limit;
                target = "<= " + number(goal.limit, 2) + "x";
                break;
            case Goal::AtLeastRate:
                value = r / s;
                met = value >= goal.limit;
                target = ">= " + number(goal.limit, 2) + "x";
                break;
            case Goal::Faster:
                value = s / r;
                met = value < 1;
                target = "< 1x";
                break;
            case Goal::AtMostNs:
                value = s;
                met = value <= goal.limit;
                target = "<= " + number(goal.limit, 0) + " ns";
                break;
            }
            allMet = allMet && met;
            out << "  " << std::left << std::setw(38) << goal.what << std::right << std::setw(10)
                << (goal.kind == Goal::AtMostNs ? number(value, 1) + " ns" : number(value, 3) + "x") << "  [" << target
                << "] " << (met ? "met" : "MISSED") << "\n";
        }
        out << (allMet ? "All goals met.\n" : "Some goals missed.\n");
        // A quiet machine repeats a case to within a few per cent; a busy one
        // (other builds, other guests on the host) slows some repetitions of
        // some cases, and the ratios of their medians drift with it.
        std::string noisy;
        for (const Goal &goal : goals) {
            for (const char *name : {goal.subject, goal.reference}) {
                const auto spread = name ? spreads.find(name) : spreads.end();
                if (spread != spreads.end() && spread->second > noisySpread
                    && noisy.find(std::string(" ") + name + " ") == std::string::npos)
                    noisy += std::string(" ") + name + " (" + number(100 * spread->second, 0) + "%)";
            }
        }
        if (!noisy.empty())
            out << "Repetitions spread by more than " << number(100 * noisySpread, 0)
                << "% (coefficient of variation):" << noisy
                << ".\nThe machine was busy during the run; rerun when it is quiet.\n";
    }

private:
    static double nanoseconds(const Run &run)
    {
        static const double perUnit[] = {1, 1e3, 1e6, 1e9};
        return run.GetAdjustedRealTime() * perUnit[run.time_unit];
    }
    static std::string duration(double ns)
    {
        if (ns >= 1e6)
            return number(ns / 1e6, 2) + " ms";
        if (ns >= 1e3)
            return number(ns / 1e3, 2) + " us";
        return number(ns, 1) + " ns";
    }
    static std::string number(double value, int decimals)
    {
        char text[32];
        std::snprintf(text, sizeof text, "%.*f", decimals, value);
        return text;
    }

    static constexpr double noisySpread = 0.10;
    std::map<std::string, double> medians;
    std::map<std::string, double> spreads;
};

std::string cpuModel()
{
    std::ifstream info("/proc/cpuinfo");
    std::string line;
    while (std::getline(info, line)) {
        if (line.rfind("model name", 0) == 0 || line.rfind("Hardware", 0) == 0)
            return line.substr(line.find(':') + 2);
    }
    return "unknown";
}

std::string kernelRelease()
{
    utsname name{};
    return uname(&name) == 0 ? name.release : "unknown";
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    sched_getaffinity(0, sizeof allowedProcessors, &allowedProcessors);

    // Defaults first: the same flags on the command line come later and win.
    // Many short repetitions, run in random order, so that a slow phase of the
    // machine touches every case alike and the medians compare.
    std::vector<char *> args{argv[0]};
    static char repetitions[] = "--benchmark_repetitions=30";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    static char aggregates[] = "--benchmark_display_aggregates_only=true";
    static char minTime[] = "--benchmark_min_time=0.05";
    args.insert(args.end(), {repetitions, interleave, aggregates, minTime});
    args.insert(args.end(), argv + 1, argv + argc);
    int count = int(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;

    // The report keeps the original standard output; the cases get /dev/null.
    std::cout.flush();
    const int reportFd = dup(STDOUT_FILENO);
    const bool colour = isatty(reportFd);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
    __gnu_cxx::stdio_filebuf<char> reportBuffer(reportFd, std::ios::out);
    std::ostream report(&reportBuffer);

    benchmark::AddCustomContext("cpu", cpuModel());
    benchmark::AddCustomContext("kernel", kernelRelease());
    benchmark::AddCustomContext("qt", qVersion());
#if defined(__clang__)
    benchmark::AddCustomContext("compiler", "Clang " __clang_version__);
#else
    benchmark::AddCustomContext("compiler", "GCC " __VERSION__);
#endif
#ifdef LIBLOGS_BENCH_SPDLOG
    benchmark::AddCustomContext("spdlog",
                                std::to_string(SPDLOG_VER_MAJOR) + "." + std::to_string(SPDLOG_VER_MINOR) + "."
                                    + std::to_string(SPDLOG_VER_PATCH));
#endif

    RatioReporter reporter(colour ? benchmark::ConsoleReporter::OO_ColorTabular
                                  : benchmark::ConsoleReporter::OO_Tabular);
    reporter.SetOutputStream(&report);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (reporter.measuredAny()) {
        reporter.printMedians(report);
        reporter.printRatios(report);
    }
    report.flush();
    benchmark::Shutdown();
    return 0;
}
