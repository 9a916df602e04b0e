// SPDX-License-Identifier: MIT
#include "mailpeersfixture.h"

#include "smtpserverfixture.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QThread>

namespace testsupport {

// Runs mailpeers.py as a child process and lets its first output line, a JSON object, decide the
// outcome: a "skip" key gives Skipped, a missing "submission" key Failed, anything else Started.
// The reason goes to why except on Started, when the process keeps running until stop() and info
// holds the details that mails() and logTrouble() read.
MailPeerFixture::Outcome MailPeerFixture::start(const QString &kind, const QString &user, const QString &password,
                                                QString &why, const QStringList &options)
{
    if (!folder.isValid()) {
        why = QStringLiteral("no temporary folder");
        return Failed;
    }
    // The servers' own users reach their files in it.
    QFile::setPermissions(folder.path(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                              | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                              | QFileDevice::ExeOther);
    server.setProgram(SmtpServerFixture::python());
    server.setArguments(QStringList{SmtpServerFixture::script(QStringLiteral("mailpeers.py")), kind,
                                    folder.filePath(QStringLiteral("server")), user, password}
                        + options);
    // The script's error output goes straight to the test's own, so standard output carries the
    // JSON line unmixed.
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start();
    if (!server.waitForStarted(10000)) {
        why = server.errorString();
        return Failed;
    }
    // One line once the server listens (certificates and start take seconds).
    const QDeadlineTimer deadline(60000);
    // Output may arrive in pieces, so a whole line is waited for. The 500 ms steps let the loop
    // notice the deadline.
    while (!server.canReadLine() && server.state() == QProcess::Running && !deadline.hasExpired())
        server.waitForReadyRead(500);
    // If the script ended or the deadline passed without a line, this parses to an empty object,
    // which the "submission" check below turns into Failed.
    info = QJsonDocument::fromJson(server.readLine()).object();
    if (info.contains(QLatin1String("skip"))) {
        why = info.value(QLatin1String("skip")).toString();
        stop();
        return Skipped;
    }
    if (!info.contains(QLatin1String("submission"))) {
        why = QStringLiteral("mailpeers.py %1: %2").arg(kind, info.value(QLatin1String("error")).toString());
        stop();
        return Failed;
    }
    return Started;
}

void MailPeerFixture::stop()
{
    // Makes a second call, or one before any start, harmless.
    if (server.state() == QProcess::NotRunning)
        return;
    server.closeWriteChannel(); // the script stops the server when its input closes
    if (!server.waitForFinished(30000)) {
        server.kill();
        server.waitForFinished(5000);
    }
}

QStringList MailPeerFixture::mails() const
{
    const QDir delivered(info.value(QLatin1String("maildir")).toString() + QStringLiteral("/new"));
    QStringList paths;
    // Maildir names begin with the delivery time in seconds; the order within a
    // second is that of the files' times.
    const QFileInfoList files = delivered.entryInfoList(QDir::Files, QDir::Time | QDir::Reversed);
    for (const QFileInfo &file : files)
        paths << file.absoluteFilePath();
    return paths;
}

bool MailPeerFixture::waitForMails(int count, int msecs) const
{
    const QDeadlineTimer deadline(msecs);
    // The count is looked at before the deadline, so even msecs 0 gets one look. More mails than
    // count also satisfy it. The sleep runs no event loop: work that needs this thread's events
    // stands still meanwhile.
    while (mails().size() < count) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
    return true;
}

QJsonObject MailPeerFixture::parse(const QString &path)
{
    QProcess parser;
    parser.start(SmtpServerFixture::python(), {SmtpServerFixture::script(QStringLiteral("mailparts.py")), path});
    // A parser that cannot start, takes over 30 s or exits non-zero yields an empty object.
    if (!parser.waitForFinished(30000) || parser.exitCode() != 0) {
        parser.kill();
        parser.waitForFinished(5000);
        return QJsonObject();
    }
    return QJsonDocument::fromJson(parser.readAllStandardOutput()).object();
}

QStringList MailPeerFixture::logTrouble() const
{
    // Matches anywhere in a line and in any case: "Warning: x" counts, and so does "0 errors".
    static const QRegularExpression trouble(QStringLiteral("warning|error|panic|fatal"),
                                            QRegularExpression::CaseInsensitiveOption);
    QStringList lines;
    for (const QJsonValue &log : info.value(QLatin1String("log")).toArray()) {
        QFile file(log.toString());
        // A log that cannot be opened adds no lines.
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (QString::fromUtf8(line).contains(trouble))
                lines << QString::fromUtf8(line);
        }
    }
    return lines;
}

} // namespace testsupport
