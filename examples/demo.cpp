// SPDX-License-Identifier: MIT
// liblogs demo: the logger's main job, one step after another.
#include <liblogs/classlogs.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkDatagram>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QUdpSocket>

#include <cstdio>

using utility::logs::classlogs;
using utility::logs::LogLevel;

namespace {

// The first flush brings out text still buffered before the heading, the second puts the heading
// ahead of the step's output, even when standard output is a pipe.
void say(const char *text)
{
    std::fflush(stdout);
    std::printf("\n== %s\n", text);
    std::fflush(stdout);
}

// Returns how many records reached the logging signal. At verbosity 6 every level passes: seven
// direct records, two captured Qt messages and the plain one make ten. Plain output changes the
// console alone, so that record is counted too.
int demoConsole(classlogs *logger)
{
    say("console: one record at every level, then Qt's own qDebug and qWarning");
    int received = 0;
    // The direct connection runs the lambda inside log(), so the count is up to date when log()
    // returns. It is also required because the signal passes its timestamp by reference.
    const QMetaObject::Connection counting = QObject::connect(
        logger, &classlogs::logging, logger,
        [&received](const QString &, LogLevel, const QString &, const char *, unsigned int, QDateTime &) {
            ++received;
        },
        Qt::DirectConnection);
    logger->setVerbosityStdout(6);
    logger->setVerbositySignal(6);

    logger->log(QStringLiteral("fatal: shown in bold red"), utility::logs::Fatal, Q_FUNC_INFO, __FILE__, __LINE__);
    logger->log(QStringLiteral("exception: bold red"), utility::logs::Exception, Q_FUNC_INFO, __FILE__, __LINE__);
    logger->log(QStringLiteral("error: bold red"), utility::logs::Error, Q_FUNC_INFO, __FILE__, __LINE__);
    logger->log(QStringLiteral("warning: bold magenta"), utility::logs::Warning, Q_FUNC_INFO, __FILE__, __LINE__);
    logger->log(QStringLiteral("info: bold"), utility::logs::Info, Q_FUNC_INFO, __FILE__, __LINE__);
    logger->log(QStringLiteral("debug: bold green"), utility::logs::Debug, Q_FUNC_INFO, __FILE__, __LINE__);
    logger->log(QStringLiteral("verbose: normal"), utility::logs::Verbose, Q_FUNC_INFO, __FILE__, __LINE__);
    qDebug() << "a qDebug() message captured by the logger";
    qWarning() << "a qWarning() message captured by the logger";
    // Resets the terminal's attributes, so the last record's colour does not run on into later
    // text.
    std::printf("\x1b[0m");

    logger->setPlainStdout(true);
    logger->log(QStringLiteral("plain console output: the message alone"), utility::logs::Info, Q_FUNC_INFO, __FILE__,
                __LINE__);
    // The later steps share this logger, so the normal console layout is put back.
    logger->setPlainStdout(false);
    std::fflush(stdout);
    // The counter lives on this stack frame only.
    QObject::disconnect(counting);
    return received;
}

void demoLogFiles(classlogs *logger)
{
    say("log files: ./logs/demo.log, rotated above 1 KiB, three older files kept");
    // The console shows the library's own Info records; the Debug records go
    // to the file only.
    logger->setVerbosityStdout(4);
    logger->setVerbositySignal(0);
    logger->setVerbosityFile(6);
    logger->setlogFolderName(QStringLiteral("logs"));
    logger->setLogFileName(QStringLiteral("demo"), 1, 3);
    logger->setLogFileHeader(QStringLiteral("liblogs demo log, version ") + logger->getVersion());
    // Comes after the folder, name, limits and header are set, because it creates the folder and
    // file from them. A demo.log left by an earlier run and already above 1 KiB is rotated here at
    // once.
    logger->initLogFile();
    // The size is looked at only after more than 50 counted lines, so the file can outgrow its
    // limit in between. At about 100 bytes a record, 51 of them come to some 5 KB, well above 1
    // KiB, and the check rotates.
    for (int i = 1; i <= 60; ++i)
        logger->log(QStringLiteral("record %1 for the file only; the 51st counted line starts a size check").arg(i),
                    utility::logs::Debug, Q_FUNC_INFO, __FILE__, __LINE__);
    std::printf("\x1b[0m");
    std::fflush(stdout);

    const QDir folder(logger->logFolderName);
    std::printf("log files in %s:\n", qPrintable(folder.absolutePath()));
    // The pattern matches the current file and the rotated ones, such as demo.1.log, which sorts
    // before demo.log.
    const QFileInfoList files = folder.entryInfoList(QStringList(QStringLiteral("demo*.log")), QDir::Files, QDir::Name);
    for (const QFileInfo &file : files)
        std::printf("  %-14s %6lld bytes\n", qPrintable(file.fileName()), file.size());
    std::fflush(stdout);
}

// Sends records to a receiver on loopback, as to a central collector, and
// prints each datagram as it arrived.
void demoUdp(classlogs *logger)
{
    say("UDP: one datagram per record to a receiver on 127.0.0.1");
    QUdpSocket receiver;
    // Port 0 lets the system choose a free port, which localPort() gives below. Binding before the
    // first record lets the datagrams wait in the socket until the loop reads them.
    if (!receiver.bind(QHostAddress(QHostAddress::LocalHost), 0)) {
        std::printf("no receiver: %s\n", qPrintable(receiver.errorString()));
        return;
    }
    // The console is switched off meanwhile so that each text shows once, as the received
    // datagram, and gets this value back afterwards.
    const unsigned int consoleVerbosity = logger->verbosityStdout;
    logger->setVerbosityStdout(0);
    logger->setVerbosityUdp(6);
    logger->setUDPsocket(QStringLiteral("127.0.0.1"), receiver.localPort());

    logger->log(QStringLiteral("service started"), utility::logs::Info, Q_FUNC_INFO, __FILE__, __LINE__);
    logger->log(QStringLiteral("temperature high: 71 \u00b0C \u2013 non-ASCII travels as UTF-8"),
                utility::logs::Warning, Q_FUNC_INFO, __FILE__, __LINE__);
    logger->log(QStringLiteral("two lines:\nstill one datagram"), utility::logs::Error, Q_FUNC_INFO, __FILE__,
                __LINE__);
    qWarning("a qWarning() message, sent as well");
    // Keeps the records of later steps from going to a receiver that no longer exists.
    logger->setVerbosityUdp(0);
    logger->setVerbosityStdout(consoleVerbosity);

    // Must equal the number of records logged above: three through log() and one through
    // qWarning(). When more are added, this count has to follow.
    const int expected = 4;
    int arrived = 0;
    // UDP may lose a datagram, so the wait is bounded at 2 s in all rather than lasting until four
    // have come.
    const QDeadlineTimer deadline(2000);
    while (arrived < expected && !deadline.hasExpired()) {
        // Pending datagrams are asked for first, since those that came before the wait need no new
        // signal. Each wait lasts at most 100 ms, after which the deadline is tested again.
        if (!receiver.hasPendingDatagrams() && !receiver.waitForReadyRead(100))
            continue;
        const QNetworkDatagram datagram = receiver.receiveDatagram();
        QByteArray shown = datagram.data();
        // Taken before the replacement, which adds a byte for every line feed and would falsify
        // the size shown.
        const int size = shown.size();
        // Line feeds shown as \n: one datagram, one line here.
        shown.replace('\n', "\\n");
        ++arrived;
        std::printf("datagram %d from port %d, %d bytes: %s\n", arrived, datagram.senderPort(), size,
                    shown.constData());
    }
    std::printf("%d of %d datagrams arrived\n", arrived, expected);
}

// Mails the log files to a local SMTP server that the demo starts itself
// (Debian's python3-aiosmtpd), on the built-in SMTP host and a free port.
void demoMail(classlogs *logger)
{
    say("mail: the log files to a local SMTP server (aiosmtpd) on the built-in host");
    const QString script = QStringLiteral(LIBLOGS_SMTP_SERVER_SCRIPT);
    const QString user = QStringLiteral("demo@localhost");
    const QString password = QStringLiteral("demo-password");
    const QString received = QDir(logger->logFolderName).absoluteFilePath(QStringLiteral("received-mail"));
    QDir().mkpath(received);

    QProcess server;
    // Sends the server's error output to the demo's own, while its standard output stays readable
    // here for the port number.
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start(QStringLiteral("/usr/bin/python3"),
                 {script, QStringLiteral("--host"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                  QStringLiteral("0"), QStringLiteral("--user"), user, QStringLiteral("--password"), password,
                  QStringLiteral("--output-dir"), received, QStringLiteral("--stop-on-stdin-eof")});
    // Waits for a whole line, at most 20 times 500 ms, about 10 s, and stops early when the
    // process has ended or never started.
    for (int i = 0; i < 20 && !server.canReadLine() && server.state() != QProcess::NotRunning; ++i)
        server.waitForReadyRead(500);
    // An empty line or text that is no number converts to 0, so the one test below covers a server
    // that did not start and one that gave no port.
    const int port = server.readLine().trimmed().toInt();
    if (port <= 0) {
        std::printf("no local SMTP server: install Debian's python3-aiosmtpd to see this step\n");
        server.kill();
        server.waitForFinished(3000);
        return;
    }

    // In the background: sendMail returns at once, the status and the
    // progress come through this thread's event loop.
    QEventLoop loop;
    // The loop is the context of both connections, so they end with this function and leave
    // nothing attached to the logger.
    QObject::connect(logger, &classlogs::statusMail, &loop, [&loop](const QString &status) {
        std::printf("mail status: %s\n", qPrintable(status));
        loop.quit();
    });
    QObject::connect(logger, &classlogs::mailProgress, &loop, [](qint64 sent, qint64 total) {
        const int width = 40;
        // Multiplies before dividing to keep the integer fraction: 2 MB of 8 MB gives 10 of 40
        // marks and 25 %. A total of 0 is shown as a full bar, which avoids a division by zero.
        const int filled = total > 0 ? int(sent * width / total) : width;
        std::printf("\rmail progress [%s%s] %3d%% %6.2f of %.2f MB", QByteArray(filled, '#').constData(),
                    QByteArray(width - filled, ' ').constData(), total > 0 ? int(sent * 100 / total) : 100, sent / 1e6,
                    total / 1e6);
        if (sent == total)
            std::printf("\n");
        std::fflush(stdout);
    });
    // A few MB more than the demo's small logs, so that the progress shows.
    const QString extra = QDir(logger->logFolderName).absoluteFilePath(QStringLiteral("extra-data.bin"));
    QFile extraFile(extra);
    if (extraFile.open(QIODevice::WriteOnly))
        extraFile.write(QByteArray(6 << 20, 'x'));
    // Closing writes out what is still buffered, so the mail reads the complete file.
    extraFile.close();
    // An empty server name keeps the built-in host (LIBLOGS_DEFAULT_SMTP_HOST).
    logger->setSmtpConfig(user, password, QString(), port, 5000);
    // Has to precede sendMail(), since the setting applies from the next mail on.
    logger->setMailInBackground(true);
    logger->sendMail(QStringLiteral("liblogs demo logs"), QStringLiteral("The demo's log files are attached.\n"),
                     {extra}, QStringLiteral("ops@localhost"), QStringLiteral("demo@localhost"));
    std::printf("sendMail returned; the mail goes on in the background\n");
    // Ends the wait after 20 s when no status comes, so the demo goes on in any case.
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    loop.exec();
    // Removed only after the wait, because the background mail reads the file while it sends.
    QFile::remove(extra);

    // The end of its standard input tells the server to stop, as its last option asks. Waiting for
    // that comes before the listing below; a server still running after 5 s is killed.
    server.closeWriteChannel();
    if (!server.waitForFinished(5000))
        server.kill();
    // Sorted by time, newest first, so the first entry is the latest mail even when earlier runs
    // left theirs in the folder.
    const QStringList mails = QDir(received).entryList({QStringLiteral("*.eml")}, QDir::Files, QDir::Time);
    if (!mails.isEmpty())
        std::printf("the server stored the mail as %s\n", qPrintable(QDir(received).filePath(mails.first())));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // The application object is the parent and deletes the logger when main returns, so nothing
    // here may delete it. From this call on qDebug() and qWarning() go to the logger.
    classlogs *logger = classlogs::createInstance(&app);
    std::printf("liblogs %s\n", qPrintable(logger->getVersion()));

    const int received = demoConsole(logger);
    say("signal");
    std::printf("records that reached the logging signal: %d\n", received);

    // Runs before the mail step, which sends the files made here and keeps its own data below the
    // same folder.
    demoLogFiles(logger);
    demoUdp(logger);
    demoMail(logger);

    // Also ends a mail that is still pending after the 20 s wait, and switches every sink off.
    logger->stopLogging();
    return 0;
}
