// SPDX-License-Identifier: MIT
// A record of the largest message, built for real: gigabytes, so apart from
// the fast tests of the record's text (tst_recordformat).
#include "record/recordformat.h"

#include <QFile>
#include <QtTest>

#include <new>

using namespace utility::logs;

namespace {

// MemAvailable of /proc/meminfo, 0 where there is none.
qint64 availableMemoryBytes()
{
    QFile meminfo(QStringLiteral("/proc/meminfo"));
    if (!meminfo.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : meminfo.readAll().split('\n')) {
        if (line.startsWith("MemAvailable:"))
            return line.mid(13).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return 0;
}

} // namespace

class tst_RecordMemory : public QObject
{
    Q_OBJECT

private slots:
    void messageBeyondTheWidestForm();
};

// The message of the crash report, for real: 715,827,883 code units. ASCII
// still makes a record (716 MB); at three bytes a unit none can be made, and
// the record fails as an allocation. Both layouts share the sizing, so the
// short one stands for both. Needs some 2.2 GB, so it runs only where that is
// cheap.
void tst_RecordMemory::messageBeyondTheWidestForm()
{
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("needs 2.2 GB; the sanitizer build's allocator makes that slow");
#endif
    if (sizeof(void *) < 8)
        QSKIP("needs 2.2 GB of address space");
    if (availableMemoryBytes() < Q_INT64_C(8) << 30)
        QSKIP("needs 2.2 GB; less than 8 GB available");
    const int units = 715827883;
    QString text(units, QLatin1Char('x'));
    format::RecordLine line;
    line.build(0, Info, text);
    QCOMPARE(line.recordSize(), 23 + 8 + units + 1);
    QCOMPARE(QByteArray(line.message(), 4), QByteArray("xxxx"));
    QCOMPARE(line.record()[line.recordSize() - 2], 'x');
    QCOMPARE(line.record()[line.recordSize() - 1], '\n');

    text.fill(QChar(0x20AC));
    QVERIFY_EXCEPTION_THROWN(line.build(0, Info, text), std::bad_alloc);
}

QTEST_GUILESS_MAIN(tst_RecordMemory)
#include "tst_recordmemory.moc"
