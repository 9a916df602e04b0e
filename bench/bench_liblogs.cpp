// Cost of one record through liblogs, beside the floors it cannot go below.
#include <liblogs/classlogs.h>

#include "mailtext.h"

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
