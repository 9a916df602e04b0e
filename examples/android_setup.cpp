// SPDX-License-Identifier: MIT
// An Android-style set-up: records in logcat under the app's own tag, log files
// below the app data folder, the file keeping less than logcat shows. It builds
// and runs on Linux too (there the console is standard output unless the
// library was built with LIBLOGS_LOGCAT=ON).
#include <liblogs/classlogs.h>

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

using utility::logs::classlogs;

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("fieldapp"));

    classlogs *logger = classlogs::createInstance(&app);
    logger->setLogcatTag(QStringLiteral("fieldapp")); // adb logcat -s fieldapp

    // On Android the default folder "logs" already lies below the app data
    // folder; an absolute folder is used as given everywhere.
    const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir().mkpath(appData); // off Android initLogFile makes the last level only
    logger->setlogFolderName(appData + QStringLiteral("/logs"));
    logger->setLogFileName(QStringLiteral("fieldapp"), 256, 3);
    logger->setLogFileHeader(QStringLiteral("fieldapp log"));

    // File: Info and more severe. Console (logcat on Android): everything.
    logger->setVerbosity(4, 6, 0, 0);
    logger->initLogFile();

    logger->log(QStringLiteral("log file: ") + logger->getLogFileName(QString()), utility::logs::Info,
                QStringLiteral("main"), __FILE__, __LINE__);
    qDebug() << "in logcat only: the file keeps Info and more severe";
    qWarning() << "in logcat and in the file";
    return 0;
}
