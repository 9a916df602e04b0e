// SPDX-License-Identifier: MIT
#include "upload/uploadtext.h"

#include <QLocale>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QStringList>

namespace utility {
namespace logs {
namespace detail {
namespace upload {

// Pure functions over an upload's strings, URLs and reply codes: they do no I/O and keep no state
// but one compiled pattern. Before a request, an empty problem text means that the target or
// header passes, and the URL and the form's part header are then built from it. After a reply, the
// outcome is sorted by network error first and status second; a retry takes its wait from
// Retry-After, or from the doubling backoff when that reads as -1. The rest words the final status
// and takes a URL's secrets out of error texts.
QString targetProblem(const QUrl &url, bool put)
{
    if (url.isEmpty() || !url.isValid())
        return QStringLiteral("no upload target");
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http"))
        return QStringLiteral("unsupported URL scheme ") + oneLine(url.scheme());
    if (url.host().isEmpty())
        return QStringLiteral("no host in the upload target");
    if (put && !url.path().endsWith(QLatin1Char('/')))
        return QStringLiteral("the upload target is no folder (its path must end in /)");
    return QString();
}

namespace {

// RFC 7230's token characters, which alone make a header name.
bool isTokenCharacter(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return QByteArray("!#$%&'*+-.^_`|~").contains(c);
}

} // namespace

QString headerProblem(const QByteArray &name, const QByteArray &value)
{
    bool nameOk = !name.isEmpty();
    for (const char c : name)
        nameOk = nameOk && isTokenCharacter(c);
    if (!nameOk)
        return QStringLiteral("invalid header name \"") + oneLine(QString::fromUtf8(name)) + QLatin1Char('"');
    // A CR or LF would end the header and begin another from the rest of the value. The name is
    // plain ASCII by now, so fromLatin1 reads it right.
    if (value.contains('\r') || value.contains('\n') || value.contains('\0'))
        return QStringLiteral("invalid value of header ") + QString::fromLatin1(name);
    return QString();
}

QUrl fileUrl(const QUrl &folder, const QString &fileName)
{
    // These names would mean the folder itself or its parent, so they get an empty QUrl instead.
    if (fileName.isEmpty() || fileName == QLatin1String(".") || fileName == QLatin1String(".."))
        return QUrl();
    // Without query and fragment the encoded folder ends in its path's "/", so the name can simply
    // be appended: "/up/?t=1" and "a/b.log" give "/up/a%2Fb.log?t=1".
    QByteArray encoded = folder.toEncoded(QUrl::RemoveQuery | QUrl::RemoveFragment);
    // Dots too: a server that decodes "%2E" still sees no "." segment alone.
    encoded += QUrl::toPercentEncoding(fileName);
    if (folder.hasQuery())
        encoded += '?' + folder.query(QUrl::FullyEncoded).toLatin1();
    return QUrl::fromEncoded(encoded, QUrl::StrictMode);
}

QByteArray formDisposition(const QString &field, const QString &fileName)
{
    const auto quoted = [](const QString &text) {
        QByteArray bytes = text.toUtf8();
        // A quote would end the quoted name early, and a line end the header itself: a"b.log
        // becomes a%22b.log. A "%" already in the name is left as it is.
        bytes.replace('"', "%22").replace('\r', "%0D").replace('\n', "%0A");
        return '"' + bytes + '"';
    };
    return "form-data; name=" + quoted(field) + "; filename=" + quoted(fileName);
}

Outcome outcomeOf(int networkError, int httpStatus)
{
    // Connection errors are decided before the status is looked at. A 429 or 503 comes with
    // another error code, passes the switch and is sorted by its status below.
    switch (networkError) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    // A transfer that stalled past its time-out (the job tells its own abort
    // apart before it asks).
    case QNetworkReply::OperationCanceledError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ContentReSendError:
        // Also when a 2xx head came before the cut: the reply is not whole.
        return Outcome::Retry;
    default: break;
    }
    // Both must hold: a 201 with, say, a TLS error is not Sent and ends as Fail.
    if (networkError == QNetworkReply::NoError && httpStatus >= 200 && httpStatus < 300)
        return Outcome::Sent;
    if (httpStatus == 429 || httpStatus == 502 || httpStatus == 503 || httpStatus == 504)
        return Outcome::Retry;
    return Outcome::Fail;
}

qint64 retryAfterMsecs(const QByteArray &value, const QDateTime &now)
{
    const QByteArray text = value.trimmed();
    if (text.isEmpty())
        return -1;
    bool digits = true;
    for (const char c : text)
        digits = digits && c >= '0' && c <= '9';
    if (digits) {
        // Ten digits and more wait longer than any cap.
        if (text.size() > 9)
            return qint64(999999999) * 1000;
        return text.toLongLong() * 1000;
    }
    // HTTP dates use English day and month names, which the C locale reads whatever the system's
    // language.
    const QLocale c = QLocale::c();
    // asctime pads a one-digit day with a second blank; simplified turns "Nov  6" into "Nov 6",
    // which the second format below reads.
    QString date = QString::fromLatin1(text).simplified();
    // RFC 850's "Sunday, 06-Nov-94 08:49:37 GMT" read as an IMF-fixdate, its
    // two-digit year from 1970 on (RFC 7231 section 7.1.1.1).
    static const QRegularExpression rfc850(QStringLiteral("^\\w+, (\\d\\d)-(\\w{3})-(\\d\\d) (.*)$"));
    const QRegularExpressionMatch old = rfc850.match(date);
    if (old.hasMatch()) {
        const int year = old.captured(3).toInt();
        // The example becomes "Sun, 06 Nov 1994 08:49:37 GMT". "Sun" serves for any day, as the
        // name is cut off below.
        date = QStringLiteral("Sun, %1 %2 %3 %4")
                   .arg(old.captured(1), old.captured(2))
                   .arg(year < 70 ? 2000 + year : 1900 + year)
                   .arg(old.captured(4));
    }
    QDateTime when;
    // After the day's name, which is not checked against the date.
    const QString afterName = date.mid(date.indexOf(QLatin1Char(' ')) + 1);
    for (const char *format : {"dd MMM yyyy HH:mm:ss 'GMT'", "MMM d HH:mm:ss yyyy"}) {
        const QDateTime read = c.toDateTime(afterName, QLatin1String(format));
        if (read.isValid()) {
            // The formats carry no zone, so the fields were read as local time; taken over as UTC
            // they give the instant meant.
            when = QDateTime(read.date(), read.time(), Qt::UTC);
            break;
        }
    }
    if (!when.isValid())
        return -1;
    // A date already past asks for no wait, not for a negative one, which would look like the -1
    // above.
    return qMax<qint64>(0, now.msecsTo(when));
}

qint64 backoffMsecs(int failures, int first, int cap)
{
    qint64 wait = qMax(first, 0);
    // With first 1000 and cap 5000, failures 1 to 4 wait 1000, 2000, 4000 and 5000: the last
    // doubling gives 8000, which the cap cuts. Stopping at the cap also keeps wait from
    // overflowing after many failures.
    for (int i = 1; i < failures && wait < cap; ++i)
        wait *= 2;
    return qMin<qint64>(wait, cap);
}

QString oneLine(const QString &text)
{
    QString line = text;
    // The pair goes first, so that a CR LF becomes one blank and not two.
    line.replace(QLatin1String("\r\n"), QLatin1String(" "));
    line.replace(QLatin1Char('\r'), QLatin1Char(' '));
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return line;
}

QString withoutUrl(const QString &text, const QUrl &url)
{
    QString result = text;
    const QString bare = url.adjusted(QUrl::RemoveQuery | QUrl::RemoveUserInfo | QUrl::RemoveFragment).toString();
    // Whole URLs go before the single secrets: with its query already cut out, a quoted URL would
    // no longer match a spelling here.
    for (const QString &spelling : {url.toString(QUrl::FullyEncoded), url.toString(), url.toDisplayString()})
        result.replace(spelling, bare);
    QStringList secrets{url.query(QUrl::FullyEncoded), url.query(QUrl::FullyDecoded), url.password(QUrl::FullyEncoded),
                        url.password(QUrl::FullyDecoded)};
    for (const QString &secret : secrets) {
        // A URL without a query or password gives empty entries, which have nothing to remove.
        if (!secret.isEmpty())
            result.replace(secret, QString());
    }
    return result;
}

QString completeText(int files)
{
    return QStringLiteral("Upload complete: %1 file%2").arg(files).arg(QLatin1String(files == 1 ? "" : "s"));
}

QString failedText(const QString &why)
{
    return oneLine(QStringLiteral("Upload failed: ") + why);
}

QString failedText(const QString &file, const QString &why, int sent, int total)
{
    return oneLine(QStringLiteral("Upload failed: %1: %2 (%3 of %4 files sent)").arg(file, why).arg(sent).arg(total));
}

QString stoppedText(int sent, int total)
{
    return QStringLiteral("Upload stopped: %1 of %2 files sent").arg(sent).arg(total);
}

} // namespace upload
} // namespace detail
} // namespace logs
} // namespace utility
