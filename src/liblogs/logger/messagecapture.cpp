// SPDX-License-Identifier: MIT
// Qt's messages as records: the handler, its installation and the handler it
// replaced.
#include "logger/messagecapture.h"

#include "console/consolesink.h"
#include "logger/classlogs_p.h"
#include "record/recordformat.h"
#include "sync/semaphoreguard.h"

#include <cstring>
#include <iostream>

namespace utility {
namespace logs {
namespace detail {

void MessageCapture::install()
{
    const QtMessageHandler replaced = qInstallMessageHandler(classlogs::messageHandler);
    if (replaced != classlogs::messageHandler)
        previous = replaced;
}

void MessageCapture::remove()
{
    qInstallMessageHandler(chainPrevious ? previous : nullptr);
}

void MessageCapture::chain(QtMsgType type, const QMessageLogContext &context, const QString &msg) const
{
    if (chainPrevious && previous && previous != classlogs::messageHandler)
        previous(type, context, msg);
}

bool MessageCapture::shows(const char *category)
{
    // "default" is the category of every uncategorised Qt message, "liblogs"
    // that of the library's uncategorised macros.
    return std::strcmp(category, "default") != 0 && std::strcmp(category, "liblogs") != 0;
}

void MessageCapture::describeCategory(Entry &entry, const char *category) const
{
    if (!shows(category))
        return;
    entry.category = category;
    entry.categoryInRecord = categories & classlogs::CategoryInRecord;
    entry.categoryAsTag = categories & classlogs::CategoryAsLogcatTag;
}

namespace {

// The console of the process-wide logger, read when it is needed: a receiver
// of a record may have deleted the logger meanwhile.
const ConsoleSink *currentConsole()
{
    return classlogs::instance ? &LoggerPrivate::of(*classlogs::instance).console : nullptr;
}

} // namespace

} // namespace detail

void classlogs::messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    classlogs *const logger = instance;
    try {
        const LogLevel level = format::levelForMessageType(type);
        const QString function = format::functionNameFromSignature(context.function);
        const QString text = format::cutAtNul(msg);
        if (!logger || detail::messageWouldReenter()) {
            detail::ConsoleSink::writeFallback(level, text, detail::currentConsole());
        } else {
            detail::LoggerPrivate::logRecord(*logger, text, level, function, context.file, unsigned(context.line),
                                             context.category);
            // Qt aborts once this returns; buffered console text would be lost.
            if (type == QtFatalMsg)
                std::cout.flush();
        }
    } catch (const std::exception &error) {
        detail::ConsoleSink::writeHandlerFailure(QStringLiteral("Exception ") + QString::fromUtf8(error.what()),
                                                 detail::currentConsole());
    }
    // The logger may have gone meanwhile (a receiver deleted it): instance
    // is read again.
    if (classlogs *const current = instance)
        detail::LoggerPrivate::of(*current).capture.chain(type, context, msg);
}

} // namespace logs
} // namespace utility
