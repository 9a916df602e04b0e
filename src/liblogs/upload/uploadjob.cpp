// SPDX-License-Identifier: MIT
#include "upload/uploadjob.h"

#include "net/tlsconfiguration.h"
#include "upload/uploadsocket.h"
#include "upload/uploadtext.h"

#include <QDateTime>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslError>
#include <QSslSocket>

namespace utility {
namespace logs {
namespace detail {

namespace {

// Goes by the last suffix, in lower case: "app.log.1.gz" is gzip, "app.log.1" plain text.
QByteArray contentTypeOf(const QString &name)
{
    if (name.endsWith(QLatin1String(".gz")))
        return "application/gzip";
    if (name.endsWith(QLatin1String(".zst")))
        return "application/zstd";
    return "text/plain; charset=utf-8";
}

} // namespace

// An empty form field chooses PUT, one URL per file; otherwise each file is posted as a form. The
// choice holds for the whole job.
UploadJob::UploadJob(const UploadSettings &settings, const UploadPolicy &policy, const QStringList &paths,
                     std::shared_ptr<UploadLink> link, QObject *parent) :
    QObject(parent),
    settings(settings),
    policy(policy),
    paths(paths),
    link(std::move(link)),
    put(settings.formField.isEmpty())
{
    retryTimer.setSingleShot(true);
    // The timer leads back to sendFile with index unchanged, so a retry sends the same file again
    // from its start.
    connect(&retryTimer, &QTimer::timeout, this, &UploadJob::sendFile);
}

UploadJob::~UploadJob()
{
    // Its replies read the files, which go after this body.
    delete manager;
}

// Checks the target, headers and TLS before a file is opened or a connection made, so a bad
// setting ends the job with a status and nothing sent. Must run in the worker's thread, where the
// manager and its replies then live.
void UploadJob::start()
{
    const QString problem = upload::targetProblem(settings.url, put);
    if (!problem.isEmpty()) {
        finish(upload::failedText(problem));
        return;
    }
    for (const auto &header : settings.headers) {
        const QString bad = upload::headerProblem(header.first, header.second);
        if (!bad.isEmpty()) {
            finish(upload::failedText(bad));
            return;
        }
    }
    secure = settings.url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    if (secure) {
        if (!QSslSocket::supportsSsl()) {
            finish(upload::failedText(QStringLiteral("TLS is not available")));
            return;
        }
        const TlsConfiguration configuration = tlsConfiguration(settings.caCertificates);
        if (!configuration.error.isEmpty()) {
            finish(upload::failedText(configuration.error));
            return;
        }
        tls = configuration.configuration;
    }
    // False means the request was stopped. No status is posted from here, and the job stays until
    // its parent is deleted at the thread's end.
    if (!openLogFiles(paths, files, link->stop))
        return;
    // Counts the files that were opened, which may be fewer than the paths listed.
    link->total = int(files.size());
    for (const UploadFile &file : files)
        totalBytes += file.size;
    // Taken before the manager exists, so none of its connections is in this list when setLowDelay
    // gets it.
    socketsBefore = openSockets();
    manager = new QNetworkAccessManager(this);
    progress(0, true);
    sendFile();
}

QNetworkRequest UploadJob::requestFor(const QUrl &url) const
{
    QNetworkRequest request(url);
    // A redirect is never followed: it could lead to plain HTTP, and a PUT's
    // body would have to be sent again to a place nobody configured.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // HTTP/1.1, the form every back end takes and the one tested.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setTransferTimeout(policy.transferTimeoutMsecs);
    // Qt reports upload progress at most every 100 ms otherwise; progress()
    // keeps to its own steps.
    request.setAttribute(QNetworkRequest::EmitAllUploadProgressSignalsAttribute, true);
    if (secure)
        request.setSslConfiguration(tls);
    for (const auto &header : settings.headers)
        request.setRawHeader(header.first, header.second);
    return request;
}

// Starts one attempt for the file at index and returns; replied() carries on from there, to the
// next file, a retry or the end. So one file is under way at a time, in the order of the list.
void UploadJob::sendFile()
{
    if (link->stop)
        return;
    // Also reached at once when no file could be opened: the request then completes with 0 files.
    if (index >= files.size()) {
        progress(0, true);
        finish(upload::completeText(int(files.size())));
        return;
    }
    const UploadFile &file = files[index];
    sslErrors.clear();
    if (put) {
        QNetworkRequest request = requestFor(upload::fileUrl(settings.url, file.name));
        // A Content-Type among the configured headers wins over the one guessed from the name.
        if (!request.hasRawHeader("Content-Type"))
            request.setHeader(QNetworkRequest::ContentTypeHeader, contentTypeOf(file.name));
        request.setHeader(QNetworkRequest::ContentLengthHeader, file.size);
        // Each attempt gets a new slice, which starts at offset 0 with no short read noted. It
        // needs a parent afterwards, as the reply reads from it and is made only by the call
        // below.
        slice = new FileSlice(file.file.get(), file.size, nullptr);
        reply = manager->put(request, slice);
        slice->setParent(reply);
    } else {
        QHttpMultiPart *const form = new QHttpMultiPart(QHttpMultiPart::FormDataType);
        QHttpPart part;
        part.setRawHeader("Content-Disposition", upload::formDisposition(settings.formField, file.name));
        part.setRawHeader("Content-Type", contentTypeOf(file.name));
        slice = new FileSlice(file.file.get(), file.size, form);
        part.setBodyDevice(slice);
        form->append(part);
        // The form owns the slice and the reply will own the form, so deleting the reply frees all
        // three.
        reply = manager->post(requestFor(settings.url), form);
        form->setParent(reply);
    }
    // Progress is scaled to the file's own bytes: for a file of 1000 in a form of 1250, 625 sent
    // count as 500.
    const qint64 size = file.size;
    lowDelayLooked = false;
    connect(reply, &QNetworkReply::uploadProgress, this, [this, size](qint64 sent, qint64 total) {
        // Once the first piece is written, whatever connection it went to;
        // the option also sends at once what Nagle's algorithm holds.
        if (!lowDelayLooked) {
            lowDelayLooked = true;
            setLowDelay(quint16(settings.url.port(secure ? 443 : 80)), socketsBefore);
        }
        // A form's total holds its part headers too.
        progress(total > 0 ? qMin(size, sent * size / total) : 0, false);
    });
    // The errors are only collected for describe(), not ignored, so a certificate that fails its
    // check still ends the handshake.
    connect(reply, &QNetworkReply::sslErrors, this, [this](const QList<QSslError> &errors) {
        for (const QSslError &error : errors)
            sslErrors << error.errorString();
    });
    connect(reply, &QNetworkReply::finished, this, &UploadJob::replied);
}

// Reads all it needs from the reply first, then lets it go. The deletion is deferred because this
// slot runs inside the reply's own signal.
void UploadJob::replied()
{
    QNetworkReply *const done = reply;
    reply = nullptr;
    const int error = done->error();
    const int status = done->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString reason = done->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
    const QByteArray retryAfter = done->rawHeader("Retry-After");
    const QString errorText = done->errorString();
    // Asked before the reply goes, since the slice is deleted with it.
    const bool shrank = slice && slice->shrank();
    slice = nullptr;
    done->deleteLater();
    if (link->stop)
        return;
    UploadFile &file = files[index];
    // Comes before the outcome, which might call for a retry: the file no longer holds the size
    // fixed at opening, so another attempt would fall short too.
    if (shrank) {
        fail(QStringLiteral("the file was emptied while it was sent"));
        return;
    }
    const QString why = describe(error, status, reason, errorText);
    switch (upload::outcomeOf(error, status)) {
    case upload::Outcome::Sent:
        doneBytes += file.size;
        ++link->sent;
        file.file->close();
        // The result is not looked at: a file that stays behind, because a rotation moved it for
        // example, does not fail the upload.
        if (settings.removeSent && !file.current)
            removeSentFile(file, link->stop);
        ++index;
        // The attempts are counted per file, so the next one starts with its full number.
        failures = 0;
        progress(0, false);
        sendFile();
        return;
    case upload::Outcome::Retry:
        retryOrFail(why, upload::retryAfterMsecs(retryAfter, QDateTime::currentDateTimeUtc()));
        return;
    // Ends the whole request: later files are not tried, while those already sent stay counted
    // and, where asked, removed.
    case upload::Outcome::Fail: fail(why); return;
    }
}

QString UploadJob::describe(int error, int status, const QString &reason, const QString &errorText) const
{
    if (error == QNetworkReply::SslHandshakeFailedError && !sslErrors.isEmpty())
        return QStringLiteral("TLS: ") + sslErrors.join(QLatin1String("; "));
    QString text;
    // Asking with status 0 judges the transfer error alone. If that error would be retried by
    // itself, the connection failed and Qt's text says more than a status that had already come
    // in. Otherwise the text is like "HTTP 403 Forbidden", or "HTTP 403" when the reason is empty.
    if (status > 0 && upload::outcomeOf(error, 0) != upload::Outcome::Retry)
        text = QStringLiteral("HTTP %1 %2").arg(status).arg(reason).trimmed();
    else
        text = errorText;
    // Qt's texts may quote the URL, and its query may be a signature.
    text = upload::withoutUrl(text, settings.url);
    // A PUT went to a URL with the file's name in it, which the target's own URL need not match.
    if (put && index < files.size())
        text = upload::withoutUrl(text, upload::fileUrl(settings.url, files[index].name));
    return text;
}

void UploadJob::retryOrFail(const QString &why, qint64 retryAfter)
{
    ++failures;
    // With 6 attempts, the fifth failure still waits for another try and the sixth ends the
    // request.
    if (failures >= policy.attempts) {
        fail(why + QStringLiteral(" after %1 attempts").arg(failures));
        return;
    }
    if (retryAfter > policy.maxRetryAfterMsecs) {
        // Rounded up to whole seconds: 120001 ms is reported as 121 s.
        fail(why + QStringLiteral(", retry after %1 s").arg((retryAfter + 999) / 1000));
        return;
    }
    // A negative value means the server named no wait, and the backoff decides; 0 retries without
    // delay.
    const qint64 wait = retryAfter >= 0
        ? retryAfter
        : upload::backoffMsecs(failures, policy.firstBackoffMsecs, policy.maxBackoffMsecs);
    retryTimer.start(int(wait));
}

// Names the file at index, so it must be called before index moves on.
void UploadJob::fail(const QString &why)
{
    finish(upload::failedText(files[index].name, why, link->sent, link->total));
}

void UploadJob::finish(const QString &status)
{
    link->postFinal(status);
    // Deferred, as this runs within the job's own methods. Callers return straight after it, and
    // the job may briefly outlive the done mark that lets a new request start.
    deleteLater();
}

void UploadJob::progress(qint64 fileBytes, bool force)
{
    // A retry counts its file from 0 again. Such a lower figure is held back below, so the
    // reported progress doesn't fall; after 1048576, the next figure passes from 2097152 on or at
    // the total.
    const qint64 at = doneBytes + fileBytes;
    if (at == reported)
        return;
    // At its start, at least once per MiB and at its end.
    if (!force && reported >= 0 && at < reported + (qint64(1) << 20) && at != totalBytes)
        return;
    reported = at;
    link->postProgress(at, totalBytes);
}

} // namespace detail
} // namespace logs
} // namespace utility
