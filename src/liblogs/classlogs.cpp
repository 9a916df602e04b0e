#include <liblogs/classlogs.h>

#include "recordformat.h"
#include "semaphoreguard.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextCodec>
#include <QUdpSocket>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
//
// Rotation with maxLogFiles = 3 (1 is the newest):
//   logging.3.log            deleted
//   logging.2.log         -> logging.3.log
//   logging.1.log         -> logging.2.log
//   logging.log           -> logging.1.log   (under semaphoreLogFileWriting)
//   new logging.log          the header only
// The rotation's own records land at the end of the file that becomes
// logging.1.log, because the swap comes last.

namespace {

const QString noSuffix;

QString rotatedSuffix(unsigned int index)
{
    return QLatin1Char('.') + QString::number(index);
}

// Path bytes as QFile hands them to the system, so the sink opens the very
// file that Qt's own calls (rename, remove, exists) see.
QByteArray nativeName(const QString &name)
{
    return QFile::encodeName(name);
}

// The sink's name of the current file, made again only when the folder, the
// base name or the locale codec (which encodes it) changed. Guarded by
// semaphoreLogFileWriting.
struct SinkFileName
{
    QString folder;
    QString base;
    const QTextCodec *codec = nullptr;
    QByteArray path;
};
SinkFileName sinkFileName;

const QByteArray &sinkPath(classlogs *logger)
{
    SinkFileName &name = sinkFileName;
    const QTextCodec *const codec = QTextCodec::codecForLocale();
    if (codec != name.codec || logger->logFolderName != name.folder || logger->logFileName != name.base) {
        name.folder = logger->logFolderName;
        name.base = logger->logFileName;
        name.codec = codec;
        name.path = nativeName(logger->getLogFileName(noSuffix));
    }
    return name.path;
}

void writeAll(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size_t(size));
        if (written <= 0) {
            if (written < 0 && errno == EINTR)
                continue;
            return; // full disk or I/O error: the rest of the line is lost
        }
        data += written;
        size -= written;
    }
}

// Opens for writing with the flags QFile uses (O_CREAT with 0666 less the
// umask), writes the bytes and closes. False when the open failed; nothing is
// written then, and nothing is reported: a report from the sink would be a
// record for the same sink.
bool writeToFile(const QByteArray &path, int mode, const char *data, qint64 size)
{
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | mode;
#ifdef O_LARGEFILE
    flags |= O_LARGEFILE; // 32-bit Android: appends past 2 GiB
#endif
    int fd;
    do
        fd = ::open(path.constData(), flags, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    writeAll(fd, data, size);
    ::close(fd); // not retried on EINTR: Linux has closed the descriptor already
    return true;
}

// The header as a new or emptied file starts with it: UTF-8 whatever the
// locale, nothing at all when it is empty.
QByteArray headerBytes(const QString &header)
{
    if (header.isEmpty())
        return QByteArray();
    QByteArray bytes = header.toUtf8();
    bytes.append('\n');
    return bytes;
}

bool writeHeader(const QString &fileName, int mode, const QString &header)
{
    const QByteArray bytes = headerBytes(header);
    return writeToFile(nativeName(fileName), mode, bytes.constData(), bytes.size());
}

// Computed in 64 bits: a limit of 4 GiB or more means what it says.
bool currentFileOversized(classlogs *logger)
{
    const qint64 limit = qint64(logger->maxFileSizeKB) * 1024;
    return QFileInfo(logger->getLogFileName(noSuffix)).size() > limit;
}

// holdSizeCheck for the length of a rotation or purge, cleared on every way
// out, an exception included.
class SizeCheckHold
{
public:
    explicit SizeCheckHold(std::atomic<bool> &flag) : flag(flag) { flag = true; }
    ~SizeCheckHold() { flag = false; }
    SizeCheckHold(const SizeCheckHold &) = delete;
    SizeCheckHold &operator=(const SizeCheckHold &) = delete;

private:
    std::atomic<bool> &flag;
};

// Both names reach the same file: the same path once made absolute, or the
// same inode (a case-insensitive volume, a symlinked folder).
bool sameFile(const QString &path, const QString &otherPath)
{
    if (QDir::cleanPath(QFileInfo(path).absoluteFilePath())
        == QDir::cleanPath(QFileInfo(otherPath).absoluteFilePath()))
        return true;
    struct stat a, b;
    return ::stat(nativeName(path).constData(), &a) == 0 && ::stat(nativeName(otherPath).constData(), &b) == 0
        && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The files of the log folder named like rotated files ("*.*.log": QDir::Files
// alone, so no folders or hidden files; plain name order, so .10 comes before
// .2), as paths below the folder's absolute path. A base name with a dot makes
// the current file match too; it is left out.
QStringList rotatedFilePaths(classlogs *logger)
{
    QDir folder(logger->logFolderName);
    folder.setNameFilters(QStringList(QStringLiteral("*.*.log")));
    folder.setFilter(QDir::Files);
    folder.setSorting(QDir::Name);
    const QString folderPath = folder.absolutePath();
    const QString current = logger->getLogFileName(noSuffix);
    QStringList paths;
    const QStringList names = folder.entryList();
    for (const QString &name : names) {
        const QString path = folderPath + QLatin1Char('/') + name;
        if (!sameFile(path, current))
            paths << path;
    }
    return paths;
}

// The whole rotation. With onlyWhenOversized the size is tested again once
// the token is held: a thread that waited while another one rotated would
// otherwise move the fresh current file away and drop one more old file.
bool rotate(classlogs *logger, bool onlyWhenOversized)
{
    if (logger->mailPending)
        return true;
    const QString function = QStringLiteral("rollingFile");
    try {
        // Declared in lock order, left in reverse: file writing, the size-check
        // hold, then the rotation token.
        const SemaphoreGuard rotation(semaphoreLogRotation);
        // A mail may have been handed over while this thread waited for the token.
        if (logger->mailPending)
            return true;
        if (onlyWhenOversized && !currentFileOversized(logger))
            return true;
        const SizeCheckHold hold(logger->holdSizeCheck);
        logger->log(QStringLiteral("Start rotating log files ..."), Info, function, __FILE__, __LINE__);
        const QString current = logger->getLogFileName(noSuffix);
        logger->removeLastFile();
        for (unsigned int i = 0;; ++i) {
            const unsigned int count = logger->maxLogFiles;
            if (i >= count)
                break;
            const unsigned int k = count - i;
            const QString from = logger->getLogFileName(rotatedSuffix(k));
            const QString to = logger->getLogFileName(rotatedSuffix(k + 1));
            if (QFile::exists(from)) {
                logger->log(QStringLiteral("Rename ") + from + QStringLiteral(" to ") + to, Info, function,
                            __FILE__, __LINE__);
                QFile::rename(from, to); // never overwrites; a failure is not reported
            }
        }
        // No record from here on: log() would wait for this token.
        const SemaphoreGuard writing(semaphoreLogFileWriting);
        QFile::rename(current, logger->getLogFileName(rotatedSuffix(1)));
        writeHeader(current, O_APPEND, logger->logFileHeader);
        logger->linesSinceCheck = 0;
        return true;
    } catch (const std::exception &error) {
        logger->log(QStringLiteral("Exception  ") + QString::fromUtf8(error.what()), Exception, function,
                    __FILE__, __LINE__);
        return false;
    }
}

} // namespace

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
    classlogs *const logger = processLogger();
    try {
        logger->log(QStringLiteral("Inititializing log file"), Info, QStringLiteral("_initLogFile"), __FILE__,
                    __LINE__);
        if (!QDir(logger->logFolderName).exists())
            QDir().mkdir(logger->logFolderName);
        logger->checkFile();
        return true;
    } catch (const std::exception &error) {
        logger->logException("_initLogFile", error, __FILE__, __LINE__);
        return false;
    }
}

bool classlogs::initFile()
{
    classlogs *const logger = processLogger();
    try {
        const QString name = logger->getLogFileName(noSuffix);
        if (QFile::exists(name))
            return false;
        const SemaphoreGuard writing(semaphoreLogFileWriting);
        writeHeader(name, O_APPEND, logger->logFileHeader);
        return true; // also when the open failed: the file was missing
    } catch (const std::exception &error) {
        logger->logException("initFile", error, __FILE__, __LINE__);
        return false;
    }
}

void classlogs::fileSink(const char *line, int length)
{
    // Under contention each record waits for the others' open, write and
    // close, a few microseconds each; polling that long lets the records of
    // several threads come out at the rate of one, and a thread that logs now
    // and then gets its turn at once in place of after another's burst.
    // Longer waits (a rotation's swap, slow storage) sleep as before.
    const SemaphoreGuard writing(semaphoreLogFileWriting, std::chrono::microseconds(50));
    writeToFile(sinkPath(this), O_APPEND, line, length);
    // Counted whether or not the file could be written.
    if (!holdSizeCheck.load(std::memory_order_relaxed))
        linesSinceCheck.fetch_add(1, std::memory_order_relaxed);
}

void classlogs::sizeCheckTrigger(int interval)
{
    if (linesSinceCheck.load(std::memory_order_relaxed) <= interval)
        return;
    // A rotation, purge or mail of this thread logs records of its own; a check
    // started from one of them would wait for the rotation token this thread
    // holds. The count stays as it is, so the first record after the hold
    // starts the check.
    if (holdSizeCheck || detail::threadHolds(detail::HoldsRotation))
        return;
    linesSinceCheck = 0;
    checkFile();
}

bool classlogs::checkFile()
{
    classlogs *const logger = processLogger();
    try {
        if (!logger->initFile() && currentFileOversized(logger))
            rotate(logger, true);
        return true;
    } catch (const std::exception &error) {
        logger->logException("checkFile", error, __FILE__, __LINE__);
        return false;
    }
}

bool classlogs::rollingFile()
{
    return rotate(processLogger(), false);
}

bool classlogs::removeLastFile()
{
    classlogs *const logger = processLogger();
    try {
        const QString name = logger->getLogFileName(rotatedSuffix(logger->maxLogFiles));
        if (!QFile::exists(name))
            return false;
        logger->log(QStringLiteral("Delete ") + name, Info, QStringLiteral("removeLastFile"), __FILE__, __LINE__);
        QFile::remove(name);
        return true;
    } catch (const std::exception &error) {
        logger->logException("removeLastFile", error, __FILE__, __LINE__);
        return false;
    }
}

bool classlogs::emptyLogFile()
{
    classlogs *const logger = processLogger();
    try {
        const QString name = logger->getLogFileName(noSuffix);
        if (!QFile::exists(name))
            return true;
        {
            const SemaphoreGuard writing(semaphoreLogFileWriting);
            if (!writeHeader(name, O_TRUNC, logger->logFileHeader))
                return false;
        }
        logger->log(QStringLiteral("Empty logfile completed succesfully"), Info, QStringLiteral("emptyLogFile"),
                    __FILE__, __LINE__);
        return true;
    } catch (const std::exception &error) {
        logger->logException("emptyLogFile", error, __FILE__, __LINE__);
        return true;
    }
}

bool classlogs::deleteRotationFiles()
{
    classlogs *const logger = processLogger();
    try {
        // Left in reverse: the size-check hold first, then the token.
        const SemaphoreGuard rotation(semaphoreLogRotation);
        const SizeCheckHold hold(logger->holdSizeCheck);
        const QString function = QStringLiteral("deleteRotationFiles");
        for (const QString &path : rotatedFilePaths(logger)) {
            // "%1/%2" of the folder's absolute path and the entry's name.
            const QLatin1String text = QFile::remove(path) ? QLatin1String("SUCCESFULLY REMOVED ")
                                                           : QLatin1String("FAILED REMOVING ");
            logger->log(text + path + QLatin1Char('\n'), Info, function, __FILE__, __LINE__);
        }
        return true;
    } catch (const std::exception &error) {
        logger->logException("deleteRotationFiles", error, __FILE__, __LINE__);
        return false;
    }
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
        // The previous socket is kept, a child of the logger until it goes.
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
        // The current file as named, then the rotated ones by absolute path.
        QStringList logFiles{logger->getLogFileName(QString())};
        for (const QString &path : rotatedFilePaths(logger)) {
            const QFileInfo info(path);
            if (info.exists())
                logFiles << info.absoluteFilePath();
        }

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
