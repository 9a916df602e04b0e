// SPDX-License-Identifier: MIT
// The upload's values as pure functions: each file's PUT URL, the targets and
// headers refused, the form's part header, which replies are retried, the
// Retry-After wait, the back-off, and status texts that never quote a secret.
#include "upload/uploadtext.h"

#include <QNetworkReply>
#include <QtTest>

using namespace utility::logs::detail::upload;

// Several slots bear the name of the function they test. Inside the class the slot hides that
// function, so those tests call it by its full namespace, while names without a matching slot,
// such as outcomeOf, are used directly.
class tst_UploadText : public QObject
{
    Q_OBJECT

private slots:
    void fileUrl_data();
    void fileUrl();
    void targetProblem_data();
    void targetProblem();
    void headerProblem_data();
    void headerProblem();
    void formDisposition_data();
    void formDisposition();
    void outcome_data();
    void outcome();
    void retryAfter_data();
    void retryAfter();
    void backoff_data();
    void backoff();
    void statusTexts_data();
    void statusTexts();
    void withoutUrl_data();
    void withoutUrl();
};

void tst_UploadText::fileUrl_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("url");
    QTest::newRow("plain name") << "https://h.example/logs/"
                                << "logging.1.log" << QByteArray("https://h.example/logs/logging.1.log");
    // The file name goes into the path, before the query. The query must keep its encoding: %2B
    // turned into a plus sign would change the signature's value.
    QTest::newRow("port and query kept") << "https://h.example:8443/c/?sv=1&sig=a%2Bb"
                                         << "logging.log"
                                         << QByteArray("https://h.example:8443/c/logging.log?sv=1&sig=a%2Bb");
    // Unencoded, the hash would start a fragment and the question mark a query, cutting the name
    // short; the percent sign is encoded so that it is not read as an escape.
    QTest::newRow("blank, percent, hash, question mark")
        << "https://h/"
        << "a b%c#d?e.log" << QByteArray("https://h/a%20b%25c%23d%3Fe.log");
    // With its slashes encoded as %2F the name remains one path segment, so a leading ".." cannot
    // lead out of the folder.
    QTest::newRow("a slash stays in the segment") << "https://h/up/"
                                                  << "../x/y.log" << QByteArray("https://h/up/..%2Fx%2Fy.log");
    QTest::newRow("non-ASCII as UTF-8") << "https://h/" << QString::fromUtf8("\xc3\xbc.log")
                                        << QByteArray("https://h/%C3%BC.log");
    QTest::newRow("fragment dropped") << "https://h/f/#top"
                                      << "l.log" << QByteArray("https://h/f/l.log");
    // Encoding cannot help here, as a dot is an unreserved character and the segment would still
    // mean the folder itself. The answer is an empty URL, as it is for ".." and for an empty name.
    QTest::newRow("dot alone refused") << "https://h/"
                                       << "." << QByteArray();
    QTest::newRow("dot dot refused") << "https://h/"
                                     << ".." << QByteArray();
    QTest::newRow("empty refused") << "https://h/"
                                   << "" << QByteArray();
}

void tst_UploadText::fileUrl()
{
    QFETCH(QString, folder);
    QFETCH(QString, name);
    QFETCH(QByteArray, url);
    const QUrl made = utility::logs::detail::upload::fileUrl(QUrl(folder), name);
    // The encoded form is compared, because a decoded one would hide the difference between %2F
    // and a slash. A refused name gives an empty QUrl, whose encoded form is empty too.
    QCOMPARE(made.toEncoded(), url);
    // The refused rows are left out, since an empty QUrl is not valid.
    if (!url.isEmpty())
        QVERIFY(made.isValid());
}

void tst_UploadText::targetProblem_data()
{
    QTest::addColumn<QString>("url");
    // PUT adds a file name to the target, while a form POST goes to the target as it stands. That
    // is why the path without a final slash is refused for PUT and accepted for POST.
    QTest::addColumn<bool>("put");
    QTest::addColumn<QString>("problem");
    // An empty text means that there is no problem and the target can be used.
    QTest::newRow("https folder, PUT") << "https://h/logs/" << true << "";
    QTest::newRow("http folder, PUT") << "http://127.0.0.1:8080/" << true << "";
    QTest::newRow("no folder, PUT") << "https://h/logs" << true
                                    << "the upload target is no folder (its path must end in /)";
    QTest::newRow("no folder, POST") << "https://h/upload" << false << "";
    // An empty URL has neither scheme nor host; it gets its own message rather than one of theirs.
    QTest::newRow("empty") << "" << true << "no upload target";
    QTest::newRow("ftp") << "ftp://h/logs/" << true << "unsupported URL scheme ftp";
    QTest::newRow("file") << "file:///tmp/" << false << "unsupported URL scheme file";
    // Three slashes leave the host empty and make /logs/ the path, so the scheme alone does not
    // make a target usable.
    QTest::newRow("no host") << "https:///logs/" << true << "no host in the upload target";
}

void tst_UploadText::targetProblem()
{
    QFETCH(QString, url);
    QFETCH(bool, put);
    QFETCH(QString, problem);
    QCOMPARE(utility::logs::detail::upload::targetProblem(QUrl(url), put), problem);
}

void tst_UploadText::headerProblem_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("problem");
    QTest::newRow("authorization") << QByteArray("Authorization") << QByteArray("Bearer abc") << "";
    // An empty value is legal in HTTP; an empty name, in the next row, is not.
    QTest::newRow("empty value") << QByteArray("X-Empty") << QByteArray() << "";
    QTest::newRow("empty name") << QByteArray() << QByteArray("v") << "invalid header name \"\"";
    // A header name is an HTTP token, which allows neither a blank nor a colon.
    QTest::newRow("blank in name") << QByteArray("X Y") << QByteArray("v") << "invalid header name \"X Y\"";
    QTest::newRow("colon in name") << QByteArray("X:") << QByteArray("v") << "invalid header name \"X:\"";
    // A line feed would end the header and let the rest of the value pass as another one. The
    // message names the header alone, because the value can hold a credential and must not reach a
    // status text.
    QTest::newRow("line feed in value, value not named")
        << QByteArray("Authorization") << QByteArray("Bearer s3cret\nX-Evil: 1")
        << "invalid value of header Authorization";
    QTest::newRow("carriage return in value")
        << QByteArray("X-A") << QByteArray("a\rb") << "invalid value of header X-A";
}

void tst_UploadText::headerProblem()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, value);
    QFETCH(QString, problem);
    QCOMPARE(utility::logs::detail::upload::headerProblem(name, value), problem);
}

void tst_UploadText::formDisposition_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("header");
    QTest::newRow("plain") << "logs"
                           << "logging.log" << QByteArray("form-data; name=\"logs\"; filename=\"logging.log\"");
    // A quote would end the quoted parameter and a line break the header line, so they become %22,
    // %0D and %0A, in the field name as well as in the file name.
    QTest::newRow("quote, CR, LF") << "a\"b"
                                   << "x\r\ny\".log"
                                   << QByteArray("form-data; name=\"a%22b\"; filename=\"x%0D%0Ay%22.log\"");
    // Unlike in fileUrl(), characters outside ASCII stay as raw UTF-8 bytes.
    QTest::newRow("UTF-8 as it is") << "f" << QString::fromUtf8("\xc3\xbc.log")
                                    << QByteArray("form-data; name=\"f\"; filename=\"\xc3\xbc.log\"");
}

void tst_UploadText::formDisposition()
{
    QFETCH(QString, field);
    QFETCH(QString, name);
    QFETCH(QByteArray, header);
    QCOMPARE(utility::logs::detail::upload::formDisposition(field, name), header);
}

// Qt Test keeps the cells of a row by meta-type, so the enum must be declared before addColumn and
// QFETCH use it, and at global scope.
Q_DECLARE_METATYPE(Outcome)

void tst_UploadText::outcome_data()
{
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("status");
    QTest::addColumn<Outcome>("outcome");
    QTest::newRow("200") << int(QNetworkReply::NoError) << 200 << Outcome::Sent;
    QTest::newRow("201") << int(QNetworkReply::NoError) << 201 << Outcome::Sent;
    QTest::newRow("204") << int(QNetworkReply::NoError) << 204 << Outcome::Sent;
    // A success status does not count when the connection broke afterwards: the error wins, and
    // the file is sent again.
    QTest::newRow("201 head, then cut") << int(QNetworkReply::RemoteHostClosedError) << 201 << Outcome::Retry;
    // Status 0 stands for a reply without any HTTP status; here the network error alone decides.
    QTest::newRow("refused") << int(QNetworkReply::ConnectionRefusedError) << 0 << Outcome::Retry;
    QTest::newRow("closed") << int(QNetworkReply::RemoteHostClosedError) << 0 << Outcome::Retry;
    QTest::newRow("host not found") << int(QNetworkReply::HostNotFoundError) << 0 << Outcome::Retry;
    // Qt reports its own transfer time-out as a cancelled operation, so this error has to count as
    // temporary.
    QTest::newRow("transfer time-out") << int(QNetworkReply::OperationCanceledError) << 0 << Outcome::Retry;
    // A failed TLS handshake is final, unlike the connection errors above.
    QTest::newRow("TLS") << int(QNetworkReply::SslHandshakeFailedError) << 0 << Outcome::Fail;
    // The status decides here, not Qt's error: 429 and 413 both arrive as UnknownContentError, yet
    // the first is retried and the second fails.
    QTest::newRow("429") << int(QNetworkReply::UnknownContentError) << 429 << Outcome::Retry;
    QTest::newRow("502") << int(QNetworkReply::UnknownServerError) << 502 << Outcome::Retry;
    QTest::newRow("503") << int(QNetworkReply::ServiceUnavailableError) << 503 << Outcome::Retry;
    QTest::newRow("504") << int(QNetworkReply::UnknownServerError) << 504 << Outcome::Retry;
    // Being a 5xx status is not enough for a retry: 502, 503 and 504 are retried, 500 is not.
    QTest::newRow("500") << int(QNetworkReply::InternalServerError) << 500 << Outcome::Fail;
    QTest::newRow("400") << int(QNetworkReply::ProtocolInvalidOperationError) << 400 << Outcome::Fail;
    QTest::newRow("401") << int(QNetworkReply::AuthenticationRequiredError) << 401 << Outcome::Fail;
    QTest::newRow("403") << int(QNetworkReply::ContentAccessDenied) << 403 << Outcome::Fail;
    QTest::newRow("404") << int(QNetworkReply::ContentNotFoundError) << 404 << Outcome::Fail;
    QTest::newRow("409") << int(QNetworkReply::ContentConflictError) << 409 << Outcome::Fail;
    QTest::newRow("413") << int(QNetworkReply::UnknownContentError) << 413 << Outcome::Fail;
    // NoError alone is no success. A redirect that was not followed carries no error either, and
    // the file has not been stored.
    QTest::newRow("307, not followed") << int(QNetworkReply::NoError) << 307 << Outcome::Fail;
    QTest::newRow("100 alone") << int(QNetworkReply::NoError) << 100 << Outcome::Fail;
}

void tst_UploadText::outcome()
{
    QFETCH(int, error);
    QFETCH(int, status);
    QFETCH(Outcome, outcome);
    QCOMPARE(outcomeOf(error, status), outcome);
}

void tst_UploadText::retryAfter_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<qint64>("msecs");
    // -1 means that the header gives no usable wait, which differs from 0, a wait that is already
    // over.
    QTest::newRow("absent") << QByteArray() << qint64(-1);
    QTest::newRow("0 s") << QByteArray("0") << qint64(0);
    QTest::newRow("120 s") << QByteArray("120") << qint64(120000);
    QTest::newRow("blanks around") << QByteArray(" 7 ") << qint64(7000);
    // The seconds are limited to 999999999 before they become milliseconds. The product needs 64
    // bits, hence the qint64 before the multiplication.
    QTest::newRow("ten digits: longer than any cap") << QByteArray("9999999999") << qint64(999999999) * 1000;
    QTest::newRow("negative") << QByteArray("-5") << qint64(-1);
    // A number must consist of digits alone; a sign or a fraction makes the value unusable instead
    // of being rounded.
    QTest::newRow("fraction") << QByteArray("1.5") << qint64(-1);
    // The test's clock stands at 07:28:00, so 07:29:30 is 90 seconds ahead. The next two rows give
    // the same instant in HTTP's two older date forms.
    QTest::newRow("IMF-fixdate, 90 s on") << QByteArray("Wed, 21 Oct 2015 07:29:30 GMT") << qint64(90000);
    QTest::newRow("RFC 850, 90 s on") << QByteArray("Wednesday, 21-Oct-15 07:29:30 GMT") << qint64(90000);
    // This form names no zone and has to be read as GMT, whatever the machine's own zone.
    QTest::newRow("asctime, 90 s on") << QByteArray("Wed Oct 21 07:29:30 2015") << qint64(90000);
    // A date 28 minutes ago is valid, so the wait is 0 and not -1.
    QTest::newRow("date in the past") << QByteArray("Wed, 21 Oct 2015 07:00:00 GMT") << qint64(0);
    QTest::newRow("garbage") << QByteArray("soon") << qint64(-1);
}

void tst_UploadText::retryAfter()
{
    QFETCH(QByteArray, value);
    QFETCH(qint64, msecs);
    // The present is passed in, which keeps the date rows exact on every run.
    const QDateTime now(QDate(2015, 10, 21), QTime(7, 28, 0), Qt::UTC);
    QCOMPARE(retryAfterMsecs(value, now), msecs);
}

// The wait doubles with each failure from 500 ms on: the fifth gives 500 * 16 = 8000.
void tst_UploadText::backoff_data()
{
    QTest::addColumn<int>("failures");
    QTest::addColumn<qint64>("msecs");
    QTest::newRow("first") << 1 << qint64(500);
    QTest::newRow("second") << 2 << qint64(1000);
    QTest::newRow("fifth") << 5 << qint64(8000);
    // The seventh would be 500 * 64 = 32000 and is cut to the cap of 30000.
    QTest::newRow("capped") << 7 << qint64(30000);
    // Doubling 999 times would overflow an integer, so the cap has to hold without computing the
    // full power.
    QTest::newRow("far past the cap") << 1000 << qint64(30000);
}

void tst_UploadText::backoff()
{
    QFETCH(int, failures);
    QFETCH(qint64, msecs);
    QCOMPARE(backoffMsecs(failures, 500, 30000), msecs);
}

void tst_UploadText::statusTexts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    // The singular is used for exactly 1; 0 takes the plural.
    QTest::newRow("complete, 0") << completeText(0) << "Upload complete: 0 files";
    QTest::newRow("complete, 1") << completeText(1) << "Upload complete: 1 file";
    QTest::newRow("complete, 3") << completeText(3) << "Upload complete: 3 files";
    // failedText has two forms: a reason alone, or a file with its reason and the count of files
    // sent.
    QTest::newRow("failed before a file")
        << failedText(QStringLiteral("no upload target")) << "Upload failed: no upload target";
    QTest::newRow("failed on a file") << failedText(QStringLiteral("logging.1.log"),
                                                    QStringLiteral("HTTP 403 Forbidden"), 1, 3)
                                      << "Upload failed: logging.1.log: HTTP 403 Forbidden (1 of 3 files sent)";
    // Each line break becomes one blank, and CR LF counts as a single break, so the status stays
    // on one line without doubled blanks.
    QTest::newRow("one line") << failedText(QStringLiteral("a\r\nb\nc\rd")) << "Upload failed: a b c d";
    QTest::newRow("stopped") << stoppedText(2, 5) << "Upload stopped: 2 of 5 files sent";
}

void tst_UploadText::statusTexts()
{
    // The texts were already made while the rows were built, so a plain comparison is left to do.
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(text, expected);
}

void tst_UploadText::withoutUrl_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("expected");
    const QString signedUrl = QStringLiteral("https://s3.example/b/logging.log?X-Amz-Signature=abc123&X-Amz-Date=1");
    // The query holds the signature and is removed, while host and path stay, so the message still
    // tells which file failed.
    QTest::newRow("Qt's transfer error")
        << QStringLiteral("Error transferring %1 - server replied: Forbidden").arg(signedUrl) << signedUrl
        << "Error transferring https://s3.example/b/logging.log - server replied: Forbidden";
    // The query is also found without its URL in front. Just its own characters go, which leaves
    // the two blanks around it.
    QTest::newRow("the query alone") << "query X-Amz-Signature=abc123&X-Amz-Date=1 seen" << signedUrl << "query  seen";
    // User name and password are removed together with the @ sign.
    QTest::newRow("a password") << "Error transferring https://u:pw@h/x/"
                                << "https://u:pw@h/x/"
                                << "Error transferring https://h/x/";
    QTest::newRow("nothing to hide") << "Connection refused" << signedUrl << "Connection refused";
}

void tst_UploadText::withoutUrl()
{
    QFETCH(QString, text);
    QFETCH(QString, url);
    QFETCH(QString, expected);
    // The URL is passed beside the text because the function looks for that URL's own parts; a
    // text without them comes back unchanged.
    QCOMPARE(utility::logs::detail::upload::withoutUrl(text, QUrl(url)), expected);
}

// No application object is created; these checks need no event loop, since no request is sent.
QTEST_APPLESS_MAIN(tst_UploadText)
#include "tst_uploadtext.moc"
