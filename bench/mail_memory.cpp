// SPDX-License-Identifier: MIT
// Peak memory of mailing log files: for each size given in MB (default 10,
// 100 and 400), a fresh process of its own writes that much as rotated log
// files, mails them to the local aiosmtpd (tests/support/smtpserver.py --discard, which
// only counts the data) and reports how far its peak resident memory (VmHWM)
// rose above what it had before the mail. Not a test of the suite: run it
// with `make mail-memory`; the figures are in BENCHMARKS.md.
#include <liblogs/classlogs.h>

#include "smtpserverfixture.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>

using utility::logs::classlogs;

namespace {

const QString user = QStringLiteral("memory@example.org");
const QString password = QStringLiteral("memory-check");

// One size, in this process: prints one line of the table.
int measure(int megabytes, bool background)
{
    QTemporaryDir dir;
    testsupport::SmtpServerFixture server;
    const QString error = dir.isValid() ? server.start(user, password, {QStringLiteral("--discard")})
                                        : QStringLiteral("no temporary folder");
    if (!error.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    // Log lines as the library writes them, in rotated files of up to 10 MB.
    if (!testsupport::writeRotatedLogs(dir.path(), megabytes))
        return 1;

    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setlogFolderName(dir.path());
    logger->setSmtpConfig(user, password, QStringLiteral("127.0.0.1"), server.port(), 5000);
    logger->setMailInBackground(background);
    QString status;
    qint64 progressSignals = 0;
    qint64 total = 0;
    QObject::connect(logger, &classlogs::statusMail, [&status](const QString &text) { status = text; });
    QObject::connect(logger, &classlogs::mailProgress, [&](qint64, qint64 bytesTotal) {
        ++progressSignals;
        total = bytesTotal;
    });

    testsupport::resetPeakResident();
    const qint64 before = testsupport::peakResidentKiB();
    QElapsedTimer clock;
    clock.start();
    logger->sendMail(QStringLiteral("%1 MB of logs").arg(megabytes), QStringLiteral("body"));
    while (status.isEmpty() && clock.elapsed() < 600000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    const qint64 msecs = clock.elapsed();
    const qint64 peak = testsupport::peakResidentKiB();
    server.waitForMail(1, 10000);
    const qint64 received = server.envelope(1).value(QLatin1String("size")).toVariant().toLongLong();
    std::printf("| %d MB | %s | %.1f s | %lld KiB | %lld KiB | %.1f MB | %lld |\n", megabytes, qPrintable(status),
                msecs / 1000.0, before, peak - before, received / 1e6, progressSignals);
    delete logger;
    // The server counts the message up to its final "."; so does mailProgress.
    if (received != total)
        std::printf("the server received %lld bytes, the mailer sent %lld\n", received, total);
    return status == QLatin1String("Message sent") && received == total ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    const bool background = args.removeAll(QStringLiteral("--background")) > 0;
    if (args.size() == 2 && args[0] == QLatin1String("--one"))
        return measure(args[1].toInt(), background);
    if (args.isEmpty())
        args = QStringList{QStringLiteral("10"), QStringLiteral("100"), QStringLiteral("400")};
    std::printf("%s mail: peak resident memory above the process's before the mail\n\n",
                background ? "Background" : "Blocking");
    std::printf("| Log files | Status | Time | Resident before | Peak above it | Data received | mailProgress |\n"
                "|---|---|---|---|---|---|---|\n");
    std::fflush(stdout);
    int failures = 0;
    for (const QString &size : qAsConst(args)) {
        QProcess one;
        one.setProcessChannelMode(QProcess::ForwardedChannels);
        QStringList oneArgs{QStringLiteral("--one"), size};
        if (background)
            oneArgs << QStringLiteral("--background");
        one.start(app.applicationFilePath(), oneArgs);
        if (!one.waitForFinished(900000) || one.exitCode() != 0)
            ++failures;
    }
    return failures == 0 ? 0 : 1;
}
