// SPDX-License-Identifier: MIT
#pragma once

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace testsupport {

// Postfix with Dovecot, or Exim, configured and run by
// tests/support/mailpeers.py in a folder of its own on free 127.0.0.1 ports,
// stopped with the fixture. Ports: submission (STARTTLS, then AUTH), smtps
// (TLS, AUTH), relay (plain text, no AUTH), closing (421 and the close) and
// quietquit (the relay, without the answer to QUIT); every port wants a
// fully qualified EHLO name.
class MailPeerFixture
{
public:
    MailPeerFixture() = default;
    ~MailPeerFixture() { stop(); }
    MailPeerFixture(const MailPeerFixture &) = delete;
    MailPeerFixture &operator=(const MailPeerFixture &) = delete;

    enum Outcome {
        Started,
        Skipped,
        Failed
    };
    // kind: "postfix" or "exim". why: the reason when skipped or failed.
    Outcome start(const QString &kind, const QString &user, const QString &password, QString &why,
                  const QStringList &options = {});
    void stop();

    quint16 port(const char *name) const { return quint16(info.value(QLatin1String(name)).toInt()); }
    QString authority() const { return info.value(QLatin1String("ca")).toString(); }

    // Mails delivered so far, by name in delivery order.
    QStringList mails() const;
    bool waitForMails(int count, int msecs) const;
    // The mail taken apart by tests/support/mailparts.py, as SmtpServerFixture::parse.
    static QJsonObject parse(const QString &path);
    // Lines of the server's logs that tell of a warning, an error or a panic.
    QStringList logTrouble() const;

private:
    QTemporaryDir folder;
    QProcess server;
    QJsonObject info;
};

} // namespace testsupport
