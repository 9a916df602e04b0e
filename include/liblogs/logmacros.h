// SPDX-License-Identifier: MIT
#pragma once

// Logging macros: one per level, in a text form and a stream form, that name
// the calling function, file and line the way Qt's own messages do.

#include <liblogs/classlogs.h>

#include <QDebug>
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
    ~LogStream()
    {
        // As qDebug(): the blank after the last part is no part of the message.
        if (stream.autoInsertSpaces() && text.endsWith(QLatin1Char(' ')))
            text.chop(1);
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
            = ::utility::logs::detail::macroTarget<LIBLOGS_COMPILED_IN(level)>(level))                                 \
            liblogsTarget_->log((text), (level), ::utility::logs::classlogs::functionNameOf(QT_MESSAGELOG_FUNC),       \
                                QT_MESSAGELOG_FILE, static_cast<unsigned int>(QT_MESSAGELOG_LINE));                    \
    } while (false)

/**
 * The stream form of LIBLOGS_LOG: LIBLOGS_STREAM(level) << "x" << 42; the
 * parts are evaluated only when a sink takes the record.
 */
#define LIBLOGS_STREAM(level)                                                                                          \
    for (::utility::logs::classlogs *liblogsTarget_                                                                    \
         = ::utility::logs::detail::macroTarget<LIBLOGS_COMPILED_IN(level)>(level);                                    \
         liblogsTarget_; liblogsTarget_ = nullptr)                                                                     \
    ::utility::logs::LogStream(liblogsTarget_, (level), QT_MESSAGELOG_FUNC, QT_MESSAGELOG_FILE, QT_MESSAGELOG_LINE)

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
