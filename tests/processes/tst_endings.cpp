// SPDX-License-Identifier: MIT
// Every way an application ends, with each feature on, as child processes
// (endingschild.cpp loading endingsapp.cpp): the feature's thread ran until
// the ending, the child ends within the feature's bound, spends little CPU
// meanwhile (no spin), leaves no thread behind (its own look at
// /proc/self/task at the very end), has the library unmapped after dlclose
// and the crash handlers gone with their logger, and its records are in its
// log file and, as far as the feature lets them, at the collector or the
// mail and upload servers.
#include "collectorsupport.h"
#include "emulation.h"
#include "file/compression.h"
#include "smtppeer.h"
#include "sync/tsanannotations.h"
#include "testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <vector>

using namespace utility::logs;

namespace {

// What the child's stop of the stream may take (setSyslogStopTimeout).
constexpr int stopMsecs = 1000;
constexpr int recordCount = 20;

enum Feature {
    StreamConnected,     // a collector that reads everything
    StreamConnecting,    // a collector whose address never answers
    StreamCollectorGone, // a collector that goes away after ten records
    MailIdle,            // a background mail sent; its thread waits for the next
    MailMidway,          // a background mail whose server stalls after the message
    UploadIdle,          // an upload done; its thread waits for the next
    UploadMidway,        // an upload whose server never answers
    FileKeptOpen,        // the kept-open file after two rotations, with its closer thread
    CrashRecords,        // the crash records' handlers installed
    ArchiveIdle,         // the storage budget's worker, waiting after its pass
    ArchiveMidway,       // rotated files being compressed when the ending comes
    AsyncQueued,         // the asynchronous file sink with records queued when the ending comes
};

const char *featureArgument(Feature feature)
{
    switch (feature) {
    case StreamConnected: return "stream-connected";
    case StreamConnecting: return "stream-connecting";
    case StreamCollectorGone: return "stream-collector-gone";
    case MailIdle: return "mail-idle";
    case MailMidway: return "mail-mid";
    case UploadIdle: return "upload-idle";
    case UploadMidway: return "upload-mid";
    case FileKeptOpen: return "file-kept-open";
    case CrashRecords: return "crash-records";
    case ArchiveIdle: return "archive-idle";
    case ArchiveMidway: return "archive-mid";
    case AsyncQueued: return "async-queued";
    }
    return "";
}

bool isStream(Feature feature)
{
    return feature == StreamConnected || feature == StreamConnecting || feature == StreamCollectorGone;
}

// The thread the feature runs while the application works ("_" for blanks).
QByteArray featureThread(Feature feature)
{
    if (isStream(feature))
        return "liblogs_syslog";
    if (feature == MailIdle || feature == MailMidway)
        return "liblogs_mail";
    if (feature == UploadIdle || feature == UploadMidway)
        return "liblogs_upload";
    if (feature == FileKeptOpen)
        return "liblogs_closer";
    if (feature == ArchiveIdle || feature == ArchiveMidway)
        return "liblogs_archive";
    if (feature == AsyncQueued)
        return "liblogs_file";
    return QByteArray();
}

// How long the end may take beyond a slow machine's slack: the stream sends
// its queue for up to its stop time-out; the others wait for nothing that
// takes time (a mail under way is cut off, a compression dropped; the
// asynchronous sink's queue, a few thousand records, is written in
// milliseconds, far within its 5 s bound).
int featureStopMsecs(Feature feature)
{
    return isStream(feature) ? stopMsecs : 0;
}

// The endings in which the logger is deleted before the process ends.
bool loggerDeleted(const QString &ending)
{
    return ending != QLatin1String("never-deleted") && ending != QLatin1String("exit-in-slot");
}

// The records the collector must hold, by their numbers.
QByteArrayList expectedAtCollector(Feature feature)
{
    QByteArrayList texts;
    const int count = feature == StreamConnected ? recordCount : feature == StreamCollectorGone ? 10 : 0;
    for (int n = 0; n < count; ++n)
        texts << "ending record " + QByteArray::number(n);
    return texts;
}

// A mail server without AUTH: the idle mail is taken; the midway one's
// message is read and never answered.
SmtpPeer::Script mailScript(Feature feature)
{
    SmtpPeer::Script script{
        SmtpPeer::onConnect("220 peer.example ESMTP\r\n"),
        SmtpPeer::onLine("250 peer.example\r\n"),
        SmtpPeer::onLine("250 2.1.0 Ok\r\n"),
        SmtpPeer::onLine("250 2.1.5 Ok\r\n"),
        SmtpPeer::onLine("354 go ahead\r\n"),
    };
    if (feature == MailIdle)
        script << SmtpPeer::onData("250 2.0.0 queued\r\n") << SmtpPeer::onLineClose({"221 Bye\r\n"});
    return script;
}

// A plain HTTP server for the upload, in the test's thread: it answers each
// request with 201 once its body has arrived, or reads it and never answers.
class HttpPeer
{
public:
    explicit HttpPeer(bool answering) : answering(answering)
    {
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { take(socket); });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, [this] { ++closed; });
            }
        });
    }
    bool listen() { return server.listen(QHostAddress::LocalHost); }
    quint16 port() const { return server.serverPort(); }

    QByteArrayList requestLines; // "PUT /up/logging.log HTTP/1.1" of each whole request
    int closed = 0;

private:
    void take(QTcpSocket *socket)
    {
        QByteArray &buffer = pending[socket];
        buffer += socket->readAll();
        for (;;) {
            const int headEnd = buffer.indexOf("\r\n\r\n");
            if (headEnd < 0)
                return;
            const QByteArray head = buffer.left(headEnd).toLower();
            const int at = head.indexOf("content-length:");
            const qint64 length
                = at < 0 ? 0 : head.mid(at + 15, head.indexOf('\r', at) - at - 15).trimmed().toLongLong();
            if (buffer.size() < headEnd + 4 + length)
                return;
            requestLines << buffer.left(buffer.indexOf("\r\n"));
            buffer.remove(0, int(headEnd + 4 + length));
            if (answering)
                socket->write("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
        }
    }

    QTcpServer server;
    const bool answering;
    QHash<QTcpSocket *, QByteArray> pending;
};

struct ChildReport
{
    qint64 beginMsecs = -1;
    qint64 beginCpu = -1;
    QByteArray threadsAtBegin;
    qint64 endMsecs = -1;
    qint64 endCpu = -1;
    int threadsAtStart = -1;
    int threadsAtEnd = -1;
    QByteArray threadNames;
    int mapped = -1;
    int segvHandlerInLibrary = -1;
    int queued = -1;                      // records logged into the asynchronous sink's queue
    int writtenAtBegin = -1;              // of them, in the file when the ending came
    int rotatedFiles = 0;                 // the rotated files made for compression
    int rotatedRecords = 0;               // and the records of each
    int writtenAfterApplication = -1;     // lines of the record logged after the application's end
    int asyncThreadAfterApplication = -1; // whether "liblogs file" ran then
};

struct FolderState
{
    QString failure; // empty: every rotated record exactly once, every file whole
    int temporaries = 0;
    int compressed = 0;
};

// The rotated files of "archive-mid" (endingsapp.cpp's fillRotated), plain
// or compressed: each record exactly once.
FolderState examineRotated(const QString &folder, int files, int records)
{
    FolderState state;
    std::vector<std::vector<int>> seen(size_t(files + 1), std::vector<int>(size_t(records), 0));
    const QDir dir(folder);
    for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (name.endsWith(QLatin1String(".liblogs-tmp"))) {
            ++state.temporaries;
            continue;
        }
        if (!name.startsWith(QLatin1String("logging.")) || name == QLatin1String("logging.log"))
            continue;
        QByteArray bytes = testsupport::readFile(dir.filePath(name));
        if (name.endsWith(QLatin1String(".gz"))) {
            ++state.compressed;
            QByteArray plain;
            if (!detail::decodeAll(detail::Codec::Gzip, bytes, plain)) {
                state.failure += name + QStringLiteral(" does not decode; ");
                continue;
            }
            bytes = plain;
        }
        for (const QByteArray &line : bytes.split('\n')) {
            const int at = line.indexOf("] rotated f");
            if (at < 0)
                continue;
            const QList<QByteArray> words = line.mid(at + 11).split(' ');
            const int file = words.value(0).toInt();
            const int n = words.value(1).mid(1).toInt();
            if (file >= 1 && file <= files && n >= 0 && n < records)
                ++seen[size_t(file)][size_t(n)];
        }
    }
    for (int file = 1; file <= files; ++file) {
        for (int n = 0; n < records; ++n) {
            if (seen[size_t(file)][size_t(n)] != 1) {
                state.failure
                    += QStringLiteral("f%1 r%2 seen %3 times; ").arg(file).arg(n).arg(seen[size_t(file)][size_t(n)]);
                return state;
            }
        }
    }
    return state;
}

// Runs the endings' child to its end; false with why when it did not end
// well within hardMsecs.
bool runChild(const QStringList &arguments, int hardMsecs, QString &why)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::SeparateChannels);
    testsupport::startBuiltExecutable(child, QStringLiteral(LIBLOGS_ENDINGS_CHILD),
                                      QStringList(QStringLiteral(LIBLOGS_ENDINGS_APP)) + arguments);
    if (!child.waitForStarted(60000) || !child.waitForFinished(hardMsecs)) {
        child.kill();
        child.waitForFinished(10000);
        why = QStringLiteral("not ended: ") + QString::fromUtf8(child.readAllStandardError());
        return false;
    }
    why = QString::fromUtf8(child.readAllStandardError());
    return child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
}

ChildReport parseReport(const QByteArray &errors)
{
    ChildReport report;
    for (const QByteArray &line : errors.split('\n')) {
        const QList<QByteArray> words = line.split(' ');
        if (words.value(0) == "start" && words.size() >= 3) {
            report.threadsAtStart = words[2].toInt();
        } else if (words.value(0) == "begin" && words.size() >= 5) {
            report.beginMsecs = words[1].toLongLong();
            report.beginCpu = words[2].toLongLong();
            report.threadsAtBegin = words[4];
        } else if (words.value(0) == "queued" && words.size() >= 3) {
            report.queued = words[1].toInt();
            report.writtenAtBegin = words[2].toInt();
        } else if (words.value(0) == "after-application" && words.size() >= 3) {
            report.writtenAfterApplication = words[1].toInt();
            report.asyncThreadAfterApplication = words[2].toInt();
        } else if (words.value(0) == "rotated" && words.size() >= 3) {
            report.rotatedFiles = words[1].toInt();
            report.rotatedRecords = words[2].toInt();
        } else if (words.value(0) == "end" && words.size() >= 10) {
            report.endMsecs = words[1].toLongLong();
            report.endCpu = words[2].toLongLong();
            report.threadsAtEnd = words[4].toInt();
            report.threadNames = words[5];
            report.mapped = words[7].toInt();
            report.segvHandlerInLibrary = words[9].toInt();
        }
    }
    return report;
}

} // namespace

class tst_Endings : public QObject
{
    Q_OBJECT

private slots:
    void endsBoundedAndClean_data();
    void endsBoundedAndClean();
};

void tst_Endings::endsBoundedAndClean_data()
{
    QTest::addColumn<QString>("ending");
    QTest::addColumn<int>("feature");
    // The endings, as endingsapp.cpp carries them out.
    const QStringList endings = {
        QStringLiteral("child-of-application"), // createInstance(&app): deleted by ~QCoreApplication
        QStringLiteral("deleted-after-exec"),
        QStringLiteral("deleted-from-thread"),
        QStringLiteral("never-deleted"),    // left to the process's exit and static destruction
        QStringLiteral("quit-from-thread"), // QCoreApplication::exit from a thread of the application's
        QStringLiteral("exit-in-slot"),     // std::exit: the application object is never destroyed
        QStringLiteral("dlclose"),          // the library unloaded after its logger is gone
    };
    // Each feature that has threads or an end of its own. A new one adds a
    // Feature, its argument, its thread, its set-up in endingsapp.cpp's
    // setUp() and what must arrive (expectedAtCollector, or a check of its
    // own after the common ones in endsBoundedAndClean).
    const QList<Feature> features
        = {StreamConnected, StreamConnecting, StreamCollectorGone, MailIdle,    MailMidway,    UploadIdle,
           UploadMidway,    FileKeptOpen,     CrashRecords,        ArchiveIdle, ArchiveMidway, AsyncQueued};
    for (const QString &ending : endings) {
        for (Feature feature : features)
            QTest::addRow("%s, %s", qPrintable(ending), featureArgument(feature)) << ending << int(feature);
    }
}

void tst_Endings::endsBoundedAndClean()
{
    QFETCH(QString, ending);
    QFETCH(int, feature);
    const Feature what = Feature(feature);
#ifdef LIBLOGS_TSAN
    // Their workers are driven by calls posted across threads, whose
    // synchronisation lies inside QtCore and GLib, which are not
    // instrumented: ThreadSanitizer would report Qt's hand-over, not ours.
    if (what == MailIdle || what == MailMidway || what == UploadIdle || what == UploadMidway)
        QSKIP("posted calls across threads: QtCore's and GLib's synchronisation is invisible to ThreadSanitizer");
#endif
    const bool emulated = testsupport::underEmulator();
    // What a slow machine (a sanitizer, qemu) adds to the stop and to the
    // CPU time of the end; below 2 s where the feature waits for nothing, so
    // that the background mail's old end (a 2 s wait for an event never
    // delivered) fails.
    const int slackMsecs = emulated ? 8000 : isStream(what) ? 2000 : 1500;
    const int cpuAllowanceMsecs = emulated ? 1500 : 300;
    const int hardMsecs = emulated ? 120000 : 30000;

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    testsupport::FrameCollector collector;
    testsupport::SilentPort silent;
    SmtpPeer mailPeer({mailScript(what)});
    quint16 port = 0;
    if (what == StreamConnecting) {
        port = silent.port;
        QVERIFY(port != 0);
    } else if (isStream(what)) {
        QVERIFY(collector.listen());
        port = collector.port;
    } else if (what == MailIdle || what == MailMidway) {
        QVERIFY(mailPeer.listen());
        port = mailPeer.port();
    }
    HttpPeer httpPeer(what == UploadIdle);
    if (what == UploadIdle || what == UploadMidway) {
        QVERIFY(httpPeer.listen());
        port = httpPeer.port();
    }

    QProcess child;
    child.setProcessChannelMode(QProcess::SeparateChannels);
    testsupport::startBuiltExecutable(child, QStringLiteral(LIBLOGS_ENDINGS_CHILD),
                                      {QStringLiteral(LIBLOGS_ENDINGS_APP), ending,
                                       QString::fromLatin1(featureArgument(what)), QString::number(port), folder.path(),
                                       QString::number(stopMsecs)});
    QVERIFY2(child.waitForStarted(60000), qPrintable(child.errorString()));
    QElapsedTimer wall;
    wall.start();
    bool released = false;
    QByteArray errors;
    while (child.state() != QProcess::NotRunning && wall.elapsed() < hardMsecs) {
        if (what == StreamCollectorGone && !released && collector.messages.size() >= 10) {
            collector.close();
            child.write("go\n");
            released = true;
        }
        if (what == UploadMidway && !released && !httpPeer.requestLines.isEmpty()) {
            child.write("go\n");
            released = true;
        }
        QTest::qWait(5);
        errors += child.readAllStandardError();
    }
    if (child.state() != QProcess::NotRunning) {
        child.kill();
        child.waitForFinished(10000);
        QFAIL(
            qPrintable(QStringLiteral("still running after %1 ms: %2").arg(hardMsecs).arg(QString::fromUtf8(errors))));
    }
    errors += child.readAllStandardError();
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
             qPrintable(QStringLiteral("exit code %1: %2").arg(child.exitCode()).arg(QString::fromUtf8(errors))));

    const ChildReport report = parseReport(errors);
    QVERIFY2(report.beginMsecs >= 0 && report.endMsecs >= 0 && report.threadsAtStart > 0, errors.constData());
    // The feature ran its thread until the ending came.
    if (!featureThread(what).isEmpty())
        QVERIFY2(report.threadsAtBegin.contains(featureThread(what)), report.threadsAtBegin.constData());
    const qint64 endWall = report.endMsecs - report.beginMsecs;
    const qint64 endCpu = report.endCpu - report.beginCpu;
    qInfo("end %lld ms, CPU %lld ms, threads %d (%s)", endWall, endCpu, report.threadsAtEnd,
          report.threadNames.constData());
    // Within the feature's bound: the stream's queue is sent or given up by
    // its stop time-out; nothing else waits (the background mail's end took
    // its whole 2 s wait when no event could be delivered).
    QVERIFY2(endWall <= featureStopMsecs(what) + slackMsecs, qPrintable(QString::number(endWall)));
    // No spin: a busy thread would spend about the wall time.
    QVERIFY2(endCpu <= endWall / 2 + cpuAllowanceMsecs,
             qPrintable(QStringLiteral("CPU %1 ms in %2 ms").arg(endCpu).arg(endWall)));
    // The threads it started with (an emulator's or a sanitizer's own), none of the library's.
    QVERIFY2(!report.threadNames.contains("liblogs"), report.threadNames.constData());
    // Qt's own threads are Qt's to end: Qt 5's bearer thread, which the
    // upload's network access manager starts, ends with the application
    // object, which std::exit never destroys; the D-Bus thread of its
    // NetworkManager plugin (where a bus answers) with QtDBus's globals; the
    // manager's HTTP thread, told to quit when the manager goes, on its own
    // time. (An unnamed QThread of the library's would read "QThread".)
    int qtThreads = 0;
    for (const QByteArray &name : report.threadNames.split(','))
        qtThreads += name.startsWith("Qt_") || name.startsWith("QDBus") || name.startsWith("QNetworkAccessM") ? 1 : 0;
    QVERIFY2(report.threadsAtEnd - qtThreads == report.threadsAtStart, report.threadNames.constData());
    if (ending == QLatin1String("dlclose")) {
        // Unmapped: nothing of the library (a GNU unique symbol, a thread's
        // destructor of its own) holds it, and the application lived on
        // after dlclose and ended cleanly.
        QVERIFY2(report.mapped == 0, errors.constData());
    }
    // The crash records' handlers go with their logger; while it lives they
    // stay, to the exit.
    const bool handlersExpected = what == CrashRecords && !loggerDeleted(ending);
    QCOMPARE(report.segvHandlerInLibrary, handlersExpected ? 1 : 0);

    const QByteArray file = testsupport::readFile(folder.filePath(QStringLiteral("logging.log")));
    for (int n = 0; n < recordCount; ++n)
        QVERIFY2(file.contains("[INFO ] ending record " + QByteArray::number(n) + '\n'), file.constData());

    QByteArrayList arrived;
    for (const QByteArray &message : collector.messages) {
        const QByteArray text = testsupport::syslogMessageText(message);
        if (text.startsWith("ending record "))
            arrived << text;
    }
    QCOMPARE(arrived, expectedAtCollector(what));
    QVERIFY(collector.malformed.isEmpty());

    if (what == AsyncQueued) {
        // Every record whose log() returned is in the file, once and in
        // order: the ending wrote what was queued (some were, when it came),
        // and removed the buffer.
        QVERIFY2(report.queued > 0 && report.writtenAtBegin < report.queued, errors.constData());
        int from = 0;
        for (int n = 0; n < report.queued; ++n) {
            const QByteArray line = "] queued record " + QByteArray::number(n) + '\n';
            const int at = file.indexOf(line, from);
            QVERIFY2(at >= 0,
                     qPrintable(QStringLiteral("record %1 of %2 missing or out of order (%3 in the file when "
                                               "the ending came)")
                                    .arg(n)
                                    .arg(report.queued)
                                    .arg(report.writtenAtBegin)));
            from = at + line.size();
        }
        QCOMPARE(file.count("] queued record "), report.queued);
        QCOMPARE(QDir(folder.path()).entryList({QStringLiteral(".liblogs-async.*")}, QDir::Files | QDir::Hidden),
                 QStringList());
        qInfo("%d records queued, %d of them in the file when the ending came", report.queued, report.writtenAtBegin);
        if (ending == QLatin1String("never-deleted")) {
            // The application object's end ended the sink: a record logged
            // after it was written by its caller.
            QVERIFY2(report.writtenAfterApplication == 1 && report.asyncThreadAfterApplication == 0,
                     errors.constData());
        }
    }
    if (what == ArchiveMidway) {
        // The compression under way was dropped: every rotated record once,
        // plain or compressed; a temporary file the ending left (none is
        // expected: the worker removes it) is the next start's to remove.
        QVERIFY2(report.rotatedFiles > 0 && report.rotatedRecords > 0, errors.constData());
        const FolderState ended = examineRotated(folder.path(), report.rotatedFiles, report.rotatedRecords);
        QVERIFY2(ended.failure.isEmpty(), qPrintable(ended.failure));
        qInfo("after the ending: %d temporary files, %d compressed", ended.temporaries, ended.compressed);
        QString why;
        QVERIFY2(runChild({QStringLiteral("next-start"), QString::fromLatin1(featureArgument(what)),
                           QStringLiteral("0"), folder.path(), QString::number(stopMsecs)},
                          hardMsecs, why),
                 qPrintable(why));
        const FolderState later = examineRotated(folder.path(), report.rotatedFiles, report.rotatedRecords);
        QVERIFY2(later.failure.isEmpty(), qPrintable(later.failure));
        QCOMPARE(later.temporaries, 0);
    }
    if (what == UploadIdle || what == UploadMidway) {
        QCOMPARE(httpPeer.requestLines, QByteArrayList{"PUT /up/logging.log HTTP/1.1"});
        // The midway upload's connection went with the ending.
        if (what == UploadMidway)
            QTRY_COMPARE_WITH_TIMEOUT(httpPeer.closed, 1, 10000);
    }
    if (what == MailIdle) {
        QVERIFY(mailPeer.received().contains("Subject: ending mail\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(mailPeer.closedConnections(), 1, 10000);
        QCOMPARE(mailPeer.stepsDone(), mailScript(what).size());
    } else if (what == MailMidway) {
        // The message arrived and was never answered: the end cut the
        // connection, no QUIT came.
        QTRY_COMPARE_WITH_TIMEOUT(mailPeer.closedConnections(), 1, 10000);
        QCOMPARE(mailPeer.stepsDone(), mailScript(what).size());
        QVERIFY(!mailPeer.received().contains("QUIT"));
    }
}

QTEST_GUILESS_MAIN(tst_Endings)

#include "tst_endings.moc"
