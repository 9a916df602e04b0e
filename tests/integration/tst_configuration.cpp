// SPDX-License-Identifier: MIT
// Levels from outside the code: LIBLOGS_LEVELS and the settings file set each
// sink's verbosity and the category rules, a reload takes effect with the next
// record, a bad value gives one Warning naming its key and keeps the previous
// setting, a watched file is read again when it changes; with neither the
// variable nor a file nothing changes.

#ifndef QT_MESSAGELOGCONTEXT
#define QT_MESSAGELOGCONTEXT
#endif

#include <liblogs/classlogs.h>
#include <liblogs/logmacros.h>

#include "testsupport.h"

#include <QDir>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QtTest>

using namespace utility::logs;
using testsupport::LoggingRecorder;

// Categories declared this way have debug and info enabled by default, so a disabled level in
// these tests comes from a rule.
Q_LOGGING_CATEGORY(lcConfNet, "conf.net")
Q_LOGGING_CATEGORY(lcConfDb, "conf.db")

namespace {

// Maps the sink names used in the settings to the logger's fields. A name other than the first
// three falls through to the UDP sink, so a misspelt one is not noticed here.
unsigned int verbosityOf(const classlogs *logger, const QString &sink)
{
    if (sink == QLatin1String("file"))
        return logger->verbosityFile;
    if (sink == QLatin1String("console"))
        return logger->verbosityStdout;
    if (sink == QLatin1String("signal"))
        return logger->verbositySignal;
    return logger->verbosityUdp;
}

// Picks the configuration warnings by level and prefix, so a test can tell them from other records
// and count them.
QStringList warningsOf(const LoggingRecorder &recorder)
{
    QStringList warnings;
    for (const testsupport::LoggedRecord &record : recorder.records()) {
        if (record.level == Warning && record.text.startsWith(QLatin1String("Logging configuration: ")))
            warnings << record.text;
    }
    return warnings;
}

} // namespace

class tst_Configuration : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    classlogs *logger = nullptr;

    // Writes into the folder that all tests of the run share and returns the path. The same name
    // replaces the earlier content, which is how the tests edit a file in place.
    QString settingsFile(const QByteArray &content, const QString &name = QStringLiteral("liblogs.ini"))
    {
        return testsupport::writeFile(dir.filePath(name), content);
    }

private slots:
    void init()
    {
        QVERIFY(dir.isValid());
        logger = classlogs::createInstance();
        logger->setOverrideQDebug(false);
    }
    // The environment and the filter rules belong to the process, not to the logger. Left set,
    // they would reach the instance that init() creates for the next test.
    void cleanup()
    {
        delete logger;
        qunsetenv("LIBLOGS_LEVELS");
        qunsetenv("LIBLOGS_CONFIG");
        QLoggingCategory::setFilterRules(QString());
    }

    void eachSink_data()
    {
        QTest::addColumn<QString>("sink");
        QTest::addColumn<QString>("value");
        QTest::addColumn<unsigned int>("expected");
        // The expected numbers follow the scale off 0, exception 1, error 2, warning 3, info 4,
        // debug 5, verbose 6. The rows mix names, numbers and letter case.
        QTest::newRow("file, a name") << "file"
                                      << "debug" << 5u;
        QTest::newRow("console, a number") << "console"
                                           << "3" << 3u;
        QTest::newRow("signal, any case") << "signal"
                                          << "Verbose" << 6u;
        QTest::newRow("udp, off") << "udp"
                                  << "off" << 0u;
        QTest::newRow("file, exception") << "file"
                                         << "exception" << 1u;
    }
    void eachSink()
    {
        QFETCH(QString, sink);
        QFETCH(QString, value);
        QFETCH(unsigned int, expected);
        // No row expects 4, so a sink that still shows 4 was not configured, and a return to 4
        // shows that the setter's value was kept.
        logger->setVerbosity(4, 4, 4, 4);

        // The environment.
        qputenv("LIBLOGS_LEVELS", (sink + QLatin1Char('=') + value).toUtf8());
        // A changed variable is not noticed by itself: the logger takes it up with the reload.
        logger->reloadLoggingConfiguration();
        QCOMPARE(verbosityOf(logger, sink), expected);
        // Setting one sink must leave the other three at the setter's level.
        for (const QString other : {"file", "console", "signal", "udp"}) {
            if (other != sink)
                QCOMPARE(verbosityOf(logger, other), 4u);
        }
        qunsetenv("LIBLOGS_LEVELS");
        logger->reloadLoggingConfiguration();
        QCOMPARE(verbosityOf(logger, sink), 4u); // the setter's value back

        // The file.
        logger->setLoggingConfigurationFile(
            settingsFile("[levels]\n" + sink.toUtf8() + " = " + value.toUtf8() + "\n", sink + QStringLiteral(".ini")));
        // No reload is needed here, as setting the path reads the file at once. The empty path
        // below gives the file up again, also at once.
        QCOMPARE(verbosityOf(logger, sink), expected);
        logger->setLoggingConfigurationFile(QString());
        QCOMPARE(verbosityOf(logger, sink), 4u);
    }

    void environmentWinsAndSettersWait()
    {
        logger->setLoggingConfigurationFile(settingsFile("[levels]\nfile=info\nconsole=warning\n"));
        qputenv("LIBLOGS_LEVELS", "file=debug;udp=error");
        logger->reloadLoggingConfiguration();
        // The file sink is named in both sources and takes debug from the variable, 5 and not 4.
        // Console comes from the settings file alone and UDP from the variable alone, so the
        // sources are merged sink by sink.
        QCOMPARE(logger->verbosityFile, 5u);
        QCOMPARE(logger->verbosityStdout, 3u);
        QCOMPARE(logger->verbosityUdp, 2u);
        // A configured sink keeps its level; the setter's comes when it is
        // configured no more.
        logger->setVerbosity(1, 1, 1, 1);
        QCOMPARE(logger->verbosityFile, 5u);
        // The signal sink is in neither source, so the setter works on it immediately.
        QCOMPARE(logger->verbositySignal, 1u);
        qunsetenv("LIBLOGS_LEVELS");
        logger->reloadLoggingConfiguration();
        // With the variable gone the settings file still names this sink, so its info, 4, applies
        // and not the setter's 1. UDP is configured nowhere any more and gets the waiting 1.
        QCOMPARE(logger->verbosityFile, 4u);
        QCOMPARE(logger->verbosityUdp, 1u);
    }

    void reloadTakesEffectWithTheNextRecord()
    {
        logger->setlogFolderName(dir.path());
        logger->initLogFile();
        const QString path = settingsFile("[levels]\nfile=info\n");
        logger->setLoggingConfigurationFile(path);
        // Debug is 5 and the file sink stands at 4, so this record is dropped. The same call after
        // the reload must be written.
        logger->log(QStringLiteral("first debug"), Debug, QStringLiteral("f"), __FILE__, __LINE__);
        // The path is the same and the file is not watched, so the new level waits for the
        // explicit reload.
        settingsFile("[levels]\nfile=debug\n");
        logger->reloadLoggingConfiguration();
        logger->log(QStringLiteral("second debug"), Debug, QStringLiteral("f"), __FILE__, __LINE__);
        // The log is read while the logger is still open, so the record has to be in the file when
        // log() returns.
        const QByteArray log = testsupport::readFile(logger->getLogFileName(QString()));
        QVERIFY(!log.contains("first debug"));
        QVERIFY(log.contains("[DEBUG] second debug"));
    }

    void createInstanceReadsTheFileOfTheVariable()
    {
        // The instance from init() was created without the variable. It is replaced, because the
        // test is about what createInstance() reads by itself, with no reload or path set
        // afterwards.
        delete logger;
        qputenv("LIBLOGS_CONFIG", QFile::encodeName(settingsFile("[levels]\nsignal=error\n", "start.ini")));
        logger = classlogs::createInstance();
        QCOMPARE(logger->verbositySignal, 2u);
    }

    // Without the variable and a file nothing changes: not the verbosities,
    // not the application's own rules.
    void neitherVariableNorFile()
    {
        delete logger;
        // The rule is set before the instance is created, so both the creation and the reload
        // below have to leave it alone.
        QLoggingCategory::setFilterRules(QStringLiteral("conf.net.debug=false"));
        logger = classlogs::createInstance();
        logger->setVerbositySignal(Verbose);
        LoggingRecorder recorder(logger);
        logger->reloadLoggingConfiguration();
        QCOMPARE(logger->verbosityFile, 0u);
        QCOMPARE(logger->verbosityStdout, 0u);
        QVERIFY(!lcConfNet().isDebugEnabled());
        // A reload with nothing to read must also be silent: no warning and no other record.
        QVERIFY(recorder.records().isEmpty());
    }

    void rulesFromTheFile()
    {
        logger->setVerbositySignal(Verbose);
        LoggingRecorder recorder(logger);
        logger->setCategoryRules(QStringLiteral("conf.db.debug=false;conf.net.info=false"));
        // Where several rules match, Qt lets the last one win. The application turns conf.net.info
        // off and the file turns it on again, while conf.db.debug, which the file does not name,
        // stays off.
        logger->setLoggingConfigurationFile(
            settingsFile("[categories]\nrules = \"conf.net.debug=false;conf.net.info=true\"\n"));
        QVERIFY(!lcConfNet().isDebugEnabled());
        QVERIFY(lcConfNet().isInfoEnabled()); // the file's rule comes after the application's
        QVERIFY(!lcConfDb().isDebugEnabled());
        LIBLOGS_CDEBUG(lcConfNet, QStringLiteral("dropped"));
        LIBLOGS_CINFO(lcConfNet, QStringLiteral("kept"));
        // The rules must hold for the macros too: the debug record is gone, and the info record
        // gets through on the strength of the file's rule.
        QCOMPARE(recorder.texts(), QStringList({"kept"}));
        // Gone from the file: the application's rules alone.
        logger->setLoggingConfigurationFile(settingsFile("[levels]\nfile=info\n", "norules.ini"));
        // Debug is back on because the application has no rule for it, while info is off again by
        // the application's own rule. The file's rules were added to these, not written over them.
        QVERIFY(lcConfNet().isDebugEnabled());
        QVERIFY(!lcConfNet().isInfoEnabled());
        QVERIFY(!lcConfDb().isDebugEnabled());
    }

    // Each bad value against a previous setting from the same source: the
    // file written anew in place, another path, or the environment.
    void badValues_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("otherPath");
        QTest::addColumn<QByteArray>("environment");
        QTest::addColumn<QString>("named");
        // Tells whether the earlier rule outlives the bad value. It goes when the new file can be
        // read and has no rules; it stays when the file cannot be read as a whole, when its rule
        // is the bad value, or when the environment alone changed.
        QTest::addColumn<bool>("rulesStay");
        // A null array marks a row that does not use the environment; badValues() tests for null
        // to choose its path.
        const QByteArray none;
        QTest::newRow("unknown key") << QByteArray("[levels]\nfile=info\nfiel=debug\n") << QString() << none
                                     << "levels/fiel: unknown key" << false;
        QTest::newRow("unknown group") << QByteArray("[levels]\nfile=info\n[level]\nfile=debug\n") << QString() << none
                                       << "level/file: unknown key" << false;
        QTest::newRow("out-of-range level")
            << QByteArray("[levels]\nfile=9\n") << QString() << none << "levels/file: \"9\" is no level" << false;
        QTest::newRow("no level") << QByteArray("[levels]\nfile=loud\n") << QString() << none
                                  << "levels/file: \"loud\" is no level" << false;
        QTest::newRow("a bad rule") << QByteArray("[levels]\nfile=info\n[categories]\nrules=\"conf.net.debug\"\n")
                                    << QString() << none << "categories/rules: \"conf.net.debug\" is no rule" << true;
        // On Linux this file can be opened, but reading it from the start fails, also for root,
        // whom plain file permissions would not stop.
        QTest::newRow("unreadable file") << none << QStringLiteral("/proc/self/mem") << none << "cannot be read"
                                         << true;
        // The dot stands for the temporary folder, whose path badValues() puts in.
        QTest::newRow("a folder as the file")
            << none << QStringLiteral(".") << none << "a folder, not a settings file" << true;
        QTest::newRow("not INI") << QByteArray("[levels\nfile=debug\n") << QString() << none << "not an INI file"
                                 << true;
        QTest::newRow("environment, unknown key")
            << none << QString() << QByteArray("file=info,consol=info") << "consol: unknown key" << true;
        QTest::newRow("environment, out of range")
            << none << QString() << QByteArray("file=7") << "file: \"7\" is no level" << true;
        QTest::newRow("environment, no value") << none << QString() << QByteArray("file") << "file: no value" << true;
    }
    void badValues()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, otherPath);
        QFETCH(QByteArray, environment);
        QFETCH(QString, named);
        QFETCH(bool, rulesStay);
        // The previous settings: the file at Info with a rule, or the
        // environment at Info.
        logger->setVerbositySignal(Verbose);
        // The data tag names the file, so each row starts from a file of its own with valid
        // settings.
        const QString path = settingsFile("[levels]\nfile=info\n[categories]\nrules=conf.db.info=false\n",
                                          QString::fromLatin1(QTest::currentDataTag()) + QStringLiteral(".ini"));
        if (!environment.isNull())
            qputenv("LIBLOGS_LEVELS", "file=info");
        logger->setLoggingConfigurationFile(path);
        QCOMPARE(logger->verbosityFile, 4u);
        QVERIFY(!lcConfDb().isInfoEnabled());

        // The recorder starts after the first load, so all it holds comes from the bad value.
        LoggingRecorder recorder(logger);
        if (!environment.isNull()) {
            qputenv("LIBLOGS_LEVELS", environment);
            logger->reloadLoggingConfiguration();
        } else if (!otherPath.isEmpty()) {
            logger->setLoggingConfigurationFile(otherPath == QLatin1String(".") ? dir.path() : otherPath);
        } else {
            // Written under the same name: the logger knows the path already, and the reload finds
            // new content there.
            settingsFile(content, QFileInfo(path).fileName());
            logger->reloadLoggingConfiguration();
        }
        const QStringList warnings = warningsOf(recorder);
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings[0].contains(named), qPrintable(warnings[0]));
        // The warning must be the only record, so one mistake is not reported twice or by another
        // message.
        QCOMPARE(recorder.records().size(), 1);
        // The name is the same when the bad file came in through setLoggingConfigurationFile(), as
        // in the two rows with another path.
        QCOMPARE(recorder.records()[0].function, QStringLiteral("reloadLoggingConfiguration"));
        // Info is 4 on both ways to it: a good file=info beside the bad key applies, and a bad
        // level leaves the earlier info in place.
        QCOMPARE(logger->verbosityFile, 4u);
        // For the unknown key, the new file has no rules, info is enabled again, and the negation
        // gives false as the row says.
        QCOMPARE(!lcConfDb().isInfoEnabled(), rulesStay);
    }

    void watchedFileIsReadAgain()
    {
        const QString path = settingsFile("[levels]\nconsole=2\n", "watched.ini");
        logger->setLoggingConfigurationFile(path, true);
        QCOMPARE(logger->verbosityStdout, 2u);
        settingsFile("[levels]\nconsole = debug\n", "watched.ini");
        // The wait runs the event loop, through which the file change is reported. The levels go
        // 2, 5, 3, 4, each unlike the one before, so every wait proves a new reading.
        QTRY_COMPARE_WITH_TIMEOUT(logger->verbosityStdout, 5u, 10000);
        // Replaced by renaming, as editors save.
        settingsFile("[levels]\nconsole = warning\n", "watched.ini.new");
        // QFile::rename() does not replace an existing file, so the old one is removed first. For
        // a moment the path does not exist, and the watch has to survive that.
        QVERIFY(QFile::remove(path));
        QVERIFY(QFile::rename(path + QStringLiteral(".new"), path));
        QTRY_COMPARE_WITH_TIMEOUT(logger->verbosityStdout, 3u, 10000);
        // One more change in place shows that the watch follows the file that took over the name.
        settingsFile("[levels]\nconsole = info\n", "watched.ini");
        QTRY_COMPARE_WITH_TIMEOUT(logger->verbosityStdout, 4u, 10000);
    }
};

QTEST_GUILESS_MAIN(tst_Configuration)

#include "tst_configuration.moc"
