// SPDX-License-Identifier: MIT
#pragma once

// Logging macros: one per level, in a text form and a stream form, that name
// the calling function, file and line the way Qt's own messages do; the C forms
// take a Qt logging category, whose rules switch them as they switch qCDebug.

#include <liblogs/classlogs.h>

#include <QDebug>
#include <QLoggingCategory>
#include <QString>
#include <QtGlobal>

/**
 * The least severe level that the macros compile in: a macro of a level above
 * it (a larger LogLevel value) compiles to nothing and evaluates none of its
 * arguments. Define it before the first include, or on the compiler's command
 * line: -DLIBLOGS_MIN_LEVEL=3 keeps Fatal to Warning. The default keeps all.
 */
#ifndef LIBLOGS_MIN_LEVEL
#define LIBLOGS_MIN_LEVEL 6
#endif

namespace utility {
namespace logs {

/**
 * \brief The category of the macros without one (LIBLOGS_DEBUG() and the like), named "liblogs".
 *
 * Qt's rules switch it as any other category: `QT_LOGGING_RULES="liblogs.debug=false"`
 * keeps LIBLOGS_DEBUG() and LIBLOGS_VERBOSE() records out. It never shows in a
 * record (as Qt's "default" does not): those records have no category.
 */
LIBLOGS_EXPORT extern const QLoggingCategory libraryCategory;

/**
 * \brief The stream form's record.
 *
 * It collects its parts as qDebug() does (a blank
 * between them, strings in quotes; nospace(), noquote() and the like work
 * through debug()) and logs them as one record when it is destroyed, at the
 * end of the full expression. Made by the LIBLOGS_*_STREAM() macros.
 */
class LogStream
{
public:
    /**
     * \brief A record of \p level for \p logger, naming the place the way Qt's message context does.
     * \param logger The logger the record goes to.
     * \param level The record's level.
     * \param function The calling function's signature (QT_MESSAGELOG_FUNC), or null.
     * \param file The source file (QT_MESSAGELOG_FILE), or null.
     * \param line The source line (QT_MESSAGELOG_LINE).
     */
    LogStream(classlogs *logger, LogLevel level, const char *function, const char *file, int line) :
        logger(logger), level(level), function(function), file(file), line(line)
    { }
    /**
     * \brief The same, in a Qt logging category (classlogs::logWithCategory()).
     * \param logger The logger the record goes to.
     * \param level The record's level.
     * \param function The calling function's signature (QT_MESSAGELOG_FUNC), or null.
     * \param file The source file (QT_MESSAGELOG_FILE), or null.
     * \param line The source line (QT_MESSAGELOG_LINE).
     * \param category The category's name (QLoggingCategory::categoryName()).
     */
    LogStream(classlogs *logger, LogLevel level, const char *function, const char *file, int line,
              const char *category) :
        logger(logger), level(level), function(function), file(file), line(line), category(category)
    { }
    ~LogStream()
    {
        // As qDebug(): the blank after the last part is no part of the message.
        if (stream.autoInsertSpaces() && text.endsWith(QLatin1Char(' ')))
            text.chop(1);
        if (category)
            logger->logWithCategory(text, level, classlogs::functionNameOf(function), file, unsigned(line), category);
        else
            logger->log(text, level, classlogs::functionNameOf(function), file, unsigned(line));
    }
    LogStream(const LogStream &) = delete;
    LogStream &operator=(const LogStream &) = delete;

    /**
     * \brief Appends \p value as qDebug() would.
     * \param value Anything QDebug can write.
     * \return This stream.
     */
    template<typename T>
    LogStream &operator<<(const T &value)
    {
        stream << value;
        return *this;
    }
    /**
     * \brief The QDebug that collects the message, for its manipulators.
     * \return The stream's QDebug.
     */
    QDebug &debug() { return stream; }

private:
    classlogs *logger;
    LogLevel level;
    const char *function;
    const char *file;
    int line;
    const char *category = nullptr;
    QString text;
    QDebug stream{&text};
};

namespace detail {
// The logger a macro of level logs to now, or null: none exists, or nothing
// would take the record. Compiled-out levels never ask.
template<bool compiledIn>
inline classlogs *macroTarget(LogLevel level)
{
    if constexpr (!compiledIn) {
        (void)level;
        return nullptr;
    } else {
        classlogs *const logger = classlogs::instance;
        return logger && logger->wouldLog(level) ? logger : nullptr;
    }
}

// Whether a category's rules let a record of level through, as qCDebug and
// the others ask: Fatal always (as qFatal), Exception and Error as critical,
// Warning as warning, Info as info, Debug and Verbose as debug. One relaxed
// load each.
template<LogLevel level>
inline bool categoryAdmits(const QLoggingCategory &category)
{
    if constexpr (level == Fatal)
        return true;
    else if constexpr (level == Exception || level == Error)
        return category.isCriticalEnabled();
    else if constexpr (level == Warning)
        return category.isWarningEnabled();
    else if constexpr (level == Info)
        return category.isInfoEnabled();
    else
        return category.isDebugEnabled();
}

// The target of an uncategorised macro: the library's own category decides
// after the sinks (whose check comes first: a record no sink takes costs
// nothing more).
template<bool compiledIn, LogLevel level>
inline classlogs *libraryTarget()
{
    classlogs *const logger = macroTarget<compiledIn>(level);
    return logger && categoryAdmits<level>(libraryCategory) ? logger : nullptr;
}

/**
 * \brief What a categorised macro logs to: the logger (null: nothing) and the category's name.
 *
 * The macros' own; made by categoryTarget(), which calls the category (as
 * qCDebug calls it) only when a sink would take the record.
 */
struct CategoryTarget
{
    classlogs *logger; ///< The logger, or null when nothing takes the record.
    const char *name;  ///< QLoggingCategory::categoryName() of the category.
};

template<bool compiledIn, LogLevel level, typename Category>
inline CategoryTarget categoryTarget(Category &&category)
{
    classlogs *const logger = macroTarget<compiledIn>(level);
    if (!logger)
        return {nullptr, nullptr};
    const QLoggingCategory &chosen = category();
    return categoryAdmits<level>(chosen) ? CategoryTarget{logger, chosen.categoryName()}
                                         : CategoryTarget{nullptr, nullptr};
}
} // namespace detail

} // namespace logs
} // namespace utility

#define LIBLOGS_COMPILED_IN(level) (static_cast<unsigned int>(level) <= static_cast<unsigned int>(LIBLOGS_MIN_LEVEL))

/**
 * Logs text (a QString expression) at level (a constant: LIBLOGS_MIN_LEVEL
 * is applied when compiling) on the process-wide logger, with
 * the function, file and line of the call as Qt's message context gives them
 * (QT_MESSAGELOG_FUNC, _FILE, _LINE: null and 0 unless QT_MESSAGELOGCONTEXT
 * is defined or the build is a debug build). text is evaluated only when a
 * sink takes the record; not at all for a level above LIBLOGS_MIN_LEVEL.
 */
#define LIBLOGS_LOG(level, text)                                                                                       \
    do {                                                                                                               \
        if (::utility::logs::classlogs *const liblogsTarget_                                                           \
            = ::utility::logs::detail::libraryTarget<LIBLOGS_COMPILED_IN(level), (level)>())                           \
            liblogsTarget_->log((text), (level), ::utility::logs::classlogs::functionNameOf(QT_MESSAGELOG_FUNC),       \
                                QT_MESSAGELOG_FILE, static_cast<unsigned int>(QT_MESSAGELOG_LINE));                    \
    } while (false)

/**
 * The stream form of LIBLOGS_LOG: LIBLOGS_STREAM(level) << "x" << 42; the
 * parts are evaluated only when a sink takes the record.
 */
#define LIBLOGS_STREAM(level)                                                                                          \
    for (::utility::logs::classlogs *liblogsTarget_                                                                    \
         = ::utility::logs::detail::libraryTarget<LIBLOGS_COMPILED_IN(level), (level)>();                              \
         liblogsTarget_; liblogsTarget_ = nullptr)                                                                     \
    ::utility::logs::LogStream(liblogsTarget_, (level), QT_MESSAGELOG_FUNC, QT_MESSAGELOG_FILE, QT_MESSAGELOG_LINE)

/**
 * LIBLOGS_LOG in a Qt logging category: category is what Q_LOGGING_CATEGORY or
 * Q_DECLARE_LOGGING_CATEGORY declares (a function returning the
 * QLoggingCategory), as qCDebug takes it. Qt's rules for it (QT_LOGGING_RULES,
 * qtlogging.ini, QLoggingCategory::setFilterRules) switch the record as they
 * switch qCDebug, after the sinks' verbosities: Fatal is never switched off,
 * Exception and Error follow the category's critical rule, Warning its warning,
 * Info its info, Debug and Verbose its debug rule. The record carries the
 * category (classlogs::logWithCategory()). category is called and text
 * evaluated only when a sink takes the record.
 */
#define LIBLOGS_CLOG(level, category, text)                                                                            \
    do {                                                                                                               \
        const ::utility::logs::detail::CategoryTarget liblogsTarget_                                                   \
            = ::utility::logs::detail::categoryTarget<LIBLOGS_COMPILED_IN(level), (level)>(category);                  \
        if (liblogsTarget_.logger)                                                                                     \
            liblogsTarget_.logger->logWithCategory(                                                                    \
                (text), (level), ::utility::logs::classlogs::functionNameOf(QT_MESSAGELOG_FUNC), QT_MESSAGELOG_FILE,   \
                static_cast<unsigned int>(QT_MESSAGELOG_LINE), liblogsTarget_.name);                                   \
    } while (false)

/**
 * The stream form of LIBLOGS_CLOG: LIBLOGS_CSTREAM(level, category) << "x" << 42.
 */
#define LIBLOGS_CSTREAM(level, category)                                                                               \
    for (::utility::logs::detail::CategoryTarget liblogsTarget_                                                        \
         = ::utility::logs::detail::categoryTarget<LIBLOGS_COMPILED_IN(level), (level)>(category);                     \
         liblogsTarget_.logger; liblogsTarget_.logger = nullptr)                                                       \
    ::utility::logs::LogStream(liblogsTarget_.logger, (level), QT_MESSAGELOG_FUNC, QT_MESSAGELOG_FILE,                 \
                               QT_MESSAGELOG_LINE, liblogsTarget_.name)

/** A Fatal record (LIBLOGS_LOG); it does not end the process. */
#define LIBLOGS_FATAL(text) LIBLOGS_LOG(::utility::logs::Fatal, text)
/** An Exception record (LIBLOGS_LOG). */
#define LIBLOGS_EXCEPTION(text) LIBLOGS_LOG(::utility::logs::Exception, text)
/** An Error record (LIBLOGS_LOG). */
#define LIBLOGS_ERROR(text) LIBLOGS_LOG(::utility::logs::Error, text)
/** A Warning record (LIBLOGS_LOG). */
#define LIBLOGS_WARNING(text) LIBLOGS_LOG(::utility::logs::Warning, text)
/** An Info record (LIBLOGS_LOG). */
#define LIBLOGS_INFO(text) LIBLOGS_LOG(::utility::logs::Info, text)
/** A Debug record (LIBLOGS_LOG). */
#define LIBLOGS_DEBUG(text) LIBLOGS_LOG(::utility::logs::Debug, text)
/** A Verbose record (LIBLOGS_LOG). */
#define LIBLOGS_VERBOSE(text) LIBLOGS_LOG(::utility::logs::Verbose, text)

/** A Fatal record in the stream form (LIBLOGS_STREAM). */
#define LIBLOGS_FATAL_STREAM() LIBLOGS_STREAM(::utility::logs::Fatal)
/** An Exception record in the stream form (LIBLOGS_STREAM). */
#define LIBLOGS_EXCEPTION_STREAM() LIBLOGS_STREAM(::utility::logs::Exception)
/** An Error record in the stream form (LIBLOGS_STREAM). */
#define LIBLOGS_ERROR_STREAM() LIBLOGS_STREAM(::utility::logs::Error)
/** A Warning record in the stream form (LIBLOGS_STREAM). */
#define LIBLOGS_WARNING_STREAM() LIBLOGS_STREAM(::utility::logs::Warning)
/** An Info record in the stream form (LIBLOGS_STREAM). */
#define LIBLOGS_INFO_STREAM() LIBLOGS_STREAM(::utility::logs::Info)
/** A Debug record in the stream form (LIBLOGS_STREAM). */
#define LIBLOGS_DEBUG_STREAM() LIBLOGS_STREAM(::utility::logs::Debug)
/** A Verbose record in the stream form (LIBLOGS_STREAM). */
#define LIBLOGS_VERBOSE_STREAM() LIBLOGS_STREAM(::utility::logs::Verbose)

/** A Fatal record in a category (LIBLOGS_CLOG); never switched off by rules, and it does not end the process. */
#define LIBLOGS_CFATAL(category, text) LIBLOGS_CLOG(::utility::logs::Fatal, category, text)
/** An Exception record in a category (LIBLOGS_CLOG), switched by its critical rule. */
#define LIBLOGS_CEXCEPTION(category, text) LIBLOGS_CLOG(::utility::logs::Exception, category, text)
/** An Error record in a category (LIBLOGS_CLOG), switched by its critical rule. */
#define LIBLOGS_CERROR(category, text) LIBLOGS_CLOG(::utility::logs::Error, category, text)
/** A Warning record in a category (LIBLOGS_CLOG), switched by its warning rule. */
#define LIBLOGS_CWARNING(category, text) LIBLOGS_CLOG(::utility::logs::Warning, category, text)
/** An Info record in a category (LIBLOGS_CLOG), switched by its info rule. */
#define LIBLOGS_CINFO(category, text) LIBLOGS_CLOG(::utility::logs::Info, category, text)
/** A Debug record in a category (LIBLOGS_CLOG), switched by its debug rule. */
#define LIBLOGS_CDEBUG(category, text) LIBLOGS_CLOG(::utility::logs::Debug, category, text)
/** A Verbose record in a category (LIBLOGS_CLOG), switched by its debug rule. */
#define LIBLOGS_CVERBOSE(category, text) LIBLOGS_CLOG(::utility::logs::Verbose, category, text)

/** A Fatal record in a category, stream form (LIBLOGS_CSTREAM). */
#define LIBLOGS_CFATAL_STREAM(category) LIBLOGS_CSTREAM(::utility::logs::Fatal, category)
/** An Exception record in a category, stream form (LIBLOGS_CSTREAM). */
#define LIBLOGS_CEXCEPTION_STREAM(category) LIBLOGS_CSTREAM(::utility::logs::Exception, category)
/** An Error record in a category, stream form (LIBLOGS_CSTREAM). */
#define LIBLOGS_CERROR_STREAM(category) LIBLOGS_CSTREAM(::utility::logs::Error, category)
/** A Warning record in a category, stream form (LIBLOGS_CSTREAM). */
#define LIBLOGS_CWARNING_STREAM(category) LIBLOGS_CSTREAM(::utility::logs::Warning, category)
/** An Info record in a category, stream form (LIBLOGS_CSTREAM). */
#define LIBLOGS_CINFO_STREAM(category) LIBLOGS_CSTREAM(::utility::logs::Info, category)
/** A Debug record in a category, stream form (LIBLOGS_CSTREAM). */
#define LIBLOGS_CDEBUG_STREAM(category) LIBLOGS_CSTREAM(::utility::logs::Debug, category)
/** A Verbose record in a category, stream form (LIBLOGS_CSTREAM). */
#define LIBLOGS_CVERBOSE_STREAM(category) LIBLOGS_CSTREAM(::utility::logs::Verbose, category)
