// SPDX-License-Identifier: MIT
#pragma once

/**
 * \file liblogs/logtypes.h
 * \brief The record levels and the library's three process-wide semaphores.
 *
 * The lowest layer of the library's public API: the pure helpers build on this
 * alone. <liblogs/classlogs.h> includes it, so applications never need it
 * directly.
 */

#include <liblogs/liblogs_export.h>

#include <QSemaphore>

/** \brief The outer namespace of the library (the mailer SmtpMailer and its build-time defaults are global). */
namespace utility {
/** \brief The logger utility::logs::classlogs, its record levels and its semaphores. */
namespace logs {

/**
 * \brief Severity of a record; a lower value is more severe.
 *
 * A sink with verbosity `v` takes a record of level `L` when `v` is not 0 and
 * `L <= v` (compared as unsigned numbers), so a verbosity of 0 switches a sink
 * off even for #Fatal and one of 6 or more takes every level. Each level has a
 * five-character label in the record (quoted at each value below) and a
 * console colour: bold red for the three severe levels, bold magenta for
 * warnings, bold for infos, bold green for debug, normal for verbose; a value
 * outside 0..6 is labelled "OTHER".
 */
enum LogLevel {
    Fatal = 0,     ///< "FATAL": also qFatal's records (Qt ends the process once the record has passed the sinks).
    Exception = 1, ///< "EXCEP": the library's records of exceptions it caught.
    Error = 2,     ///< "ERROR": also qCritical's records.
    Warning = 3,   ///< "WARN ": also qWarning's records.
    Info = 4,      ///< "INFO ": also qInfo's records and the library's progress records (rotations, purges).
    Debug = 5,     ///< "DEBUG": also qDebug's records.
    Verbose = 6    ///< "VERB ": the least severe level.
};

/**
 * \brief Guards every change of the current log file's contents.
 *
 * Taken by the file sink for each record, by the creation of a missing file
 * with its header, by the final swap of a rotation and by the truncation of
 * classlogs::emptyLogFile(). One token, constructed when the library is loaded.
 * Lock order: #semaphoreLogRotation before this one. Not recursive: a thread
 * that holds it must not call classlogs::log().
 */
LIBLOGS_EXPORT extern QSemaphore semaphoreLogFileWriting;
/**
 * \brief Guards a whole rotation, a whole purge and a mail's gathering of the log files.
 *
 * Held by classlogs::rollingFile() and classlogs::deleteRotationFiles() while
 * they run, and by a mail of the logs (classlogs::sendMail()) from its request
 * until its status arrives or its hand-over returns, so that no rotation or
 * purge moves the files while they are gathered and handed over. One token;
 * taken before #semaphoreLogFileWriting; not recursive.
 */
LIBLOGS_EXPORT extern QSemaphore semaphoreLogRotation;
/**
 * \brief Lets one datagram at a time be sent, and never while the destination changes.
 *
 * Taken by every datagram send (classlogs::writeUDP() and the UDP sink of
 * classlogs::log()), by classlogs::setUDPsocket() and by
 * classlogs::setUdpSyslog(). One token; not recursive.
 */
LIBLOGS_EXPORT extern QSemaphore semaphoreUdpWriting;

} // namespace logs
} // namespace utility
