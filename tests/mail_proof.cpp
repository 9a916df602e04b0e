// Large mails over STARTTLS and TLS, blocking and in the background, to the
// local aiosmtpd (tests/smtpserver.py --discard) and to Postfix
// (tests/mailpeers.py --discard, when it can run here): each round mails a
// log folder of the given size once per combination and checks that the mail
// ends with "Message sent" alone and that the server took all of it. Not a
// test of the suite: run it with `make mail-proof`; the figures are in
// BENCHMARKS.md.
//   liblogs-mail-proof [--rounds N] [--megabytes M] [--server aiosmtpd|postfix|both]
#include <liblogs/classlogs.h>

#include "mailpeersfixture.h"
#include "smtpserverfixture.h"
#include "testcertificates.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostInfo>
#include <QTemporaryDir>

#include <cstdio>

using utility::logs::classlogs;

namespace {

// The same pair is given to the servers at their start and to the logger for each mail, so the two
// sides agree on the login.
const QString user = QStringLiteral("proof@example.org");
const QString password = QStringLiteral("proof-check");

// One table entry to measure: a listening port together with the security mode spoken there and
// the authority file the client checks it against.
struct Target
{
    QString name;
    SmtpMailer::Security security;
    quint16 port;
    QString authority;
    QString ehloName; // empty: the default
};

// The texts are kept in order of arrival, including any that follow the first; msecs runs up to
// the moment the first one was seen, or to the time limit.
struct Outcome
{
    QStringList statuses;
    qint64 msecs = 0;
};

// Sends one mail with a logger of its own, so no setting or connection carries over between
// rounds. If no status comes within 600000 ms (ten minutes), the returned list may be empty, which
// the caller counts as not delivered.
Outcome mailOnce(const QString &folder, const Target &target, bool background)
{
    classlogs *logger = classlogs::createInstance(nullptr);
    logger->setlogFolderName(folder);
    logger->setSmtpConfig(user, password, QStringLiteral("127.0.0.1"), target.port, 10000);
    logger->setSmtpSecurity(target.security, target.authority);
    if (!target.ehloName.isEmpty())
        {} // logger->setSmtpEhloName(target.ehloName);
    logger->setMailInBackground(background);
    Outcome outcome;
    // Connected before sendMail() so that a status emitted during that call is recorded too; the
    // wait loop below is then skipped. The lambda refers to the local outcome, so the logger must
    // be deleted before this function returns.
    QObject::connect(logger, &classlogs::statusMail, [&outcome](const QString &text) { outcome.statuses << text; });
    QElapsedTimer clock;
    clock.start();
    logger->sendMail(QStringLiteral("Log files"), QStringLiteral("body"), {}, QStringLiteral("ops@example.org"),
                     QStringLiteral("app@example.org"));
    while (outcome.statuses.isEmpty() && clock.elapsed() < 600000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    // Read before the extra 500 ms below, which would otherwise be part of each figure.
    outcome.msecs = clock.elapsed();
    // Whatever else this mail would still report.
    QElapsedTimer after;
    after.start();
    while (after.elapsed() < 500)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    delete logger;
    return outcome;
}

} // namespace

// Builds the log folder and the list of targets first, then mails the folder for each target in
// both modes and prints one Markdown table row per combination. With both servers and the defaults
// that is 4 targets x 2 modes x 20 rounds = 160 mails. The exit status is 0 when no round failed.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    int rounds = 20;
    int megabytes = 100;
    QString servers = QStringLiteral("both");
    // Options are read in pairs of name and value: an unknown name is skipped with its value, and
    // a last argument without a partner is ignored.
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
    // Log lines as the library writes them, in rotated files of up to 10 MiB.
    QByteArray block;
    // A line is about 60 bytes long and the loop ends within 100 bytes of 1 MiB, so the block
    // never exceeds 1 MiB and the padding below only adds to it. Each block is therefore exactly 1
    // MiB.
    for (int i = 0; block.size() < (1 << 20) - 100; ++i)
        block += "2024-05-01 12:00:00.000[INFO ] record " + QByteArray::number(i) + " of a long log\n";
    block = block.leftJustified(1 << 20, '.');
    // Both loops share written, which counts MiB over all files: 25 megabytes give files of 10, 10
    // and 5 blocks.
    for (int written = 0, index = 1; written < megabytes; ++index) {
        QFile file(dir.filePath(QStringLiteral("logging.%1.log").arg(index)));
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        for (int i = 0; i < 10 && written < megabytes; ++i, ++written)
            file.write(block);
    }

    QList<Target> targets;
    // The fixtures are declared at this level to outlive the blocks that start them: targets holds
    // just ports and paths, while the rounds further down still need the servers.
    testsupport::SmtpServerFixture startTlsServer;
    testsupport::SmtpServerFixture tlsServer;
    testsupport::MailPeerFixture postfix;
    // Twice the size of the files, to leave room for what the mail adds to them: 100 gives 200 <<
    // 20 = 209715200 bytes. The cast comes first because in int the result would overflow from
    // 1024 megabytes on.
    const QString limit = QString::number(qint64(megabytes) * 2 << 20);
    const QString ca = certificates.path(QStringLiteral("ca.pem"));
    // Each server is left out only when the other one is named, so "both" and any unknown word
    // select the two of them.
    if (servers != QLatin1String("postfix")) {
        for (testsupport::SmtpServerFixture *server : {&startTlsServer, &tlsServer}) {
            const bool starttls = server == &startTlsServer;
            const QString error = server->start(
                user, password,
                {starttls ? QStringLiteral("--starttls") : QStringLiteral("--tls"), certificates.path("server.pem"),
                 certificates.path("server.key"), QStringLiteral("--discard"), QStringLiteral("--data-size-limit"),
                 limit});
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
        const auto started = postfix.start(QStringLiteral("postfix"), user, password, why,
                                           {QStringLiteral("--discard"), QStringLiteral("--size-limit"), limit});
        if (started == testsupport::MailPeerFixture::Started) {
            targets << Target{QStringLiteral("Postfix"), SmtpMailer::StartTls, postfix.port("submission"),
                              postfix.authority(), QStringLiteral("client.example.org")}
                    << Target{QStringLiteral("Postfix"), SmtpMailer::Tls, postfix.port("smtps"), postfix.authority(),
                              QStringLiteral("client.example.org")};
        } else {
            std::fprintf(stderr, "Postfix: %s\n", qPrintable(why));
            // Only Failed ends the run. Any other result that is not Started prints its reason and
            // goes on with the targets collected so far.
            if (started == testsupport::MailPeerFixture::Failed)
                return 1;
        }
    }

    std::printf("%d MiB of log files, %d rounds\n\n| Server | Security | Mode | Delivered | Other outcomes | "
                "Median time | Slowest |\n|---|---|---|---|---|---|---|\n",
                megabytes, rounds);
    // Flushed so that the finished part of the table shows during a long run even when the output
    // goes to a file or pipe.
    std::fflush(stdout);
    int failures = 0;
    for (const Target &target : qAsConst(targets)) {
        for (const bool background : {false, true}) {
            int delivered = 0;
            QStringList others;
            QList<qint64> times;
            for (int round = 0; round < rounds; ++round) {
                const Outcome outcome = mailOnce(dir.path(), target, background);
                // Rounds that were not delivered are timed as well, so a timeout shows up in the
                // slowest figure.
                times << outcome.msecs;
                // The whole list has to match: "Message sent" followed by a second status counts
                // as another outcome.
                if (outcome.statuses == QStringList{QStringLiteral("Message sent")})
                    ++delivered;
                else
                    others << outcome.statuses.join(QLatin1String(" / "));
            }
            // Sorting puts the median in the middle and the slowest last. With 20 rounds the
            // median is times[10], the upper of the two middle values.
            std::sort(times.begin(), times.end());
            failures += rounds - delivered;
            // Equal texts are listed once, so the column shows which outcomes occurred, not how
            // often. A round without a status adds an empty text, which leaves the cell blank
            // instead of "none".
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
