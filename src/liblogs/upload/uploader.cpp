// SPDX-License-Identifier: MIT
#include "upload/uploader.h"

#include <liblogs/classlogs.h>

#include "sync/processends.h"
#include "upload/uploadfiles.h"
#include "upload/uploadjob.h"
#include "upload/uploadtext.h"

#include <QMutexLocker>
#include <QObject>
#include <QThread>

#include <atomic>

namespace utility {
namespace logs {
namespace detail {

// The worker's thread: its event loop, then the end of its jobs (their
// managers abort their replies) in the thread itself, however the loop was
// asked to end. No event is needed: the application object may be gone.
class UploadThread : public QThread
{
public:
    explicit UploadThread(QObject *anchor) : anchor(anchor) { setObjectName(QStringLiteral("liblogs upload")); }

protected:
    void run() override
    {
        primeQtGlobals();
        exec();
        delete anchor;
    }

private:
    QObject *const anchor;
};

namespace {

// Once the first request made its Qt objects in the worker, the exit handler
// is registered again (it then runs before they go).
std::atomic<bool> exitHandlerAfterRequest{false};

} // namespace

void UploadLink::postProgress(qint64 bytesSent, qint64 bytesTotal)
{
    QMutexLocker lock(&mutex);
    if (ended)
        return;
    classlogs *const target = logger;
    QMetaObject::invokeMethod(
        target, [target, bytesSent, bytesTotal] { Q_EMIT target->uploadProgress(bytesSent, bytesTotal); },
        Qt::QueuedConnection);
}

void UploadLink::postFinal(const QString &status)
{
    QMutexLocker lock(&mutex);
    // Done before the status arrives: its receiver may upload again.
    done = true;
    if (ended)
        return;
    classlogs *const target = logger;
    QMetaObject::invokeMethod(
        target, [target, status] { Q_EMIT target->statusUpload(status); }, Qt::QueuedConnection);
}

bool UploadLink::end()
{
    QMutexLocker lock(&mutex);
    stop = true;
    ended = true;
    return !done;
}

void Uploader::setTarget(const QUrl &url, const QList<QPair<QByteArray, QByteArray>> &headers)
{
    QMutexLocker lock(&mutex);
    settings.url = url;
    settings.headers = headers;
}

void Uploader::setFormField(const QString &field)
{
    QMutexLocker lock(&mutex);
    settings.formField = field;
}

void Uploader::setCaCertificates(const QString &file)
{
    QMutexLocker lock(&mutex);
    settings.caCertificates = file;
}

void Uploader::setRemoveSent(bool enabled)
{
    QMutexLocker lock(&mutex);
    settings.removeSent = enabled;
}

bool Uploader::busy()
{
    QMutexLocker lock(&mutex);
    return link && !link->done;
}

void Uploader::request(classlogs &logger)
{
    if (busy())
        return;
    // Before the lock: the exit holds the list while it stops this.
    enlistForEnds(this);
    // Outside the lock: the listing reads the logger's settings.
    const QStringList paths = logFilesToUpload(logger);
    QMutexLocker lock(&mutex);
    if (link && !link->done)
        return;
    if (!worker) {
        anchor = new QObject;
        worker = new UploadThread(anchor);
        anchor->moveToThread(worker);
        worker->start();
    }
    link = std::make_shared<UploadLink>(&logger);
    QObject *const parent = anchor;
    const std::shared_ptr<UploadLink> l = link;
    const UploadSettings s = settings;
    const UploadPolicy p = policy;
    QMetaObject::invokeMethod(
        parent,
        [parent, l, s, p, paths] {
            (new UploadJob(s, p, paths, l, parent))->start();
            registerExitHandlerOnce(exitHandlerAfterRequest);
        },
        Qt::QueuedConnection);
}

void Uploader::stop(classlogs *reportTo)
{
    QMutexLocker lock(&mutex);
    if (!worker)
        return;
    const std::shared_ptr<UploadLink> l = std::move(link);
    const bool wasUnderWay = l && l->end();
    // No queued call: the loop ends whether or not events can be delivered,
    // and the thread deletes its jobs as it ends (UploadThread).
    worker->quit();
    if (worker->wait(uploadStopMsecs)) {
        delete worker;
    } else {
        // Nothing in it refers to the logger any more; a running QThread
        // must not be deleted (without the application object it is left
        // as it is).
        QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    }
    anchor = nullptr;
    worker = nullptr;
    if (reportTo && wasUnderWay) {
        const QString status = upload::stoppedText(l->sent, l->total);
        QMetaObject::invokeMethod(
            reportTo, [reportTo, status] { Q_EMIT reportTo->statusUpload(status); }, Qt::QueuedConnection);
    }
}

void Uploader::processEnds(ProcessEnd end)
{
    if (end == ProcessEnd::ProcessExits)
        stop(nullptr);
}

} // namespace detail
} // namespace logs
} // namespace utility
