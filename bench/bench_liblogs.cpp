// Cost of one record through liblogs, beside the floors it cannot go below.
#include <liblogs/classlogs.h>

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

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

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
