// SPDX-License-Identifier: MIT
#pragma once

// Tests of a cross build run under an emulator (qemu-user for the ARM build).
// CTest sets LIBLOGS_TEST_EMULATOR to the emulator's command line there
// (liblogs_add_test in tests/CMakeLists.txt); it is unset in a native run.

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QtTest>

namespace testsupport {

inline bool underEmulator()
{
    return !qEnvironmentVariableIsEmpty("LIBLOGS_TEST_EMULATOR");
}

// Program and arguments that run an executable of this build (for instance the
// test itself, QCoreApplication::applicationFilePath()) the way this test runs:
// through the emulator when there is one, as the kernel here cannot start an
// ARM executable by itself. Host programs (python3, rsyslogd) are started
// directly as usual.
inline void startBuiltExecutable(QProcess &process, const QString &program, const QStringList &arguments,
                                 QIODevice::OpenMode mode = QIODevice::ReadWrite)
{
    QStringList command = QProcess::splitCommand(qEnvironmentVariable("LIBLOGS_TEST_EMULATOR"));
    if (command.isEmpty()) {
        process.start(program, arguments, mode);
        return;
    }
    const QString emulator = command.takeFirst();
    process.start(emulator, command + QStringList(program) + arguments, mode);
}

} // namespace testsupport

// Skips the current test function under the emulator; reason (a string
// literal) says what the emulator cannot do, and appears in the test output.
#define LIBLOGS_SKIP_UNDER_EMULATOR(reason)                                                                            \
    do {                                                                                                               \
        if (testsupport::underEmulator())                                                                              \
            QSKIP("skipped under the emulator: " reason);                                                              \
    } while (false)
