// SPDX-License-Identifier: MIT
#pragma once

// One record as a value: what the recordLogged signal carries, across threads
// and into QML.

#include <liblogs/liblogs_export.h>
#include <liblogs/logtypes.h>

#include <QDateTime>
#include <QMetaType>
#include <QObject>
#include <QString>

namespace utility {
namespace logs {

/**
 * One record as a value, copied for each receiver of classlogs::recordLogged.
 *
 * A Q_GADGET known to Qt's meta-type system: it travels through queued
 * connections (a receiver in another thread) and QML reads its properties
 * (record.text, record.level, record.category, ...).
 */
class LIBLOGS_EXPORT LogRecord
{
    Q_GADGET
    Q_PROPERTY(QString text MEMBER text)
    /** The level as a number (levelValue()). */
    Q_PROPERTY(int level READ levelValue)
    /** The level's five-character label (label()). */
    Q_PROPERTY(QString label READ label)
    Q_PROPERTY(QString functionName MEMBER functionName)
    Q_PROPERTY(QString fileName MEMBER fileName)
    /** The source line (lineNumber). */
    Q_PROPERTY(uint lineNumber MEMBER lineNumber)
    Q_PROPERTY(QDateTime timestamp MEMBER timestamp)
    Q_PROPERTY(QString category MEMBER category)
    Q_PROPERTY(quint64 threadId MEMBER threadId)

public:
    QString text;                ///< The message, as log() received it.
    LogLevel level = Info;       ///< The record's level (a value outside 0..6 stays as it came).
    QString functionName;        ///< The function name log() received.
    QString fileName;            ///< The source file log() received; empty for a null one.
    unsigned int lineNumber = 0; ///< The source line log() received.
    QDateTime timestamp;         ///< The record's time, the same instant as its timestamp text (local time).
    QString category;     ///< The Qt category of a captured Qt message or a categorised macro (LIBLOGS_CDEBUG() and the
                          ///< like); empty otherwise and for "default" and "liblogs".
    quint64 threadId = 0; ///< QThread::currentThreadId() of the thread that logged the record.

    /** The level as a number, for QML. */
    int levelValue() const { return int(level); }
    /** The five-character label of the level, as the record text shows it ("WARN ", "OTHER" outside 0..6). */
    QString label() const;
};

} // namespace logs
} // namespace utility

Q_DECLARE_METATYPE(utility::logs::LogRecord)
