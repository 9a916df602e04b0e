// SPDX-License-Identifier: MIT
// The console off a terminal loses nothing: a child whose standard output is
// a pipe logs records, then crashes or is killed; the parent reads them all.
#include <liblogs/classlogs.h>

#include "emulation.h"
#include "record/recordformat.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QtTest>

#include <csignal>
#include <cstdio>

#include <unistd.h>

using namespace utility::logs;

namespace {

constexpr int recordCount = 5;

// The child: logs the records, then ends as its argument says. "crash" raises
// SIGSEGV at once; otherwise it says "logged" on standard error and waits
// (bounded) for the parent's signal.
int childMain(const QStringList &arguments)
{
    classlogs *logger = classlogs::createInstance();
    logger->setVerbosityStdout(6);
    for (int n = 0; n < recordCount; ++n)
        logger->log(QStringLiteral("record %1").arg(n), Error, QStringLiteral("child"), __FILE__, __LINE__);
    if (arguments.value(1) == QLatin1String("crash")) {
        std::raise(SIGSEGV);
        return 3;
    }
    const char logged[] = "logged\n";
    if (::write(STDERR_FILENO, logged, sizeof logged - 1) < 0)
        return 4;
    for (int second = 0; second < 120; ++second)
        ::sleep(1);
    return 5;
}

} // namespace

class tst_ConsoleProcesses : public QObject
{
    Q_OBJECT

private slots:
    void everyRecordReachesThePipe_data();
    void everyRecordReachesThePipe();
};

void tst_ConsoleProcesses::everyRecordReachesThePipe_data()
{
    QTest::addColumn<QString>("end");
    QTest::newRow("crash") << "crash";
    QTest::newRow("SIGTERM after the call") << "term";
    QTest::newRow("SIGKILL after the call") << "kill";
}

void tst_ConsoleProcesses::everyRecordReachesThePipe()
{
    QFETCH(QString, end);
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LIBLOGS_TEST_CHILD"), QStringLiteral("console"));
    // A crash report of the sanitizers, if any, is no part of what is read.
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0:handle_segv=0"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::SeparateChannels);
    testsupport::startBuiltExecutable(child, QCoreApplication::applicationFilePath(), {end});
    QVERIFY2(child.waitForStarted(60000), qPrintable(child.errorString()));

    if (end != QLatin1String("crash")) {
        QByteArray errors;
        QElapsedTimer timer;
        timer.start();
        while (!errors.contains("logged\n") && child.state() == QProcess::Running && timer.elapsed() < 120000) {
            child.waitForReadyRead(1000);
            errors += child.readAllStandardError();
        }
        QVERIFY2(errors.contains("logged\n"), errors.constData());
        ::kill(pid_t(child.processId()), end == QLatin1String("term") ? SIGTERM : SIGKILL);
    }
    QVERIFY(child.waitForFinished(120000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);

    const QList<QByteArray> lines = child.readAllStandardOutput().split('\n');
    QCOMPARE(lines.size(), recordCount + 1);
    const QLatin1String colour = format::levelColour(Error);
    for (int n = 0; n < recordCount; ++n) {
        QVERIFY2(lines[n].startsWith(QByteArray(colour.data(), colour.size()) + ' '), lines[n].constData());
        QVERIFY2(lines[n].endsWith("[ERROR] record " + QByteArray::number(n)), lines[n].constData());
    }
    QCOMPARE(lines.last(), QByteArray());
}

int main(int argc, char **argv)
{
    const QByteArray mode = qgetenv("LIBLOGS_TEST_CHILD");
    QCoreApplication app(argc, argv);
    if (mode == "console")
        return childMain(app.arguments());
    tst_ConsoleProcesses tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_console_processes.moc"
