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

    /** Transport of setSyslogServer(). */
    enum SyslogTransport {
        SyslogTcp, ///< plain TCP (RFC 6587): only on a network you trust, nothing is encrypted
        SyslogTls, ///< TLS (RFC 5425): the collector's certificate and name are verified
    };

    /**
     * Sends every record that the UDP verbosity admits, as an RFC 5424 message
     * octet-counted (RFC 6587), over TCP or TLS to a collector, from a worker
     * thread of the logger's own: log() only copies the record into a bounded
     * queue (setSyslogQueueLimits()). The worker connects, sends in order,
     * reconnects with capped exponential back-off while the collector is
     * away, and when the queue is full drops the oldest records and sends one
     * record with their count before the next. The APP-NAME and facility are
     * those of setUdpSyslog() (whose switch concerns the datagrams only).
     * Calling it again moves the queue to the new server; an empty host or a
     * port outside 1..65535 ends the stream as stopLogging() does. stopLogging()
     * and the logger's end send what is queued for up to the stop time-out
     * (setSyslogStopTimeout()), then close; setSyslogServer() starts it again.
     * @param host name or address of the collector; with SyslogTls, the name
     *        its certificate must carry
     * @param port its port (commonly 514 for TCP, 6514 for TLS)
     * @param transport SyslogTcp or SyslogTls; TLS never falls back to plain text
     * @param caCertificates a PEM file of authorities trusted beside the
     *        system's (a private collector's), for SyslogTls
     */
    void setSyslogServer(const QString &host, int port, SyslogTransport transport = SyslogTcp,
                         const QString &caCertificates = QString());
    /**
     * Bounds the queue of setSyslogServer(): at most maxRecords records and
     * maxBytes bytes (each record counts its message and 64 bytes besides).
     * A value below 1 keeps the default: 10000 records, 4 MiB.
     */
    void setSyslogQueueLimits(int maxRecords, qint64 maxBytes);
    /**
     * How long stopLogging() and the logger's end wait for the queue of
     * setSyslogServer() to be sent before they close the connection and drop
     * what is left; below 0 keeps the default, 3000 ms.
     */
    void setSyslogStopTimeout(int msecs);

    void setSmtpConfig(QString user, QString password, QString server, int port, int timeout);
    // StartTls (port 587) or Tls (port 465) for the mailer made next; a PEM
    // file of further authorities to trust, for a private relay.
    void setSmtpSecurity(SmtpMailer::Security security, const QString &caCertificates = QString());
    // The logcat tag of the console in a LIBLOGS_LOGCAT build; empty: the
    // application's name, or "liblogs" without one.
    void setLogcatTag(const QString &tag);
    // Mails from a worker thread of the logger's own: sendMail returns at
    // once, statusMail and mailProgress come queued in the logger's thread.
    // Takes effect when the mailer is made (the first request, and the first
    // after stopLogging), like the settings of setSmtpConfig.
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
