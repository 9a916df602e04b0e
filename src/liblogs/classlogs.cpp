#include <liblogs/classlogs.h>

#include "recordformat.h"
#include "semaphoreguard.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUdpSocket>

#include <cstdio>
#include <iostream>

namespace utility {
namespace logs {

// Constructed in this order when the library is loaded, destroyed in reverse.
QSemaphore semaphoreLogFileWriting(1);
QSemaphore semaphoreLogRotation(1);
QSemaphore semaphoreUdpWriting(1);

classlogs *classlogs::instance = nullptr;

namespace detail {
ThreadState &threadState()
{
    thread_local ThreadState state;
    return state;
}
} // namespace detail

using detail::SemaphoreGuard;
using format::admits;

namespace {

void writeStdout(const char *data, int size)
{
    // One write per line: with stdio synchronisation each is one fwrite, which
    // stdio locks, so lines of concurrent threads never interleave.
    std::cout.write(data, size);
}

// A Qt message that cannot become a record (no logger, or raised from inside
// log() or a sink) goes to standard error as Qt's default output would show it.
void writeFallback(const QString &text)
{
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
}

} // namespace

// ---------------------------------------------------------------------------
// Life cycle

classlogs::classlogs(QObject *parent)
    : QObject(parent),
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
      checkInterval(50)
{
}

classlogs::~classlogs()
{
    qInstallMessageHandler(nullptr);
    stopLogging();
    if (instance == this)
        instance = nullptr;
    // A logger other than the process-wide one still owns its own mailer.
    delete smtpMailer;
    smtpMailer = nullptr;
}

classlogs *classlogs::createInstance(QObject *parent)
{
    delete instance; // its destructor resets instance
    instance = new classlogs(parent);
    qInstallMessageHandler(messageHandler);
    return instance;
}

classlogs *classlogs::getInstance()
{
    return instance;
}

void classlogs::stopLogging()
{
    classlogs *const logger = processLogger();
    if (logger->smtpMailer) {
        SmtpMailer *const mailer = logger->smtpMailer;
        logger->smtpMailer = nullptr;
        mailer->closeConnection();
        if (mailer != logger->mailerInHandOver)
            delete mailer;
    }
    logger->mailPending = false;
    logger->holdSizeCheck = false;
    logger->verbosityFile = 0;
    logger->verbosityStdout = 0;
    logger->verbositySignal = 0;
    logger->verbosityUdp = 0;
    // Only a mail's token: a running rotation or purge gives back its own.
    logger->giveBackMailToken();
}

// ---------------------------------------------------------------------------
// Configuration

QString classlogs::getVersion()
{
    return QStringLiteral(LIBLOGS_VERSION_TEXT);
}

void classlogs::setVerbosity(unsigned int file, unsigned int stdOut, unsigned int signal, unsigned int udp)
{
    verbosityFile = file;
    verbosityStdout = stdOut;
    verbositySignal = signal;
    verbosityUdp = udp;
}

void classlogs::setVerbosityFile(unsigned int verbosity)
{
    verbosityFile = verbosity;
}

void classlogs::setVerbosityStdout(unsigned int verbosity)
{
    verbosityStdout = verbosity;
}

void classlogs::setVerbositySignal(unsigned int verbosity)
{
    verbositySignal = verbosity;
}

void classlogs::setVerbosityUdp(unsigned int verbosity)
{
    verbosityUdp = verbosity;
}

void classlogs::setOverrideQDebug(bool flag)
{
    overrideQDebug = flag;
    qInstallMessageHandler(flag ? messageHandler : nullptr);
}

void classlogs::setIgnoreMap(QHash<QString, int> table)
{
    try {
        ignoreMap = std::move(table);
    } catch (const std::exception &error) {
        logException("setIgnoreMap", error, __FILE__, __LINE__);
    }
}

void classlogs::setPlainStdout(bool flag)
{
    processLogger()->plainStdout = flag;
}

void classlogs::setForceUnixStyleStdOut(bool flag)
{
    processLogger()->forceUnixStyleStdOut = flag;
}

void classlogs::logException(const char *function, const std::exception &error, const char *file,
                             unsigned int line, const char *prefix)
{
    log(QString::fromUtf8(prefix) + QString::fromUtf8(error.what()), Exception,
        QString::fromUtf8(function), file, line);
}

// ---------------------------------------------------------------------------
// The record path

void classlogs::log(const QString &text, LogLevel logLevel, const QString &functionName,
                    const char *fileName, unsigned int lineNumber)
{
    if (!ignoreMap.isEmpty() && format::isIgnored(ignoreMap, text, int(logLevel)))
        return;

    const detail::LogScope scope;
    const unsigned int level = static_cast<unsigned int>(logLevel);
    const int interval = checkInterval;

    // One clock query and one formatting serve every sink.
    const qint64 now = format::currentMSecsSinceEpoch();
    format::RecordLine line;
    if (detailedFormat)
        line.buildDetailed(now, level, text, functionName, lineNumber, fileName, functionNameWidth,
                           fileNameWidth);
    else
        line.build(now, level, text);

    classlogs *logger = processLogger();
    if (admits(logger->verbosityStdout, level)) {
        if (logger->plainStdout)
            writeStdout(line.message(), line.messageSize());
        else
            writeStdout(line.console(), line.consoleSize());
    }

    if (admits(logger->verbosityUdp, level))
        logger->udpSink(line.record(), line.recordSize());

    if (admits(logger->verbositySignal, level)) {
        QDateTime stamp = QDateTime::fromMSecsSinceEpoch(now, Qt::LocalTime);
        emit logger->logging(text, logLevel, functionName, fileName, lineNumber, stamp);
        // A receiver may have replaced or destroyed the logger.
        logger = processLogger();
    }

    if (admits(logger->verbosityFile, level))
        logger->fileSink(line.record(), line.recordSize());

    logger->sizeCheckTrigger(interval);
}

void classlogs::qStdOut(int, QString text)
{
    const QByteArray bytes = text.toUtf8();
    writeStdout(bytes.constData(), bytes.size());
}

void classlogs::messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    try {
        const LogLevel level = format::levelForMessageType(type);
        const QString function = format::functionNameFromSignature(context.function);
        const QString text = format::cutAtNul(msg);
        classlogs *const logger = instance;
        if (!logger || detail::messageWouldReenter()) {
            writeFallback(text);
            return;
        }
        logger->log(text, level, function, context.file, unsigned(context.line));
        // Qt aborts once this returns; buffered console text would be lost.
        if (type == QtFatalMsg)
            std::cout.flush();
    } catch (const std::exception &error) {
        qStdOut(0, QStringLiteral("Exception ") + QString::fromUtf8(error.what()));
    }
}

// ---------------------------------------------------------------------------
// Log files

QString classlogs::getLogFileName(QString suffix)
{
    return logFolderName + QLatin1Char('/') + logFileName + suffix + QLatin1String(".log");
}

bool classlogs::setlogFolderName(const QString &folder)
{
    logFolderName = folder;
    return true;
}

bool classlogs::setLogFileName(const QString &baseName, unsigned int sizeKB, unsigned int fileCount)
{
    classlogs *const logger = processLogger();
    logger->logFileName = baseName;
    logger->maxFileSizeKB = sizeKB == 0 ? 1 : sizeKB;
    logger->maxLogFiles = fileCount == 0 ? 1 : (fileCount >= 100 ? 99 : fileCount);
    return true;
}

void classlogs::setLogFileHeader(const QString &header)
{
    processLogger()->logFileHeader = header;
}

bool classlogs::initLogFile()
{
    return processLogger()->_initLogFile();
}

bool classlogs::_initLogFile()
{
    return true;
}

bool classlogs::initFile()
{
    return false;
}

void classlogs::fileSink(const char *line, int length)
{
    Q_UNUSED(line);
    Q_UNUSED(length);
}

void classlogs::sizeCheckTrigger(int interval)
{
    Q_UNUSED(interval);
}

bool classlogs::checkFile()
{
    return true;
}

bool classlogs::rollingFile()
{
    return true;
}

bool classlogs::removeLastFile()
{
    return false;
}

bool classlogs::emptyLogFile()
{
    return true;
}

bool classlogs::deleteRotationFiles()
{
    return true;
}

// ---------------------------------------------------------------------------
// UDP

namespace {

// The one send path of writeUDP and the record path; the caller holds
// semaphoreUdpWriting. The socket is the sender's own, the destination the
// process-wide logger's.
void sendDatagram(const classlogs *sender, const char *data, qint64 size)
{
    const classlogs *const destination = classlogs::instance ? classlogs::instance : sender;
    // Linux takes the unspecified address for loopback, so a datagram to the
    // null address would reach ::1 instead of getting lost.
    if (destination->udpAddress.isNull())
        return;
    // The result is not looked at: a datagram that cannot go is lost.
    sender->udpSocket->writeDatagram(data, size, destination->udpAddress,
                                     static_cast<quint16>(destination->udpPort));
}

} // namespace

void classlogs::setUDPsocket(QString address, int port)
{
    try {
        const QHostAddress parsed(address);
        // Serialised against sends: a QHostAddress must not be read while it
        // is being assigned.
        const SemaphoreGuard guard(semaphoreUdpWriting);
        udpAddress = parsed;
        udpPort = port;
        // The previous socket stays a child: a send that read it may still run.
        udpSocket = new QUdpSocket(this);
    } catch (const std::exception &error) {
        logException("setUDPsocket", error, __FILE__, __LINE__);
    }
}

void classlogs::writeUDP(QString text)
{
    if (!udpSocket)
        return;
    try {
        const SemaphoreGuard guard(semaphoreUdpWriting);
        const QByteArray bytes = text.toUtf8();
        sendDatagram(this, bytes.constData(), bytes.size());
    } catch (const std::exception &error) {
        // The guard has given the token back: this record may come this way again.
        logException("writeUDP", error, __FILE__, __LINE__);
    }
}

// writeUDP for a record whose UTF-8 bytes log() has built already.
void classlogs::udpSink(const char *line, int length)
{
    if (!udpSocket)
        return;
    try {
        const SemaphoreGuard guard(semaphoreUdpWriting);
        sendDatagram(this, line, length);
    } catch (const std::exception &error) {
        logException("writeUDP", error, __FILE__, __LINE__);
    }
}

// ---------------------------------------------------------------------------
// Mailing the logs

void classlogs::setSmtpConfig(QString user, QString password, QString server, int port, int timeout)
{
    classlogs *const logger = processLogger();
    logger->smtpUser = user;
    logger->smtpPassword = password;
    logger->smtpServer = server;
    logger->smtpPort = port;
    logger->smtpTimeout = timeout;
}

namespace {

// The current log file as named, then every "*.*.log" file of the folder by
// absolute path in name order. A base name with a dot matches the pattern too;
// it is listed once.
QStringList mailFileList(const QString &currentFile, const QString &folder)
{
    QStringList files{currentFile};
    const QString current = QFileInfo(currentFile).absoluteFilePath();
    QDir dir(folder);
    dir.setNameFilters({QStringLiteral("*.*.log")});
    dir.setFilter(QDir::Files);
    dir.setSorting(QDir::Name);
    const QString folderPath = dir.absolutePath();
    const QStringList entries = dir.entryList();
    for (const QString &entry : entries) {
        const QFileInfo info(folderPath + QLatin1Char('/') + entry);
        if (info.exists() && info.absoluteFilePath() != current)
            files << info.absoluteFilePath();
    }
    return files;
}

} // namespace

void classlogs::giveBackMailToken()
{
    if (mailHoldsToken.exchange(false))
        semaphoreLogRotation.release();
}

void classlogs::sendMail(const QString &subject, const QString &body, QStringList addFiles,
                         const QString &to, const QString &from)
{
    classlogs *const logger = processLogger();
    if (logger->mailPending)
        return;
    SemaphoreGuard token(semaphoreLogRotation);
    // A request that waited here may find the mailer busy with another mail.
    if (logger->mailPending)
        return;

    logger->holdSizeCheck = true;
    SmtpMailer *mailer = nullptr;
    try {
        if (!logger->smtpMailer) {
            mailer = new SmtpMailer;
            logger->smtpMailer = mailer;
            if (!logger->smtpUser.isEmpty())
                mailer->user = logger->smtpUser;
            if (!logger->smtpPassword.isEmpty())
                mailer->password = logger->smtpPassword;
            if (!logger->smtpServer.isEmpty())
                mailer->host = logger->smtpServer;
            if (logger->smtpPort > 0)
                mailer->port = logger->smtpPort;
            if (logger->smtpTimeout > 0)
                mailer->timeout = logger->smtpTimeout;
            connect(mailer, &SmtpMailer::status, logger, &classlogs::statusSmtpMailer);
        }
        mailer = logger->smtpMailer;
        const QStringList logFiles = mailFileList(logger->getLogFileName(QString()), logger->logFolderName);

        // From here the token is the mail's (see giveBackMailToken).
        logger->mailHoldsToken = true;
        token.handOver();
        logger->mailPending = true;
        logger->mailerInHandOver = mailer;
        mailer->sendMail(subject, body, logFiles, addFiles, to, from);
    } catch (...) {
        logger->mailerInHandOver = nullptr;
        logger->mailPending = false;
        logger->holdSizeCheck = false;
        logger->giveBackMailToken(); // a token still in the guard goes back with it
        throw;
    }
    logger->mailerInHandOver = nullptr;
    // stopLogging ran during the hand-over and left this mailer to us.
    if (logger->smtpMailer != mailer)
        delete mailer;
    logger->giveBackMailToken();
}

void classlogs::statusSmtpMailer(const QString &status)
{
    classlogs *const logger = processLogger();
    if (logger->mailPending) {
        logger->mailPending = false;
        logger->holdSizeCheck = false;
        logger->giveBackMailToken();
    }
    emit statusMail(status);
}

} // namespace logs
} // namespace utility
