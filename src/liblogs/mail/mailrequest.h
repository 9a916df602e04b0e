// SPDX-License-Identifier: MIT
#pragma once

// What a mail request hands to its mail, whether the mailer runs in the
// request's thread or in the worker (mailworker.h): the request's texts and
// files, and the rotation token it took. Private to the library.

#include <liblogs/logtypes.h>

#include "sync/tsanannotations.h"

#include <QSemaphore>
#include <QString>
#include <QStringList>

#include <atomic>

namespace utility {
namespace logs {
namespace detail {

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
    void giveBack(quint64 mail = 0)
    {
        quint64 current = holder.load();
        while (current != 0 && (mail == 0 || current == mail)) {
            if (holder.compare_exchange_weak(current, 0)) {
                tsanRelease(&semaphoreLogRotation);
                semaphoreLogRotation.release();
                return;
            }
        }
    }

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

} // namespace detail
} // namespace logs
} // namespace utility
