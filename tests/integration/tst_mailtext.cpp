// SPDX-License-Identifier: MIT
// The text of a log mail: line ends, dot-stuffing, the message layout and the
// attachment parts, compared byte for byte with the text written out here.
#include "mail/mailstream.h"
#include "mail/mailtext.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace utility::logs;

namespace {

// A file whose content the mail attaches under the name path.
struct Attachment
{
    // The mail gets this as the name only; the bytes go to a temporary file with another name, so
    // the path need not exist on disk.
    QString path;
    QByteArray content;
};

} // namespace

// QFETCH and addColumn need the type registered with Qt. The macro specialises a Qt template and
// so must stand at global scope, after Attachment; that is why the unnamed namespace is closed and
// opened again around it.
Q_DECLARE_METATYPE(QVector<Attachment>)

namespace {

// The Date and Message-ID values, in that order. headWith() writes the same two strings out again,
// so a change here has to be made there too.
const mailtext::HeadStamp fixedStamp{QStringLiteral("Wed, 1 May 2024 12:00:00 +0200"),
                                     QStringLiteral("<unique@example.org>")};

// What MessageStream sends for this mail, its closing boundary and the end of
// the data included; empty when a file could not be set up.
QString streamedMessage(const QString &to, const QString &from, const QString &subject, const QString &body,
                        const QVector<Attachment> &attachments, const mailtext::HeadStamp &stamp = fixedStamp)
{
    // Declared before the stream and so destroyed after it: the directory is removed once the
    // stream, which is handed the open files, is gone.
    QTemporaryDir dir;
    // One string serves both the header and the stream, since the separators between the parts
    // must match the boundary the header announces.
    const QString boundary = mailtext::mimeBoundary(body);
    mailtext::MessageStream stream(mailtext::messageHead(to, from, subject, body, boundary, stamp), boundary);
    for (int i = 0; i < attachments.size(); ++i) {
        // Files are named 0, 1, 2 and so on, not after the path. A list may then hold the same
        // path twice, or a path with line breaks in it.
        const QString name = dir.filePath(QString::number(i));
        QFile file(name);
        // A short write counts as a failure. An empty attachment passes, because write() then
        // returns 0 and the size is 0 as well.
        if (!file.open(QIODevice::WriteOnly) || file.write(attachments[i].content) != attachments[i].content.size())
            return QString();
        // Closing flushes what QFile still buffers; the file is opened a second time right below
        // and must be complete by then.
        file.close();
        std::unique_ptr<QFile> opened = mailtext::openAttachment(name);
        if (!opened)
            return QString();
        stream.attach(std::move(opened), attachments[i].path);
    }
    QByteArray sent;
    // The loop never clears sent, so it relies on readNext() appending. The limit on the pieces
    // turns a stream that never reaches its end into a failed comparison instead of a hanging
    // test.
    for (int pieces = 0; !stream.atEnd() && pieces < 1000000; ++pieces)
        stream.readNext(sent);
    // Decoded once at the end, because a character of several bytes could be split between two
    // pieces.
    return QString::fromUtf8(sent);
}

// Ends the data in SMTP. It brings its own CR LF, so after a message that already ends in CR LF an
// empty line stands before the dot.
const QString dataEnd = QStringLiteral("\r\n.\r\n");

// Everything up to the first byte of the body. The boundary goes in twice: bare in the header, and
// after two dashes on the line that opens the text part. The text ends with the empty line that
// closes the part's header, so a test appends the converted body directly.
QString headWith(const QString &boundary)
{
    return QLatin1String("To: t@example.org\r\n"
                         "From: f@example.org\r\n"
                         "Subject: Subject line\r\n"
                         "MIME-Version: 1.0\r\n"
                         "Content-Type: multipart/mixed; boundary=")
        + boundary
        + QLatin1String("\r\nDate: Wed, 1 May 2024 12:00:00 +0200\r\nMessage-ID: <unique@example.org>\r\n\r\n--")
        + boundary + QLatin1String("\r\nContent-Type: text/plain\r\n\r\n");
}
const QString head = headWith(QStringLiteral("frontier"));

// One attachment part, from its boundary line to the CR LF after the Base64 text, so parts and the
// closing boundary can be joined with nothing between them. The name goes in as given: a caller
// that expects quotes or escapes writes them itself. Base64 longer than 76 characters must come
// already wrapped.
QString part(const QString &name, const QString &base64, const QString &boundary = QStringLiteral("frontier"))
{
    return QLatin1String("--") + boundary
        + QLatin1String("\r\nContent-Type: application/octet-stream\r\n"
                        "Content-Disposition: attachment; filename=")
        + name + QLatin1String(";\r\nContent-Transfer-Encoding: base64\r\n\r\n") + base64 + QLatin1String("\r\n");
}

// The conversion written the slow, obvious way: every LF to CR LF unless a CR
// is before it, every CR to CR LF unless an LF is after it, then a dot before
// every line that begins with one.
QString referenceSmtpText(const QString &text)
{
    // The first pass looks at neighbours in the input, not in the output. For "\r\r\n" the first
    // CR has no LF after it and gets one, the second keeps its own, and the result is "\r\n\r\n".
    QString crlf;
    for (int i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('\n') && (i == 0 || text[i - 1] != QLatin1Char('\r')))
            crlf += QLatin1Char('\r');
        crlf += text[i];
        if (text[i] == QLatin1Char('\r') && (i + 1 == text.size() || text[i + 1] != QLatin1Char('\n')))
            crlf += QLatin1Char('\n');
    }
    // The second pass works on the converted text, so a dot after a bare CR is found too: "a\r.x"
    // is "a\r\n.x" by now and becomes "a\r\n..x". Of several dots only the first follows an LF, so
    // "..." grows by one dot.
    QString out;
    for (int i = 0; i < crlf.size(); ++i) {
        if (crlf[i] == QLatin1Char('.') && (i == 0 || crlf[i - 1] == QLatin1Char('\n')))
            out += QLatin1Char('.');
        out += crlf[i];
    }
    return out;
}

} // namespace

// Qt Test runs a slot named with _data first and then calls its partner once for each row.
// largeAttachment() has no table and runs once.
class tst_MailText : public QObject
{
    Q_OBJECT

private slots:
    void smtpText_data();
    void smtpText();
    void lineBreak_data();
    void lineBreak();
    void attachmentName_data();
    void attachmentName();
    void dispositionParameter_data();
    void dispositionParameter();
    void unfitForAddress_data();
    void unfitForAddress();
    void mimeBoundary_data();
    void mimeBoundary();
    void message_data();
    void message();
    void matchesWholeTextConversion_data();
    void matchesWholeTextConversion();
    void largeAttachment();
};

// The expected column is held against both mailtext::smtpText() and referenceSmtpText(), so a new
// row has to be right for the two of them.
void tst_MailText::smtpText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("sent");
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("no line end") << "B"
                                 << "B";
    QTest::newRow("LF") << "a\nb\n"
                        << "a\r\nb\r\n";
    QTest::newRow("CR LF stays") << "a\r\nb\r\n"
                                 << "a\r\nb\r\n";
    QTest::newRow("mixed") << "a\r\n\nb\n\r\n"
                           << "a\r\n\r\nb\r\n\r\n";
    QTest::newRow("leading LF") << "\nx"
                                << "\r\nx";
    QTest::newRow("empty lines") << "\n\n\n"
                                 << "\r\n\r\n\r\n";
    // RFC 5321 2.3.8: CR and LF only together; a bare CR ends a line too.
    QTest::newRow("CR alone") << "a\rb"
                              << "a\r\nb";
    QTest::newRow("CR before CR LF") << "a\r\r\n"
                                     << "a\r\n\r\n";
    QTest::newRow("CR at the end") << "a\r"
                                   << "a\r\n";
    QTest::newRow("CR at the start") << "\ra"
                                     << "\r\na";
    QTest::newRow("LF CR") << "a\n\rb"
                           << "a\r\n\r\nb";
    QTest::newRow("CRs") << "\r\r\r"
                         << "\r\n\r\n\r\n";
    QTest::newRow("lone dot after CR") << "a\r.\rb"
                                       << "a\r\n..\r\nb";
    // If the bare CR became CR LF but the dot stayed single, the text would hold CR LF, dot, CR
    // LF. The server would end the mail there and read the rest as a command.
    QTest::newRow("end of data smuggled with CRs") << "a\r.\r\nMAIL FROM:<x>"
                                                   << "a\r\n..\r\nMAIL FROM:<x>";
    QTest::newRow("lone dot") << "a\n.\nb"
                              << "a\r\n..\r\nb";
    QTest::newRow("two lone dots") << ".\n.\n"
                                   << "..\r\n..\r\n";
    QTest::newRow("dot at start") << ".x"
                                  << "..x";
    QTest::newRow("dot line") << "a\n.hidden\n"
                              << "a\r\n..hidden\r\n";
    QTest::newRow("dots") << "a\n...\n"
                          << "a\r\n....\r\n";
    QTest::newRow("dot after CR LF") << "a\r\n.x"
                                     << "a\r\n..x";
    QTest::newRow("dot after CR alone") << "a\r.x"
                                        << "a\r\n..x";
    // Neither dot begins a line; the one in " x." has a blank and a letter before it.
    QTest::newRow("dot inside a line") << "a.b\n x.\n"
                                       << "a.b\r\n x.\r\n";
    QTest::newRow("dot at the end") << "a\n."
                                    << "a\r\n..";
    QTest::newRow("non-ASCII") << QString::fromUtf8("Grüße\n.ünd") << QString::fromUtf8("Grüße\r\n..ünd");
}

void tst_MailText::smtpText()
{
    QFETCH(QString, text);
    QFETCH(QString, sent);
    QCOMPARE(mailtext::smtpText(text), sent);
    // matchesWholeTextConversion() measures the stream against the reference, so the reference
    // itself is proved on the same rows.
    QCOMPARE(referenceSmtpText(text), sent);
    // On the wire no CR without LF, no LF without CR.
    const QString bare = QString(sent).replace(QLatin1String("\r\n"), QLatin1String(""));
    // With every CR LF pair taken out, a CR or LF that is left had no partner: "a\r\r\n" would
    // leave "a\r".
    QVERIFY(!bare.contains(QLatin1Char('\r')) && !bare.contains(QLatin1Char('\n')));
}

void tst_MailText::lineBreak_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("breaks");
    QTest::newRow("plain") << "a@example.org" << false;
    QTest::newRow("several addresses") << "a@example.org, b@example.org" << false;
    // In an SMTP command or a header, the text after the break would count as a line of its own.
    QTest::newRow("LF") << "a@example.org\nRCPT TO:<b@example.org>" << true;
    QTest::newRow("CR") << "Subject\rBcc: x" << true;
    QTest::newRow("CR LF at the end") << "a@example.org\r\n" << true;
    // U+2028 is a line separator in Unicode, but mail lines end with CR and LF, so it must not be
    // reported.
    QTest::newRow("line separator is no break") << QString::fromUtf8("a\u2028b") << false;
}

void tst_MailText::lineBreak()
{
    QFETCH(QString, text);
    QFETCH(bool, breaks);
    QCOMPARE(mailtext::hasLineBreak(text), breaks);
}

// The name is what follows the last slash, with CR and LF removed.
void tst_MailText::attachmentName_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("name");
    QTest::newRow("bare") << "logging.log"
                          << "logging.log";
    QTest::newRow("relative") << "logs/logging.1.log"
                              << "logging.1.log";
    QTest::newRow("absolute") << "/var/log/app/logging.10.log"
                              << "logging.10.log";
    QTest::newRow("blanks kept") << "/tmp/my notes.txt"
                                 << "my notes.txt";
    // The break is removed, not replaced by a blank, and what followed it stays as part of the
    // name.
    QTest::newRow("LF dropped") << "/tmp/evil\nX-Injected: yes"
                                << "evilX-Injected: yes";
    QTest::newRow("CR LF dropped") << "/tmp/a\r\n\r\nb.txt"
                                   << "ab.txt";
}

void tst_MailText::attachmentName()
{
    QFETCH(QString, path);
    QFETCH(QString, name);
    QCOMPARE(mailtext::attachmentName(path), name);
}

// Three forms are expected: a bare token, a quoted string when a character is not allowed in a
// token, and the percent-encoded filename* form when the name is not ASCII.
void tst_MailText::dispositionParameter_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("value"); // after " filename=", or the whole parameter when it starts with a blank or CR
    QTest::newRow("plain") << "/var/log/logging.1.log"
                           << "logging.1.log";
    QTest::newRow("token characters") << "a_b-c~d!#$%&'*+^`{|}.log"
                                      << "a_b-c~d!#$%&'*+^`{|}.log";
    // Each UTF-8 byte is encoded: ü is C3 BC and ß is C3 9F. No plain filename= goes along with
    // it.
    QTest::newRow("non-ASCII: RFC 2231 alone")
        << QString::fromUtf8("/tmp/Grüße.1.log") << QStringLiteral(" filename*=utf-8''Gr%C3%BC%C3%9Fe.1.log");
    QTest::newRow("non-ASCII and a blank")
        << QString::fromUtf8("/tmp/ä b.log") << QStringLiteral(" filename*=utf-8''%C3%A4%20b.log");
    // Each ä takes six characters. The first section has 20 characters before the value and nine
    // ä, 74 in all; a tenth would make 80. The other three go into section 1, and the cut falls
    // between two characters, not between the two bytes of one.
    QTest::newRow("non-ASCII, long: continuations in sent form")
        << QString::fromUtf8("/tmp/") + QString::fromUtf8("ä").repeated(12)
        << QStringLiteral("\r\n filename*0*=utf-8''") + QStringLiteral("%C3%A4").repeated(9)
            + QStringLiteral(";\r\n filename*1*=") + QStringLiteral("%C3%A4").repeated(3);
    QTest::newRow("blank") << "/tmp/my notes.txt"
                           << "\"my notes.txt\"";
    // The quotes in the name are escaped. Otherwise the first of them would end the value, and
    // what follows could be read as another parameter.
    QTest::newRow("a parameter of its own") << "/tmp/x; name=\"invoice.pdf\".2.log"
                                            << "\"x; name=\\\"invoice.pdf\\\".2.log\"";
    // A backslash does not separate folders here, so the whole text is the name; inside quotes it
    // has to be doubled.
    QTest::newRow("backslash") << "a\\b"
                               << "\"a\\\\b\"";
    QTest::newRow("equals sign") << "a=b"
                                 << "\"a=b\"";
    QTest::newRow("tab") << "a\tb"
                         << "\"a\tb\"";
    // The form is chosen after the breaks are gone: "ab" is a plain token and needs no quotes.
    QTest::newRow("line breaks dropped first") << "/tmp/a\r\nb"
                                               << "ab";
    // A path that ends in a slash leaves an empty name. A token cannot be empty, so it is sent as
    // a pair of quotes.
    QTest::newRow("no name") << "/tmp/"
                             << "\"\"";
}

void tst_MailText::dispositionParameter()
{
    QFETCH(QString, path);
    QFETCH(QString, value);
    // A short value cannot be mistaken for a whole parameter: a name that begins with a blank is
    // expected in quotes, so its value begins with a quote.
    QCOMPARE(mailtext::dispositionParameter(path),
             value.startsWith(QLatin1Char(' ')) || value.startsWith(QLatin1Char('\r'))
                 ? value
                 : QLatin1String(" filename=") + value);
}

void tst_MailText::unfitForAddress_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("unfit");
    QTest::newRow("plain") << "ops@example.org" << false;
    QTest::newRow("non-ASCII") << QString::fromUtf8("jörg@exämple.org") << false;
    // This check does not report a missing address; a caller that needs one has to test for that
    // separately.
    QTest::newRow("empty") << "" << false;
    // Between the angle brackets of RCPT TO, the > would close the address and the rest would be
    // read as a parameter of the command.
    QTest::newRow("a parameter added") << "to@x> NOTIFY=NEVER" << true;
    QTest::newRow("angle bracket") << "<to@x" << true;
    QTest::newRow("blank") << "a@x b@y" << true;
    QTest::newRow("several addresses") << "a@example.org,b@example.org" << false;
    QTest::newRow("tab") << "a@x\tb" << true;
    // Built from a QChar, because a string literal converted to QString ends at the first NUL.
    QTest::newRow("NUL") << QString(QChar(0)) + "a@x" << true;
    QTest::newRow("DEL") << "a@x\x7f" << true;
    QTest::newRow("C1 control") << QString::fromUtf8("a@x\u0085") << true;
    QTest::newRow("no-break space") << QString::fromUtf8("a@x\u00a0b") << true;
    QTest::newRow("LF") << "a@x\n" << true;
}

void tst_MailText::unfitForAddress()
{
    QFETCH(QString, address);
    QFETCH(bool, unfit);
    QCOMPARE(mailtext::unfitForAddress(address), unfit);
}

// The plain boundary stays unless a line of the body begins with two dashes and that word.
// Otherwise the lowest free number is added, with a dot behind it.
void tst_MailText::mimeBoundary_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("boundary");
    QTest::newRow("empty") << ""
                           << "frontier";
    QTest::newRow("no boundary") << "log files\nattached"
                                 << "frontier";
    QTest::newRow("inside a line") << "x --frontier\n"
                                   << "frontier";
    QTest::newRow("without the dashes") << "frontier\nfrontier--"
                                        << "frontier";
    QTest::newRow("first line") << "--frontier\nx"
                                << "frontier-1.";
    QTest::newRow("closing boundary") << "a\n--frontier--\n"
                                      << "frontier-1.";
    // Beginning like the boundary is enough; the rest of the line does not matter.
    QTest::newRow("after CR LF") << "a\r\n--frontierX"
                                 << "frontier-1.";
    // A bare CR is sent as CR LF, so what follows it begins a line in the mail.
    QTest::newRow("after a bare CR") << "a\r--frontier"
                                     << "frontier-1.";
    // A numbered candidate is taken wherever it occurs in the body, not just at the start of a
    // line. 1, 2 and 4 occur, so the answer is 3: the first gap, not one past the highest.
    QTest::newRow("candidates taken") << "--frontier-1.\nfrontier-2.frontier-4."
                                      << "frontier-3.";
    // The dot ends the number: neither "frontier-12." nor "frontier-1" without a dot contains
    // "frontier-1.", so 1 is still free.
    QTest::newRow("longer number") << "--frontier frontier-12. frontier-1"
                                   << "frontier-1.";
    // 01 counts as the number 1, although the text "frontier-1." does not occur in the body, so 2
    // is expected.
    QTest::newRow("leading zero") << "--frontier-01."
                                  << "frontier-2.";
}

void tst_MailText::mimeBoundary()
{
    QFETCH(QString, body);
    QFETCH(QString, boundary);
    QCOMPARE(mailtext::mimeBoundary(body), boundary);
    // The plain word may occur in the body as long as it does not open a line with its dashes; a
    // numbered boundary must not occur at all.
    if (boundary != QLatin1String("frontier"))
        QVERIFY(!body.contains(boundary));
}

void tst_MailText::message_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<QVector<Attachment>>("attachments");
    QTest::addColumn<QString>("sent");

    // The rows stop after the closing boundary; message() adds the end of the data.
    const QString end = QStringLiteral("--frontier--\r\n");
    const QVector<Attachment> none;
    const QVector<Attachment> one{{QStringLiteral("/some/folder/notes.txt"), QByteArray("hello")}};

    QTest::newRow("no attachment") << "Body text" << none << head + "Body text\r\n\r\n" + end;
    QTest::newRow("one attachment") << "Body text" << one
                                    << head + "Body text\r\n\r\n" + part("notes.txt", "aGVsbG8=") + end;
    QTest::newRow("empty body") << "" << none << head + "\r\n\r\n" + end;
    // The body's own line end is kept and the usual two follow it, so three CR LF stand before the
    // boundary.
    QTest::newRow("body ends with LF") << "line\n" << none << head + "line\r\n\r\n\r\n" + end;
    QTest::newRow("body with CR LF") << "a\r\nb\r\n" << none << head + "a\r\nb\r\n\r\n\r\n" + end;
    // The last CR of the body and the first LF of the separator make one line end. That gives two
    // CR LF here, not three as after an LF; converting the body by itself and then adding two
    // would send one too many.
    QTest::newRow("body ends with CR") << "a\r" << none << head + "a\r\n\r\n" + end;
    QTest::newRow("lone dots and dot lines")
        << ".\n.\n.hidden\nend." << none << head + "..\r\n..\r\n..hidden\r\nend.\r\n\r\n" + end;
    QTest::newRow("body is one dot") << "." << none << head + "..\r\n\r\n" + end;
    // An empty file still gets its part, with an empty line where the Base64 would be.
    QTest::newRow("empty file") << "B" << QVector<Attachment>{{QStringLiteral("empty.log"), QByteArray()}}
                                << head + "B\r\n\r\n" + part("empty.log", "") + end;
    QTest::newRow("padding, in list order, same file twice")
        << "B"
        << QVector<Attachment>{{QStringLiteral("logs/logging.log"), QByteArray("ab")},
                               {QStringLiteral("/abs/logging.1.log"), QByteArray("abcd")},
                               {QStringLiteral("logs/logging.log"), QByteArray("ab")}}
        << head + "B\r\n\r\n" + part("logging.log", "YWI=") + part("logging.1.log", "YWJjZA==")
            + part("logging.log", "YWI=") + end;
    // The dot of ".hidden" stands in the middle of a header line and is not doubled. The lone dot
    // in the first file is hidden by Base64, where "\n.\n" reads "Ci4K".
    QTest::newRow("name with line breaks, dot name")
        << "B"
        << QVector<Attachment>{{QStringLiteral("/tmp/evil\r\nBcc: x"), QByteArray("\n.\n")},
                               {QStringLiteral("/tmp/.hidden"), QByteArray(".")}}
        << head + "B\r\n\r\n" + part("\"evilBcc: x\"", "Ci4K") + part(".hidden", "Lg==") + end;
    // The length is given because the content begins with a NUL, where the constructor would
    // otherwise stop.
    QTest::newRow("binary content") << "B"
                                    << QVector<Attachment>{{QStringLiteral("bin"), QByteArray("\x00\xff\xfe\r\n", 5)}}
                                    << head + "B\r\n\r\n" + part("bin", "AP/+DQo=") + end;
    // 57 bytes are 19 groups of three, and each group gives four characters. No empty line may
    // follow the full one.
    const QByteArray exact(57, 'x'); // 76 characters of Base64: one full line
    QTest::newRow("one full Base64 line")
        << "B" << QVector<Attachment>{{QStringLiteral("l57"), exact}}
        << head + "B\r\n\r\n" + part("l57", QString::fromLatin1(exact.toBase64())) + end;
    const QByteArray longer(58, 'x'); // 80 characters: 76 and 4
    const QString wrapped = QString::fromLatin1(longer.toBase64());
    // The body lines go out unchanged. It is the mail that moves to another boundary, in the
    // header, before each part and at the end, so the text/html line stays text and opens no part.
    QTest::newRow("body line that reads as the boundary")
        << "a\n--frontier\nContent-Type: text/html\n\n--frontier--" << one
        << headWith("frontier-1.") + "a\r\n--frontier\r\nContent-Type: text/html\r\n\r\n--frontier--\r\n\r\n"
            + part("notes.txt", "aGVsbG8=", "frontier-1.") + "--frontier-1.--\r\n";
    QTest::newRow("quoted file name") << "B"
                                      << QVector<Attachment>{{QStringLiteral("/tmp/x; name=evil.pdf"),
                                                              QByteArray("hello")}}
                                      << head + "B\r\n\r\n" + part("\"x; name=evil.pdf\"", "aGVsbG8=") + end;
    QTest::newRow("Base64 wrapped at 76")
        << "B" << QVector<Attachment>{{QStringLiteral("l58"), longer}}
        << head + "B\r\n\r\n" + part("l58", wrapped.left(76) + "\r\n" + wrapped.mid(76)) + end;
}

void tst_MailText::message()
{
    QFETCH(QString, body);
    QFETCH(QVector<Attachment>, attachments);
    QFETCH(QString, sent);
    // The end of the data is part of the expected text, so the empty string that streamedMessage()
    // returns when a file fails cannot match a row.
    QCOMPARE(streamedMessage(QStringLiteral("t@example.org"), QStringLiteral("f@example.org"),
                             QStringLiteral("Subject line"), body, attachments),
             sent + dataEnd);
}

// Composing part by part gives what converting the whole raw text would give.
void tst_MailText::matchesWholeTextConversion_data()
{
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("body");
    // The dots in the address and the subject follow "To: " and "Subject: " and stay single; the
    // three body lines each get one more.
    QTest::newRow("dots everywhere") << ".to@x"
                                     << ".subject"
                                     << ".a\n..b\r\n.\n";
    // Five line ends in a row: LF, CR LF, a bare CR, CR LF and LF. The separator after the body
    // adds two more.
    QTest::newRow("line ends") << "t"
                               << "s"
                               << "\n\r\n\r\r\n\n";
    // A non-ASCII subject or body is encoded (tst_mailheaders).
    QTest::newRow("non-ASCII address") << QString::fromUtf8("jörg@x") << "s"
                                       << ".a\n.b";
}

void tst_MailText::matchesWholeTextConversion()
{
    QFETCH(QString, to);
    QFETCH(QString, subject);
    QFETCH(QString, body);
    // 16 bytes give 24 characters of Base64. The raw text below puts them in unwrapped, so this
    // content must not grow beyond the 57 bytes that fill one line.
    const QByteArray content("some\nlog\n.lines\n");
    // The whole mail with plain LF and no doubled dots; the reference converts it in one go. The
    // boundary is fixed, so a row whose body has a line that begins with --frontier would not fit
    // here.
    const QString raw = "To: " + to + "\nFrom: f\nSubject: " + subject
        + "\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=frontier\n"
          "Date: D\nMessage-ID: <M>\n\n"
          "--frontier\nContent-Type: text/plain\n\n"
        + body
        + "\n\n--frontier\nContent-Type: application/octet-stream\nContent-Disposition: "
          "attachment; filename=a.log;\nContent-Transfer-Encoding: base64\n\n"
        + QString::fromLatin1(content.toBase64()) + "\n--frontier--\n";
    QCOMPARE(streamedMessage(to, QStringLiteral("f"), subject, body, {{QStringLiteral("d/a.log"), content}},
                             {QStringLiteral("D"), QStringLiteral("<M>")}),
             referenceSmtpText(raw) + dataEnd);
}

void tst_MailText::largeAttachment()
{
    // 3145729 bytes fill 55188 lines of 57 bytes and leave 13, so the last line has 20 characters
    // and ends with padding.
    QByteArray content(3 * 1024 * 1024 + 1, '\0');
    for (int i = 0; i < content.size(); ++i)
        content[i] = char(i * 7 + (i >> 9));
    const QString message = streamedMessage(QStringLiteral("t"), QStringLiteral("f"), QStringLiteral("s"),
                                            QStringLiteral("b"), {{QStringLiteral("big.bin"), content}});
    const QString marker = QStringLiteral("base64\r\n\r\n");
    const int start = message.indexOf(marker) + marker.size();
    // Base64 has no dash among its characters, so the first match after start is the closing
    // boundary.
    const int stop = message.indexOf(QLatin1String("--frontier--"), start);
    const QStringList lines = message.mid(start, stop - start).split(QLatin1String("\r\n"));
    QCOMPARE(lines.last(), QString()); // the last line ends in CR LF too
    // The last element is the empty one checked above and is left out. Only the line before it may
    // be shorter than 76.
    for (int i = 0; i + 1 < lines.size(); ++i)
        QVERIFY2(lines[i].size() == 76 || (i + 2 == lines.size() && lines[i].size() <= 76), qPrintable(lines[i]));
    QCOMPARE(QByteArray::fromBase64(lines.join(QString()).toLatin1()), content);
    // The CR LF in front belongs to the last Base64 line: no empty line comes between it and the
    // closing boundary.
    QVERIFY(message.endsWith(QLatin1String("\r\n--frontier--\r\n") + dataEnd));
}

// No application object is created; the tests here work on strings and files and need no event
// loop. The moc file is included below because the Q_OBJECT class is defined in this source file,
// not in a header.
QTEST_APPLESS_MAIN(tst_MailText)
#include "tst_mailtext.moc"
