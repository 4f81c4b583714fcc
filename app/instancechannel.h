#pragma once

#include "app/instancemessage.h"
#include "platform/instancepipe.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <memory>

class QLocalServer;
class QLocalSocket;

// Carries out the requests that later starts hand to the running instance. Called on the thread
// of the InstanceServer.
class InstanceRequestHandler
{
public:
    virtual ~InstanceRequestHandler() = default;

    virtual void showWindow() = 0;
    virtual void openProject(const QString &path) = 0;
    // `category` is empty (not null) for all packs.
    virtual void showAssets(const QString &category) = 0;
    virtual void quit() = 0;
};

// Passes one decoded request to the matching call of `handler`.
void dispatchInstanceRequest(const InstanceRequest &request, InstanceRequestHandler &handler);

// The running instance's end of the single-instance channel: a local server that only this
// account can reach; every connection carries one message, read whole and handed to the handler.
// Where the platform layer's pipe is the system's channel (Windows), a name that is no path is
// served by the pipe (its first instance created here, open to this account alone); otherwise
// the channel is a socket in a private folder.
class InstanceServer : public QObject
{
    Q_OBJECT

public:
    // `handler` must outlive the server. The first form uses this system's pipe; a null `pipe`
    // leaves the channel to sockets.
    explicit InstanceServer(InstanceRequestHandler &handler, QObject *parent = nullptr);
    InstanceServer(InstanceRequestHandler &handler,
                   std::shared_ptr<ql::platform::InstancePipe> pipe, QObject *parent = nullptr);
    ~InstanceServer() override;

    // Listens under `name` with user-only access. A socket left behind by a crash is removed
    // first, but only when no instance answers under it. Waits up to 2 s for another start that
    // is taking the same socket name at this moment. False (with a reason) when the name is
    // taken by a live instance or listening fails; the failure is logged. `*instanceAnswered` is
    // set true only when a live instance holds the name, so that the caller can hand over to it.
    bool listen(const QString &name, QString *error = nullptr, bool *instanceAnswered = nullptr);
    bool isListening() const;
    QString fullServerName() const;

signals:
    // One read of a connection delivered bytes; `total` is what that connection sent so far.
    void bytesReceived(qsizetype total);
    // A connection's message was carried out or ignored, and the connection is done with.
    void connectionFinished();

private:
    void acceptConnections();
    void readFrom(QLocalSocket *socket);
    void finishFrom(QLocalSocket *socket);
    // A connection of the Windows pipe, by its number.
    void readFromPipe(quint64 connection, const QByteArray &bytes);
    void finishFromPipe(quint64 connection);

    InstanceRequestHandler &m_handler;
    QLocalServer *m_server = nullptr;
    // The partial message of every open connection.
    QHash<QLocalSocket *, InstanceMessageReader> m_readers;
    QHash<quint64, InstanceMessageReader> m_pipeReaders;
    QString m_pipeName;
    std::shared_ptr<ql::platform::InstancePipe> m_pipeFacility;
    std::unique_ptr<ql::platform::InstancePipeServer> m_pipe;
};

// A later start's end of the channel: connects to `name` (up to 500 ms), writes `message` and
// waits up to 1000 ms for it to be written; with `waitForExit`, while still connected, up to
// 10000 ms more for the running instance to end. True when a running instance took the whole
// message; false when none answered (`*connected` false) or the message could not be written
// (`*connected` true, with a reason; through the pipe also when its server is not this
// account's, which is checked before anything is sent); a message longer than the running instance
// takes (InstanceMessageReader::MaxMessageSize) is not sent at all and fails that way. Blocks the
// calling thread for at most those times. A name that is no path goes through the pipe where the
// pipe is the system's channel, as InstanceServer listens.
bool sendToRunningInstance(const QString &name, const QByteArray &message, bool waitForExit,
                           bool *connected = nullptr, QString *error = nullptr);
// The same through `pipe` instead of this system's pipe.
bool sendToRunningInstance(ql::platform::InstancePipe &pipe, const QString &name,
                           const QByteArray &message, bool waitForExit, bool *connected = nullptr,
                           QString *error = nullptr);

// This account's channel name, from the account's identity (never from environment user names).
// Empty (with a reason) when no place that only this account can write is available.
QString instanceChannelName(QString *error = nullptr);
