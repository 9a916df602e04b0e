// SPDX-License-Identifier: MIT
#pragma once

// The background mail: a worker thread that the logger owns, in which the
// mailer and its socket live and SmtpMailer::sendMail blocks instead of the
// caller. Private to the library.

#include "mail/mailrequest.h"

#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QTcpSocket;
class QThread;
class SmtpMailer;

namespace utility {
namespace logs {
namespace detail {

// Bound of every wait for the worker: stopLogging's for the mailer to be let
// go, the logger's destructor's for the thread to end.
constexpr int mailWorkerWaitMsecs = 2000;

class MailThread;

// A duplicate of a mailer's socket descriptor while its mail is connected.
// The mailer sits in a blocking wait then, and shutting the connection down
// through the duplicate is the one way to end that wait at once from another
// thread without touching the socket, which belongs to the mailer's thread.
class ConnectionCut
{
public:
    // Duplicates every connection socket makes (in its thread); one made
    // after cut() is cut at once.
    static void watch(QTcpSocket *socket, const std::shared_ptr<ConnectionCut> &cut);
    // Any thread: shuts the connection down, and every later one.
    void cut();
    // The mail has ended: the duplicate goes.
    void release();

private:
    void drop();
    QMutex mutex;
    int connection = -1;
    bool done = false;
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
    // gone within msecs. Without the application object (its destructor runs,
    // or it is gone) no event is delivered in any thread, a deleteLater
    // neither: the thread is then asked to quit, which needs none, and
    // deletes the mailer itself as its loop ends; it starts again with the
    // next mailer.
    bool endMailer(int msecs);

    QThread *thread() const;

private:
    struct Link;
    QObject *const receiver;
    MailThread *worker;
    SmtpMailer *mailer = nullptr;
    std::shared_ptr<Link> link;
};

} // namespace detail
} // namespace logs
} // namespace utility
