// SPDX-License-Identifier: MIT
#pragma once

// The upload's values without I/O: where each file goes, which replies are
// retried and after how long, the part header of a form, and the status
// texts. Private: not installed.

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUrl>

namespace utility {
namespace logs {
namespace detail {
namespace upload {

// Empty when url can take uploads, else why not. PUT needs a folder: the
// path ends in "/".
QString targetProblem(const QUrl &url, bool put);
// Empty when the header may be sent, else why not; names the header, never
// its value, which may be a secret.
QString headerProblem(const QByteArray &name, const QByteArray &value);

// The PUT URL of fileName below folder (targetProblem is empty): the name
// percent-encoded as one path segment, "/" included, so that no name leaves
// the folder; the folder's query (a shared access token) is kept.
QUrl fileUrl(const QUrl &folder, const QString &fileName);

// The Content-Disposition of a form's file part. Quotes, CR and LF in the
// field and file names are percent-encoded, as browsers do.
QByteArray formDisposition(const QString &field, const QString &fileName);

enum class Outcome {
    Sent,  // a 2xx reply, whole
    Retry, // a connection failure, or 429, 502, 503, 504
    Fail,  // anything else: other 4xx and 5xx, 3xx (never followed), TLS
};
// networkError: QNetworkReply::NetworkError; httpStatus 0 when there was no
// reply.
Outcome outcomeOf(int networkError, int httpStatus);

// The wait a Retry-After value asks for, in milliseconds: delay-seconds, or an
// HTTP date (IMF-fixdate, RFC 850, asctime) less now, at least 0. -1 when the
// value is absent or reads as neither.
qint64 retryAfterMsecs(const QByteArray &value, const QDateTime &now);
// The wait before attempt failures + 1 without Retry-After: first, doubled
// for each further failure, at most cap.
qint64 backoffMsecs(int failures, int first, int cap);

// One line: CR and LF become blanks.
QString oneLine(const QString &text);
// text without url in any of its spellings, nor its query: a reply's error
// text may quote the URL, and a pre-signed URL carries its signature.
QString withoutUrl(const QString &text, const QUrl &url);

// The final statuses, one per request.
QString completeText(int files);
QString failedText(const QString &why);
QString failedText(const QString &file, const QString &why, int sent, int total);
QString stoppedText(int sent, int total);

} // namespace upload
} // namespace detail
} // namespace logs
} // namespace utility
