// SPDX-License-Identifier: MIT
// Logs a fixed number of records through one sink set, for callgrind to count
// the instructions of each log() call (bench/instructions.sh, BENCHMARKS.md):
//
//   liblogs-record-instructions all|file|kept|async|none|recent COUNT FOLDER
//
// all: console (standard output, not a terminal), file and UDP to a loopback
// port nobody listens on; file: the file alone; kept: the file kept open;
// async: the file through the asynchronous sink (only the caller's side is
// counted: the worker runs outside log()); none: no sink takes the record;
// recent: no sink either, the ring of recent records keeps it. The file
// never grows past its limit, so no rotation runs; the size check does, every
// 51 records.
#include <liblogs/classlogs.h>

#include <QCoreApplication>

#include <cstdio>
#include <cstring>

using utility::logs::classlogs;

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s all|file|kept|async|none|recent COUNT FOLDER\n", argv[0]);
        return 2;
    }
    const char *const mode = argv[1];
    const int count = std::atoi(argv[2]);
    classlogs *const logger = classlogs::createInstance();
    logger->setlogFolderName(QString::fromLocal8Bit(argv[3]));
    logger->setLogFileName(QStringLiteral("instructions"), 1024 * 1024, 1);
    logger->initLogFile();
    if (std::strcmp(mode, "all") == 0) {
        logger->setUDPsocket(QStringLiteral("127.0.0.1"), 9);
        logger->setVerbosity(6, 6, 0, 6);
    } else if (std::strcmp(mode, "file") == 0 || std::strcmp(mode, "kept") == 0) {
        logger->setKeepLogFileOpen(std::strcmp(mode, "kept") == 0);
        logger->setVerbosity(6, 0, 0, 0);
    } else if (std::strcmp(mode, "async") == 0) {
        logger->setAsyncFileBufferSize(qint64(256) << 20); // room for every record: no wait
        logger->setAsyncFileSink(true);
        logger->setVerbosity(6, 0, 0, 0);
    } else if (std::strcmp(mode, "recent") == 0) {
        logger->setVerbosity(0, 0, 0, 0);
        logger->setRecentRecords(1000, utility::logs::Debug);
    } else {
        logger->setVerbosity(0, 0, 0, 0);
    }
    // The 92 bytes of the benchmark's record line.
    const QString text = QStringLiteral("request 4711 served in 12 ms from cache shard 3 for client 10.0.0.17");
    const QString function = QStringLiteral("serve");
    for (int i = 0; i < count; ++i)
        logger->log(text, utility::logs::Info, function, __FILE__, __LINE__);
    delete logger;
    return 0;
}
