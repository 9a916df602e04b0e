// SPDX-License-Identifier: MIT
// The lines of a crash record, as the signal handler makes them without the C
// library: the head in the record's layout, from the local seconds, and the
// frame lines.
#include "crash/crashtext.h"

#include <QByteArray>
#include <QtTest>

#include <csignal>

namespace crash = utility::logs::detail::crash;

// Each test compares the formatters' bytes with a literal line. Signal, address, thread and module
// are passed in as plain values, so no signal is raised and no stack is walked.
class tst_CrashText : public QObject
{
    Q_OBJECT

private slots:
    void headLine_data();
    void headLine();
    void frameLine_data();
    void frameLine();
};

// The record's first line is made in the handler without the C library's
// time functions: the local-time unit's civil text of the local seconds.
void tst_CrashText::headLine_data()
{
    QTest::addColumn<qint64>("secondsLocal");
    QTest::addColumn<int>("milliseconds");
    QTest::addColumn<int>("signal");
    // The test passes the address 0x1f in every row; this flag alone decides whether "at address"
    // appears in the line.
    QTest::addColumn<bool>("hasAddress");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("epoch") << qint64(0) << 0 << SIGABRT << false
                           << QByteArray("1970-01-01 00:00:00.000[FATAL] Crash: SIGABRT (abort) in thread 42 \"main\"");
    // The last second of the leap day: one more, 1709251200, is 2024-03-01 00:00:00.
    QTest::newRow("leap day") << qint64(1709251199) << 999 << SIGSEGV << true
                              << QByteArray("2024-02-29 23:59:59.999[FATAL] Crash: SIGSEGV (segmentation fault) at "
                                            "address 0x1f in thread 42 \"main\"");
    // The seconds exceed 2147483647, the largest signed 32-bit value, so they must stay 64 bits
    // wide all the way through.
    QTest::newRow("after 2038") << qint64(4102444800) << 7 << SIGBUS << true
                                << QByteArray("2100-01-01 00:00:00.007[FATAL] Crash: SIGBUS (bus error) at address "
                                              "0x1f in thread 42 \"main\"");
    // Milliseconds count forward from the second, so -1 s and 500 ms is half a second before the
    // epoch. The division into days has to round down, giving day -1 and second 86399; rounding
    // towards zero would give day 0 and a negative time of day.
    QTest::newRow("before 1970") << qint64(-1) << 500 << SIGFPE << false
                                 << QByteArray("1969-12-31 23:59:59.500[FATAL] Crash: SIGFPE (arithmetic exception) in "
                                               "thread 42 \"main\"");
    // The year modulo 10000, as in every record's timestamp.
    QTest::newRow("year 10000") << qint64(253402300800) << 0 << SIGILL << false
                                << QByteArray("0000-01-01 00:00:00.000[FATAL] Crash: SIGILL (illegal instruction) in "
                                              "thread 42 \"main\"");
}

void tst_CrashText::headLine()
{
    QFETCH(qint64, secondsLocal);
    QFETCH(int, milliseconds);
    QFETCH(int, signal);
    QFETCH(bool, hasAddress);
    QFETCH(QByteArray, expected);
    char buffer[256];
    // The result is the number of characters written, and the text is compared by that length, not
    // up to a terminating zero. With room for only 10 characters the call below returns 10, so no
    // place is held back for a terminator.
    const int length = crash::formatHeadLine(buffer, int(sizeof buffer), secondsLocal, milliseconds, signal,
                                             reinterpret_cast<void *>(0x1f), hasAddress, 42, "main");
    QCOMPARE(QByteArray(buffer, length), expected);
    // Cut, never overrun, where the buffer is short.
    QCOMPARE(crash::formatHeadLine(buffer, 10, secondsLocal, milliseconds, signal, nullptr, false, 42, ""), 10);
}

void tst_CrashText::frameLine_data()
{
    QTest::addColumn<QString>("module");
    QTest::addColumn<QString>("symbol");
    QTest::addColumn<QByteArray>("expected");
    // Offsets are the frame's address less the start of the module or symbol: 0x1234 - 0x1000 =
    // 0x234 and 0x1234 - 0x1200 = 0x34. The frame number is padded to two digits.
    QTest::newRow("module and symbol") << "/lib/libx.so"
                                       << "parse" << QByteArray("#03 0x1234 /lib/libx.so+0x234 (parse+0x34)");
    QTest::newRow("module only") << "/lib/libx.so"
                                 << "" << QByteArray("#03 0x1234 /lib/libx.so+0x234");
    QTest::newRow("unknown") << ""
                             << "" << QByteArray("#03 0x1234");
}

void tst_CrashText::frameLine()
{
    QFETCH(QString, module);
    QFETCH(QString, symbol);
    QFETCH(QByteArray, expected);
    // Named arrays, because the formatter gets bare pointers into them, which must stay valid
    // during the call.
    const QByteArray moduleBytes = module.toUtf8();
    const QByteArray symbolBytes = symbol.toUtf8();
    char buffer[256];
    // An empty name in the table becomes a null pointer, which stands for an unknown module or
    // symbol. The start addresses are passed all the same, so the missing name is what drops the
    // offset from the line.
    const int length = crash::formatFrameLine(
        buffer, int(sizeof buffer), 3, reinterpret_cast<void *>(0x1234),
        moduleBytes.isEmpty() ? nullptr : moduleBytes.constData(), reinterpret_cast<void *>(0x1000),
        symbolBytes.isEmpty() ? nullptr : symbolBytes.constData(), reinterpret_cast<void *>(0x1200));
    QCOMPARE(QByteArray(buffer, length), expected);
}

// The formatters need no application object, so none is created.
QTEST_APPLESS_MAIN(tst_CrashText)

#include "tst_crashtext.moc"
