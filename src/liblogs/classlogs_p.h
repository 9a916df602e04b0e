#pragma once

// What the files of classlogs share beyond the class itself. Private: not
// installed, not exported.

#include <liblogs/classlogs.h>

#include "mailworker.h"
#include "syslogstream.h"

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>

namespace utility {
namespace logs {
namespace detail {

// The logger's state beyond its public fields.
struct LoggerPrivate
{
    static LoggerPrivate &of(classlogs &logger) { return *logger.d; }
    static const LoggerPrivate &of(const classlogs &logger) { return *logger.d; }

    // Settings of the opt-in features.
    SmtpMailer::Security smtpSecurity = SmtpMailer::PlainText;
    QString smtpCaCertificates;
    bool mailInBackground = false;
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
    std::atomic<SmtpMailer *> mailerInHandOver{nullptr};
    // A request made while the mailer is inside its own dialogue (from a
    // statusMail receiver) waits for that dialogue to end: the request that is
    // handing over runs it then. One at most; guarded by deferredMutex.
    QMutex deferredMutex;
    std::unique_ptr<MailRequest> deferredMail;
    // Where the mailer lives: in mailWorker's thread, or the first request's.
    std::unique_ptr<MailWorker> mailWorker;
    bool mailerInBackground = false;
    quint64 lastMail = 0;                  // number of the latest mail handed over
    std::atomic<quint64> pendingMail{0};   // the pending one
};

// The source file that the logger's own records (rotation, purge, caught
// exceptions) name, whichever of the logger's files raises them: their text
// does not depend on how the definition is divided into files.
#ifdef LIBLOGS_OWN_SOURCE_FILE
constexpr const char *ownSourceFile = LIBLOGS_OWN_SOURCE_FILE;
#endif

// Both names reach the same file: the same path once made absolute, or the
// same inode (a case-insensitive volume, a symlinked folder).
bool sameFile(const QString &path, const QString &otherPath);

// The files of the log folder named like rotated files ("*.*.log"), in plain
// name order, as paths below the folder's absolute path; never the current
// file, whatever its base name. Shared by the purge and the mail request.
QStringList rotatedFilePaths(classlogs *logger);

// The log folder the files are in: logFolderName, or with
// LIBLOGS_APP_DATA_FOLDER (Android) a relative one below the app data folder.
QString logFolderPath(const classlogs *logger);

} // namespace detail
} // namespace logs
} // namespace utility
