#pragma once

// The background mail: a worker thread that the logger owns, in which the
// mailer and its socket live and SmtpMailer::sendMail blocks instead of the
// caller; and the rotation token a mail request hands to its mail. Private to
// the library.

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

class QThread;
class SmtpMailer;

namespace utility {
namespace logs {
namespace detail {

// Bound of every wait for the worker: stopLogging's for the mailer to be let
// go, the logger's destructor's for the thread to end.
constexpr int mailWorkerWaitMsecs = 2000;

// The rotation token a mail request took, once it belongs to a mail. The
// request, the mail's first status, the end of a background mail's dialogue
// and stopLogging may each give it back; it goes back exactly once. Shared
// with the worker's jobs, which may end after the logger.
class MailToken
{
public:
    // The token now belongs to mail number mail (not 0).
    void handTo(quint64 mail) { holder.store(mail); }
    // Gives the token back if mail holds it; 0: whichever mail holds it.
    void giveBack(quint64 mail = 0);

private:
    std::atomic<quint64> holder{0};
};

struct MailRequest
{
    QString subject;
    QString body;
    QStringList logFiles;
    QStringList addFiles;
    QString to;
    QString from;
};

class MailWorker
{
public:
    // Statuses and progress are delivered in the thread of receiver.
    explicit MailWorker(QObject *receiver);
    // Ends the thread, waiting at most mailWorkerWaitMsecs.
    ~MailWorker();
    MailWorker(const MailWorker &) = delete;
    MailWorker &operator=(const MailWorker &) = delete;

    using StatusHandler = std::function<void(quint64 mail, const QString &status)>;
    using ProgressHandler = std::function<void(qint64 bytesSent, qint64 bytesTotal)>;

    // Moves mailer (made in this thread, without parent) to the worker, which
    // starts if need be. Its statuses reach onStatus with the number of the
    // mail that reported them, its progress onProgress, queued to the
    // receiver's thread.
    void adopt(SmtpMailer *mailer, StatusHandler onStatus, ProgressHandler onProgress);
    // Queues mail number mail; done runs in the worker once its sendMail has
    // returned (or it was dropped after endMailer).
    void send(quint64 mail, const MailRequest &request, std::function<void()> done);
    // Ends the adopted mailer: nothing more is reported from it, the mail in
    // progress is cut off (its connection shut down), the mails still queued
    // are dropped and the mailer is deleted in the worker. True when it was
    // gone within msecs.
    bool endMailer(int msecs);

    QThread *thread() const { return worker; }

private:
    struct Link;
    QObject *const receiver;
    QThread *worker;
    SmtpMailer *mailer = nullptr;
    std::shared_ptr<Link> link;
};

} // namespace detail
} // namespace logs
} // namespace utility
