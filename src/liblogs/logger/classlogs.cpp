// SPDX-License-Identifier: MIT
// classlogs: the life cycle (construction, the process-wide instance,
// stopLogging) and the setters of the record path, which forward to the sinks.
// Also defines the library's three semaphores and the per-thread state that
// SemaphoreGuard keeps. The record path is in recordpath.cpp; each sink's own
// setters live with the sink.

#include <liblogs/classlogs.h>

#include "crash/crashrecord.h"
#include "logger/classlogs_p.h"
#include "sync/relaxedfield.h"
#include "sync/semaphoreguard.h"

#include <cstdio>
#include <cstdlib>

namespace utility {
namespace logs {

// Constructed in this order when the library is loaded, destroyed in reverse.
QSemaphore semaphoreLogFileWriting(1);
QSemaphore semaphoreLogRotation(1);
QSemaphore semaphoreUdpWriting(1);

classlogs *classlogs::instance = nullptr;

namespace {
// Queued connections of recordLogged need the type by its name, from the
// library's load on.
const int recordType = qRegisterMetaType<LogRecord>();
} // namespace

namespace detail {
ThreadState &threadState()
{
    thread_local ThreadState state;
    return state;
}

#ifdef LIBLOGS_LOCK_ASSERTS
void lockAssertionFailed(const char *what, const char *file, int line)
{
    std::fprintf(stderr, "liblogs: lock assertion failed at %s:%d: %s\n", file, line, what);
    std::abort();
}
#endif
} // namespace detail

// ---------------------------------------------------------------------------
// Life cycle

classlogs::classlogs(QObject *parent) :
    QObject(parent),
    functionNameWidth(35),
    fileNameWidth(20),
    logFolderName(QStringLiteral("logs")),
    logFileName(QStringLiteral("logging")),
    holdSizeCheck(false),
    plainStdout(false),
    forceUnixStyleStdOut(false),
    maxFileSizeKB(100),
    maxLogFiles(1),
    verbosityFile(0),
    verbosityStdout(0),
    verbositySignal(0),
    verbosityUdp(0),
    udpPort(0),
    udpSocket(nullptr),
    overrideQDebug(true),
    linesSinceCheck(0),
    smtpPort(-1),
    smtpTimeout(-1),
    mailPending(false),
    smtpMailer(nullptr),
    detailedFormat(false),
    checkInterval(50),
    d(std::make_unique<detail::LoggerPrivate>(*this))
{ }

classlogs::~classlogs()
{
    d->mail.leaveProcessEnds();
    // Its records would reach a logger on its way out.
    d->file.endWorkers();
    if (instance == this || !instance)
        recentRecordsThreshold.store(0, std::memory_order_relaxed);
    d->capture.remove();
    d->console.stop();
    stopLogging();
    d->async.stop();
    detail::crash::endWithLogger(this);
    if (instance == this)
        instance = nullptr;
    // A logger other than the process-wide one still owns its own mailer.
    d->mail.end();
    // stopLogging ended the process-wide logger's stream; this is this one's.
    d->stream.stop();
}

classlogs *classlogs::createInstance(QObject *parent)
{
    delete instance; // its destructor resets instance
    instance = new classlogs(parent);
    recentRecordsThreshold.store(0, std::memory_order_relaxed);
    instance->d->capture.install();
    // LIBLOGS_LEVELS and the settings file; with neither, nothing changes.
    instance->d->config.reload(*instance);
    return instance;
}

classlogs *classlogs::getInstance()
{
    return instance;
}

void classlogs::stopLogging()
{
    classlogs *const logger = detail::processLogger(this);
    logger->d->async.sink.flush(std::chrono::milliseconds(5000));
    // Written while the sinks still take it.
    detail::LoggerPrivate::flushRepeats(*logger);
    logger->d->mail.stop();
    logger->d->upload.stop(logger);
    logger->d->stream.stop();
    logger->holdSizeCheck = false;
    detail::storeRelaxed(logger->verbosityFile, 0);
    detail::storeRelaxed(logger->verbosityStdout, 0);
    detail::storeRelaxed(logger->verbositySignal, 0);
    detail::storeRelaxed(logger->verbosityUdp, 0);
    logger->d->file.stop();
    // Only a mail's token: a running rotation or purge gives back its own.
    logger->d->mail.giveBackToken();
}

// ---------------------------------------------------------------------------
// Configuration

QString classlogs::getVersion()
{
    return QStringLiteral(LIBLOGS_VERSION_TEXT);
}

// A verbosity configured from outside (LIBLOGS_LEVELS, the settings file)
// stays in force; the setter's value comes back once it is configured no more.
void classlogs::setVerbosity(unsigned int file, unsigned int stdOut, unsigned int signal, unsigned int udp)
{
    d->config.setVerbosity(*this, detail::config::File, file);
    d->config.setVerbosity(*this, detail::config::Console, stdOut);
    d->config.setVerbosity(*this, detail::config::Signal, signal);
    d->config.setVerbosity(*this, detail::config::Udp, udp);
}

void classlogs::setVerbosityFile(unsigned int verbosity)
{
    d->config.setVerbosity(*this, detail::config::File, verbosity);
}

void classlogs::setVerbosityStdout(unsigned int verbosity)
{
    d->config.setVerbosity(*this, detail::config::Console, verbosity);
}

void classlogs::setVerbositySignal(unsigned int verbosity)
{
    d->config.setVerbosity(*this, detail::config::Signal, verbosity);
}

void classlogs::setVerbosityUdp(unsigned int verbosity)
{
    d->config.setVerbosity(*this, detail::config::Udp, verbosity);
}

void classlogs::setOverrideQDebug(bool flag)
{
    overrideQDebug = flag;
    if (flag)
        d->capture.install();
    else
        d->capture.remove();
}

void classlogs::setChainPreviousMessageHandler(bool enabled)
{
    d->capture.setChainPrevious(enabled);
}

void classlogs::setConsoleColour(ConsoleColour mode)
{
    detail::processLogger(this)->d->console.setColour(mode);
}

void classlogs::setQtCategories(QtCategoryOptions options)
{
    detail::processLogger(this)->d->capture.setCategories(options);
}

void classlogs::setIgnoreMap(QHash<QString, int> table)
{
    try {
        ignoreMap = std::move(table);
    } catch (const std::exception &error) {
        LIBLOGS_RECORD_EXCEPTION(this, "setIgnoreMap", error);
    }
}

void classlogs::setPlainStdout(bool flag)
{
    detail::processLogger(this)->plainStdout = flag;
}

void classlogs::setForceUnixStyleStdOut(bool flag)
{
    detail::processLogger(this)->forceUnixStyleStdOut = flag;
}

void classlogs::setLogcatTag(const QString &tag)
{
    detail::processLogger(this)->d->console.setLogcatTag(tag);
}

void detail::recordException(classlogs *logger, const char *function, const std::exception &error, const char *file,
                             unsigned int line, const char *prefix)
{
    logger->log(QString::fromUtf8(prefix) + QString::fromUtf8(error.what()), Exception, QString::fromUtf8(function),
                file, line);
}

} // namespace logs
} // namespace utility
