// SPDX-License-Identifier: MIT
#include "config/loggingconfig.h"

#include <QRegularExpression>
#include <QStringList>

namespace utility {
namespace logs {
namespace detail {
namespace config {

namespace {

// Turns level and rule text, from one string or from a list of settings entries, into a Values and
// a list of problems. readLevels and readSettings find the sink by its key and hand the text to
// readVerbosity, which falls back to the previous value when parseVerbosity rejects it; rules go
// through parseRules instead. A key that does not appear stays unset in the result, so leaving one
// out differs from getting it wrong. The sink keys must stand in the order of the Sink enum, which
// indexes them.
const char *const sinkKeys[SinkCount] = {"file", "console", "signal", "udp"};
// The index is the verbosity, so "warning" is 3; a change here must also reach levelHint and the
// digit range in parseVerbosity.
const char *const levelNames[] = {"off", "exception", "error", "warning", "info", "debug", "verbose"};

const QString levelHint = QStringLiteral("off, exception, error, warning, info, debug, verbose or 0 to 6");
const QString keeps = QStringLiteral("the previous setting stays");

std::optional<Sink> sinkOf(const QString &key)
{
    for (int i = 0; i < SinkCount; ++i) {
        // Exact match, case included, unlike the level words: "File" is unknown.
        if (key == QLatin1String(sinkKeys[i]))
            return Sink(i);
    }
    return std::nullopt;
}

// A QSettings value as text: a comma list comes back as a QStringList.
QString textOf(const QVariant &value)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // toString() gives an empty string for a list of several items, so the list is joined again.
    if (value.typeId() == QMetaType::QStringList)
#else
    if (value.type() == QVariant::StringList)
#endif
        return value.toStringList().join(QLatin1Char(','));
    return value.toString();
}

void readVerbosity(Values &values, const Values &previous, Sink sink, const QString &key, const QString &text,
                   QVector<Problem> &problems)
{
    const std::optional<unsigned int> verbosity = parseVerbosity(text);
    if (verbosity) {
        values.verbosity[sink] = verbosity;
        return;
    }
    // This also overwrites a good value read earlier for the same sink: "file=debug,file=loud"
    // ends with the previous setting, not debug.
    values.verbosity[sink] = previous.verbosity[sink];
    problems.append({key, QStringLiteral("\"%1\" is no level (%2); %3").arg(text, levelHint, keeps)});
}

} // namespace

const char *sinkKey(Sink sink)
{
    return sinkKeys[sink];
}

std::optional<unsigned int> parseVerbosity(const QString &text)
{
    const QString word = text.trimmed().toLower();
    for (unsigned int i = 0; i < sizeof levelNames / sizeof levelNames[0]; ++i) {
        if (word == QLatin1String(levelNames[i]))
            return i;
    }
    // The size check comes first because at(0) needs a character; it also turns down "10" and
    // "03".
    if (word.size() == 1 && word.at(0) >= QLatin1Char('0') && word.at(0) <= QLatin1Char('6'))
        return unsigned(word.at(0).unicode() - '0');
    return std::nullopt;
}

std::optional<QString> parseRules(const QString &text, QString *badLine)
{
    // As Qt's rules: a category filter (letters, digits, "_", "-", ".", "*"),
    // an optional message type, "=" and true or false.
    static const QRegularExpression rule(QStringLiteral("^\\s*[A-Za-z0-9_.*-]+\\s*=\\s*(true|false)\\s*$"));
    QStringList lines;
    const QStringList parts = text.split(QRegularExpression(QStringLiteral("[;\\n]")));
    for (const QString &part : parts) {
        if (part.trimmed().isEmpty())
            continue;
        if (!rule.match(part).hasMatch()) {
            if (badLine)
                *badLine = part.trimmed();
            // One bad part rejects the whole text, including the good rules before it.
            return std::nullopt;
        }
        lines.append(part.trimmed());
    }
    // Blank text gives an empty string, not nullopt, so it counts as rules that were set.
    return lines.join(QLatin1Char('\n'));
}

Values readLevels(const QString &text, const Values &previous, QVector<Problem> &problems)
{
    Values values;
    const QStringList items = text.split(QRegularExpression(QStringLiteral("[,;]")));
    for (const QString &item : items) {
        if (item.trimmed().isEmpty())
            continue;
        const int equals = item.indexOf(QLatin1Char('='));
        // Without "=", equals is -1 and left(-1) returns the whole item, so a bare "file" still
        // finds its sink and gets the "no value" problem below.
        const QString key = item.left(equals).trimmed();
        const std::optional<Sink> sink = sinkOf(key);
        if (!sink) {
            problems.append({key, QStringLiteral("unknown key (file, console, signal or udp), ignored")});
            continue;
        }
        if (equals < 0) {
            values.verbosity[*sink] = previous.verbosity[*sink];
            problems.append({key, QStringLiteral("no value (%1=LEVEL); %2").arg(key, keeps)});
            continue;
        }
        readVerbosity(values, previous, *sink, key, item.mid(equals + 1).trimmed(), problems);
    }
    return values;
}

Values readSettings(const QList<QPair<QString, QVariant>> &entries, const Values &previous, QVector<Problem> &problems)
{
    Values values;
    for (const auto &entry : entries) {
        const QString &key = entry.first;
        const QString text = textOf(entry.second).trimmed();
        if (key.startsWith(QLatin1String("levels/"))) {
            // 7 is the length of "levels/". An unknown sink name falls through to the unknown key
            // problem at the loop's end.
            if (const std::optional<Sink> sink = sinkOf(key.mid(7))) {
                readVerbosity(values, previous, *sink, key, text, problems);
                continue;
            }
        } else if (key == QLatin1String("categories/rules")) {
            QString bad;
            if (const std::optional<QString> rules = parseRules(text, &bad)) {
                values.rules = rules;
            } else {
                values.rules = previous.rules;
                problems.append(
                    {key,
                     QStringLiteral("\"%1\" is no rule (category[.type]=true|false); the previous rules stay")
                         .arg(bad)});
            }
            continue;
        }
        problems.append({key,
                         QStringLiteral("unknown key (levels/file, levels/console, levels/signal, levels/udp, "
                                        "categories/rules), ignored")});
    }
    return values;
}

} // namespace config
} // namespace detail
} // namespace logs
} // namespace utility
