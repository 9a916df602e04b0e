// SPDX-License-Identifier: MIT
// The SMTP dialogue as values: the transition table, the gathering of whole
// replies and the command texts.
#include "mail/smtpdialogue.h"

#include <QTextStream>
#include <QtTest>

using namespace utility::logs;
using smtp::Command;
using smtp::Outcome;
using smtp::ReplyReader;

// Pins down the client's half of an SMTP dialogue through plain calls on values, with no
// connection opened. The tested pieces fit together as a chain: ReplyReader cuts one whole reply
// out of the received bytes, replyCode takes the digits from it, nextStep maps state and code to a
// command, a next state and an outcome, and writeCommand spells the command out. Each piece is
// tested alone, mostly by a table in a _data slot whose rows the slot of the same name fetches.
// The tests share no state, so their order does not matter.
Q_DECLARE_METATYPE(Command)
Q_DECLARE_METATYPE(Outcome)
Q_DECLARE_METATYPE(ReplyReader::Result)
Q_DECLARE_METATYPE(smtp::Login)

class tst_SmtpDialogue : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs the private slots as tests and looks for a slot of the same name plus _data to
    // supply the rows, so both halves of a pair must be renamed together. This one has no such
    // partner and runs once.
    void stateValues();
    void nextStep_data();
    void nextStep();
    void loginAfterEhlo_data();
    void loginAfterEhlo();
    void smtpUtf8AfterEhlo_data();
    void smtpUtf8AfterEhlo();
    void needsSmtpUtf8_data();
    void needsSmtpUtf8();
    void startTlsSteps_data();
    void startTlsSteps();
    void offersExtension_data();
    void offersExtension();
    void replyReader_data();
    void replyReader();
    void replyReaderBounded_data();
    void replyReaderBounded();
    void replyCode_data();
    void replyCode();
    void statusLine_data();
    void statusLine();
    void hideCredentials_data();
    void hideCredentials();
    void commandText_data();
    void commandText();
};

void tst_SmtpDialogue::stateValues()
{
    // The tables and nextStep pass states as plain ints, so the numbers themselves are fixed here;
    // a change to the enum that shifts one of them fails. The lines follow the dialogue, not the
    // numbers: the greeting is 8, the EHLO reply after it 2.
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
    // The steps before encryption have states of their own, so an EHLO reply before the handshake
    // (13) is told from the one after it (2).
    QCOMPARE(int(smtp::WaitGreetingBeforeTls), 12);
    QCOMPARE(int(smtp::WaitEhloReplyBeforeTls), 13);
    QCOMPARE(int(smtp::WaitStartTlsReply), 14);
    QCOMPARE(int(smtp::WaitHandshake), 15);
    QCOMPARE(smtp::defaultDialogueWaitMsecs, 120000);
}

void tst_SmtpDialogue::nextStep_data()
{
    // Held as int rather than smtp::State, so that a row can also carry a number that names no
    // state, such as the 0 further down.
    QTest::addColumn<int>("state");
    QTest::addColumn<QByteArray>("code");
    QTest::addColumn<Command>("command");
    QTest::addColumn<int>("next");
    QTest::addColumn<Outcome>("outcome");

    struct Row
    {
        const char *name;
        smtp::State state;
        const char *code;
        Command command;
        smtp::State next;
    };
    // The next state of each row is the starting state of the row after it, so the rows read as
    // one successful dialogue from the greeting up to the reply to the message.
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
    // Each row gives two tests: the awaited code moves the dialogue on, and any row's state must
    // also give up on a refusal.
    for (const Row &row : rows) {
        QTest::newRow(row.name) << int(row.state) << QByteArray(row.code) << row.command << int(row.next)
                                << Outcome::Proceed;
        // No row above awaits 554, so it serves as the wrong code for each of those states and
        // must lead to QUIT, Closing and Failed.
        QTest::addRow("%s, refused", row.name)
            << int(row.state) << QByteArray("554") << Command::Quit << int(smtp::Closing) << Outcome::Failed;
    }
    // Kept out of the loop because success here is Sent, not Proceed. The 250 for the message
    // settles the result; the later answer to QUIT has no say in it.
    QTest::newRow("message accepted") << int(smtp::WaitMessageReply) << QByteArray("250") << Command::Quit
                                      << int(smtp::Closing) << Outcome::Sent;
    QTest::newRow("message refused") << int(smtp::WaitMessageReply) << QByteArray("552") << Command::Quit
                                     << int(smtp::Closing) << Outcome::Failed;
    QTest::newRow("login refused") << int(smtp::WaitAuthResult) << QByteArray("535") << Command::Quit
                                   << int(smtp::Closing) << Outcome::Failed;
    // 250 would be right for EHLO, but the greeting awaits 220: a code counts only in the state
    // that expects it.
    QTest::newRow("a code of another state")
        << int(smtp::WaitGreeting) << QByteArray("250") << Command::Quit << int(smtp::Closing) << Outcome::Failed;
    // Codes are compared in full, not by their first digit, so another 2xx code is a failure too.
    QTest::newRow("251 is not 250") << int(smtp::WaitRecipientReply) << QByteArray("251") << Command::Quit
                                    << int(smtp::Closing) << Outcome::Failed;
    // "22" is the start of the awaited "220"; a comparison by prefix would let it through.
    QTest::newRow("short code") << int(smtp::WaitGreeting) << QByteArray("22") << Command::Quit << int(smtp::Closing)
                                << Outcome::Failed;
    QTest::newRow("unknown state") << 0 << QByteArray("220") << Command::Quit << int(smtp::Closing) << Outcome::Failed;
    // Closing leads only to itself and issues no command, so QUIT is not sent a second time. The
    // code makes no difference: 221, 250 and, in startTlsSteps_data, an empty one all give Close.
    QTest::newRow("closing, answer to QUIT")
        << int(smtp::Closing) << QByteArray("221") << Command::None << int(smtp::Closing) << Outcome::Close;
    QTest::newRow("closing, anything") << int(smtp::Closing) << QByteArray("250") << Command::None << int(smtp::Closing)
                                       << Outcome::Close;
}

void tst_SmtpDialogue::nextStep()
{
    QFETCH(int, state);
    QFETCH(QByteArray, code);
    QFETCH(Command, command);
    QFETCH(int, next);
    QFETCH(Outcome, outcome);
    // Reply text, login and the SMTPUTF8 need are left to their defaults. With these, 250 to EHLO
    // must still lead to AUTH LOGIN, as the second row of the table says.
    const smtp::Step step = smtp::nextStep(state, code);
    QCOMPARE(step.command, command);
    QCOMPARE(int(step.next), next);
    QCOMPARE(step.outcome, outcome);
}

// The STARTTLS path: EHLO, STARTTLS only when offered, the handshake, EHLO
// again, then the login of the plain dialogue.
void tst_SmtpDialogue::startTlsSteps_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<QByteArray>("code");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<Command>("command");
    QTest::addColumn<int>("next");
    QTest::addColumn<Outcome>("outcome");
    // STARTTLS stands on a line after the first, since the first line of an EHLO reply names the
    // server and is not searched for extensions.
    const QByteArray offered = "250-peer\r\n250-STARTTLS\r\n250 AUTH LOGIN\r\n";
    QTest::newRow("greeting") << int(smtp::WaitGreetingBeforeTls) << QByteArray("220") << QByteArray("220 peer\r\n")
                              << Command::Ehlo << int(smtp::WaitEhloReplyBeforeTls) << Outcome::Proceed;
    QTest::newRow("greeting refused") << int(smtp::WaitGreetingBeforeTls) << QByteArray("554") << QByteArray()
                                      << Command::Quit << int(smtp::Closing) << Outcome::Failed;
    // This is the step that needs the reply's text: the code 250 alone does not tell whether
    // STARTTLS may be sent.
    QTest::newRow("STARTTLS offered") << int(smtp::WaitEhloReplyBeforeTls) << QByteArray("250") << offered
                                      << Command::StartTls << int(smtp::WaitStartTlsReply) << Outcome::Proceed;
    // The server accepted EHLO, so this is no refusal; NotOffered keeps the two cases apart. The
    // dialogue ends with QUIT rather than going on to a login without encryption.
    QTest::newRow("STARTTLS not offered")
        << int(smtp::WaitEhloReplyBeforeTls) << QByteArray("250") << QByteArray("250-peer\r\n250 AUTH LOGIN\r\n")
        << Command::Quit << int(smtp::Closing) << Outcome::NotOffered;
    // The text does list STARTTLS, yet the code is checked first and 502 makes the step fail.
    QTest::newRow("EHLO refused") << int(smtp::WaitEhloReplyBeforeTls) << QByteArray("502") << offered << Command::Quit
                                  << int(smtp::Closing) << Outcome::Failed;
    // Nothing may be written between this 220 and the end of the handshake, hence Command::None.
    // The outcome Handshake tells the caller to start it, and the state waits for its event.
    QTest::newRow("go ahead") << int(smtp::WaitStartTlsReply) << QByteArray("220") << QByteArray("220 go\r\n")
                              << Command::None << int(smtp::WaitHandshake) << Outcome::Handshake;
    QTest::newRow("TLS refused") << int(smtp::WaitStartTlsReply) << QByteArray("454")
                                 << QByteArray("454 TLS not available\r\n") << Command::Quit << int(smtp::Closing)
                                 << Outcome::Failed;
    // The end of the handshake comes in through the code argument, as an event in place of a
    // reply. EHLO is then sent again, and the next state is the plain WaitEhloReply, so the login
    // rows are shared and STARTTLS is not asked for twice.
    QTest::newRow("handshake done") << int(smtp::WaitHandshake) << QByteArray(smtp::handshakeDone) << QByteArray()
                                    << Command::Ehlo << int(smtp::WaitEhloReply) << Outcome::Proceed;
    // Even a 250 fails here: WaitHandshake goes on for the handshake event alone, not for a reply
    // code.
    QTest::newRow("a reply during the handshake") << int(smtp::WaitHandshake) << QByteArray("250") << QByteArray()
                                                  << Command::Quit << int(smtp::Closing) << Outcome::Failed;
    // The plain dialogue never takes the handshake's event for a reply.
    QTest::newRow("handshake event elsewhere")
        << int(smtp::WaitGreeting) << QByteArray(smtp::handshakeDone) << QByteArray() << Command::Quit
        << int(smtp::Closing) << Outcome::Failed;
    // The code argument decides, not the text: the reply begins with the digits 220, which the
    // greeting awaits, but the empty code makes it a failure.
    QTest::newRow("no code") << int(smtp::WaitGreeting) << QByteArray() << QByteArray("2200 x\r\n") << Command::Quit
                             << int(smtp::Closing) << Outcome::Failed;
    QTest::newRow("no code while closing")
        << int(smtp::Closing) << QByteArray() << QByteArray() << Command::None << int(smtp::Closing) << Outcome::Close;
}

void tst_SmtpDialogue::loginAfterEhlo_data()
{
    QTest::addColumn<smtp::Login>("login");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<Command>("command");
    QTest::addColumn<int>("next");
    // The three replies differ only in their AUTH line: both mechanisms, PLAIN without LOGIN, and
    // no AUTH line at all.
    const QByteArray both = "250-peer\r\n250-AUTH PLAIN LOGIN\r\n250 HELP\r\n";
    const QByteArray plainOnly = "250-peer\r\n250-AUTH PLAIN CRAM-MD5\r\n250 HELP\r\n";
    const QByteArray none = "250-peer\r\n250 HELP\r\n";
    // A login set by name is taken without a look at the reply: AUTH LOGIN goes out although only
    // PLAIN and CRAM-MD5 are listed.
    QTest::newRow("LOGIN, whatever is offered")
        << smtp::Login::Login << plainOnly << Command::AuthLogin << int(smtp::WaitUserPrompt);
    // AUTH PLAIN carries user and password on its own line, so both prompt states are skipped and
    // the result is awaited at once.
    QTest::newRow("PLAIN chosen") << smtp::Login::Plain << both << Command::AuthPlain << int(smtp::WaitAuthResult);
    QTest::newRow("offered: PLAIN alone")
        << smtp::Login::Offered << plainOnly << Command::AuthPlain << int(smtp::WaitAuthResult);
    QTest::newRow("offered: PLAIN alone, lower case")
        << smtp::Login::Offered << QByteArray("250-peer\r\n250 auth plain\r\n") << Command::AuthPlain
        << int(smtp::WaitAuthResult);
    // Login::Offered picks PLAIN only where LOGIN is missing; with both listed, and also with no
    // AUTH line, it falls back to AUTH LOGIN.
    QTest::newRow("offered: both") << smtp::Login::Offered << both << Command::AuthLogin << int(smtp::WaitUserPrompt);
    QTest::newRow("offered: nothing") << smtp::Login::Offered << none << Command::AuthLogin
                                      << int(smtp::WaitUserPrompt);
    // Without a login, the dialogue goes straight from EHLO to the sender, whatever mechanisms the
    // server lists.
    QTest::newRow("none") << smtp::Login::None << both << Command::MailFrom << int(smtp::WaitSenderReply);
}

// The row after the EHLO reply, by the way of logging in; the rest of the
// table is the same for all.
void tst_SmtpDialogue::loginAfterEhlo()
{
    QFETCH(smtp::Login, login);
    QFETCH(QByteArray, reply);
    QFETCH(Command, command);
    QFETCH(int, next);
    // State and code are the same for all rows, so only the reply and the login can account for a
    // different command.
    const smtp::Step step = smtp::nextStep(smtp::WaitEhloReply, "250", reply, login);
    QCOMPARE(step.command, command);
    QCOMPARE(int(step.next), next);
    QCOMPARE(step.outcome, Outcome::Proceed);
    // A refusal is a refusal whatever the login.
    QCOMPARE(smtp::nextStep(smtp::WaitEhloReply, "554", reply, login).outcome, Outcome::Failed);
}

void tst_SmtpDialogue::smtpUtf8AfterEhlo_data()
{
    QTest::addColumn<bool>("smtpUtf8"); // the addresses need it
    QTest::addColumn<smtp::Login>("login");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<Command>("command");
    QTest::addColumn<Outcome>("outcome");
    // Both replies offer AUTH LOGIN and differ in one line, SMTPUTF8 against 8BITMIME, so a
    // different result comes from that line alone.
    const QByteArray offered = "250-peer\r\n250-SMTPUTF8\r\n250 AUTH LOGIN\r\n";
    const QByteArray absent = "250-peer\r\n250-8BITMIME\r\n250 AUTH LOGIN\r\n";
    QTest::newRow("needed, offered") << true << smtp::Login::Login << offered << Command::AuthLogin << Outcome::Proceed;
    // The missing extension is noticed at the EHLO reply, before AUTH, so no credentials are sent
    // for a message that could not be delivered to such an address anyway.
    QTest::newRow("needed, not offered") << true << smtp::Login::Login << absent << Command::Quit
                                         << Outcome::NotOffered;
    QTest::newRow("needed, not offered, no login")
        << true << smtp::Login::None << absent << Command::Quit << Outcome::NotOffered;
    // The keyword on the first line is taken as the server's name, not as an offer. A search
    // through the whole reply would wrongly go on to AUTH here.
    QTest::newRow("only in the greeting line")
        << true << smtp::Login::Login << QByteArray("250-SMTPUTF8\r\n250 AUTH LOGIN\r\n") << Command::Quit
        << Outcome::NotOffered;
    // The same reply that ends the dialogue above is good enough when the addresses are plain
    // ASCII.
    QTest::newRow("not needed") << false << smtp::Login::Login << absent << Command::AuthLogin << Outcome::Proceed;
}

void tst_SmtpDialogue::smtpUtf8AfterEhlo()
{
    QFETCH(bool, smtpUtf8);
    QFETCH(smtp::Login, login);
    QFETCH(QByteArray, reply);
    QFETCH(Command, command);
    QFETCH(Outcome, outcome);
    const smtp::Step step = smtp::nextStep(smtp::WaitEhloReply, "250", reply, login, smtpUtf8);
    QCOMPARE(step.command, command);
    QCOMPARE(step.outcome, outcome);
    // A step that ends for want of an extension also names it in missing. Other outcomes leave
    // this unchecked, so the field is compared only here.
    if (outcome == Outcome::NotOffered) {
        QCOMPARE(int(step.next), int(smtp::Closing));
        QCOMPARE(QByteArray(step.missing), QByteArray("SMTPUTF8"));
    }
}

void tst_SmtpDialogue::needsSmtpUtf8_data()
{
    // Qt Test stores a bare string literal as a QString, so literals can be streamed into these
    // columns directly; QByteArray columns need the explicit QByteArray(...) used in the other
    // tables.
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("rcpt");
    QTest::addColumn<bool>("needs");
    QTest::newRow("ASCII") << "app@example.org"
                           << "ops@example.org" << false;
    // One character beyond ASCII in either address is enough, be it before the @ as here or in the
    // domain as in the next row.
    QTest::newRow("sender") << QString::fromUtf8("jörg@example.org") << "ops@example.org" << true;
    QTest::newRow("recipient's domain") << "app@example.org" << QString::fromUtf8("ops@bücher.example") << true;
    // Goes out as '?', under Qt 5 and Qt 6 alike.
    QTest::newRow("lone surrogate") << QStringLiteral("a") + QChar(0xD800) + QStringLiteral("@example.org")
                                    << "ops@example.org" << false;
}

void tst_SmtpDialogue::needsSmtpUtf8()
{
    QFETCH(QString, from);
    QFETCH(QString, rcpt);
    QFETCH(bool, needs);
    const QString none;
    // The five fields are user, password, sender, recipient and EHLO name, in that order. Only the
    // two addresses are filled, so the answer can come from nothing else.
    QCOMPARE(smtp::needsSmtpUtf8({none, none, from, rcpt, none}), needs);
}

void tst_SmtpDialogue::startTlsSteps()
{
    QFETCH(int, state);
    QFETCH(QByteArray, code);
    QFETCH(QByteArray, reply);
    QFETCH(Command, command);
    QFETCH(int, next);
    QFETCH(Outcome, outcome);
    // Unlike nextStep above, this passes the reply text too, which the STARTTLS offer depends on.
    // The login stays at its default.
    const smtp::Step step = smtp::nextStep(state, code, reply);
    QCOMPARE(step.command, command);
    QCOMPARE(int(step.next), next);
    QCOMPARE(step.outcome, outcome);
}

void tst_SmtpDialogue::offersExtension_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("offered");
    QTest::newRow("continuation line") << QByteArray("250-peer\r\n250-STARTTLS\r\n250 HELP\r\n") << true;
    // Keywords match in any case, and a bare LF ends a line as CR LF does; the final line with its
    // space counts like a continuation line with its dash.
    QTest::newRow("final line, lower case, LF") << QByteArray("250-peer\n250 starttls\n") << true;
    QTest::newRow("with a parameter") << QByteArray("250-peer\r\n250 STARTTLS x\r\n") << true;
    QTest::newRow("only in the greeting line") << QByteArray("250-STARTTLS\r\n250 HELP\r\n") << false;
    // A reply of one line has only the greeting line, so it offers nothing, whatever words it
    // holds.
    QTest::newRow("one line") << QByteArray("250 peer STARTTLS\r\n") << false;
    // The keyword must be the whole first word after the code. This row and the next two rule out
    // a match at its start, at its end and among the parameters of another extension.
    QTest::newRow("longer keyword") << QByteArray("250-peer\r\n250 STARTTLSX\r\n") << false;
    QTest::newRow("prefixed keyword") << QByteArray("250-peer\r\n250 XSTARTTLS\r\n") << false;
    QTest::newRow("as a parameter") << QByteArray("250-peer\r\n250 AUTH STARTTLS\r\n") << false;
    QTest::newRow("not at all") << QByteArray("250-peer\r\n250 AUTH LOGIN\r\n") << false;
}

void tst_SmtpDialogue::offersExtension()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, offered);
    QCOMPARE(smtp::offersExtension(reply, "STARTTLS"), offered);
}

void tst_SmtpDialogue::replyReader_data()
{
    QTest::addColumn<QByteArray>("buffered");
    QTest::addColumn<ReplyReader::Result>("result");
    // For Incomplete this is 0: nothing is handed out, and the bytes stay in the reader until the
    // rest arrives.
    QTest::addColumn<int>("end"); // bytes taken
    const auto reply = ReplyReader::Reply;
    const auto incomplete = ReplyReader::Incomplete;
    const auto malformed = ReplyReader::Malformed;
    QTest::newRow("nothing") << QByteArray() << incomplete << 0;
    // Line ends count as taken: three digits, a space, five letters and CR LF make 11.
    QTest::newRow("one line") << QByteArray("220 ready\r\n") << reply << 11;
    QTest::newRow("LF alone ends a line") << QByteArray("220 ready\n") << reply << 10;
    QTest::newRow("final line without text") << QByteArray("220 \r\n") << reply << 6;
    // Three lines of 7 bytes come out as one reply of 21; the dash after the code keeps it open
    // and the space in the last line closes it.
    QTest::newRow("continuation and final line") << QByteArray("250-a\r\n250-b\r\n250 c\r\n") << reply << 21;
    QTest::newRow("continuation lines only") << QByteArray("250-a\r\n250-b\r\n") << incomplete << 0;
    QTest::newRow("final line half arrived") << QByteArray("250-a\r\n250 c") << incomplete << 0;
    // Only the LF ends a line. Taking the reply at the CR would leave the LF behind as an empty
    // line, which the reader treats as malformed.
    QTest::newRow("final line without its LF") << QByteArray("250 c\r") << incomplete << 0;
    QTest::newRow("code half arrived") << QByteArray("250-a\r\n25") << incomplete << 0;
    QTest::newRow("code alone is a final line") << QByteArray("250\r\n") << reply << 5;
    QTest::newRow("code alone with LF") << QByteArray("250-a\n250\n") << reply << 10;
    // One take hands out one reply: 7 bytes go and the 7 of the second stay buffered for the next
    // call.
    QTest::newRow("two replies: the first") << QByteArray("250 a\r\n221 b\r\n") << reply << 7;
    QTest::newRow("a reply and a part") << QByteArray("250 a\r\n250-") << reply << 7;
    // A line that is no reply line ends the reply at once, as a failure:
    // waiting for a final line after it would wait out the dialogue.
    QTest::newRow("short lines") << QByteArray("25\r\n2\n\n250 x\n") << malformed << 4;
    // The character after the three digits must be a space, a dash or the line end, so a fourth
    // digit spoils the line. All 8 bytes are taken, line end included.
    QTest::newRow("four digits") << QByteArray("2200 x\r\n") << malformed << 8;
    QTest::newRow("two digits") << QByteArray("22 short\r\n") << malformed << 10;
    QTest::newRow("NUL after the code") << QByteArray("220\0 x\r\n", 8) << malformed << 8;
    QTest::newRow("letters") << QByteArray("ok ready\r\n") << malformed << 10;
    QTest::newRow("empty line") << QByteArray("\r\n250 x\r\n") << malformed << 2;
    // A CR counts only directly before the LF. Here it follows the code but an x comes next, so
    // the line runs on to the LF, 6 bytes in all.
    QTest::newRow("CR inside the line end") << QByteArray("250\rx\n") << malformed << 6;
    // The bare CR does not split the second line, so its 13 bytes are one bad line; with the 6 of
    // the first, 19 are taken.
    QTest::newRow("bare CR between two lines") << QByteArray("220-a\n220-b\r220 c\r\n") << malformed << 19;
    // A bad line takes the continuation lines before it along, 7 + 7 + 5 = 19 bytes, and leaves
    // the line after it in the buffer.
    QTest::newRow("after continuation lines") << QByteArray("250-a\r\n250-b\r\nxyz\r\n250 c\r\n") << malformed << 19;
}

void tst_SmtpDialogue::replyReader()
{
    QFETCH(QByteArray, buffered);
    QFETCH(ReplyReader::Result, result);
    QFETCH(int, end);
    ReplyReader all;
    // First pass: everything arrives at once, so bytes beyond the first reply must stay in the
    // reader and be counted by buffered().
    all.append(buffered);
    QByteArray reply;
    QCOMPARE(all.take(reply), result);
    QCOMPARE(reply, buffered.left(end));
    QCOMPARE(all.buffered(), buffered.size() - end);

    // Byte by byte, the reply is taken as soon as its last byte is there.
    ReplyReader bytewise;
    // Second pass: the same bytes one at a time, with a take after each. The result may come
    // neither early nor late, so a malformed line too is reported only at its LF.
    for (int i = 0; i < buffered.size(); ++i) {
        bytewise.append(buffered.mid(i, 1));
        const ReplyReader::Result got = bytewise.take(reply);
        if (got != ReplyReader::Incomplete) {
            QCOMPARE(got, result);
            QCOMPARE(i + 1, end);
            QCOMPARE(reply, buffered.left(end));
            // Bytes after the first reply are not fed in; what happens to them was checked by the
            // first pass.
            return;
        }
    }
    // Reached only if no byte completed anything, which is right for the Incomplete rows alone.
    QCOMPARE(result, ReplyReader::Incomplete);
}

// Whatever a server sends, the reader holds at most one reply within the
// limits, and a reply over them is cut as soon as they are passed.
void tst_SmtpDialogue::replyReaderBounded_data()
{
    QTest::addColumn<QByteArray>("chunk"); // sent again and again
    QTest::addColumn<ReplyReader::Result>("result");
    QTest::addColumn<int>("end"); // bytes of the first reply taken
    const int limit = ReplyReader::maxLineLength;
    // Four bytes of code and space, limit - 6 of text and two of line end make exactly the limit,
    // so the limit includes CR LF.
    const QByteArray longest = "250 " + QByteArray(limit - 6, 'x') + "\r\n";
    QTest::newRow("longest line") << longest << ReplyReader::Reply << limit;
    // The prefix makes the line five bytes longer than the limit. It arrives in one chunk, and all
    // limit + 5 bytes are taken as the reply.
    QTest::newRow("a byte longer") << "250 x" + longest << ReplyReader::TooLong << limit + 5;
    // Without an LF the line is never judged malformed, only too long. Chunks of 1000 are checked
    // after each append, so 4000 bytes must still pass and 5000 be cut; a changed maxLineLength
    // may need a new number here.
    QTest::newRow("no line end") << QByteArray(1000, 'x') << ReplyReader::TooLong << 5000;
    // Each line is valid and 7 bytes long, so the line length never trips. The cut comes with line
    // number maxLines, when that one still is no final line.
    QTest::newRow("endless continuation lines")
        << QByteArray("250-x\r\n") << ReplyReader::TooLong << 7 * ReplyReader::maxLines;
}

void tst_SmtpDialogue::replyReaderBounded()
{
    QFETCH(QByteArray, chunk);
    QFETCH(ReplyReader::Result, result);
    QFETCH(int, end);
    ReplyReader reader;
    QByteArray reply;
    int sent = 0;
    ReplyReader::Result got = ReplyReader::Incomplete;
    // The cap of 10 MiB makes a reader that never ends the reply fail the comparison below instead
    // of looping forever.
    while (got == ReplyReader::Incomplete && sent < 10 * 1024 * 1024) {
        reader.append(chunk);
        sent += chunk.size();
        got = reader.take(reply);
        // Checked after every take, not just at the end, so that the buffer may not grow past the
        // limits even in between.
        QVERIFY2(reader.buffered() <= ReplyReader::maxLineLength * ReplyReader::maxLines,
                 QByteArray::number(reader.buffered()));
    }
    QCOMPARE(got, result);
    QCOMPARE(reply.size(), end);
    QCOMPARE(reader.buffered(), sent - end);
}

void tst_SmtpDialogue::replyCode_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("code");
    QTest::newRow("one line") << QByteArray("220 ready\r\n") << QByteArray("220");
    // Each line is read afresh and the last one wins, even where its code differs from the lines
    // before it.
    QTest::newRow("final line decides") << QByteArray("250-a\r\n250-b\r\n354 go\r\n") << QByteArray("354");
    QTest::newRow("LF alone") << QByteArray("535 no\n") << QByteArray("535");
    QTest::newRow("shorter line") << QByteArray("25") << QByteArray("25");
    QTest::newRow("shorter line with CR LF") << QByteArray("x\r\n25\r\n") << QByteArray("25");
    // The first three characters are taken without a check of the fourth. Telling such a line from
    // a proper reply is the work of ReplyReader, which calls it malformed.
    QTest::newRow("four-digit code") << QByteArray("2500 x\r\n") << QByteArray("250");
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void tst_SmtpDialogue::replyCode()
{
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, code);
    QCOMPARE(smtp::replyCode(reply), code);
}

void tst_SmtpDialogue::statusLine_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("line");
    QTest::newRow("one line") << "535 5.7.8 invalid\r\n"
                              << "535 5.7.8 invalid";
    // Line ends inside the text become " / ", while the last one is dropped, so a reply fits on
    // one line without a trailing separator.
    QTest::newRow("lines of a reply") << "554-5.7.1 first\r\n554 5.7.1 second\r\n"
                                      << "554-5.7.1 first / 554 5.7.1 second";
    QTest::newRow("bare LF and bare CR") << "220-a\n220-b\r220 c\r\n"
                                         << "220-a / 220-b / 220 c";
    QTest::newRow("no line end") << "250 x"
                                 << "250 x";
    // Two line ends with nothing between them give two separators, so the empty line stays visible
    // as a double space.
    QTest::newRow("an empty line inside") << "a\r\n\r\nb"
                                          << "a /  / b";
    // The first CR ends a line by itself and the CR LF after it ends another, empty one; the pair
    // is not counted twice.
    QTest::newRow("CR CR LF") << "a\r\r\nb"
                              << "a /  / b";
    QTest::newRow("empty") << ""
                           << "";
}

void tst_SmtpDialogue::statusLine()
{
    QFETCH(QString, text);
    QFETCH(QString, line);
    QCOMPARE(smtp::statusLine(text), line);
}

void tst_SmtpDialogue::hideCredentials_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("hidden");
    const QString user = QStringLiteral("logs@example.org");
    const QString b64User = QString::fromLatin1(user.toUtf8().toBase64());
    QTest::newRow("nothing quoted") << user << "s3cret"
                                    << "535 5.7.8 invalid\r\n"
                                    << "535 5.7.8 invalid\r\n"
                                    << false;
    QTest::newRow("password") << user << "s3cret"
                              << "535 s3cret is wrong"
                              << "535 *** is wrong" << true;
    // The text quotes s3cret as it would go over the wire in AUTH LOGIN, czNjcmV0, so the encoded
    // form must be hidden as well.
    QTest::newRow("password's Base64") << user << "s3cret"
                                       << "535 czNjcmV0"
                                       << "535 ***" << true;
    QTest::newRow("AUTH PLAIN") << user << "s3cret"
                                << "535 " + QString::fromLatin1(QByteArray("\0logs@example.org\0s3cret", 24).toBase64())
                                << "535 ***" << true;
    // A password that is part of the user's Base64 leaves none of it.
    QTest::newRow("password inside the user's Base64")
        << user << b64User.mid(2, 6) << "535 " + b64User << "535 ***" << true;
    // An empty password matches nothing: the text comes back unchanged and is reported as not
    // hidden.
    QTest::newRow("no password: nothing to hide") << user << ""
                                                  << "535 no password given"
                                                  << "535 no password given" << false;
    QTest::newRow("user's name itself is no secret") << user << "s3cret"
                                                     << "535 for logs@example.org"
                                                     << "535 for logs@example.org" << false;
}

void tst_SmtpDialogue::hideCredentials()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QFETCH(bool, hidden);
    const QString none;
    // Starts as the opposite of the expected value, so the test fails if the function leaves the
    // flag unwritten in either case.
    bool found = !hidden;
    QCOMPARE(smtp::hideCredentials(text, {user, password, none, none, none}, &found), shown);
    QCOMPARE(found, hidden);
}

void tst_SmtpDialogue::commandText_data()
{
    QTest::addColumn<Command>("command");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("ehloName");
    QTest::newRow("none") << Command::None << ""
                          << "";
    // An empty EHLO name falls back to localhost; a given one is written as it stands, address
    // literals with their brackets.
    QTest::newRow("EHLO") << Command::Ehlo << "EHLO localhost\r\n"
                          << "";
    QTest::newRow("EHLO with a name") << Command::Ehlo << "EHLO app1.example.org\r\n"
                                      << "app1.example.org";
    QTest::newRow("EHLO with an address literal") << Command::Ehlo << "EHLO [192.0.2.7]\r\n"
                                                  << "[192.0.2.7]";
    QTest::newRow("AUTH") << Command::AuthLogin << "AUTH LOGIN\r\n"
                          << "";
    // RFC 4616: NUL, user, NUL, password, in Base64 on the command's line.
    QTest::newRow("AUTH PLAIN") << Command::AuthPlain
                                << "AUTH PLAIN "
            + QString::fromLatin1(QByteArray("\0j\xc3\xb6rg@example.org\0s\xc3\xa9"
                                             "cret word",
                                             31)
                                      .toBase64())
            + "\r\n"
                                << "";
    // Base64 of the UTF-8 bytes, padded, on one line.
    QTest::newRow("user") << Command::User << "asO2cmdAZXhhbXBsZS5vcmc=\r\n"
                          << "";
    // The password's 12 UTF-8 bytes fill 16 characters exactly, without padding; the user's 17
    // bytes need 24 with one "=" at the end.
    QTest::newRow("password") << Command::Password << "c8TgO8UqnBZ5m2Tu\r\n"
                              << "";
    // RFC 6531 3.4: an address beyond ASCII needs SMTPUTF8, named here.
    QTest::newRow("MAIL") << Command::MailFrom << QString::fromUtf8("MAIL FROM:<jörg@example.org> SMTPUTF8\r\n") << "";
    // The comma has no meaning here: the recipient goes between one pair of angle brackets as
    // given, and separating several is left to the caller.
    QTest::newRow("RCPT, not split") << Command::RcptTo << "RCPT TO:<a@example.org, b@example.org>\r\n"
                                     << "";
    QTest::newRow("DATA") << Command::Data << "DATA\r\n"
                          << "";
    // The mailer streams the message; no text of its own.
    QTest::newRow("message") << Command::Message << ""
                             << "";
    QTest::newRow("QUIT") << Command::Quit << "QUIT\r\n"
                          << "";
    QTest::newRow("STARTTLS") << Command::StartTls << "STARTTLS\r\n"
                              << "";
}

void tst_SmtpDialogue::commandText()
{
    QFETCH(Command, command);
    QFETCH(QString, text);
    QFETCH(QString, ehloName);
    // The non-ASCII letters take two bytes each in UTF-8, so encoding the user or password as
    // Latin-1 would give different Base64 and fail the rows. AUTH PLAIN adds up to 1 + 17 + 1 + 12
    // = 31 bytes, the length given in its row.
    const QString user = QString::fromUtf8("jörg@example.org");
    const QString password = QString::fromUtf8("sécret word");
    const QString from = QString::fromUtf8("jörg@example.org");
    const QString rcpt = QStringLiteral("a@example.org, b@example.org");
    QString written;
    QTextStream out(&written);
    smtp::writeCommand(out, command, {user, password, from, rcpt, ehloName});
    out.flush();
    QCOMPARE(written, text);
}

// No application object is needed, since nothing here uses an event loop. The moc output is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_APPLESS_MAIN(tst_SmtpDialogue)
#include "tst_smtpdialogue.moc"
