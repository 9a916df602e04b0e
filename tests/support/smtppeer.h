// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QSemaphore>
#include <QThread>
#include <QVector>

// A scripted SMTP server on 127.0.0.1 for the mailer's tests. It runs in a
// thread of its own, because SmtpMailer::sendMail blocks its caller without
// running the event loop. It records every byte of every connection and
// answers from a script, one step each time the awaited text has arrived.
class SmtpPeer : public QThread
{
public:
    struct Step
    {
        QByteArray until;         // received text that starts this step; empty: on connecting
        QList<QByteArray> chunks; // written one after another, gapMsecs apart
        bool close = false;       // then close the connection
    };
    using Script = QVector<Step>;

    static Step onConnect(const QByteArray &reply) { return {QByteArray(), {reply}, false}; }
    static Step onLine(const QByteArray &reply) { return {"\r\n", {reply}, false}; }
    static Step onLine(const QList<QByteArray> &chunks) { return {"\r\n", chunks, false}; }
    static Step onLineClose(const QList<QByteArray> &chunks = {}) { return {"\r\n", chunks, true}; }
    static Step onData(const QByteArray &reply) { return {"\r\n.\r\n", {reply}, false}; }

    // Connection n follows scripts[n], the last script serving any further one.
    explicit SmtpPeer(const QVector<Script> &scripts, int gapMsecs = 30);
    ~SmtpPeer() override;

    // Starts listening on a free port; false when that failed.
    bool listen();
    quint16 port() const { return serverPort; }

    int connections() const;
    int closedConnections() const;
    int stepsDone(int connection = 0) const;
    QByteArray received(int connection = 0) const;
    // Connects once more, as a sentinel, and waits (bounded) until the peer has
    // recorded that connection: true when it is connection number expected, so
    // no client connected before it that has not been counted. The sentinel
    // counts in connections() from then on.
    bool sentinelIsConnection(int expected);

protected:
    void run() override;

private:
    struct Record
    {
        QByteArray received;
        int stepsDone = 0;
        bool closed = false;
    };

    const QVector<Script> scripts;
    const int gapMsecs;
    quint16 serverPort = 0;
    QSemaphore ready;
    mutable QMutex mutex;
    QVector<Record> records;
};
