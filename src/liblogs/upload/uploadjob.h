// SPDX-License-Identifier: MIT
#pragma once

// One upload request, in the worker thread "liblogs upload": the files
// opened, then sent one at a time through a QNetworkAccessManager of the
// request's own (PUT of each file, or a POST of a form with it), each retried
// after a connection failure or a 429, 502, 503 or 504 reply, and taken as
// sent (and, where asked, removed) after a whole 2xx reply only. Each file is
// sent until it is taken once: nothing is sent again after its 2xx. The
// request ends with one status (UploadLink::postFinal), or when the job is
// deleted (stop), which aborts what is under way. Private: not installed.

#include "upload/uploader.h"
#include "upload/uploadfiles.h"

#include <QNetworkRequest>
#include <QObject>
#include <QSet>
#include <QSslConfiguration>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;

namespace utility {
namespace logs {
namespace detail {

class UploadJob : public QObject
{
public:
    UploadJob(const UploadSettings &settings, const UploadPolicy &policy, const QStringList &paths,
              std::shared_ptr<UploadLink> link, QObject *parent);
    ~UploadJob() override;

    void start();

private:
    void sendFile();
    void replied();
    void retryOrFail(const QString &why, qint64 retryAfter);
    void fail(const QString &why);
    void finish(const QString &status);
    void progress(qint64 fileBytes, bool force);
    QNetworkRequest requestFor(const QUrl &url) const;
    QString describe(int error, int status, const QString &reason, const QString &errorText) const;

    const UploadSettings settings;
    const UploadPolicy policy;
    const QStringList paths;
    const std::shared_ptr<UploadLink> link;
    const bool put;
    bool secure = false;
    QSslConfiguration tls;
    QNetworkAccessManager *manager = nullptr;
    std::vector<UploadFile> files;
    size_t index = 0;
    int failures = 0; // of the file being sent
    QNetworkReply *reply = nullptr;
    FileSlice *slice = nullptr;
    QStringList sslErrors;
    QTimer retryTimer;
    qint64 doneBytes = 0;
    qint64 totalBytes = 0;
    qint64 reported = -1;
    QSet<quint64> socketsBefore; // the process's sockets before the request
    bool lowDelayLooked = false; // for the reply under way
};

} // namespace detail
} // namespace logs
} // namespace utility
