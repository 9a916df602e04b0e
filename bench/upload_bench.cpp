// SPDX-License-Identifier: MIT
// The upload beside curl: one log file of 1 KiB and one of 10 MiB over HTTPS,
// PUT to nginx (WebDAV) and as a form to the aiohttp receiver, the tests'
// servers on 127.0.0.1 (tests/support/uploadpeers.h). liblogs: a new logger
// per upload, timed from uploadLogs() to its status; curl: `curl -T` and
// `curl -F`, timed from its start to its end. Median of --rounds each, and
// the least and most. Not a
// test of the suite: run it with `make upload-bench`; the figures are in
// BENCHMARKS.md.
//   liblogs-upload-bench [--rounds N] [--only put|form] [--size 1k|10m]
// (--only and --size pick one case, for tracing it.)
#include <liblogs/classlogs.h>

#include "testcertificates.h"
#include "testsupport.h"
#include "uploadpeers.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

using utility::logs::classlogs;

namespace {

// Takes the vector by value, so sorting leaves the caller's rounds in their order. Nine values
// give index 4, the middle one; an even count gives the upper of the two middle values. The vector
// must not be empty, which main ensures by keeping rounds at 1 or more.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Milliseconds from uploadLogs() to the status; -1 when it was no success.
double liblogsOnce(const QString &folder, const QUrl &target, const QString &field, const QString &ca)
{
    // No verbosity is set on the new logger, so it writes no record into the file it uploads. The
    // default base name "logging" matches the logging.log that main prepares.
    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setlogFolderName(folder);
    logger->setUploadTarget(target);
    logger->setUploadFormField(field);
    logger->setUploadCaCertificates(ca);
    QString status;
    QEventLoop loop;
    // The status arrives queued in this thread, so it is delivered only while loop.exec() runs.
    // The loop is the context object, which ends the connection before the captured locals go out
    // of use.
    QObject::connect(logger, &classlogs::statusUpload, &loop, [&](const QString &text) {
        status = text;
        loop.quit();
    });
    // Without a status within 60 s the loop ends with an empty text, which the comparison below
    // counts as a failure.
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    QElapsedTimer timer;
    timer.start();
    logger->uploadLogs();
    loop.exec();
    // Read before the logger is deleted, so its teardown is not part of the figure.
    const double msecs = timer.nsecsElapsed() / 1e6;
    delete logger;
    // The folder holds exactly one log file, so any other count is a failure as much as an error
    // text is.
    if (status != QLatin1String("Upload complete: 1 file")) {
        std::fprintf(stderr, "liblogs: %s\n", qPrintable(status));
        return -1;
    }
    return msecs;
}

// Returns milliseconds, or -1 on failure. With --fail an HTTP error reply gives a nonzero exit
// code; without it a refused upload would be timed as a success.
double curlOnce(const QStringList &arguments)
{
    QProcess curl;
    QElapsedTimer timer;
    timer.start();
    curl.start(QStringLiteral("curl"), QStringList{"-sS", "--fail", "-o", "/dev/null"} + arguments);
    // waitForFinished() is also false when curl could not be started or still runs after 60 s.
    if (!curl.waitForFinished(60000) || curl.exitCode() != 0) {
        std::fprintf(stderr, "curl: %s\n", curl.readAllStandardError().constData());
        return -1;
    }
    return timer.nsecsElapsed() / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    int rounds = 9;
    const int at = args.indexOf(QStringLiteral("--rounds"));
    // Index 0 is the program and -1 means absent, so both are passed over, as is an option without
    // a value. Text that is no number converts to 0 and becomes 1 round.
    if (at > 0 && at + 1 < args.size())
        rounds = qMax(1, args[at + 1].toInt());
    const auto option = [&args](const char *name) {
        const int i = args.indexOf(QLatin1String(name));
        return i > 0 && i + 1 < args.size() ? args[i + 1] : QString();
    };
    const QString only = option("--only");
    const QString onlySize = option("--size");
    testsupport::TestCertificates certificates;
    // An empty text means success. Each later step starts only while it is still empty, so the
    // first failure is the one reported.
    QString why = certificates.make();
    testsupport::NginxFixture nginx;
    if (why.isEmpty())
        why = nginx.start(certificates);
    // Declared before the receiver, so the folder is removed only after the receiver object has
    // been destroyed.
    QTemporaryDir received;
    testsupport::PythonPeer receiver;
    if (why.isEmpty())
        why = receiver.start(QStringLiteral("formreceiver.py"),
                             {QStringLiteral("--output-dir"), received.path(), QStringLiteral("--field"),
                              QStringLiteral("logfile"), QStringLiteral("--tls"),
                              certificates.path(QStringLiteral("server.pem")),
                              certificates.path(QStringLiteral("server.key"))});
    if (!why.isEmpty()) {
        std::fprintf(stderr, "liblogs-upload-bench: %s\n", qPrintable(why));
        return 1;
    }
    const QString ca = certificates.path(QStringLiteral("ca.pem"));
    if (!only.isEmpty() || !onlySize.isEmpty())
        std::fprintf(stderr, "nginx TLS port %d, receiver port %d\n", int(nginx.tlsPort), int(receiver.port));
    std::printf("| Form | File | liblogs | curl | liblogs / curl (time) | liblogs, min-max | curl, min-max |\n"
                "|---|---|---|---|---|---|---|\n");
    struct Size
    {
        const char *name;
        int bytes;
    };
    for (const Size size : {Size{"1 KiB", 1024}, Size{"10 MiB", 10 << 20}}) {
        // With "1k" the 1024-byte case compares true with true and runs, while the other is
        // skipped. Any other non-empty value picks 10 MiB; --only works the same way below, with
        // "form" as the tested word.
        if (!onlySize.isEmpty() && (onlySize == QLatin1String("1k")) != (size.bytes == 1024))
            continue;
        QTemporaryDir folder;
        QByteArray text;
        for (int i = 0; text.size() < size.bytes; ++i)
            text += "2024-05-01 12:00:00.000[INFO ] record " + QByteArray::number(i) + " of a long log\n";
        // The loop stops at or past the wanted size, so the cut makes it exact, possibly in the
        // middle of the last record.
        text.truncate(size.bytes);
        const QString file = testsupport::writeFile(folder.filePath(QStringLiteral("logging.log")), text);
        for (const bool form : {false, true}) {
            if (!only.isEmpty() && (only == QLatin1String("form")) != form)
                continue;
            std::vector<double> ours;
            std::vector<double> theirs;
            for (int round = 0; round < rounds; ++round) {
                // The tag, such as "1024-0", gives each PUT a folder of its own, so no round
                // replaces a file left by another.
                const QString tag = QStringLiteral("%1-%2").arg(size.bytes).arg(round);
                const QUrl target = form
                    ? QUrl(QStringLiteral("https://127.0.0.1:%1/upload").arg(receiver.port))
                    : QUrl(QStringLiteral("https://127.0.0.1:%1/dav/liblogs-%2/").arg(nginx.tlsPort).arg(tag));
                // Both clients run in every round, one after the other, so a slow spell of the
                // machine is less likely to burden only one of them.
                const double mine
                    = liblogsOnce(folder.path(), target, form ? QStringLiteral("logfile") : QString(), ca);
                const QStringList curlArguments = form
                    ? QStringList{"--cacert", ca, "-F", "logfile=@" + file,
                                  QStringLiteral("https://127.0.0.1:%1/upload").arg(receiver.port)}
                    : QStringList{
                        "--cacert", ca, "-T", file,
                        QStringLiteral("https://127.0.0.1:%1/dav/curl-%2/logging.log").arg(nginx.tlsPort).arg(tag)};
                const double other = curlOnce(curlArguments);
                if (mine < 0 || other < 0)
                    return 1;
                ours.push_back(mine);
                theirs.push_back(other);
            }
            const double a = median(ours);
            const double b = median(theirs);
            // These are iterators into the vectors, which must stay unchanged until the row is
            // printed. A ratio below 1 in that row means liblogs was faster: 12 ms against 16 ms
            // gives 0.75.
            const auto [ourLeast, ourMost] = std::minmax_element(ours.begin(), ours.end());
            const auto [theirLeast, theirMost] = std::minmax_element(theirs.begin(), theirs.end());
            std::printf("| %s | %s | %.1f ms | %.1f ms | %.2f | %.1f-%.1f | %.1f-%.1f |\n",
                        form ? "form (POST)" : "PUT", size.name, a, b, a / b, *ourLeast, *ourMost, *theirLeast,
                        *theirMost);
            std::fflush(stdout);
        }
    }
    return 0;
}
