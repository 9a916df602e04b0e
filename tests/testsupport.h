#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryFile>

#include <memory>

namespace testsupport {

// Redirects file descriptor 1 into a temporary file until take() or the end of
// the scope, so the exact bytes written to standard output can be compared.
class StdoutCapture
{
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    // Restores standard output and returns everything written meanwhile.
    QByteArray take();

private:
    void restore();
    int savedFd = -1;
    std::unique_ptr<QTemporaryFile> file;
};

// Sets TZ for the scope (and calls tzset), restoring the previous value after.
class ScopedTimeZone
{
public:
    explicit ScopedTimeZone(const QByteArray &zone);
    ~ScopedTimeZone();

private:
    QByteArray previous;
    bool hadPrevious;
};

// Reads a whole file; empty when it cannot be opened.
QByteArray readFile(const QString &path);

} // namespace testsupport
