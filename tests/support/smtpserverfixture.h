// SPDX-License-Identifier: MIT
#pragma once

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace testsupport {

// The local SMTP server of tests/smtpserver.py (Debian's python3-aiosmtpd) on
// 127.0.0.1 and a free port, with AUTH LOGIN for one user. It writes each mail
// it receives to mail-N.eml and its envelope to mail-N.json in a folder of its
// own; it stops with the fixture.
class SmtpServerFixture
{
public:
    SmtpServerFixture() = default;
    ~SmtpServerFixture() { stop(); }
    SmtpServerFixture(const SmtpServerFixture &) = delete;
    SmtpServerFixture &operator=(const SmtpServerFixture &) = delete;

    // Empty on success, otherwise why the server did not start. options go
    // to tests/smtpserver.py as they are (--starttls, --tls, --discard, ...).
    QString start(const QString &user, const QString &password, const QStringList &options = {});
    void stop();

    quint16 port() const { return serverPort; }
    QString outputDir() const { return output.path(); }

    int mailCount() const;
    bool waitForMail(int number, int msecs) const;
    // The envelope of mail number (from 1): mail_from, rcpt_tos, login.
    QJsonObject envelope(int number) const;
    // The mail taken apart by Python's email parser (tests/support/mailparts.py):
    // headers, defects and every leaf part with its decoded payload in Base64.
    QJsonObject parse(int number) const;

    static QString python() { return QStringLiteral("/usr/bin/python3"); }
    static QString script(const QString &name);

private:
    QString mailFile(int number, const char *suffix) const;
    QTemporaryDir output;
    QProcess server;
    quint16 serverPort = 0;
};

} // namespace testsupport
