// SPDX-License-Identifier: MIT
// The asynchronous file sink beside the kept-open file sink, quill and
// spdlog's async logger, the same 92-byte line into a file of the same folder:
//
//   liblogs-async-file latency LOGGER THREADS FOLDER
//       every call timed (CLOCK_MONOTONIC around it, the same for all):
//       each thread logs 100 bursts of 1000 records, 2 ms apart, so that a
//       worker that keeps up is measured, not one whose queue is full; prints
//       p50, p99, p99.9 and the worst call in nanoseconds
//   liblogs-async-file rate LOGGER THREADS FOLDER RECORDS
//       as fast as the threads can, until every record is in the file;
//       prints records per second
//
// LOGGER: async (setAsyncFileSink), kept (setKeepLogFileOpen), quill, spdlog
// (spdlog's async logger, its default queue of 8192 and blocking policy), and
// nothing (an empty call: what the timing itself costs).
// bench/async_file.sh runs them side by side. A benchmark, not a test.
#include <liblogs/classlogs.h>

#ifdef LIBLOGS_BENCH_QUILL
#include "quill/Backend.h"
#include "quill/Frontend.h"
#include "quill/LogMacros.h"
#include "quill/Logger.h"
#include "quill/sinks/FileSink.h"
#endif
#ifdef LIBLOGS_BENCH_SPDLOG
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif

#include <QCoreApplication>
#include <QString>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

using namespace utility::logs;

namespace {

// 31 bytes of timestamp and label, these 60 and a line feed: 92.
const char message[] = "the benchmark's record: sixty bytes of plain ASCII text here";
static_assert(sizeof message - 1 == 60, "a 92-byte line");

std::int64_t now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Logger
{
    virtual ~Logger() = default;
    virtual void log() = 0;
    // Returns once every record logged is in the file.
    virtual void finish() = 0;
};

struct Liblogs : Logger
{
    Liblogs(const std::string &folder, bool async) : text(QString::fromLatin1(message)), function(QStringLiteral("f"))
    {
        logger = classlogs::createInstance();
        logger->setlogFolderName(QString::fromStdString(folder));
        logger->setLogFileName(QStringLiteral("liblogs"), 1 << 30, 1); // no rotation, as the others
        logger->setVerbosityFile(6);
        if (async) {
            if (const char *bytes = std::getenv("LIBLOGS_BENCH_BUFFER"))
                logger->setAsyncFileBufferSize(std::atoll(bytes));
            logger->setAsyncFileSink(true); // by default the default buffer, 4 MiB
        } else {
            logger->setKeepLogFileOpen(true);
        }
        logger->initLogFile();
    }
    ~Liblogs() override { delete logger; }
    void log() override { logger->log(text, Info, function, __FILE__, __LINE__); }
    void finish() override { logger->flushAsyncFileSink(60000); }
    classlogs *logger;
    const QString text;
    const QString function;
};

#ifdef LIBLOGS_BENCH_QUILL
struct Quill : Logger
{
    explicit Quill(const std::string &folder)
    {
        quill::Backend::start();
        quill::FileSinkConfig config;
        config.set_open_mode('w');
        auto sink = quill::Frontend::create_or_get_sink<quill::FileSink>(folder + "/quill.log", config);
        logger = quill::Frontend::create_or_get_logger(
            "bench", std::move(sink),
            quill::PatternFormatterOptions{"%(time)[%(log_level:<5)] %(message)", "%Y-%m-%d %H:%M:%S.%Qms"});
    }
    ~Quill() override { quill::Backend::stop(); }
    void log() override { LOG_INFO(logger, "the benchmark's record: sixty bytes of plain ASCII text here"); }
    void finish() override { logger->flush_log(); }
    quill::Logger *logger;
};
#endif

#ifdef LIBLOGS_BENCH_SPDLOG
struct Spdlog : Logger
{
    explicit Spdlog(const std::string &folder)
    {
        spdlog::init_thread_pool(8192, 1);
        auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(folder + "/spdlog.log", true);
        logger = std::make_shared<spdlog::async_logger>("bench", sink, spdlog::thread_pool(),
                                                        spdlog::async_overflow_policy::block);
        logger->set_pattern("%Y-%m-%d %H:%M:%S.%e[%-5!l] %v");
    }
    void log() override { logger->info(message); }
    void finish() override
    {
        // The thread pool's end writes what is queued.
        logger.reset();
        spdlog::shutdown();
    }
    std::shared_ptr<spdlog::async_logger> logger;
};
#endif

// The timer's own cost: a call that does nothing.
struct Nothing : Logger
{
    void log() override { asm volatile("" ::: "memory"); }
    void finish() override { }
};

Logger *make(const std::string &name, const std::string &folder)
{
    if (name == "nothing")
        return new Nothing;
    if (name == "async" || name == "kept")
        return new Liblogs(folder, name == "async");
#ifdef LIBLOGS_BENCH_QUILL
    if (name == "quill")
        return new Quill(folder);
#endif
#ifdef LIBLOGS_BENCH_SPDLOG
    if (name == "spdlog")
        return new Spdlog(folder);
#endif
    return nullptr;
}

std::int64_t percentile(std::vector<std::int64_t> &sorted, double p)
{
    const size_t index = std::min(sorted.size() - 1, size_t(p * double(sorted.size())));
    return sorted[index];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s latency|rate LOGGER THREADS FOLDER [RECORDS]\n", argv[0]);
        return 2;
    }
    const std::string what = argv[1];
    const int threads = std::max(1, std::atoi(argv[3]));
    Logger *const logger = make(argv[2], argv[4]);
    if (!logger) {
        std::fprintf(stderr, "%s: not built in\n", argv[2]);
        return 2;
    }
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    if (what == "latency") {
        constexpr int bursts = 100, perBurst = 1000;
        std::vector<std::vector<std::int64_t>> took(size_t(threads), std::vector<std::int64_t>(bursts * perBurst));
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                std::vector<std::int64_t> &mine = took[size_t(t)];
                logger->log(); // the thread's first record sets it up
                ++ready;
                while (!go.load())
                    std::this_thread::yield();
                for (int b = 0; b < bursts; ++b) {
                    for (int i = 0; i < perBurst; ++i) {
                        const std::int64_t start = now();
                        logger->log();
                        mine[size_t(b * perBurst + i)] = now() - start;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            });
        }
        while (ready.load() < threads)
            std::this_thread::yield();
        go = true;
        for (std::thread &w : workers)
            w.join();
        logger->finish();
        std::vector<std::int64_t> all, warm;
        for (const auto &mine : took) {
            all.insert(all.end(), mine.begin(), mine.end());
            for (size_t i = 0; i < mine.size(); ++i) {
                if (i % perBurst != 0)
                    warm.push_back(mine[i]);
            }
        }
        std::sort(all.begin(), all.end());
        std::sort(warm.begin(), warm.end());
        // warm: without each burst's first call, which meets the caches its
        // thread's 2 ms sleep left to others.
        std::printf("%s threads=%d p50=%lld p99=%lld p99.9=%lld max=%lld warm99.9=%lld\n", argv[2], threads,
                    (long long)percentile(all, 0.5), (long long)percentile(all, 0.99),
                    (long long)percentile(all, 0.999), (long long)all.back(), (long long)percentile(warm, 0.999));
    } else {
        const long records = argc > 5 ? std::atol(argv[5]) : 1000000;
        const long each = records / threads;
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&] {
                ++ready;
                while (!go.load())
                    std::this_thread::yield();
                for (long i = 0; i < each; ++i)
                    logger->log();
            });
        }
        while (ready.load() < threads)
            std::this_thread::yield();
        const std::int64_t start = now();
        go = true;
        for (std::thread &w : workers)
            w.join();
        logger->finish();
        const double seconds = double(now() - start) / 1e9;
        std::printf("%s threads=%d records=%ld rate=%.0f\n", argv[2], threads, each * threads,
                    double(each * threads) / seconds);
    }
    delete logger;
    return 0;
}
