// SPDX-License-Identifier: MIT
#pragma once

// What the files of classlogs share beyond the class itself. Private: not
// installed, not exported.

#include <liblogs/classlogs.h>

#include "mail/mailrequest.h"
#include "mail/mailworker.h"
#include "mail/smtpdialogue.h"
#include "net/syslogstream.h"

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <atomic>
#include <exception>
#include <memory>

namespace utility {
namespace logs {
namespace detail {

// holdSizeCheck for as long as the hold lives: the length of a rotation or
// purge, cleared on every way out, an exception included. A mail's hold moves
// from its request to the logger's state, which ends it with the mail's
// status or stopLogging.
class SizeCheckHold
{
public:
    SizeCheckHold() = default;
    explicit SizeCheckHold(std::atomic<bool> &flag) : flag(&flag) { flag = true; }
    ~SizeCheckHold() { release(); }
    SizeCheckHold(const SizeCheckHold &) = delete;
    SizeCheckHold &operator=(const SizeCheckHold &) = delete;
    SizeCheckHold(SizeCheckHold &&other) noexcept : flag(other.flag) { other.flag = nullptr; }
    // A hold of the same flag merges into this one: the flag stays set.
    SizeCheckHold &operator=(SizeCheckHold &&other) noexcept
    {
        std::atomic<bool> *const taken = other.flag;
        other.flag = nullptr;
        if (flag != taken)
            release();
        flag = taken;
        return *this;
    }
    // Clears the flag now, if this hold still sets it.
    void release()
    {
        if (flag)
            *flag = false;
        flag = nullptr;
    }

private:
    std::atomic<bool> *flag = nullptr;
};

// The logger's state beyond its public fields, and the mail request's steps
// (classlogs_mail.cpp).
struct LoggerPrivate
{
    static LoggerPrivate &of(classlogs &logger) { return *logger.d; }
    static const LoggerPrivate &of(const classlogs &logger) { return *logger.d; }

    // Settings of the opt-in features.
    classlogs::ConsoleColour consoleColour = classlogs::ColourAlways;
    // isatty(1) when the logger was made or the colour mode last set: off a
    // terminal each console line is written through before log() returns.
    bool stdoutIsTerminal = false;
    // The console sent a colour sequence to a terminal: the logger's end
    // resets the colour there.
    std::atomic<bool> wroteColourToTerminal {false};
    classlogs::QtCategoryOptions qtCategories;
    // The Qt message handler installed before the library's; chained and put
    // back only while chainPreviousHandler is set.
    QtMessageHandler previousHandler = nullptr;
    bool chainPreviousHandler = false;
    SmtpMailer::Security smtpSecurity = SmtpMailer::PlainText;
    QString smtpCaCertificates;
    QString smtpEhloName;
    SmtpMailer::Authentication smtpAuthentication = SmtpMailer::AuthLogin;
    bool mailInBackground = false;
    // Counts the changes of the mail settings; a mailer made before the
    // latest one is replaced by the next request.
    std::atomic<quint64> mailSettings {0};
    quint64 mailerSettings = 0; // mailSettings when smtpMailer was made
    QString logcatTag;
    // The UDP sink's syslog framing, set by setUdpSyslog: on or off, the
    // facility (0..23) and the APP-NAME given (empty: the application's name).
    bool udpSyslog = false;
    int udpSyslogFacility = 1;
    QString udpSyslogAppName;
    // "HOSTNAME APP-NAME PROCID - - " of the syslog header, made by
    // setUdpSyslog; read and written under semaphoreUdpWriting.
    QByteArray udpSyslogIdentity;
    // The syslog stream of setSyslogServer and its stop bound.
    SyslogStream syslogStream;
    int syslogStopMsecs = SyslogStream::defaultStopMsecs;

    // A mail request's rotation token passes to the mail: the request (or,
    // in the background, the end of the mail's dialogue), the mail's status
    // or stopLogging, whichever comes first, gives it back, exactly once.
    std::shared_ptr<MailToken> mailToken = std::make_shared<MailToken>();
    // The mailer inside SmtpMailer::sendMail; stopLogging leaves its deletion
    // to the request, which is still running code of it.
    std::atomic<SmtpMailer *> mailerInHandOver {nullptr};
    // A request made while the mailer is inside its own dialogue (from a
    // statusMail receiver) waits for that dialogue to end: the request that is
    // handing over runs it then. One at most; guarded by deferredMutex.
    QMutex deferredMutex;
    std::unique_ptr<MailRequest> deferredMail;
    // Where the mailer lives: in mailWorker's thread, or the first request's.
    std::unique_ptr<MailWorker> mailWorker;
    bool mailerInBackground = false;
    // setKeepLogFileOpen: the file sink keeps its descriptor between records.
    std::atomic<bool> keepLogFileOpen {false};
    // The blocking mailer's connection, for a stopLogging in another thread.
    std::shared_ptr<ConnectionCut> mailerConnection;
    quint64 lastMail = 0;                 // number of the latest mail handed over
    std::atomic<quint64> pendingMail {0}; // the pending one
    // The pending mail's hold of the size check, moved in by its request;
    // ended where mailPending is cleared, before it (the next request moves
    // its own in once it sees mailPending clear).
    SizeCheckHold mailSizeCheckHold;
    // Given to every mailer the logger makes (tests shorten it).
    int mailDialogueWaitMsecs = smtp::defaultDialogueWaitMsecs;

    // log() with the category of a captured Qt message (null: none).
    static void logRecord(classlogs &self, const QString &text, LogLevel logLevel, const QString &functionName,
                          const char *fileName, unsigned int lineNumber, const char *category);
    // Installs the library's message handler, keeping the one it replaces.
    static void installMessageHandler(classlogs &logger);
    // Qt's default output again, or the kept handler while it is chained.
    static void removeMessageHandler(classlogs &logger);

    // The mail's rotation token goes back exactly once.
    static void giveBackMailToken(classlogs &logger);
    // One request, from sendMail or from a request deferred meanwhile.
    static void requestMail(classlogs &logger, MailRequest &request);
    static void makeMailer(classlogs &logger);
    static QStringList logFilesToMail(classlogs &logger);
    // Ends smtpMailer (closes its connection and deletes it, or leaves it to
    // the request inside its hand-over); clears a deferred request.
    static void endMailer(classlogs &logger);
    static void backgroundStatus(classlogs &logger, quint64 mail, const QString &status);
};

// The logger the "works on instance" operations use: instance, or the given
// logger while no process-wide logger exists.
inline classlogs *processLogger(classlogs *logger)
{
    return classlogs::instance ? classlogs::instance : logger;
}

// The record of an exception caught at file:line: prefix + what(), level
// Exception, the operation's name as function name. Call it through
// LIBLOGS_RECORD_EXCEPTION, which names the catch site.
void recordException(classlogs *logger, const char *function, const std::exception &error, const char *file,
                     unsigned int line, const char *prefix = "Exception ");

// Step 8 of log(): appends the line (it ends in "\n") to the current file and
// counts it (classlogs_files.cpp).
void fileSink(classlogs *logger, const char *line, int length);
// Step 9 of log(): checkFile once more than interval lines have been counted
// (classlogs_rotation.cpp).
void sizeCheckTrigger(classlogs *logger, int interval);

// The files of the log folder named like rotated files ("*.*.log"), in plain
// name order, as paths below the folder's absolute path; never the current
// file, whatever its base name. Shared by the purge and the mail request
// (classlogs_rotation.cpp).
QStringList rotatedFilePaths(classlogs *logger);

// Closes the file sink's kept descriptor (setKeepLogFileOpen); takes
// semaphoreLogFileWriting.
void closeKeptLogFile();
// The size of the current file as the kept descriptor last wrote to it; -1
// when none is kept for it. Takes semaphoreLogFileWriting.
qint64 keptFileEnd(classlogs *logger);

// The current file's name as the system takes it, made again only when the
// folder, the base name or the locale codec (which encodes it) changed.
// Guarded by its user.
class CurrentFileName
{
public:
    // True when the name is new.
    bool refresh(classlogs *logger);
    const QByteArray &path() const { return native; }

private:
    QString folder;
    QString base;
    const void *codec = nullptr;
    QByteArray native;
};

// The log folder the files are in: logFolderName, or with
// LIBLOGS_APP_DATA_FOLDER (Android) a relative one below the app data folder.
QString logFolderPath(const classlogs *logger);

// The record path's UDP sink: writeUDP for a record line that log() has
// encoded already (it ends in "\n"); msecsSinceEpoch, level and messageOffset
// (where MSG starts in line) serve the syslog framing, when it is on; msgId,
// when not null, is the MSGID of its header.
void udpSink(classlogs *logger, const char *line, int length, qint64 msecsSinceEpoch, unsigned int level,
             int messageOffset, const char *msgId = nullptr);

// "HOSTNAME APP-NAME PROCID - - " of the syslog header, for the datagrams and
// the stream: the app name given, else the application's.
QByteArray syslogIdentityFor(const QString &appName);

} // namespace detail
} // namespace logs
} // namespace utility

// In a catch handler of a guarded operation: the exception's record, naming the
// file and line of this catch.
#define LIBLOGS_RECORD_EXCEPTION(logger, function, error, ...)                                                         \
    ::utility::logs::detail::recordException((logger), (function), (error), __FILE__, __LINE__, ##__VA_ARGS__)
