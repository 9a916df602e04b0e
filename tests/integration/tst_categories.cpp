// SPDX-License-Identifier: MIT
// The categorised macros and Qt's rules: QLoggingCategory::setFilterRules and
// QT_LOGGING_RULES (in a child of this executable, which Qt reads it for)
// switch the macros' records per category and level, the uncategorised
// macros by the library's own category "liblogs"; the category travels in the
// record value and, where asked, in the record text, never for "liblogs".

// Function, file and line in the macros' records, whatever the build type.
#ifndef QT_MESSAGELOGCONTEXT
#define QT_MESSAGELOGCONTEXT
#endif

#include <liblogs/classlogs.h>
#include <liblogs/logmacros.h>

#include "emulation.h"
#include "testsupport.h"

#include <QLoggingCategory>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>
#include <iostream>
#include <vector>

using namespace utility::logs;

// Checks which macro records reach a logger under given category rules, and how a record's
// category shows up in its value and in the log file. logEveryLevel sends one fixed sequence of
// records, ValueRecorder collects what the logger signals, and the tests compare the texts with
// everyRecord or a part of it. The rules are process-wide, so cleanup resets them along with the
// logger between tests. The environment test starts this executable again, where main takes a
// separate branch that logs the same sequence to standard output instead of running the tests.
Q_LOGGING_CATEGORY(lcNet, "app.net")
Q_LOGGING_CATEGORY(lcDb, "app.db")

namespace {

// One record of each level in each of lcNet, lcDb and the library's category,
// the text naming both: "net debug", "liblogs error", ...
void logEveryLevel()
{
    LIBLOGS_CFATAL(lcNet, QStringLiteral("net fatal"));
    LIBLOGS_CEXCEPTION(lcNet, QStringLiteral("net exception"));
    LIBLOGS_CERROR(lcNet, QStringLiteral("net error"));
    LIBLOGS_CWARNING(lcNet, QStringLiteral("net warning"));
    LIBLOGS_CINFO(lcNet, QStringLiteral("net info"));
    LIBLOGS_CDEBUG(lcNet, QStringLiteral("net debug"));
    LIBLOGS_CVERBOSE(lcNet, QStringLiteral("net verbose"));
    // lcDb gets four levels, without Fatal, Exception and Verbose, so a rule on app.db debug costs
    // one record here where the same rule on app.net costs two.
    LIBLOGS_CERROR_STREAM(lcDb) << "db error";
    LIBLOGS_CWARNING_STREAM(lcDb) << "db warning";
    LIBLOGS_CINFO_STREAM(lcDb) << "db info";
    LIBLOGS_CDEBUG_STREAM(lcDb) << "db debug";
    LIBLOGS_FATAL(QStringLiteral("liblogs fatal"));
    LIBLOGS_ERROR(QStringLiteral("liblogs error"));
    LIBLOGS_WARNING_STREAM() << "liblogs warning";
    LIBLOGS_INFO(QStringLiteral("liblogs info"));
    LIBLOGS_DEBUG_STREAM() << "liblogs debug";
    LIBLOGS_VERBOSE(QStringLiteral("liblogs verbose"));
}

class ValueRecorder
{
public:
    explicit ValueRecorder(classlogs *logger)
    {
        // The direct connection runs the lambda inside the signal's emission, so the tests can
        // read values without running an event loop.
        QObject::connect(
            logger, &classlogs::recordLogged, logger, [this](const LogRecord &record) { values.push_back(record); },
            Qt::DirectConnection);
    }
    QStringList texts() const
    {
        QStringList out;
        for (const LogRecord &record : values)
            out << record.text;
        return out;
    }
    std::vector<LogRecord> values;
};

// Same texts in the same order as the calls in logEveryLevel, 17 in all: the tests compare whole
// lists, so a record added or moved there must be added or moved here.
const QStringList everyRecord
    = {"net fatal",     "net exception",   "net error",    "net warning",   "net info",       "net debug",
       "net verbose",   "db error",        "db warning",   "db info",       "db debug",       "liblogs fatal",
       "liblogs error", "liblogs warning", "liblogs info", "liblogs debug", "liblogs verbose"};

// Keeps the order of everyRecord and matches whole texts: without({"db warning"}) gives the other
// 16. A text that is not in the list removes nothing.
QStringList without(const QStringList &dropped)
{
    QStringList kept = everyRecord;
    for (const QString &text : dropped)
        kept.removeAll(text);
    return kept;
}

} // namespace

class tst_Categories : public QObject
{
    Q_OBJECT

private slots:
    // Runs after each test function and each data row, also when a failed check has returned
    // early, which is why the tests do not delete the logger themselves.
    void cleanup()
    {
        QLoggingCategory::setFilterRules(QString());
        delete classlogs::getInstance();
    }

    void rulesSwitchTheMacros_data()
    {
        QTest::addColumn<QString>("rules");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("no rules: every record") << QString() << everyRecord;
        // Qt has no level below debug, so Verbose follows a category's debug rule: five records go
        // and 12 stay.
        QTest::newRow("*.debug=false: Debug and Verbose of every category")
            << "*.debug=false" << without({"net debug", "net verbose", "db debug", "liblogs debug", "liblogs verbose"});
        QTest::newRow("one category's debug") << "app.net.debug=false" << without({"net debug", "net verbose"});
        // Exception and Error both follow Qt's critical level, so one rule switches off the two.
        QTest::newRow("critical: Exception and Error, never Fatal")
            << "app.net.critical=false" << without({"net exception", "net error"});
        QTest::newRow("warning") << "app.db.warning=false" << without({"db warning"});
        QTest::newRow("info") << "liblogs.info=false" << without({"liblogs info"});
        // A rule without a level applies to the whole category: the 11 app records stay, and of
        // the six liblogs ones just the Fatal.
        QTest::newRow("a whole category, Fatal stays")
            << "liblogs=false"
            << QStringList({"net fatal", "net exception", "net error", "net warning", "net info", "net debug",
                            "net verbose", "db error", "db warning", "db info", "db debug", "liblogs fatal"});
        // "db info" matches both rules and the later one switches it on again. The other app
        // records match the first alone, which leaves "net fatal"; with the six liblogs records
        // that makes eight.
        QTest::newRow("a wildcard, a later rule wins")
            << "app.*=false\napp.db.info=true"
            << QStringList({"net fatal", "db info", "liblogs fatal", "liblogs error", "liblogs warning", "liblogs info",
                            "liblogs debug", "liblogs verbose"});
    }
    void rulesSwitchTheMacros()
    {
        QFETCH(QString, rules);
        QFETCH(QStringList, expected);
        QLoggingCategory::setFilterRules(rules);
        classlogs *const logger = classlogs::createInstance();
        // At 6 the signal takes Verbose too, as the row without rules expects, so a text missing
        // in another row was dropped by its rules.
        logger->setVerbositySignal(6);
        ValueRecorder recorder(logger);
        logEveryLevel();
        QCOMPARE(recorder.texts(), expected);
    }

    // A rule that switches a record off keeps its arguments unevaluated, as
    // qCDebug does; the category is asked only when a sink takes the level.
    void argumentsOnlyWhenTaken()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("app.net.debug=false"));
        classlogs *const logger = classlogs::createInstance();
        logger->setVerbositySignal(Info);
        int evaluated = 0;
        int asked = 0;
        // Stands in for a category function in the macros, which call it to get the category, so
        // asked counts how often they do.
        const auto counted = [&asked]() -> const QLoggingCategory & {
            ++asked;
            return lcNet();
        };
        LIBLOGS_CDEBUG(lcNet, QString::number(++evaluated));
        LIBLOGS_CDEBUG_STREAM(lcNet) << ++evaluated;
        // The one record here that is taken: evaluated and asked both go from 0 to 1. The Debug
        // record after it raises neither, as no sink takes that level.
        LIBLOGS_CINFO(counted, QString::number(++evaluated));
        LIBLOGS_CDEBUG(counted, QString::number(++evaluated));
        QCOMPARE(evaluated, 1);
        QCOMPARE(asked, 1);
    }

    void categoryInTheRecord()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        classlogs *const logger = classlogs::createInstance();
        logger->setlogFolderName(dir.path());
        logger->initLogFile();
        logger->setVerbosity(6, 0, 6, 0);
        logger->setQtCategories(classlogs::CategoryInRecord);
        ValueRecorder recorder(logger);
        LIBLOGS_CWARNING(lcNet, QStringLiteral("link down"));
        LIBLOGS_CINFO_STREAM(lcDb) << "opened";
        LIBLOGS_WARNING(QStringLiteral("no category"));
        logger->log(QStringLiteral("direct"), Warning, QStringLiteral("f"), __FILE__, __LINE__);
        logger->logWithCategory(QStringLiteral("given"), Info, QStringLiteral("f"), __FILE__, __LINE__, "app.ui");

        // Comes before the indexing below: a failed QCOMPARE leaves the test, so values[4] is not
        // read from a shorter vector.
        QCOMPARE(recorder.values.size(), size_t(5));
        QCOMPARE(recorder.values[0].category, QStringLiteral("app.net"));
        QCOMPARE(recorder.values[0].text, QStringLiteral("link down"));
        QCOMPARE(recorder.values[0].functionName, QStringLiteral("tst_Categories::categoryInTheRecord"));
        QCOMPARE(recorder.values[1].category, QStringLiteral("app.db"));
        QCOMPARE(recorder.values[1].text, QStringLiteral("opened"));
        QCOMPARE(recorder.values[2].category, QString());
        QCOMPARE(recorder.values[3].category, QString());
        QCOMPARE(recorder.values[4].category, QStringLiteral("app.ui"));

        const QList<QByteArray> lines = testsupport::readFile(logger->getLogFileName(QString())).split('\n');
        // Five lines, each ended by a newline, split into six parts, the last of them empty.
        QCOMPARE(lines.size(), 6);
        QCOMPARE(lines[5], QByteArray());
        // Compares just the end of the line, from the level on; what precedes it differs from run
        // to run.
        QVERIFY2(lines[0].endsWith("[WARN ] [app.net] link down"), lines[0]);
        QVERIFY2(lines[1].endsWith("[INFO ] [app.db] opened"), lines[1]);
        QVERIFY2(lines[2].endsWith("[WARN ] no category"), lines[2]);
        QVERIFY2(lines[3].endsWith("[WARN ] direct"), lines[3]);
        QVERIFY2(lines[4].endsWith("[INFO ] [app.ui] given"), lines[4]);
    }

    // QT_LOGGING_RULES is Qt's environment: read when the application starts.
    void environmentRulesSwitchTheMacros()
    {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // In the variable a semicolon separates the rules, where setFilterRules takes a newline.
        environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.debug=false;app.db.info=false"));
        child.setProcessEnvironment(environment);
        testsupport::startBuiltExecutable(child, QCoreApplication::applicationFilePath(),
                                          {QStringLiteral("--log-every-level")});
        QVERIFY2(child.waitForFinished(60000), qPrintable(child.errorString()));
        QCOMPARE(child.exitCode(), 0);
        const QStringList lines = QString::fromUtf8(child.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        // Six of the 17 records are dropped, "db info" by the second rule and the rest by the
        // first, which leaves 11 lines of bare text.
        QCOMPARE(lines,
                 without({"net debug", "net verbose", "db debug", "db info", "liblogs debug", "liblogs verbose"}));
    }
};

// Written out instead of using a Qt Test macro, since the child's option must be handled before
// qExec parses the arguments. The application object comes first in both branches: the test needs
// it for applicationFilePath.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 2 && std::strcmp(argv[1], "--log-every-level") == 0) {
        classlogs *const logger = classlogs::createInstance(&app);
        logger->setVerbosityStdout(6);
        logger->setPlainStdout(true);
        logEveryLevel();
        std::cout.flush();
        return 0;
    }
    tst_Categories test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_categories.moc"
