// SPDX-License-Identifier: MIT
// A LIBLOGS_LOGCAT build against Debian's android-liblog, whose
// __android_log_write prints each entry as a line on standard error
// ("TAG P MM-DD hh:mm:ss PID TID text"). The records are logged in a child
// process, so its standard output and error are the test's to read.
#include "emulation.h"
#include "testsupport.h"

#include <liblogs/classlogs.h>

#include <android/log.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace utility::logs;

// The child logs under this category twice: with default options the entry keeps the tag
// "logcatapp", and with CategoryAsLogcatTag the category name itself becomes the tag.
Q_LOGGING_CATEGORY(lcNet, "dayapp.net")

namespace {

struct LogcatEntry
{
    QByteArray tag;
    // Not one of the letters the pattern accepts, so a line that failed to parse can never equal
    // an expected priority.
    char priority = '?';
    QByteArray text;
};

// The entries of a child's standard error; a line in no entry's shape is kept
// whole as the text of an entry with priority '?', so it shows in a failure.
QVector<LogcatEntry> parseEntries(const QByteArray &stderrBytes)
{
    // The tag may be empty but holds no blank, and \s+ lets the process and thread numbers be
    // padded. Only one space is taken after the thread number, so further leading blanks stay in
    // the text.
    static const QRegularExpression shape(
        QStringLiteral("^(\\S*) ([VDIWEF]) \\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\s+\\d+\\s+\\d+ (.*)$"));
    QVector<LogcatEntry> entries;
    QList<QByteArray> lines = stderrBytes.split('\n');
    // split() leaves an empty last element after a final line feed, and a single empty element for
    // empty output; exactly that one is dropped. An empty line further up stays and becomes a '?'
    // entry.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    for (const QByteArray &line : lines) {
        const QRegularExpressionMatch match = shape.match(QString::fromUtf8(line));
        LogcatEntry entry;
        if (match.hasMatch()) {
            entry.tag = match.captured(1).toUtf8();
            entry.priority = match.captured(2).at(0).toLatin1();
            entry.text = match.captured(3).toUtf8();
        } else {
            entry.text = line;
        }
        entries << entry;
    }
    return entries;
}

// Each text is cut to 80 bytes, so that a 4000-byte entry does not drown the failure message.
QByteArray describe(const QVector<LogcatEntry> &entries)
{
    QByteArray text;
    for (const LogcatEntry &e : entries)
        text += e.tag + ' ' + e.priority + ' ' + e.text.left(80) + '\n';
    return text;
}

// The record text without its timestamp, which is checked for its shape.
QByteArray afterTimestamp(const QByteArray &record)
{
    static const QRegularExpression stamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}"));
    // The stamp takes 23 characters: 10 for the date, a blank, 8 for the time, a dot and 3 for the
    // milliseconds. A record without one comes back marked instead of cut, so the comparison fails
    // and shows it whole.
    if (!stamp.match(QString::fromUtf8(record.left(23))).hasMatch())
        return "<no timestamp> " + record;
    return record.mid(23);
}

// A 10,000-byte message whose cuts at 4000 bytes would fall inside a
// character: a euro sign across the first, a four-byte smile across the second
// (the second entry starts at 3998, after the euro sign is held back).
QString longMessage()
{
    // Both replacements keep the length, so the later offsets hold. The euro sign covers bytes
    // 3998 to 4000, so the first entry ends before 3998. Another 4000 bytes would reach 7998,
    // inside the smile at 7996 to 7999, so the second ends before 7996 and 2004 bytes are left for
    // the third.
    QByteArray bytes(10000, 'x');
    bytes.replace(3998, 3, "\xe2\x82\xac");
    bytes.replace(7996, 4, "\xf0\x9f\x98\x80");
    for (int i = 500; i < bytes.size(); i += 1000)
        bytes[i] = char('A' + i / 1000); // marks that show the order, away from the cuts
    return QString::fromUtf8(bytes);
}

struct ChildRun
{
    QByteArray out;
    QByteArray err;
    QVector<LogcatEntry> entries;
};

} // namespace

// Three of the tests start this same executable again with a mode name in LIBLOGS_TEST_CHILD;
// main() then runs childMain() instead of the tests, and runChild() brings back the child's output
// as parsed entries. The expected entries here and the calls in childMain() must therefore be
// changed together. logFolderBelowAppData() needs no entries and works in this process.
class tst_Logcat : public QObject
{
    Q_OBJECT

private slots:
    void recordsByLevelTagAndLayout();
    void longRecordInEntries();
    void qtFallbackToLogcat();
    void logFolderBelowAppData();

private:
    bool runChild(const char *mode, ChildRun &run);
};

// The mode travels in the environment, so the child's command line stays empty. True means that
// the child ended normally with exit code 0 within 30 seconds. After a timeout the run is left
// unfilled; after a bad exit it is filled, but the result is still false.
bool tst_Logcat::runChild(const char *mode, ChildRun &run)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LIBLOGS_TEST_CHILD"), QString::fromLatin1(mode));
    child.setProcessEnvironment(env);
    testsupport::startBuiltExecutable(child, QCoreApplication::applicationFilePath(), QStringList());
    if (!child.waitForFinished(30000)) {
        // The second wait lets the killed child be reaped before the QProcess goes out of scope.
        child.kill();
        child.waitForFinished(5000);
        qWarning("child %s did not finish", mode);
        return false;
    }
    run.out = child.readAllStandardOutput();
    run.err = child.readAllStandardError();
    run.entries = parseEntries(run.err);
    // The exit code means something only after a normal exit, so a crash is tested for first.
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
        qWarning("child %s failed (%d): %s", mode, child.exitCode(), run.err.constData());
        return false;
    }
    return true;
}

void tst_Logcat::recordsByLevelTagAndLayout()
{
    ChildRun run;
    QVERIFY(runChild("records", run));
    QCOMPARE(run.out, QByteArray());
    struct Expected
    {
        const char *tag;
        char priority;
        const char *text;
        bool stamped;
    };
    // One row for each entry, in the order childMain() logs them. Levels 1 and 2 share priority E
    // and differ only in the text. The record refused at verbosity 3 has no row, so it would show
    // up as a wrong count.
    const Expected expected[] = {
        {"logcatapp", 'F', "[FATAL] level 0", true},
        {"logcatapp", 'E', "[EXCEP] level 1", true},
        {"logcatapp", 'E', "[ERROR] level 2", true},
        {"logcatapp", 'W', "[WARN ] level 3", true},
        {"logcatapp", 'I', "[INFO ] level 4", true},
        {"logcatapp", 'D', "[DEBUG] level 5", true},
        {"logcatapp", 'V', "[VERB ] level 6", true},
        {"logcatapp", 'W', "[WARN ] admitted at verbosity 3", true},
        {"logcatapp", 'E', "plain message alone", false},
        {"custom", 'I', "[INFO ] tagged", true},
        {"logcatapp", 'I', "[INFO ] tag back to the application's", true},
        {"logcatapp", 'D', "[DEBUG] from qDebug", true},
        {"logcatapp", 'W', "[WARN ] from qWarning", true},
        {"logcatapp", 'W', "[WARN ] category, default options", true},
        {"dayapp.net", 'W', "[WARN ] category as the tag", true},
        {"logcatapp", 'W', "[WARN ] no category, the tag as before", true},
        {"logcatapp", 'I', "console text", false},
    };
    const int count = int(sizeof expected / sizeof expected[0]);
    // The count comes first because the loop indexes the entries by row.
    QVERIFY2(run.entries.size() == count, describe(run.entries).constData());
    for (int i = 0; i < count; ++i) {
        const LogcatEntry &entry = run.entries[i];
        const QByteArray where = QByteArray::number(i) + ": " + describe({entry});
        QVERIFY2(entry.tag == expected[i].tag, where.constData());
        QVERIFY2(entry.priority == expected[i].priority, where.constData());
        const QByteArray text = expected[i].stamped ? afterTimestamp(entry.text) : entry.text;
        QVERIFY2(text == expected[i].text, where.constData());
    }
}

void tst_Logcat::longRecordInEntries()
{
    ChildRun run;
    QVERIFY(runChild("long", run));
    QCOMPARE(run.out, QByteArray());
    QVERIFY2(run.entries.size() == 3, describe(run.entries).constData());
    QByteArray joined;
    for (const LogcatEntry &entry : run.entries) {
        QCOMPARE(entry.tag, QByteArray("logcatapp"));
        QCOMPARE(entry.priority, 'W');
        QVERIFY2(entry.text.size() <= 4000, QByteArray::number(entry.text.size()).constData());
        QCOMPARE(QString::fromUtf8(entry.text).toUtf8(), entry.text); // no character cut in two
        joined += entry.text;
    }
    QCOMPARE(run.entries[0].text.size(), 3998);
    QCOMPARE(run.entries[1].text.size(), 3998);
    QCOMPARE(joined, longMessage().toUtf8());
}

void tst_Logcat::qtFallbackToLogcat()
{
    ChildRun run;
    QVERIFY(runChild("fallback", run));
    QCOMPARE(run.out, QByteArray());
    // The count also shows that "outer" leaves no entry of its own, and that the warning raised by
    // its receiver does not raise the signal again.
    QVERIFY2(run.entries.size() == 3, describe(run.entries).constData());
    // No application, no logger: Qt's message under the library's own tag.
    QCOMPARE(run.entries[0].tag, QByteArray("liblogs"));
    QCOMPARE(run.entries[0].priority, 'I');
    QCOMPARE(run.entries[0].text, QByteArray("before any application"));
    // A handler installed, no process-wide logger: the application's name.
    QCOMPARE(run.entries[1].tag, QByteArray("fallbackapp"));
    QCOMPARE(run.entries[1].priority, 'E');
    QCOMPARE(run.entries[1].text, QByteArray("no logger here"));
    // Raised inside log() by a receiver of logging: the logger's tag.
    QCOMPARE(run.entries[2].tag, QByteArray("inner"));
    QCOMPARE(run.entries[2].priority, 'W');
    QCOMPARE(run.entries[2].text, QByteArray("from inside the sink"));
}

void tst_Logcat::logFolderBelowAppData()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    // Set before the logger works out its folder, so that the application data path falls inside
    // the temporary folder instead of the user's home.
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.path()));
    QCoreApplication::setOrganizationName(QStringLiteral("liblogs-test"));
    QCoreApplication::setApplicationName(QStringLiteral("folderapp"));
    const QString appData = home.path() + QStringLiteral("/liblogs-test/folderapp");
    QVERIFY(!QDir(appData).exists()); // initLogFile makes it

    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setVerbosityFile(6);
    QCOMPARE(logger->getLogFileName(QString()), appData + QStringLiteral("/logs/logging.log"));
    QVERIFY(logger->initLogFile());
    logger->log(QStringLiteral("in app data"), Info, QString(), nullptr, 0);
    const QByteArray file = testsupport::readFile(appData + QStringLiteral("/logs/logging.log"));
    QVERIFY2(file.contains("[INFO ] in app data\n"), file.constData());

    // The purge looks in the same folder.
    QFile rotated(appData + QStringLiteral("/logs/logging.1.log"));
    QVERIFY(rotated.open(QIODevice::WriteOnly));
    rotated.close();
    QVERIFY(logger->deleteRotationFiles());
    QVERIFY(!rotated.exists());

    QTemporaryDir elsewhere;
    logger->setlogFolderName(elsewhere.path());
    QCOMPARE(logger->getLogFileName(QString()), elsewhere.path() + QStringLiteral("/logging.log"));
    delete logger;
    qunsetenv("XDG_DATA_HOME");
}

namespace {

// Runs one mode and returns the exit code that runChild() checks: 0 when done, 2 for an unknown
// mode. Each mode sets its own application name, which is the tag when no other is set.
int childMain(const QByteArray &mode, int argc, char **argv)
{
    // Debian's liblog shows INFO and above unless told otherwise.
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    if (mode == "fallback") {
        // Called directly, since neither an application nor a logger exists at this point;
        // creating either one first would test another case.
        classlogs::messageHandler(QtInfoMsg, QMessageLogContext(), QStringLiteral("before any application"));
        QCoreApplication app(argc, argv);
        app.setApplicationName(QStringLiteral("fallbackapp"));
        {
            // Built with the constructor, not with createInstance(), so there is still no
            // process-wide logger when qCritical() runs. The block ends its life before the shared
            // one is made.
            classlogs unshared;
            unshared.setOverrideQDebug(true);
            qCritical("no logger here");
        }
        classlogs *logger = classlogs::createInstance(nullptr);
        logger->setVerbosity(0, 0, 6, 0);
        logger->setLogcatTag(QStringLiteral("inner"));
        // The direct connection runs the receiver inside log(), on the same thread, which is the
        // nesting this mode is about.
        QObject::connect(
            logger, &classlogs::logging, logger,
            [](const QString &, LogLevel, const QString &, const char *, unsigned int, QDateTime &) {
                qWarning("from inside the sink");
            },
            Qt::DirectConnection);
        logger->log(QStringLiteral("outer"), Info, QString(), nullptr, 0);
        delete logger;
        return 0;
    }
    QCoreApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("logcatapp"));
    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setVerbosity(0, 6, 0, 0);
    if (mode == "records") {
        for (int level = 0; level <= 6; ++level)
            logger->log(QStringLiteral("level %1").arg(level), LogLevel(level), QString(), nullptr, 0);
        // A verbosity admits its own level and the lower numbers: Info is 4 and is refused,
        // Warning is 3 and passes.
        logger->setVerbosityStdout(3);
        logger->log(QStringLiteral("not admitted at verbosity 3"), Info, QString(), nullptr, 0);
        logger->log(QStringLiteral("admitted at verbosity 3"), Warning, QString(), nullptr, 0);
        logger->setVerbosityStdout(6);
        logger->setPlainStdout(true);
        logger->log(QStringLiteral("plain message alone"), Error, QString(), nullptr, 0);
        logger->setPlainStdout(false);
        logger->setLogcatTag(QStringLiteral("custom"));
        logger->log(QStringLiteral("tagged"), Info, QString(), nullptr, 0);
        logger->setLogcatTag(QString());
        logger->log(QStringLiteral("tag back to the application's"), Info, QString(), nullptr, 0);
        qDebug("from qDebug");
        qWarning("from qWarning");
        qCWarning(lcNet, "category, default options");
        logger->setQtCategories(classlogs::CategoryAsLogcatTag);
        qCWarning(lcNet, "category as the tag");
        qWarning("no category, the tag as before");
        logger->setQtCategories(classlogs::QtCategoryOptions());
        classlogs::qStdOut(0, QStringLiteral("console text\n"));
    } else if (mode == "long") {
        // Plain output leaves out the timestamp and level, so the entries are cut at the offsets
        // longMessage() was built for.
        logger->setPlainStdout(true);
        logger->log(longMessage(), Warning, QString(), nullptr, 0);
    } else {
        return 2;
    }
    delete logger;
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Looked up before any QCoreApplication is made, because the fallback mode must log its first
    // message without one.
    const QByteArray mode = qgetenv("LIBLOGS_TEST_CHILD");
    if (!mode.isEmpty())
        return childMain(mode, argc, argv);
    QCoreApplication app(argc, argv);
    tst_Logcat tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_logcat.moc"
