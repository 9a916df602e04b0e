// The SMTP dialogue as values: the transition table, the gathering of whole
// replies and the command texts.
#include "smtpdialogue.h"

#include <QTextStream>
#include <QtTest>

using namespace utility::logs;
using smtp::Command;
using smtp::Outcome;

// Checks the SMTP dialogue without a socket. Each _data function lists rows, and the slot it is
// named after runs once per row, fetches the columns by name and compares what one smtp function
// makes of them. The transitions take a state and a reply code, the reply tests take buffered
// bytes, and the command test writes into a string. No test leaves anything behind for the next,
// so each can run alone. The enums are registered as metatypes because data columns need that.
Q_DECLARE_METATYPE(Command)
Q_DECLARE_METATYPE(Outcome)

class tst_SmtpDialogue : public QObject
{
    Q_OBJECT

private slots:
    void stateValues();
    void nextStep_data();
    void nextStep();
    void replyEnd_data();
    void replyEnd();
    void replyCode_data();
    void replyCode();
    void commandText_data();
    void commandText();
};

void tst_SmtpDialogue::stateValues()
{
    // The numbers do not follow the order of the dialogue: the greeting is 8, the EHLO reply 2,
    // and the sender reply 5 comes after the login result 6. Sorting or renumbering the
    // enumerators fails here.
    QCOMPARE(int(smtp::WaitGreeting), 8);
    QCOMPARE(int(smtp::WaitEhloReply), 2);
    QCOMPARE(int(smtp::WaitUserPrompt), 3);
    QCOMPARE(int(smtp::WaitPasswordPrompt), 4);
    QCOMPARE(int(smtp::WaitAuthResult), 6);
    QCOMPARE(int(smtp::WaitSenderReply), 5);
    QCOMPARE(int(smtp::WaitRecipientReply), 7);
    QCOMPARE(int(smtp::WaitDataReply), 9);
    QCOMPARE(int(smtp::WaitMessageReply), 10);
    QCOMPARE(int(smtp::Closing), 11);
    // Two minutes, read before anything in this program could change it.
    QCOMPARE(smtp::dialogueWaitMsecs.load(), 120000);
}

void tst_SmtpDialogue::nextStep_data()
{
    // States travel as int, not as smtp::State, so that a row can hold a number that is no state
    // at all.
    QTest::addColumn<int>("state");
    QTest::addColumn<QByteArray>("code");
    QTest::addColumn<Command>("command");
    QTest::addColumn<int>("next");
    QTest::addColumn<Outcome>("outcome");

    // The accepted steps only; the outcome has no field because the loop gives Proceed to each of
    // them.
    struct Row { const char *name; smtp::State state; const char *code; Command command; smtp::State next; };
    const Row rows[] = {
        {"greeting", smtp::WaitGreeting, "220", Command::Ehlo, smtp::WaitEhloReply},
        {"EHLO reply", smtp::WaitEhloReply, "250", Command::AuthLogin, smtp::WaitUserPrompt},
        {"user prompt", smtp::WaitUserPrompt, "334", Command::User, smtp::WaitPasswordPrompt},
        {"password prompt", smtp::WaitPasswordPrompt, "334", Command::Password, smtp::WaitAuthResult},
        {"login accepted", smtp::WaitAuthResult, "235", Command::MailFrom, smtp::WaitSenderReply},
        {"sender accepted", smtp::WaitSenderReply, "250", Command::RcptTo, smtp::WaitRecipientReply},
        {"recipient accepted", smtp::WaitRecipientReply, "250", Command::Data, smtp::WaitDataReply},
        {"go ahead", smtp::WaitDataReply, "354", Command::Message, smtp::WaitMessageReply},
    };
    // Each row becomes two tests. "greeting" goes on with EHLO on 220, and "greeting, refused"
    // sends QUIT on 554. A new waiting state added to the table gets its refusal tested without
    // further work.
    for (const Row &row : rows) {
        QTest::newRow(row.name) << int(row.state) << QByteArray(row.code) << row.command << int(row.next)
                                << Outcome::Proceed;
        // addRow() formats the name like printf, which newRow() does not.
        QTest::addRow("%s, refused", row.name) << int(row.state) << QByteArray("554") << Command::Quit
                                               << int(smtp::Closing) << Outcome::Failed;
    }
    // The mail counts as sent once the server has taken the message, before QUIT is answered. This
    // is the one row whose outcome is Sent.
    QTest::newRow("message accepted") << int(smtp::WaitMessageReply) << QByteArray("250") << Command::Quit
                                      << int(smtp::Closing) << Outcome::Sent;
    QTest::newRow("message refused") << int(smtp::WaitMessageReply) << QByteArray("552") << Command::Quit
                                     << int(smtp::Closing) << Outcome::Failed;
    QTest::newRow("login refused") << int(smtp::WaitAuthResult) << QByteArray("535") << Command::Quit
                                   << int(smtp::Closing) << Outcome::Failed;
    // 250 is a good answer in three other states, but the greeting has to be 220: a code is judged
    // by the state it arrives in.
    QTest::newRow("a code of another state") << int(smtp::WaitGreeting) << QByteArray("250") << Command::Quit
                                             << int(smtp::Closing) << Outcome::Failed;
    // The whole code is compared, not just its first digit, so another 2xx reply ends the dialogue
    // as a failure.
    QTest::newRow("251 is not 250") << int(smtp::WaitRecipientReply) << QByteArray("251") << Command::Quit
                                    << int(smtp::Closing) << Outcome::Failed;
    // Two digits must not pass as the beginning of 220.
    QTest::newRow("short code") << int(smtp::WaitGreeting) << QByteArray("22") << Command::Quit
                                << int(smtp::Closing) << Outcome::Failed;
    // 0 is none of the values in stateValues(). Such a state ends like a refusal, even with a code
    // that is right elsewhere.
    QTest::newRow("unknown state") << 0 << QByteArray("220") << Command::Quit << int(smtp::Closing)
                                   << Outcome::Failed;
    // While closing, the code no longer matters: 221 and 250 both give Close. The command is None,
    // so QUIT is not sent a second time.
    QTest::newRow("closing, answer to QUIT") << int(smtp::Closing) << QByteArray("221") << Command::None
                                             << int(smtp::Closing) << Outcome::Close;
    QTest::newRow("closing, anything") << int(smtp::Closing) << QByteArray("250") << Command::None
                                       << int(smtp::Closing) << Outcome::Close;
}

void tst_SmtpDialogue::nextStep()
{
    QFETCH(int, state);
    QFETCH(QByteArray, code);
    QFETCH(Command, command);
    QFETCH(int, next);
    QFETCH(Outcome, outcome);
    const smtp::Step step = smtp::nextStep(state, code);
    QCOMPARE(step.command, command);
    QCOMPARE(int(step.next), next);
    QCOMPARE(step.outcome, outcome);
}

void tst_SmtpDialogue::replyEnd_data()
{
    // The expected end is the number of bytes up to and including the LF of the first final line,
    // or 0 while no whole reply has arrived.
    QTest::addColumn<QByteArray>("buffered");
    QTest::addColumn<int>("end");
    QTest::newRow("nothing") << QByteArray() << 0;
    // Nine characters and CR LF make 11.
    QTest::newRow("one line") << QByteArray("220 ready\r\n") << 11;
    QTest::newRow("LF alone ends a line") << QByteArray("220 ready\n") << 10;
    QTest::newRow("final line without text") << QByteArray("220 \r\n") << 6;
    // Three lines of 7 bytes each. The hyphen after the code announces another line, the space
    // marks the last one, so the end is 21 and not 7.
    QTest::newRow("continuation and final line") << QByteArray("250-a\r\n250-b\r\n250 c\r\n") << 21;
    QTest::newRow("continuation lines only") << QByteArray("250-a\r\n250-b\r\n") << 0;
    QTest::newRow("final line half arrived") << QByteArray("250-a\r\n250 c") << 0;
    // CR alone does not end a line; the LF may still be on its way.
    QTest::newRow("final line without its LF") << QByteArray("250 c\r") << 0;
    QTest::newRow("code half arrived") << QByteArray("250-a\r\n25") << 0;
    QTest::newRow("short lines never end a reply") << QByteArray("25\r\n2\n\n250 x\n") << 13;
    QTest::newRow("code alone is a final line") << QByteArray("250\r\n") << 5;
    QTest::newRow("code alone with LF") << QByteArray("250-a\n250\n") << 10;
    // Only the first reply is measured; the bytes from 7 on belong to the next one.
    QTest::newRow("two replies: the first") << QByteArray("250 a\r\n221 b\r\n") << 7;
    QTest::newRow("a reply and a part") << QByteArray("250 a\r\n250-") << 7;
}

void tst_SmtpDialogue::replyEnd()
{
    QFETCH(QByteArray, buffered);
    QFETCH(int, end);
    QCOMPARE(smtp::replyEnd(buffered), end);
}

void tst_SmtpDialogue::replyCode_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("code");
    QTest::newRow("one line") << QByteArray("220 ready\r\n") << QByteArray("220");
    // The codes differ on purpose: an implementation that read the first line would give 250 here.
    QTest::newRow("final line decides") << QByteArray("250-a\r\n250-b\r\n354 go\r\n") << QByteArray("354");
    QTest::newRow("LF alone") << QByteArray("535 no\n") << QByteArray("535");
    // A line of fewer than three bytes is handed on as it is, and nextStep() then refuses it, as
    // its "short code" row shows.
    QTest::newRow("shorter line") << QByteArray("25") << QByteArray("25");
    QTest::newRow("shorter line with CR LF") << QByteArray("x\r\n25\r\n") << QByteArray("25");
    // The code is the first three bytes, whatever follows them.
    QTest::newRow("four-digit code") << QByteArray("2500 x\r\n") << QByteArray("250");
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void tst_SmtpDialogue::replyCode()
{
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, code);
    QCOMPARE(smtp::replyCode(reply), code);
}

void tst_SmtpDialogue::commandText_data()
{
    QTest::addColumn<Command>("command");
    QTest::addColumn<QString>("text");
    QTest::newRow("none") << Command::None << "";
    QTest::newRow("EHLO") << Command::Ehlo << "EHLO localhost\r\n";
    QTest::newRow("AUTH") << Command::AuthLogin << "AUTH LOGIN\r\n";
    // Base64 of the UTF-8 bytes, padded, on one line.
    QTest::newRow("user") << Command::User << "asO2cmdAZXhhbXBsZS5vcmc=\r\n";
    // The é takes two bytes in UTF-8, so these are 12 bytes and 16 characters without padding. The
    // user name above has 17 bytes and needs one padding character to reach 24.
    QTest::newRow("password") << Command::Password << "c8TgO8UqnBZ5m2Tu\r\n";
    QTest::newRow("MAIL") << Command::MailFrom << QString::fromUtf8("MAIL FROM:<jörg@example.org>\r\n");
    QTest::newRow("RCPT, not split") << Command::RcptTo << "RCPT TO:<a@example.org, b@example.org>\r\n";
    QTest::newRow("DATA") << Command::Data << "DATA\r\n";
    // The message already ends in CR LF, yet a full CR LF, dot, CR LF follows it, so an empty line
    // stands before the dot.
    QTest::newRow("message") << Command::Message << "To: x\r\n--frontier--\r\n\r\n.\r\n";
    QTest::newRow("QUIT") << Command::Quit << "QUIT\r\n";
}

void tst_SmtpDialogue::commandText()
{
    QFETCH(Command, command);
    QFETCH(QString, text);
    // These values and the expected texts in commandText_data() belong together; change both or
    // neither.
    const QString user = QString::fromUtf8("jörg@example.org");
    const QString password = QString::fromUtf8("sécret word");
    const QString from = QString::fromUtf8("jörg@example.org");
    const QString rcpt = QStringLiteral("a@example.org, b@example.org");
    const QString message = QStringLiteral("To: x\r\n--frontier--\r\n");
    QString written;
    // A stream on a QString applies no text encoding, so the ö in MAIL FROM is compared as a
    // character and not as bytes.
    QTextStream out(&written);
    // The values are given by position and are all strings, so the compiler would not notice two
    // of them changing places.
    smtp::writeCommand(out, command, {user, password, from, rcpt, message});
    out.flush();
    QCOMPARE(written, text);
}

// No application object is created, as nothing here needs an event loop.
QTEST_APPLESS_MAIN(tst_SmtpDialogue)
#include "tst_smtpdialogue.moc"
