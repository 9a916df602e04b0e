// SPDX-License-Identifier: MIT
// classlogs: levels from outside the code. LIBLOGS_LEVELS and the settings
// file are read at createInstance, on reloadLoggingConfiguration and, when
// watched, whenever the file changes; a configured verbosity replaces what the
// setters set until it is configured no more.

#include <liblogs/classlogs.h>

#include "config/loggingconfig.h"
#include "console/consolesink.h"
#include "logger/classlogs_p.h"
#include "record/recordformat.h"
#include "sync/relaxedfield.h"
#include "sync/tsanannotations.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QLoggingCategory>
#include <QSettings>
#include <QStandardPaths>

namespace utility {
namespace logs {
namespace detail {

namespace {

unsigned int &field(classlogs &logger, config::Sink sink)
{
    if (sink == config::File)
        return logger.verbosityFile;
    if (sink == config::Console)
        return logger.verbosityStdout;
    if (sink == config::Signal)
        return logger.verbositySignal;
    return logger.verbosityUdp;
}

config::FileStamp stampOf(const QString &path)
{
    config::FileStamp stamp;
    if (path.isEmpty())
        return stamp;
    const QFileInfo info(path);
    stamp.exists = info.exists();
    stamp.isFolder = info.isDir();
    stamp.size = stamp.exists ? info.size() : -1;
    stamp.modified = stamp.exists ? info.lastModified() : QDateTime();
    return stamp;
}

// A problem as a Warning record; on standard error (logcat) as well when no
// sink would show it, so that none goes unseen.
void warn(classlogs &logger, const QString &source, const config::Problem &problem)
{
    const QString text
        = QStringLiteral("Logging configuration: %1%2%3: %4")
              .arg(source, problem.key.isEmpty() ? QString() : QStringLiteral(", "), problem.key, problem.text);
    const unsigned int level = Warning;
    const bool shown = format::admits(loadRelaxed(logger.verbosityFile), level)
        || format::admits(loadRelaxed(logger.verbosityStdout), level)
        || format::admits(loadRelaxed(logger.verbositySignal), level)
        || format::admits(loadRelaxed(logger.verbosityUdp), level);
    if (!shown)
        ConsoleSink::writeFallback(Warning, text, &LoggerPrivate::of(logger).console);
    logger.log(text, Warning, QStringLiteral("reloadLoggingConfiguration"), __FILE__, __LINE__);
}

} // namespace

QString LoggingConfig::filePath() const
{
    if (pathSet)
        return path;
    const QString fromEnvironment = qEnvironmentVariable("LIBLOGS_CONFIG");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
#ifdef LIBLOGS_APP_DATA_FOLDER
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/liblogs.ini");
#else
    return QString();
#endif
}

void LoggingConfig::readFile(const QString &file, QVector<config::Problem> &problems)
{
    if (file.isEmpty() || !QFileInfo::exists(file)) {
        fromFile = config::Values();
        return;
    }
    if (QFileInfo(file).isDir()) {
        problems.append({QString(), QStringLiteral("a folder, not a settings file; the previous settings stay")});
        return;
    }
    // QSettings says nothing of a file it could not read: it is read here first.
    QFile probe(file);
    if (!probe.open(QIODevice::ReadOnly) || (probe.readAll(), probe.error() != QFileDevice::NoError)) {
        problems.append(
            {QString(), QStringLiteral("cannot be read (%1); the previous settings stay").arg(probe.errorString())});
        return;
    }
    probe.close();
    QSettings settings(file, QSettings::IniFormat);
    if (settings.status() != QSettings::NoError) {
        problems.append(
            {QString(), QStringLiteral("not an INI file that QSettings reads; the previous settings stay")});
        return;
    }
    QList<QPair<QString, QVariant>> entries;
    const QStringList keys = settings.allKeys();
    for (const QString &key : keys)
        entries.append({key, settings.value(key)});
    fromFile = config::readSettings(entries, fromFile, problems);
}

void LoggingConfig::reload(classlogs &logger)
{
    const QString file = filePath();
    QVector<config::Problem> fileProblems;
    readFile(file, fileProblems);
    stamp = stampOf(file);

    QVector<config::Problem> environmentProblems;
    const QByteArray levels = qgetenv("LIBLOGS_LEVELS");
    fromEnvironment = levels.isNull()
        ? config::Values()
        : config::readLevels(QString::fromLocal8Bit(levels), fromEnvironment, environmentProblems);

    apply(logger);
    for (const config::Problem &problem : fileProblems)
        warn(logger, file, problem);
    for (const config::Problem &problem : environmentProblems)
        warn(logger, QStringLiteral("LIBLOGS_LEVELS"), problem);
}

void LoggingConfig::setVerbosity(classlogs &logger, config::Sink sink, unsigned int value)
{
    const AnnotatedLocker lock(levelsMutex);
    setterValue[sink] = value;
    storeRelaxed(field(logger, sink), applied[sink] ? inForce[sink] : value);
}

void LoggingConfig::apply(classlogs &logger)
{
    applyLevels(logger);
    if (fromFile.rules != rulesInForce) {
        rulesInForce = fromFile.rules;
        applyRules();
    }
}

void LoggingConfig::applyLevels(classlogs &logger)
{
    const AnnotatedLocker lock(levelsMutex);
    for (int i = 0; i < config::SinkCount; ++i) {
        const config::Sink sink = config::Sink(i);
        unsigned int &verbosity = field(logger, sink);
        if (const std::optional<unsigned int> value = configured(sink)) {
            // What the application had, set by a setter or written directly.
            if (!applied[sink])
                setterValue[sink] = loadRelaxed(verbosity);
            storeRelaxed(verbosity, *value);
            inForce[sink] = *value;
            applied[sink] = true;
        } else if (applied[sink]) {
            storeRelaxed(verbosity, setterValue[sink]);
            applied[sink] = false;
        }
    }
}

void LoggingConfig::applyRules()
{
    // setFilterRules replaces the rules set before: the application's go
    // first, the file's after them, so that the file's win.
    QString rules = applicationRules;
    if (rulesInForce) {
        if (!rules.isEmpty())
            rules += QLatin1Char('\n');
        rules += *rulesInForce;
    }
    QLoggingCategory::setFilterRules(rules);
}

void LoggingConfig::setApplicationRules(const QString &rules)
{
    applicationRules = config::parseRules(rules, nullptr).value_or(rules);
    applyRules();
}

void LoggingConfig::setFile(classlogs &logger, const QString &file, bool watch)
{
    pathSet = true;
    path = file;
    if (watch && !watcher) {
        watcher = new QFileSystemWatcher(&logger);
        QObject::connect(watcher, &QFileSystemWatcher::fileChanged, &logger,
                         [this, &logger](const QString &) { watchChanged(logger, true); });
        QObject::connect(watcher, &QFileSystemWatcher::directoryChanged, &logger,
                         [this, &logger](const QString &) { watchChanged(logger, false); });
    } else if (!watch && watcher) {
        delete watcher;
        watcher = nullptr;
    }
    reload(logger);
    watchPaths();
}

void LoggingConfig::watchPaths()
{
    if (!watcher)
        return;
    const QStringList watched = watcher->files() + watcher->directories();
    if (!watched.isEmpty())
        watcher->removePaths(watched);
    if (path.isEmpty())
        return;
    // The folder too: an editor that saves by renaming replaces the file,
    // which the watcher then no longer follows, and a file made later is seen.
    const QString folder = QFileInfo(path).absolutePath();
    if (QFileInfo(folder).isDir())
        watcher->addPath(folder);
    if (QFileInfo(path).isFile())
        watcher->addPath(path);
}

void LoggingConfig::watchChanged(classlogs &logger, bool fileItself)
{
    // The folder changes with every file in it: only a new version of this
    // one is read.
    if (!fileItself && stampOf(path) == stamp && watcher->files().contains(path))
        return;
    reload(logger);
    watchPaths();
}

} // namespace detail

void classlogs::setLoggingConfigurationFile(const QString &path, bool watch)
{
    classlogs *const logger = detail::processLogger(this);
    detail::LoggerPrivate::of(*logger).config.setFile(*logger, path, watch);
}

void classlogs::setCategoryRules(const QString &rules)
{
    detail::LoggerPrivate::of(*detail::processLogger(this)).config.setApplicationRules(rules);
}

void classlogs::reloadLoggingConfiguration()
{
    classlogs *const logger = detail::processLogger(this);
    detail::LoggerPrivate::of(*logger).config.reload(*logger);
}

} // namespace logs
} // namespace utility
