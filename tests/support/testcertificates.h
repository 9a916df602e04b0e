// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace testsupport {

// A certificate authority and two server certificates it signed, made with
// the openssl command line: "server" for localhost and 127.0.0.1, "other" for
// another name only.
class TestCertificates
{
public:
    // Empty on success, otherwise what failed.
    QString make();
    QString path(const QString &name) const { return dir.filePath(name); }

private:
    static QString run(const QStringList &arguments);
    QTemporaryDir dir;
};

} // namespace testsupport
