// SPDX-License-Identifier: MIT
#include "smtpserverfixture.h"

#include "testsupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QThread>

namespace testsupport {

// Runs a Python mail server as a child process and reads what it leaves in a temporary folder.
// start() learns the port from the server's first output line; after that, mails reach the test
// only as files, which waitForMail() polls for and envelope() and parse() read. A test therefore
// starts the server, sends, waits for the mail's number and then reads it. stop() leaves the
// folder alone, so mails stay readable after the server has ended.
QString SmtpServerFixture::script(const QString &name)
{
    return QStringLiteral(LIBLOGS_TESTS_DIR "/") + name;
}

QString SmtpServerFixture::start(const QString &user, const QString &password, const QStringList &options)
{
    if (!output.isValid())
        return QStringLiteral("no temporary folder");
    server.setProgram(python());
    server.setArguments(QStringList{script(QStringLiteral("smtpserver.py")), QStringLiteral("--host"),
                                    QStringLiteral("127.0.0.1"), QStringLiteral("--port"), QStringLiteral("0"),
                                    QStringLiteral("--user"), user, QStringLiteral("--password"), password,
                                    QStringLiteral("--output-dir"), output.path(),
                                    QStringLiteral("--stop-on-stdin-eof")}
                        + options);
    // Standard output stays piped for the port line, while errors go straight to the test's own
    // standard error.
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start();
    if (!server.waitForStarted(10000))
        return server.errorString();
    // The server prints its port once it listens.
    for (int i = 0; i < 30 && !server.canReadLine() && server.state() == QProcess::Running; ++i)
        server.waitForReadyRead(500);
    // A server that stays silent through 30 waits of 500 ms, about 15 seconds, leaves this line
    // empty, and toUInt() turns that into 0, as it does text that is no number.
    const QByteArray line = server.readLine().trimmed();
    serverPort = quint16(line.toUInt());
    if (serverPort == 0) {
        stop();
        return QStringLiteral("smtpserver.py did not start (is Debian's python3-aiosmtpd installed?): ")
            + QString::fromUtf8(line);
    }
    return QString();
}

void SmtpServerFixture::stop()
{
    if (server.state() == QProcess::NotRunning)
        return;
    server.closeWriteChannel(); // the server stops when its standard input closes
    if (!server.waitForFinished(5000)) {
        server.kill();
        // Collects the killed process, so that the QProcess is not left running when it is
        // destroyed or started again.
        server.waitForFinished(5000);
    }
}

QString SmtpServerFixture::mailFile(int number, const char *suffix) const
{
    return output.filePath(QStringLiteral("mail-%1%2").arg(number).arg(QLatin1String(suffix)));
}

int SmtpServerFixture::mailCount() const
{
    // Counts envelopes, which are written last, so a mail whose .eml is still being written does
    // not count yet.
    return QDir(output.path()).entryList({QStringLiteral("mail-*.json")}, QDir::Files).size();
}

bool SmtpServerFixture::waitForMail(int number, int msecs) const
{
    // The envelope is written after the mail.
    const QDeadlineTimer deadline(msecs);
    while (!QFile::exists(mailFile(number, ".json"))) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(10);
    }
    return true;
}

QJsonObject SmtpServerFixture::envelope(int number) const
{
    // A missing file reads as empty bytes, which parse to an empty object.
    return QJsonDocument::fromJson(readFile(mailFile(number, ".json"))).object();
}

QJsonObject SmtpServerFixture::parse(int number) const
{
    QProcess parser;
    parser.start(python(), {script(QStringLiteral("mailparts.py")), mailFile(number, ".eml")});
    // A parser that cannot start, takes over 20 seconds or exits with an error gives an empty
    // object.
    if (!parser.waitForFinished(20000) || parser.exitCode() != 0) {
        parser.kill();
        parser.waitForFinished(5000);
        return QJsonObject();
    }
    return QJsonDocument::fromJson(parser.readAllStandardOutput()).object();
}

} // namespace testsupport
