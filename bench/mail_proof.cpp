// SPDX-License-Identifier: MIT
// Large mails over STARTTLS and TLS, blocking and in the background, to the
// local aiosmtpd (tests/support/smtpserver.py --discard) and to Postfix
// (tests/support/mailpeers.py --discard, when it can run here): each round mails a
// log folder of the given size once per combination and checks that the mail
// ends with "Message sent" alone and that the server took all of it. Not a
// test of the suite: run it with `make mail-proof`; the figures are in
// BENCHMARKS.md.
//   liblogs-mail-proof [--rounds N] [--megabytes M] [--server aiosmtpd|postfix|both]
// With --curl it times, instead, one mail of 1 KiB and one of 10 MiB over
// plain TCP, STARTTLS and TLS to aiosmtpd, from SmtpMailer and from curl
// sending the same message (median of --rounds runs each).
//   liblogs-mail-proof --curl [--rounds N]
#include <liblogs/classlogs.h>

#include "mail/mailstream.h"
#include "mail/mailtext.h"
#include "mailpeersfixture.h"
#include "smtpserverfixture.h"
#include "testcertificates.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

using utility::logs::classlogs;

namespace {

// The same login is given to the servers at start and to both clients, the library and curl, so it
// has to change in one place only.
const QString user = QStringLiteral("proof@example.org");
const QString password = QStringLiteral("proof-check");

// One server port to mail to. The port is copied in as a number, so a Target is built only after
// its server has started and the port is known.
struct Target
{
    QString name;
    SmtpMailer::Security security;
    quint16 port;
    // Passed on to setSmtpSecurity; for aiosmtpd it is the path of the ca.pem that belongs to the
    // server's certificate.
    QString authority;
    QString ehloName; // empty: the default
};

// What one mail reported and how long it took. The statuses stay in order of arrival and
// duplicates are kept, because a mail counts as delivered only if the list is exactly one "Message
// sent".
struct Outcome
{
    QStringList statuses;
    qint64 msecs = 0;
};

// Sends one mail from a logger of its own and returns its statuses. Success is not judged here: a
// mail that reports nothing in time comes back with an empty list, which main counts as not
// delivered.
Outcome mailOnce(const QString &folder, const Target &target, bool background)
{
    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setlogFolderName(folder);
    logger->setSmtpConfig(user, password, QStringLiteral("127.0.0.1"), target.port, 10000);
    logger->setSmtpSecurity(target.security, target.authority);
    if (!target.ehloName.isEmpty())
        logger->setSmtpEhloName(target.ehloName);
    logger->setMailInBackground(background);
    Outcome outcome;
    // Connected before sendMail, so a status emitted during the call is recorded too. The lambda
    // writes to a local variable by reference, which holds because the logger is deleted before
    // the function returns.
    QObject::connect(logger, &classlogs::statusMail, [&outcome](const QString &text) { outcome.statuses << text; });
    QElapsedTimer clock;
    clock.start();
    logger->sendMail(QStringLiteral("Log files"), QStringLiteral("body"), {}, QStringLiteral("ops@example.org"),
                     QStringLiteral("app@example.org"));
    // If a status is already there when sendMail returns, the loop is skipped. Otherwise events
    // are processed in waits of at most 100 ms, so that the limit of 600000 ms (ten minutes) is
    // checked even when no event arrives.
    while (outcome.statuses.isEmpty() && clock.elapsed() < 600000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    // Taken before the extra wait below, so that half second does not count towards the mail's
    // time.
    outcome.msecs = clock.elapsed();
    // Whatever else this mail would still report.
    QElapsedTimer after;
    // A second status within these 500 ms makes the list longer than one entry, and main then
    // counts the round as a failure even if the first was "Message sent".
    after.start();
    while (after.elapsed() < 500)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    delete logger;
    return outcome;
}

// Takes the list by value, so sorting leaves the caller's order alone. For an even count it
// returns the upper of the two middle values: with 20 values, index 10, the eleventh. The list
// must not be empty.
qint64 median(QList<qint64> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The message the mailer sends for these files, as curl uploads it (curl
// does the dot-stuffing itself; this message has no line that begins with a dot).
QByteArray messageFor(const QStringList &files)
{
    namespace mailtext = utility::logs::mailtext;
    const QString body = QStringLiteral("body");
    // The head announces this boundary and the stream separates the parts with it, so both must be
    // given the same string.
    const QString boundary = mailtext::mimeBoundary(body);
    mailtext::MessageStream stream(mailtext::messageHead(QStringLiteral("ops@example.org"),
                                                         QStringLiteral("app@example.org"), QStringLiteral("Log files"),
                                                         body, boundary,
                                                         mailtext::newHeadStamp(QStringLiteral("app@example.org"))),
                                   boundary);
    for (const QString &file : files)
        stream.attach(mailtext::openAttachment(file), file);
    QByteArray message;
    while (!stream.atEnd())
        stream.readNext(message);
    return message;
}

// Times the mailer and curl in turn against the same three servers and prints one row per size and
// security. The first mail that fails on either side ends the comparison with 1, so a printed
// median rests on successful mails alone.
int compareWithCurl(const testsupport::TestCertificates &certificates, const QString &folder, int rounds)
{
    // The index i ties these three arrays together: 0 is plain, 1 STARTTLS, 2 TLS. The tests on i
    // further down rely on this order.
    testsupport::SmtpServerFixture servers[3];
    const char *names[3] = {"plain", "STARTTLS", "TLS"};
    const SmtpMailer::Security securities[3] = {SmtpMailer::PlainText, SmtpMailer::StartTls, SmtpMailer::Tls};
    for (int i = 0; i < 3; ++i) {
        QStringList options{QStringLiteral("--discard")};
        if (i > 0)
            options << (i == 1 ? QStringLiteral("--starttls") : QStringLiteral("--tls"))
                    << certificates.path(QStringLiteral("server.pem"))
                    << certificates.path(QStringLiteral("server.key"));
        const QString error = servers[i].start(user, password, options);
        if (!error.isEmpty()) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
    }
    const QString ca = certificates.path(QStringLiteral("ca.pem"));
    std::printf("Median of %d mails each to aiosmtpd --discard on 127.0.0.1\n\n"
                "| Security | Attached | liblogs | curl | liblogs / curl |\n|---|---|---|---|---|\n",
                rounds);
    for (const int size : {1 << 10, 10 << 20}) {
        const QString file = QDir(folder).filePath(QStringLiteral("attached-%1.log").arg(size));
        {
            // The inner block closes the file, which writes out its buffer before the mailer or
            // curl reads it.
            QFile out(file);
            if (!out.open(QIODevice::WriteOnly))
                return 1;
            // The line is 51 bytes long, so for 1024 bytes the loop stops at 21 lines, 1071 bytes,
            // and left() cuts that to exactly 1024, in the middle of the last line.
            QByteArray line("2024-05-01 12:00:00.000[INFO ] a record of the log\n");
            QByteArray content;
            while (content.size() < size)
                content += line;
            out.write(content.left(size));
        }
        const QString message = QDir(folder).filePath(QStringLiteral("message-%1.eml").arg(size));
        {
            QFile out(message);
            if (!out.open(QIODevice::WriteOnly))
                return 1;
            // Built once per size and outside the timing: curl uploads a finished message, while
            // the mailer is handed only the path of the attachment.
            out.write(messageFor({file}));
        }
        for (int i = 0; i < 3; ++i) {
            QList<qint64> ours;
            QList<qint64> theirs;
            for (int round = 0; round < rounds; ++round) {
                // A new mailer for each round, as curl is a new process for each round.
                SmtpMailer mailer;
                mailer.host = QStringLiteral("127.0.0.1");
                mailer.port = servers[i].port();
                mailer.user = user;
                mailer.password = password;
                mailer.security = securities[i];
                mailer.caCertificates = i > 0 ? ca : QString();
                QStringList statuses;
                QObject::connect(&mailer, &SmtpMailer::status, [&statuses](const QString &text) { statuses << text; });
                QElapsedTimer clock;
                clock.start();
                // Called directly, with no event loop afterwards: the check below relies on the
                // status having been emitted by the time this returns.
                mailer.sendMail(QStringLiteral("Log files"), QStringLiteral("body"), {file}, {},
                                QStringLiteral("ops@example.org"), QStringLiteral("app@example.org"));
                // Kept in whole microseconds; the division by 1000.0 when printing turns them into
                // milliseconds.
                ours << clock.nsecsElapsed() / 1000;
                if (statuses != QStringList{QStringLiteral("Message sent")}) {
                    std::fprintf(stderr, "liblogs: %s\n", qPrintable(statuses.join(QLatin1String(" / "))));
                    return 1;
                }

                QProcess curl;
                // The smtps scheme starts TLS at connect; the other two cases use smtp. The login
                // option pins the mechanism to LOGIN, so curl does not choose one from the
                // server's offer.
                QStringList arguments{QStringLiteral("-sS"),
                                      QStringLiteral("--url"),
                                      QStringLiteral("%1://127.0.0.1:%2")
                                          .arg(i == 2 ? QStringLiteral("smtps") : QStringLiteral("smtp"))
                                          .arg(servers[i].port()),
                                      QStringLiteral("--mail-from"),
                                      QStringLiteral("app@example.org"),
                                      QStringLiteral("--mail-rcpt"),
                                      QStringLiteral("ops@example.org"),
                                      QStringLiteral("--user"),
                                      user + QLatin1Char(':') + password,
                                      QStringLiteral("--login-options"),
                                      QStringLiteral("AUTH=LOGIN"),
                                      QStringLiteral("--upload-file"),
                                      message};
                if (i > 0)
                    arguments << QStringLiteral("--cacert") << ca;
                // Without this option curl would not insist on encryption, and a row named
                // STARTTLS could time a mail sent in the clear.
                if (i == 1)
                    arguments << QStringLiteral("--ssl-reqd");
                // Restarted before the process starts, so curl's time includes its launch and exit
                // as well as the mail.
                clock.restart();
                curl.start(QStringLiteral("curl"), arguments);
                // waitForFinished also returns false if curl could not be started, so a missing
                // curl ends here too.
                if (!curl.waitForFinished(60000) || curl.exitCode() != 0) {
                    std::fprintf(stderr, "curl: %s\n", curl.readAllStandardError().constData());
                    return 1;
                }
                theirs << clock.nsecsElapsed() / 1000;
            }
            // Below 1 in the last column means the mailer was faster: medians of 3000 and 6000
            // microseconds print as 3.0 ms, 6.0 ms and 0.50.
            const qint64 a = median(ours);
            const qint64 b = median(theirs);
            std::printf("| %s | %s | %.1f ms | %.1f ms | %.2f |\n", names[i], size < (1 << 20) ? "1 KiB" : "10 MiB",
                        a / 1000.0, b / 1000.0, double(a) / double(b));
            std::fflush(stdout);
        }
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    int rounds = 20;
    int megabytes = 100;
    QString servers = QStringLiteral("both");
    // Taken out first, so that what remains is pairs of name and value wherever --curl stood.
    const bool curl = args.removeAll(QStringLiteral("--curl")) > 0;
    // An unknown name is skipped together with its value, and a last name without a value is
    // ignored.
    for (int i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--rounds"))
            rounds = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--megabytes"))
            megabytes = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--server"))
            servers = args[i + 1];
    }

    QTemporaryDir dir;
    testsupport::TestCertificates certificates;
    const QString certificateError = certificates.make();
    if (!dir.isValid() || !certificateError.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(certificateError));
        return 1;
    }
    // The default of rounds is 20 for the mail runs but 9 here, so the arguments are searched
    // again to tell a given 20 from the default.
    if (curl)
        return compareWithCurl(certificates, dir.path(), args.contains(QLatin1String("--rounds")) ? rounds : 9);
    if (!testsupport::writeRotatedLogs(dir.path(), megabytes))
        return 1;

    QList<Target> targets;
    // Declared outside the blocks that start them, so the fixtures live until main returns,
    // through all rounds below.
    testsupport::SmtpServerFixture startTlsServer;
    testsupport::SmtpServerFixture tlsServer;
    testsupport::MailPeerFixture postfix;
    // Multiplication binds tighter than the shift: 100 gives 200 << 20, or 209715200 bytes, twice
    // the log size, which leaves room for what the message adds to the files. In qint64, 1024
    // megabytes, which make 2^31, do not overflow.
    const QString limit = QString::number(qint64(megabytes) * 2 << 20);
    const QString ca = certificates.path(QStringLiteral("ca.pem"));
    // Each server is left out only when the other one is named, so "both" and any unknown value
    // select the two.
    if (servers != QLatin1String("postfix")) {
        for (testsupport::SmtpServerFixture *server : {&startTlsServer, &tlsServer}) {
            const bool starttls = server == &startTlsServer;
            const QString error
                = server->start(user, password,
                                {starttls ? QStringLiteral("--starttls") : QStringLiteral("--tls"),
                                 certificates.path("server.pem"), certificates.path("server.key"),
                                 QStringLiteral("--discard"), QStringLiteral("--data-size-limit"), limit});
            if (!error.isEmpty()) {
                std::fprintf(stderr, "%s\n", qPrintable(error));
                return 1;
            }
            targets << Target{QStringLiteral("aiosmtpd"), starttls ? SmtpMailer::StartTls : SmtpMailer::Tls,
                              server->port(), ca, QString()};
        }
    }
    if (servers != QLatin1String("aiosmtpd")) {
        QString why;
        // Only Failed ends the run. Any other result but Started prints the reason, and the run
        // goes on with the targets it has.
        const auto started = postfix.start(QStringLiteral("postfix"), user, password, why,
                                           {QStringLiteral("--discard"), QStringLiteral("--size-limit"), limit});
        if (started == testsupport::MailPeerFixture::Started) {
            // One Postfix serves both targets, through its submission port for STARTTLS and its
            // smtps port for TLS.
            targets << Target{QStringLiteral("Postfix"), SmtpMailer::StartTls, postfix.port("submission"),
                              postfix.authority(), QStringLiteral("client.example.org")}
                    << Target{QStringLiteral("Postfix"), SmtpMailer::Tls, postfix.port("smtps"), postfix.authority(),
                              QStringLiteral("client.example.org")};
        } else {
            std::fprintf(stderr, "Postfix: %s\n", qPrintable(why));
            if (started == testsupport::MailPeerFixture::Failed)
                return 1;
        }
    }

    std::printf("%d MiB of log files, %d rounds\n\n| Server | Security | Mode | Delivered | Other outcomes | "
                "Median time | Slowest |\n|---|---|---|---|---|---|---|\n",
                megabytes, rounds);
    // Shows the header at once: standard output is buffered in full when it goes to a pipe or
    // file, and the first row comes only after all its rounds.
    std::fflush(stdout);
    int failures = 0;
    for (const Target &target : qAsConst(targets)) {
        for (const bool background : {false, true}) {
            int delivered = 0;
            QStringList others;
            QList<qint64> times;
            for (int round = 0; round < rounds; ++round) {
                const Outcome outcome = mailOnce(dir.path(), target, background);
                times << outcome.msecs;
                // Compares the whole list, so no status, another status or an additional one all
                // count as not delivered.
                if (outcome.statuses == QStringList{QStringLiteral("Message sent")})
                    ++delivered;
                else
                    others << outcome.statuses.join(QLatin1String(" / "));
            }
            // Sorted in place, so the row below can read the median from the middle and the
            // slowest from the end. Failed rounds are in these times too.
            std::sort(times.begin(), times.end());
            failures += rounds - delivered;
            // Each distinct outcome is listed once; how often mails failed shows in the Delivered
            // column.
            others.removeDuplicates();
            std::printf("| %s | %s | %s | %d of %d | %s | %.2f s | %.2f s |\n", qPrintable(target.name),
                        target.security == SmtpMailer::StartTls ? "STARTTLS" : "TLS",
                        background ? "background" : "blocking", delivered, rounds,
                        others.isEmpty() ? "none" : qPrintable(others.join(QLatin1String("; "))),
                        times[times.size() / 2] / 1000.0, times.last() / 1000.0);
            std::fflush(stdout);
        }
    }
    return failures == 0 ? 0 : 1;
}
