// SPDX-License-Identifier: MIT
// classlogs: the upload's setters and its request, which forward to the
// logger's Uploader (uploader.h).

#include <liblogs/classlogs.h>

#include "logger/classlogs_p.h"

namespace utility {
namespace logs {

using detail::LoggerPrivate;

void classlogs::setUploadTarget(const QUrl &url, const QList<QPair<QByteArray, QByteArray>> &headers)
{
    LoggerPrivate::of(*detail::processLogger(this)).upload.setTarget(url, headers);
}

void classlogs::setUploadFormField(const QString &field)
{
    LoggerPrivate::of(*detail::processLogger(this)).upload.setFormField(field);
}

void classlogs::setUploadCaCertificates(const QString &caCertificates)
{
    LoggerPrivate::of(*detail::processLogger(this)).upload.setCaCertificates(caCertificates);
}

void classlogs::setRemoveUploadedFiles(bool enabled)
{
    LoggerPrivate::of(*detail::processLogger(this)).upload.setRemoveSent(enabled);
}

void classlogs::uploadLogs()
{
    classlogs *const logger = detail::processLogger(this);
    LoggerPrivate::of(*logger).upload.request(*logger);
}

} // namespace logs
} // namespace utility
