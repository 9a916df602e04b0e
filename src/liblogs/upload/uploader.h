// SPDX-License-Identifier: MIT
#pragma once

// The logger's upload of its log files over HTTP(S): the settings of the next
// request, the worker thread "liblogs upload" in which every request runs
// (uploadjob.h), and the hand-back of statuses and progress, queued to the
// logger's thread. Private: not installed.
//
// One request at a time: a request made while one is under way is dropped,
// as a mail is. The thread starts with the first request and ends with
// stop(), which stopLogging, the logger's end and the process's exit call
// (sync/processends.h): within uploadStopMsecs, without a queued call.
//
// Lock contract: Uploader::mutex and UploadLink::mutex are leaves (rank
// "leaf" of the table in classlogs_p.h); nothing is called while they are
// held but posting an event. The worker takes semaphoreLogRotation and the
// folder lock (uploadfiles.h), and never calls log().

#include "sync/processends.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <atomic>
#include <memory>

class QObject;
class QThread;

namespace utility {
namespace logs {
class classlogs;
namespace detail {

// The bound of stop(): the request under way and the thread have ended by then.
constexpr int uploadStopMsecs = 2000;

struct UploadSettings
{
    QUrl url;
    QList<QPair<QByteArray, QByteArray>> headers;
    QString formField; // empty: PUT
    QString caCertificates;
    bool removeSent = false;
};

// How a request retries. Tests shorten the waits.
struct UploadPolicy
{
    int attempts = 6; // per file
    int firstBackoffMsecs = 500;
    int maxBackoffMsecs = 30000;
    // A longer Retry-After fails the request instead of holding it.
    qint64 maxRetryAfterMsecs = 120000;
    // A transfer with no progress for this long is a connection failure.
    int transferTimeoutMsecs = 30000;
};

// What the logger's side and the job in the worker share about one request.
struct UploadLink
{
    explicit UploadLink(classlogs *logger) : logger(logger) { }

    // Both post only while the request has not been ended: nothing reaches a
    // logger that is going. The final status also marks the request done.
    void postProgress(qint64 sent, qint64 total);
    void postFinal(const QString &status);
    // The logger's side: nothing more is posted; true when the request was
    // still under way.
    bool end();

    classlogs *const logger;
    std::atomic<bool> stop{false}; // the job stops where it waits
    std::atomic<bool> done{false};
    std::atomic<int> sent{0};
    std::atomic<int> total{0};

private:
    QMutex mutex;
    bool ended = false;
};

class Uploader : public EndParticipant
{
public:
    Uploader() = default;
    // Ends a request under way without a status.
    ~Uploader()
    {
        unlistFromEnds(this);
        stop(nullptr);
    }
    Uploader(const Uploader &) = delete;
    Uploader &operator=(const Uploader &) = delete;

    void setTarget(const QUrl &url, const QList<QPair<QByteArray, QByteArray>> &headers);
    void setFormField(const QString &field);
    void setCaCertificates(const QString &file);
    void setRemoveSent(bool enabled);

    // The logger's files with the settings as they are now, in the worker;
    // dropped while a request is under way.
    void request(classlogs &logger);
    // Ends the request under way and the thread within uploadStopMsecs; with
    // a logger, the request's status "Upload stopped: ..." is posted to it.
    void stop(classlogs *reportTo);
    bool busy();
    // The exit: stop() without a status.
    void processEnds(ProcessEnd end) override;

    UploadPolicy policy;

private:
    QMutex mutex;
    UploadSettings settings;
    QThread *worker = nullptr;
    QObject *anchor = nullptr; // lives in worker, parent of the jobs; deleted by worker's end
    std::shared_ptr<UploadLink> link;
};

} // namespace detail
} // namespace logs
} // namespace utility
