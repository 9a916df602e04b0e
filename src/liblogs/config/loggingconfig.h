// SPDX-License-Identifier: MIT
#pragma once

// Levels from outside the code: the environment variable LIBLOGS_LEVELS and
// an INI settings file (read with QSettings) set the sinks' verbosities and
// the category rules. The parsing here is pure (text in, values and problems
// out); LoggingConfig keeps what was read and what the setters set, and
// config/classlogs_config.cpp reads and applies. Private: not installed.
//
// Lock contract: none; the logger's setters and reloadLoggingConfiguration
// run in the logger's thread, as the other setters do.

#include <QDateTime>
#include <QList>
#include <QMutex>
#include <QPair>
#include <QString>
#include <QVariant>
#include <QVector>

#include <optional>

class QFileSystemWatcher;

namespace utility {
namespace logs {
class classlogs;
namespace detail {
namespace config {

enum Sink {
    File,
    Console,
    Signal,
    Udp,
    SinkCount
};

// The key of a sink: "file", "console", "signal", "udp".
const char *sinkKey(Sink sink);
// A verbosity: off, exception, error, warning, info, debug, verbose (any
// case) or 0 to 6.
std::optional<unsigned int> parseVerbosity(const QString &text);
// Qt's filter rules, ";" or line separated, each "category[.type]=true|false";
// the lines joined with "\n", or the first bad line in badLine.
std::optional<QString> parseRules(const QString &text, QString *badLine);

struct Values
{
    std::optional<unsigned int> verbosity[SinkCount];
    std::optional<QString> rules;
};

struct Problem
{
    QString key;
    QString text; // what is wrong and what stays
};

// LIBLOGS_LEVELS: "file=debug,console=info" (items separated by "," or ";").
// A bad item keeps previous' value for its key and adds a problem.
Values readLevels(const QString &text, const Values &previous, QVector<Problem> &problems);
// The keys of a settings file and their values, as QSettings gives them:
// levels/file, levels/console, levels/signal, levels/udp, categories/rules.
Values readSettings(const QList<QPair<QString, QVariant>> &entries, const Values &previous, QVector<Problem> &problems);

// What identifies a version of the file, for the watcher.
struct FileStamp
{
    bool exists = false;
    bool isFolder = false;
    qint64 size = -1;
    QDateTime modified;
    bool operator==(const FileStamp &other) const
    {
        return exists == other.exists && isFolder == other.isFolder && size == other.size && modified == other.modified;
    }
};

} // namespace config

class LoggingConfig
{
public:
    // A verbosity setter: stores value into logger's field, unless one is
    // configured, which stays in force. Any thread: under levelsMutex, as
    // apply() in the logger's thread.
    void setVerbosity(classlogs &logger, config::Sink sink, unsigned int value);

    // Reads the file and the environment and applies them to logger.
    void reload(classlogs &logger);
    void setFile(classlogs &logger, const QString &path, bool watch);
    void setApplicationRules(const QString &rules);

private:
    std::optional<unsigned int> configured(config::Sink sink) const
    {
        return fromEnvironment.verbosity[sink] ? fromEnvironment.verbosity[sink] : fromFile.verbosity[sink];
    }
    QString filePath() const;
    void readFile(const QString &path, QVector<config::Problem> &problems);
    void apply(classlogs &logger);
    void applyLevels(classlogs &logger);
    void applyRules();
    void watchChanged(classlogs &logger, bool fileItself);
    void watchPaths();

    bool pathSet = false;
    QString path;
    config::Values fromFile;
    config::Values fromEnvironment;
    // Guards the three below and the verbosity fields' changes: a leaf (the
    // small mutexes of one object each, classlogs_p.h).
    QMutex levelsMutex;
    unsigned int setterValue[config::SinkCount] = {0, 0, 0, 0};
    bool applied[config::SinkCount] = {false, false, false, false};
    unsigned int inForce[config::SinkCount] = {0, 0, 0, 0}; // the configured value, where applied
    QString applicationRules;
    std::optional<QString> rulesInForce;   // the file's, as set with setFilterRules
    QFileSystemWatcher *watcher = nullptr; // a child of the logger
    config::FileStamp stamp;
};

} // namespace detail
} // namespace logs
} // namespace utility
