#pragma once

#include <liblogs/liblogs_export.h>
#include <liblogs/logrecord.h>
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

    /**
     * False when a record of this level would have no effect now: no sink of
     * the process-wide logger takes it and no size check is due. log()
     * returns at once for such a record, before its timestamp and formatting;
     * the macros of <liblogs/logmacros.h> ask before they evaluate their
     * arguments.
     */
    bool wouldLog(LogLevel level) const noexcept
    {
        const classlogs *const sinks = instance ? instance : this;
        const unsigned int l = static_cast<unsigned int>(level);
        return (sinks->verbosityStdout != 0 && l <= sinks->verbosityStdout)
            || (sinks->verbosityUdp != 0 && l <= sinks->verbosityUdp)
            || (sinks->verbositySignal != 0 && l <= sinks->verbositySignal)
            || (sinks->verbosityFile != 0 && l <= sinks->verbosityFile)
            || sinks->linesSinceCheck.load(std::memory_order_relaxed) > checkInterval;
    }

    /**
     * The function name that the Qt message handler takes from a signature
     * such as "void Foo::bar(int)" (Foo::bar); empty for null. The macros
     * pass Q_FUNC_INFO through it, so their records name functions as Qt's
     * captured messages do.
     */
    static QString functionNameOf(const char *signature);

    /** Whether the console writes colour sequences (setConsoleColour). */
    enum ConsoleColour {
        ColourAlways,    ///< Always, also into files and pipes (the default).
        ColourNever,     ///< Never: the record with its timestamp and label, without colour sequences.
        ColourAutomatic, ///< Colour on a terminal; elsewhere as ColourNever.
    };
    Q_ENUM(ConsoleColour)

    /**
     * Console colour: always (the default), never, or on a terminal only.
     * Whether standard output is a terminal is looked at when the logger is
     * made and on every call of this setter. setPlainStdout(true) still wins:
     * the bare message. Sets the process-wide logger's mode.
     */
    void setConsoleColour(ConsoleColour mode);

    /** What a captured Qt message's category adds to a record (setQtCategories). */
    enum QtCategoryOption {
        CategoryInRecord = 0x1,   ///< "[category] " before the message in the record text, and the syslog MSGID.
        CategoryAsLogcatTag = 0x2 ///< The category as the logcat tag of the record (a LIBLOGS_LOGCAT build).
    };
    Q_DECLARE_FLAGS(QtCategoryOptions, QtCategoryOption)
    Q_FLAG(QtCategoryOptions)

    /**
     * Where a captured Qt message's category appears besides the recordLogged
     * value, which always carries it. None by default; the category "default"
     * never appears. Sets the process-wide logger's options.
     */
    void setQtCategories(QtCategoryOptions options);

    /**
     * Keeps the Qt message handler that was installed before the library's
     * (when createInstance or setOverrideQDebug(true) installed it): every Qt
     * message reaches it after the logger's sinks, and it is installed again
     * when Qt capture is switched off or the logger ends. Off by default: that
     * handler is neither called nor put back, Qt's default output is.
     */
    void setChainPreviousMessageHandler(bool enabled);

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

    /**
     * The UDP destination: a numeric IPv4 or IPv6 address, or a host name,
     * which is resolved here, once (the first IPv4 or IPv6 address it has);
     * a name that does not resolve gives an Error record naming it, and no
     * datagram is sent until the next call.
     */
    void setUDPsocket(QString address, int port);
    void writeUDP(QString text);
    // RFC 5424 datagrams instead of the bare record line; see README.
    void setUdpSyslog(bool enabled, const QString &appName = QString(), int facility = 1);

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
    /**
     * Every record that passes the signal verbosity, as a value, emitted right
     * after logging. Unlike logging it crosses threads: a receiver in another
     * thread (AutoConnection) gets every record, in order per logging thread.
     * Costs nothing while nothing is connected.
     */
    void recordLogged(const utility::logs::LogRecord &record);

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

Q_DECLARE_OPERATORS_FOR_FLAGS(classlogs::QtCategoryOptions)

} // namespace logs
} // namespace utility
