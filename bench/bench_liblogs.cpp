// Cost of one record through liblogs, beside the floors it cannot go below.
#include <liblogs/classlogs.h>

#include "mailtext.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>
#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>

using utility::logs::classlogs;

namespace {

const QString benchText = QStringLiteral("benchmark record with a typical length of some fifty chars");

// Sends standard output to /dev/null while a console case runs; the report of
// Google Benchmark goes to the real standard output after it.
class StdoutToNull
{
public:
    StdoutToNull()
    {
        std::cout.flush();
        std::fflush(stdout);
        saved = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~StdoutToNull()
    {
        std::cout.flush();
        std::fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }

private:
    int saved;
};

classlogs *freshLogger()
{
    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setOverrideQDebug(false);
    return logger;
}

void BM_RecordNoSink(benchmark::State &state)
{
    classlogs *logger = freshLogger();
    for (auto _ : state)
        logger->log(benchText, utility::logs::Info, QStringLiteral("bench"), __FILE__, __LINE__);
    delete logger;
}
BENCHMARK(BM_RecordNoSink);

void BM_ConsoleColour(benchmark::State &state)
{
    classlogs *logger = freshLogger();
    logger->setVerbosityStdout(6);
    StdoutToNull quiet;
    for (auto _ : state)
        logger->log(benchText, utility::logs::Info, QStringLiteral("bench"), __FILE__, __LINE__);
    delete logger;
}
BENCHMARK(BM_ConsoleColour);

void BM_BareCout(benchmark::State &state)
{
    const std::string line = "\x1b[1;39m 2019-03-05 14:07:09.042[INFO ] " + benchText.toStdString() + "\n";
    StdoutToNull quiet;
    for (auto _ : state)
        std::cout.write(line.data(), std::streamsize(line.size()));
}
BENCHMARK(BM_BareCout);

// One record appended per call, size checks and rotations (100 KiB, three
// older files) included.
void BM_FileSink(benchmark::State &state)
{
    QTemporaryDir dir;
    classlogs *logger = freshLogger();
    logger->setlogFolderName(dir.filePath(QStringLiteral("logs")));
    logger->setLogFileName(QStringLiteral("bench"), 100, 3);
    logger->initLogFile();
    logger->setVerbosityFile(6);
    for (auto _ : state)
        logger->log(benchText, utility::logs::Info, QStringLiteral("bench"), __FILE__, __LINE__);
    delete logger;
}
BENCHMARK(BM_FileSink);

// The floor of the file sink: open, append and close the same line in a file
// of the same name.
void BM_BarePosixAppend(benchmark::State &state)
{
    QTemporaryDir dir;
    QDir(dir.path()).mkdir(QStringLiteral("logs"));
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("logs/bench.log")));
    const std::string line = "2019-03-05 14:07:09.042[INFO ] " + benchText.toStdString() + "\n";
    for (auto _ : state) {
        const int fd = open(path.constData(), O_WRONLY | O_APPEND | O_CREAT, 0666);
        benchmark::DoNotOptimize(write(fd, line.data(), line.size()));
        close(fd);
    }
}
BENCHMARK(BM_BarePosixAppend);

// A collector on loopback that drains all the time, so that every datagram
// finds room at the receiver, as it does with a real one.
class LoopbackCollector
{
public:
    LoopbackCollector()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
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
        const timeval wake{0, 50000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
        drain = std::thread([this] {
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

const std::string udpLine = "2019-03-05 14:07:09.042[INFO ] " + benchText.toStdString() + "\n";

void BM_UdpRecord(benchmark::State &state)
{
    LoopbackCollector collector;
    classlogs *logger = freshLogger();
    logger->setVerbosityUdp(6);
    logger->setUDPsocket(QStringLiteral("127.0.0.1"), collector.port);
    for (auto _ : state)
        logger->log(benchText, utility::logs::Info, QStringLiteral("bench"), __FILE__, __LINE__);
    delete logger;
}
BENCHMARK(BM_UdpRecord);

void BM_WriteUdp(benchmark::State &state)
{
    LoopbackCollector collector;
    classlogs *logger = freshLogger();
    logger->setUDPsocket(QStringLiteral("127.0.0.1"), collector.port);
    const QString line = QString::fromStdString(udpLine);
    for (auto _ : state)
        logger->writeUDP(line);
    delete logger;
}
BENCHMARK(BM_WriteUdp);

void BM_BareSendto(benchmark::State &state)
{
    LoopbackCollector collector;
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(collector.port);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            sendto(fd, udpLine.data(), udpLine.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to));
    close(fd);
}
BENCHMARK(BM_BareSendto);

// Mail composition: 10 MB of attachments (five 2 MB log files) beside the
// Base64 encoding alone of the same bytes.
QVector<utility::logs::mailtext::Attachment> mailAttachments(int totalBytes, int files)
{
    QVector<utility::logs::mailtext::Attachment> attachments;
    for (int f = 0; f < files; ++f) {
        QByteArray content(totalBytes / files, '\0');
        for (int i = 0; i < content.size(); ++i)
            content[i] = char("log line 0123456789 abcdefghij\n"[(i + f) % 31]);
        attachments.append({QStringLiteral("/var/log/app/logging.%1.log").arg(f + 1), content});
    }
    return attachments;
}

void BM_ComposeMail(benchmark::State &state)
{
    const auto attachments = mailAttachments(int(state.range(0)), 5);
    const QString body = QStringLiteral("Log files of the application.\n.\n");
    for (auto _ : state) {
        QString message = utility::logs::mailtext::composeMessage(QStringLiteral("ops@example.org"),
                                                                  QStringLiteral("app@example.org"),
                                                                  QStringLiteral("Logs"), body, attachments);
        benchmark::DoNotOptimize(message.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ComposeMail)->Arg(10 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComposeMail)->RangeMultiplier(2)->Range(1 << 20, 16 << 20)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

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
BENCHMARK(BM_BareToBase64)->Arg(10 << 20)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
