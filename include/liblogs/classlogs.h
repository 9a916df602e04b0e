#pragma once

#include <liblogs/liblogs_export.h>
#include <liblogs/logtypes.h>
#include <liblogs/smtpmailer.h>

#include <QDateTime>
#include <QHash>
#include <QHostAddress>
#include <QMutex>
#include <QObject>
#include <QSemaphore>
#include <QString>
#include <QStringList>

#include <atomic>
#include <exception>
#include <memory>

class QUdpSocket;

namespace utility {
namespace logs {

namespace detail {
struct LoggerPrivate;
} // namespace detail

class LIBLOGS_EXPORT classlogs : public QObject
{
    Q_OBJECT

public:
    explicit classlogs(QObject *parent = nullptr);
    ~classlogs() override;

    static classlogs *createInstance(QObject *parent = nullptr);
    static classlogs *getInstance();
    static void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &msg);
    static void qStdOut(int, QString text);

    void log(const QString &text, LogLevel logLevel, const QString &functionName,
             const char *fileName, unsigned int lineNumber);

    QString getVersion();

    void setVerbosity(unsigned int file, unsigned int stdOut, unsigned int signal, unsigned int udp);
    void setVerbosityFile(unsigned int verbosity);
    void setVerbosityStdout(unsigned int verbosity);
    void setVerbositySignal(unsigned int verbosity);
    void setVerbosityUdp(unsigned int verbosity);
    void setOverrideQDebug(bool flag);
    void setIgnoreMap(QHash<QString, int> table);
    void setPlainStdout(bool flag);
    void setForceUnixStyleStdOut(bool flag);

    bool setlogFolderName(const QString &folder);
    bool setLogFileName(const QString &baseName, unsigned int sizeKB, unsigned int fileCount);
    void setLogFileHeader(const QString &header);
    QString getLogFileName(QString suffix);
    bool initLogFile();
    bool _initLogFile();
    bool initFile();
    bool checkFile();
    bool rollingFile();
    bool removeLastFile();
    bool emptyLogFile();
    bool deleteRotationFiles();

    void setUDPsocket(QString address, int port);
    void writeUDP(QString text);
    // RFC 5424 datagrams instead of the bare record line; see README.
    void setUdpSyslog(bool enabled, const QString &appName = QString(), int facility = 1);

    // Takes effect from the next mail (a mail under way keeps its settings),
    // like every mail setting below.
    void setSmtpConfig(QString user, QString password, QString server, int port, int timeout);
    // StartTls (port 587) or Tls (port 465) from the next mail on; a PEM
    // file of further authorities to trust, for a private relay.
    void setSmtpSecurity(SmtpMailer::Security security, const QString &caCertificates = QString());
    /**
     * Sets the name given in EHLO from the next mail on (SmtpMailer::setEhloName):
     * for a server that refuses "localhost", the host's fully qualified name
     * or an address literal. Empty (the default): "localhost".
     */
    void setSmtpEhloName(const QString &name);
    /**
     * Sets how the mailer logs in from the next mail on
     * (SmtpMailer::Authentication): AuthLogin (the default), AuthPlain,
     * AuthOffered (PLAIN where the server offers only that) or
     * NoAuthentication (a relay that takes mail without a login).
     */
    void setSmtpAuthentication(SmtpMailer::Authentication authentication);
    // The logcat tag of the console in a LIBLOGS_LOGCAT build; empty: the
    // application's name, or "liblogs" without one.
    void setLogcatTag(const QString &tag);
    // Mails from a worker thread of the logger's own: sendMail returns at
    // once, statusMail and mailProgress come queued in the logger's thread.
    // Takes effect from the next mail, like the settings of setSmtpConfig.
    void setMailInBackground(bool enabled);

    static classlogs *instance;

    // Configuration and state. Plain members, read afresh for every record;
    // the three that every logging thread writes are atomics.
    int functionNameWidth;
    int fileNameWidth;
    QString logFolderName;
    QString logFileName;
    QString logFileHeader;
    QHash<QString, int> ignoreMap;
    std::atomic<bool> holdSizeCheck;
    bool plainStdout;
    bool forceUnixStyleStdOut;
    unsigned int maxFileSizeKB;
    unsigned int maxLogFiles;
    unsigned int verbosityFile;
    unsigned int verbosityStdout;
    unsigned int verbositySignal;
    unsigned int verbosityUdp;
    QHostAddress udpAddress;
    int udpPort;
    QUdpSocket *udpSocket;
    bool overrideQDebug;
    std::atomic<int> linesSinceCheck;
    QString smtpUser;
    QString smtpPassword;
    QString smtpServer;
    int smtpPort;
    int smtpTimeout;
    std::atomic<bool> mailPending;
    SmtpMailer *smtpMailer;
    // Set before logging starts to select the detailed record layout
    // ("%1[%2][%3@%4 %5] %6": function, line and source file columns).
    bool detailedFormat;
    int checkInterval;

Q_SIGNALS:
    void logging(const QString &text, LogLevel logLevel, const QString &functionName,
                 const char *fileName, unsigned int lineNumber, QDateTime &DateTime);
    void statusMail(const QString &status);
    // Progress of the message being sent: at its start, at least once per
    // MiB and once at its end (SmtpMailer::mailProgress).
    void mailProgress(qint64 bytesSent, qint64 bytesTotal);

private Q_SLOTS:
    void statusSmtpMailer(const QString &status);

public Q_SLOTS:
    void sendMail(const QString &subject, const QString &body, QStringList addFiles = QStringList(),
                  const QString &to = defaultMailAddress, const QString &from = defaultMailAddress);
    void stopLogging();

private:
    // Everything beyond the fields above lives here, so that the layout of
    // this exported class does not change with the library's internals.
    friend struct detail::LoggerPrivate;
    std::unique_ptr<detail::LoggerPrivate> d;
};

} // namespace logs
} // namespace utility
