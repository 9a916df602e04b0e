// SPDX-License-Identifier: MIT
#include "upload/uploader.h"

#include <liblogs/classlogs.h>

#include "upload/uploadfiles.h"
#include "upload/uploadjob.h"
#include "upload/uploadtext.h"

#include <QMutexLocker>
#include <QObject>
#include <QThread>

namespace utility {
namespace logs {
namespace detail {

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
    // Outside the lock: the listing reads the logger's settings.
    const QStringList paths = logFilesToUpload(logger);
    QMutexLocker lock(&mutex);
    if (link && !link->done)
        return;
    if (!worker) {
        worker = new QThread;
        worker->setObjectName(QStringLiteral("liblogs upload"));
        anchor = new QObject;
        anchor->moveToThread(worker);
        worker->start();
    }
    link = std::make_shared<UploadLink>(&logger);
    QObject *const parent = anchor;
    const std::shared_ptr<UploadLink> l = link;
    const UploadSettings s = settings;
    const UploadPolicy p = policy;
    QMetaObject::invokeMethod(
        parent, [parent, l, s, p, paths] { (new UploadJob(s, p, paths, l, parent))->start(); }, Qt::QueuedConnection);
}

void Uploader::stop(classlogs *reportTo)
{
    QMutexLocker lock(&mutex);
    if (!worker)
        return;
    const std::shared_ptr<UploadLink> l = std::move(link);
    const bool wasUnderWay = l && l->end();
    QObject *const a = anchor;
    // In the worker: the jobs go (a job's manager aborts its replies), then
    // the thread.
    QMetaObject::invokeMethod(
        a,
        [a] {
            const QObjectList jobs = a->children();
            qDeleteAll(jobs);
            QThread::currentThread()->quit();
        },
        Qt::QueuedConnection);
    if (worker->wait(uploadStopMsecs)) {
        delete anchor;
        delete worker;
    } else {
        // Nothing in it refers to the logger any more; a running QThread
        // must not be deleted.
        anchor->deleteLater();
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

} // namespace detail
} // namespace logs
} // namespace utility
