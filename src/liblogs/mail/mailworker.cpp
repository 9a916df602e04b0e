// SPDX-License-Identifier: MIT
#include "mail/mailworker.h"

#include "mail/smtpdialogue.h"
#include "sync/processends.h"
#include "sync/tsanannotations.h"

#include <liblogs/logtypes.h>
#include <liblogs/smtpmailer.h>

#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>
#include <QSemaphore>
#include <QTcpSocket>
#include <QThread>

#include <atomic>
#include <exception>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace utility {
namespace logs {
namespace detail {

namespace {

// QtCore delivers events, deleteLater's among them, only while an
// application object exists (in Qt 5 and 6 alike).
bool eventsDelivered()
{
    return QCoreApplication::instance() != nullptr;
}

// Once the first mail's connection made its Qt objects, the exit handler is
// registered again (it then runs before they go: a mail cut short at the exit
// still uses them).
std::atomic<bool> exitHandlerAfterConnection{false};

} // namespace

void ConnectionCut::watch(QTcpSocket *socket, const std::shared_ptr<ConnectionCut> &cut)
{
    QObject::connect(
        socket, &QAbstractSocket::connected, socket,
        [cut, socket] {
            QMutexLocker lock(&cut->mutex);
            cut->drop();
            cut->connection = ::fcntl(int(socket->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
            if (cut->done && cut->connection >= 0)
                ::shutdown(cut->connection, SHUT_RDWR);
            registerExitHandlerOnce(exitHandlerAfterConnection);
        },
        Qt::DirectConnection);
}

void ConnectionCut::cut()
{
    QMutexLocker lock(&mutex);
    done = true;
    if (connection >= 0)
        ::shutdown(connection, SHUT_RDWR);
}

void ConnectionCut::release()
{
    QMutexLocker lock(&mutex);
    drop();
}

void ConnectionCut::drop()
{
    if (connection >= 0)
        ::close(connection);
    connection = -1;
}

// What the logger's thread and the worker share about one mailer.
struct MailWorker::Link
{
    QMutex mutex;
    bool ended = false;
    // The worker sits in a blocking wait while a mail is connected.
    const std::shared_ptr<ConnectionCut> connection = std::make_shared<ConnectionCut>();
    quint64 mail = 0; // the mail being sent, or the last one
    QSemaphore gone;  // released when the mailer is deleted
};

// The worker's thread: its event loop, then the deletion of a mailer that
// was ended while no event could be delivered (endMailer).
class MailThread : public QThread
{
public:
    MailThread() { setObjectName(QStringLiteral("liblogs mail")); }

    // The thread deletes mailer once its loop has ended.
    void deleteAtEnd(SmtpMailer *mailer)
    {
        const AnnotatedLocker lock(mutex);
        left = mailer;
    }

protected:
    void run() override
    {
        primeQtGlobals();
        exec();
        SmtpMailer *mailer;
        {
            const AnnotatedLocker lock(mutex);
            mailer = left;
            left = nullptr;
        }
        delete mailer;
    }

private:
    QMutex mutex;
    SmtpMailer *left = nullptr;
};

MailWorker::MailWorker(QObject *receiver) : receiver(receiver), worker(new MailThread) { }

MailWorker::~MailWorker()
{
    if (mailer)
        endMailer(mailWorkerWaitMsecs);
    worker->quit();
    if (worker->wait(mailWorkerWaitMsecs)) {
        delete worker;
        return;
    }
    // Still inside a mail (a connection attempt cannot be cut short): it ends
    // within the mailer's own time limits, and nothing in it refers to the
    // logger any more. A running QThread must not be deleted; without the
    // application object it is left as it is.
    QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
}

QThread *MailWorker::thread() const
{
    return worker;
}

void MailWorker::adopt(SmtpMailer *adopted, StatusHandler onStatus, ProgressHandler onProgress)
{
    if (!worker->isRunning())
        worker->start();
    mailer = adopted;
    link = std::make_shared<Link>();
    const std::shared_ptr<Link> l = link;
    QObject *const target = receiver;

    // These run in the worker, directly inside the mailer's signals. Nothing
    // is posted once the mailer has been ended, so nothing reaches a logger
    // that is gone.
    // The socket of the mailer's security, made now: the one watched is the
    // one its mails use.
    QTcpSocket *const socket = adopted->socketForMail();
    ConnectionCut::watch(socket, l->connection);
    QObject::connect(
        adopted, &SmtpMailer::status, adopted,
        [l, target, onStatus](const QString &status) {
            QMutexLocker lock(&l->mutex);
            if (l->ended)
                return;
            const quint64 mail = l->mail;
            QMetaObject::invokeMethod(
                target, [onStatus, mail, status] { onStatus(mail, status); }, Qt::QueuedConnection);
        },
        Qt::DirectConnection);
    QObject::connect(
        adopted, &SmtpMailer::mailProgress, adopted,
        [l, target, onProgress](qint64 sent, qint64 total) {
            QMutexLocker lock(&l->mutex);
            if (!l->ended)
                QMetaObject::invokeMethod(
                    target, [onProgress, sent, total] { onProgress(sent, total); }, Qt::QueuedConnection);
        },
        Qt::DirectConnection);
    QObject::connect(adopted, &QObject::destroyed, [l] { l->gone.release(); });
    adopted->moveToThread(worker);
}

void MailWorker::send(quint64 mail, const MailRequest &request, std::function<void()> done)
{
    const std::shared_ptr<Link> l = link;
    SmtpMailer *const m = mailer;
    QMetaObject::invokeMethod(
        m,
        [l, m, mail, request, done] {
            bool ended;
            {
                QMutexLocker lock(&l->mutex);
                ended = l->ended;
                l->mail = mail;
            }
            if (!ended) {
                try {
                    m->sendMail(request.subject, request.body, request.logFiles, request.addFiles, request.to,
                                request.from);
                } catch (const std::exception &error) {
                    // No caller to pass it to: the mail has failed.
                    Q_EMIT m->status(
                        smtp::statusLine(QStringLiteral("Failed to send message: ") + QString::fromUtf8(error.what())));
                }
                l->connection->release();
            }
            done();
        },
        Qt::QueuedConnection);
}

bool MailWorker::endMailer(int msecs)
{
    if (!mailer)
        return true;
    const std::shared_ptr<Link> l = std::move(link);
    {
        QMutexLocker lock(&l->mutex);
        l->ended = true;
    }
    l->connection->cut();
    SmtpMailer *const ending = mailer;
    mailer = nullptr;
    if (eventsDelivered()) {
        // Deleted in its own thread, after the mail it is in (now cut short).
        ending->deleteLater();
        return l->gone.tryAcquire(1, msecs);
    }
    // No queued call: the thread's loop ends (also from inside a mail's
    // wait, which the cut has ended) and the thread deletes the mailer.
    worker->deleteAtEnd(ending);
    worker->quit();
    worker->wait(msecs);
    return l->gone.tryAcquire(1, 0);
}

} // namespace detail
} // namespace logs
} // namespace utility
