/*
 * Lends a test another standard output or time zone and puts the old one back at the end of the
 * scope. The capture swaps descriptor 1 itself, so output through iostreams and stdio both lands
 * in the file, which readFile then opens by name.
 */
#include "testsupport.h"

#include <QFile>
#include <QtTest>

#include <cstdio>
#include <ctime>
#include <iostream>
#include <unistd.h>

namespace testsupport {

StdoutCapture::StdoutCapture() : file(new QTemporaryFile)
{
    std::cout.flush();
    std::fflush(stdout);
    if (!file->open())
        qFatal("cannot create the capture file");
    savedFd = dup(STDOUT_FILENO);
    dup2(file->handle(), STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture()
{
    restore();
}

void StdoutCapture::restore()
{
    // After take() savedFd is -1, so the destructor's call does nothing.
    if (savedFd < 0)
        return;
    // Text still buffered must go out before the swap, or it would miss the capture.
    std::cout.flush();
    std::fflush(stdout);
    dup2(savedFd, STDOUT_FILENO);
    close(savedFd);
    savedFd = -1;
}

QByteArray StdoutCapture::take()
{
    restore();
    return readFile(file->fileName());
}

ScopedTimeZone::ScopedTimeZone(const QByteArray &zone)
    : previous(qgetenv("TZ")), hadPrevious(qEnvironmentVariableIsSet("TZ"))
{
    qputenv("TZ", zone);
    tzset();
}

ScopedTimeZone::~ScopedTimeZone()
{
    if (hadPrevious)
        qputenv("TZ", previous);
    else
        qunsetenv("TZ");
    tzset();
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

} // namespace testsupport
