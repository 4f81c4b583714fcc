#include "app/instancechannel.h"

#include "platform/identity.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QLoggingCategory>
#include <optional>
#include <string>

// Debug lines (they may name paths) only when asked for with logging rules.
Q_LOGGING_CATEGORY(lcInstance, "ql.app.instance", QtInfoMsg)

namespace {

constexpr int connectTimeoutMs = 500;
constexpr int writeTimeoutMs = 1000;
constexpr int exitTimeoutMs = 10000;
// A live instance accepts at once; this only tells a stale socket from a busy one.
constexpr int probeTimeoutMs = 500;
// Another start holds the channel's lock for at most a probe and a listen.
constexpr int lockTimeoutMs = 2000;

const char *kindName(InstanceRequest::Kind kind)
{
    switch (kind) {
    case InstanceRequest::Kind::Show:
        return "show";
    case InstanceRequest::Kind::OpenProject:
        return "open project";
    case InstanceRequest::Kind::ShowAssets:
        return "show assets";
    case InstanceRequest::Kind::Quit:
        return "quit";
    }
    return "?";
}

// The pipe carries the channel where it is the system's channel and the name is no socket path.
bool usesPipe(const ql::platform::InstancePipe *pipe, const QString &name)
{
    return pipe && pipe->isInstanceChannel() && !name.contains(u'/');
}

} // namespace

void dispatchInstanceRequest(const InstanceRequest &request, InstanceRequestHandler &handler)
{
    switch (request.kind) {
    case InstanceRequest::Kind::Show:
        handler.showWindow();
        break;
    case InstanceRequest::Kind::OpenProject:
        handler.openProject(request.argument);
        break;
    case InstanceRequest::Kind::ShowAssets:
        handler.showAssets(request.argument);
        break;
    case InstanceRequest::Kind::Quit:
        handler.quit();
        break;
    }
}

InstanceServer::InstanceServer(InstanceRequestHandler &handler, QObject *parent)
    : InstanceServer(handler, ql::platform::systemInstancePipe(), parent)
{
}

InstanceServer::InstanceServer(InstanceRequestHandler &handler,
                               std::shared_ptr<ql::platform::InstancePipe> pipe, QObject *parent)
    : QObject(parent)
    , m_handler(handler)
    , m_server(new QLocalServer(this))
    , m_pipeFacility(std::move(pipe))
{
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, &InstanceServer::acceptConnections);
}

InstanceServer::~InstanceServer()
{
    // Ends the pipe's thread before anything it posts to could go.
    m_pipe.reset();
}

bool InstanceServer::listen(const QString &name, QString *error, bool *instanceAnswered)
{
    if (instanceAnswered)
        *instanceAnswered = false;
    auto fail = [&](const QString &reason) {
        qCWarning(lcInstance, "single-instance channel not available: %s", qUtf8Printable(reason));
        if (error)
            *error = reason;
        return false;
    };
    if (name.isEmpty())
        return fail(u"no channel name"_qs);
    if (isListening())
        return fail(u"already listening"_qs);

    // Pipe names are shared by every account: the platform layer creates the first instance,
    // open to this account alone, and never joins a name that exists.
    if (usesPipe(m_pipeFacility.get(), name)) {
        ql::platform::InstancePipeHandlers handlers;
        // Posted to this object, whose destructor ends the pipe's thread first.
        handlers.onBytes = [this](std::uint64_t connection, const std::string &bytes) {
            QMetaObject::invokeMethod(
                this,
                [this, connection, data = QByteArray::fromStdString(bytes)] {
                    readFromPipe(connection, data);
                },
                Qt::QueuedConnection);
            return true;
        };
        handlers.onEnd = [this](std::uint64_t connection) {
            QMetaObject::invokeMethod(
                this, [this, connection] { finishFromPipe(connection); }, Qt::QueuedConnection);
        };
        std::string reason;
        bool taken = false;
        m_pipe = m_pipeFacility->listen(name.toStdString(), std::move(handlers), &reason, &taken);
        if (!m_pipe) {
            // Only a live instance of this account is handed over to; a name held by anyone
            // else leaves this start without a single instance, never talking to the holder.
            if (taken && instanceAnswered)
                *instanceAnswered
                    = m_pipeFacility->serverIsThisAccount(name.toStdString(), probeTimeoutMs) == 1;
            return fail(taken ? u"another instance is listening"_qs
                              : QString::fromStdString(reason));
        }
        m_pipeName = name;
        qCDebug(lcInstance, "single-instance channel listening");
        return true;
    }

    // Two starts at the same moment would both find nobody and both listen, the later one
    // replacing the earlier one's socket file. A lock beside that file makes probe and listen one
    // step. A pipe name (no "/" in it) is no file: nothing can replace it and nothing is locked.
    std::optional<QLockFile> lock;
    if (name.contains(u'/')) {
        lock.emplace(name + u".lock"_qs);
        if (!lock->tryLock(lockTimeoutMs))
            qCDebug(lcInstance, "single-instance channel: going on without its lock");
    }

    // Listening replaces whatever socket is at the name (user-only access binds elsewhere and
    // renames into place), so a live instance must be asked first, and only a socket that no
    // instance answers on is a crash's leftover that may go.
    {
        QLocalSocket probe;
        probe.connectToServer(name, QIODevice::ReadWrite);
        if (probe.waitForConnected(probeTimeoutMs)) {
            probe.abort();
            if (instanceAnswered)
                *instanceAnswered = true;
            return fail(u"another instance is listening"_qs);
        }
    }
    if (QFileInfo::exists(name)) {
        qCInfo(lcInstance, "removing a stale single-instance socket");
        if (!QLocalServer::removeServer(name))
            return fail(u"cannot remove the stale socket"_qs);
    }
    if (!m_server->listen(name))
        return fail(u"cannot listen: %1"_qs.arg(m_server->errorString()));
    qCDebug(lcInstance, "single-instance channel listening");
    return true;
}

bool InstanceServer::isListening() const
{
    return m_server->isListening() || m_pipe;
}

QString InstanceServer::fullServerName() const
{
    return m_pipe ? m_pipeName : m_server->fullServerName();
}

void InstanceServer::readFromPipe(quint64 connection, const QByteArray &bytes)
{
    InstanceMessageReader &reader = m_pipeReaders[connection];
    if (reader.isDone())
        return;
    const std::optional<InstanceRequest> request = reader.append(bytes);
    emit bytesReceived(reader.size());
    if (request) {
        qCDebug(lcInstance, "request: %s", kindName(request->kind));
        dispatchInstanceRequest(*request, m_handler);
    } else if (reader.isDone()) {
        qCDebug(lcInstance, "oversized single-instance message ignored");
    }
}

void InstanceServer::finishFromPipe(quint64 connection)
{
    InstanceMessageReader reader = m_pipeReaders.take(connection);
    const bool decided = reader.isDone();
    const std::optional<InstanceRequest> request = reader.finish();
    if (request) {
        qCDebug(lcInstance, "request: %s", kindName(request->kind));
        dispatchInstanceRequest(*request, m_handler);
    } else if (!decided) {
        qCDebug(lcInstance, "single-instance message without a request ignored");
    }
    emit connectionFinished();
}

void InstanceServer::acceptConnections()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        m_readers.insert(socket, InstanceMessageReader());
        connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
            finishFrom(socket);
            socket->deleteLater();
        });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrom(socket); });
        // Bytes (and even the close) may have come before the signals were connected.
        if (socket->bytesAvailable() > 0)
            readFrom(socket);
        if (socket->state() != QLocalSocket::ConnectedState) {
            finishFrom(socket);
            socket->deleteLater();
        }
    }
}

void InstanceServer::readFrom(QLocalSocket *socket)
{
    const auto it = m_readers.find(socket);
    const QByteArray bytes = socket->readAll();
    // Bytes after the decision, or after the connection was finished, are not read.
    if (it == m_readers.end() || it->isDone())
        return;
    const std::optional<InstanceRequest> request = it->append(bytes);
    const bool givenUp = !request && it->isDone();
    emit bytesReceived(it->size());
    if (request) {
        qCDebug(lcInstance, "request: %s", kindName(request->kind));
        dispatchInstanceRequest(*request, m_handler);
    } else if (givenUp) {
        qCDebug(lcInstance, "oversized single-instance message ignored");
        socket->abort();
    }
}

void InstanceServer::finishFrom(QLocalSocket *socket)
{
    // Whatever is still buffered belongs to the message.
    if (socket->bytesAvailable() > 0)
        readFrom(socket);
    // Each connection is finished once, however its end was noticed.
    const auto it = m_readers.find(socket);
    if (it == m_readers.end())
        return;
    const bool decided = it->isDone();
    const std::optional<InstanceRequest> request = it->finish();
    m_readers.erase(it);
    if (request) {
        if (request->kind == InstanceRequest::Kind::OpenProject
            || request->kind == InstanceRequest::Kind::ShowAssets)
            qCDebug(lcInstance, "request: %s [%s]", kindName(request->kind),
                    qUtf8Printable(request->argument));
        else
            qCDebug(lcInstance, "request: %s", kindName(request->kind));
        dispatchInstanceRequest(*request, m_handler);
    } else if (!decided) {
        qCDebug(lcInstance, "single-instance message without a request ignored");
    }
    emit connectionFinished();
}

bool sendToRunningInstance(const QString &name, const QByteArray &message, bool waitForExit,
                           bool *connected, QString *error)
{
    return sendToRunningInstance(*ql::platform::systemInstancePipe(), name, message, waitForExit,
                                 connected, error);
}

bool sendToRunningInstance(ql::platform::InstancePipe &pipe, const QString &name,
                           const QByteArray &message, bool waitForExit, bool *connected,
                           QString *error)
{
    if (connected)
        *connected = false;
    if (name.isEmpty())
        return false;
    if (usesPipe(&pipe, name)) {
        if (message.size() > InstanceMessageReader::MaxMessageSize) {
            if (pipe.serverIsThisAccount(name.toStdString(), connectTimeoutMs) < 0)
                return false;
            if (connected)
                *connected = true;
            if (error)
                *error
                    = u"the request is too long for the running instance (%1 bytes, at most %2)"_qs
                          .arg(message.size())
                          .arg(InstanceMessageReader::MaxMessageSize);
            return false;
        }
        std::string reason;
        const bool sent = pipe.send(name.toStdString(), message.toStdString(), connectTimeoutMs,
                                    waitForExit ? exitTimeoutMs : 0, connected, &reason);
        if (!sent && error && !reason.empty())
            *error = QString::fromStdString(reason);
        return sent;
    }
    QLocalSocket socket;
    socket.connectToServer(name, QIODevice::ReadWrite);
    if (!socket.waitForConnected(connectTimeoutMs))
        return false;
    if (connected)
        *connected = true;
    // The running instance gives up a message beyond its limit without a word, so this side
    // refuses it before a byte is sent, while it can still say so.
    if (message.size() > InstanceMessageReader::MaxMessageSize) {
        if (error)
            *error = u"the request is too long for the running instance (%1 bytes, at most %2)"_qs
                         .arg(message.size())
                         .arg(InstanceMessageReader::MaxMessageSize);
        socket.abort();
        return false;
    }

    const qint64 written = socket.write(message);
    const QDeadlineTimer deadline(writeTimeoutMs);
    while (written == message.size() && socket.bytesToWrite() > 0 && !deadline.hasExpired()) {
        if (!socket.waitForBytesWritten(int(deadline.remainingTime())))
            break;
    }
    if (written != message.size() || socket.bytesToWrite() > 0) {
        if (error)
            *error
                = u"the running instance did not take the request: %1"_qs.arg(socket.errorString());
        return false;
    }
    if (waitForExit && socket.state() == QLocalSocket::ConnectedState)
        socket.waitForDisconnected(exitTimeoutMs);
    return true;
}

QString instanceChannelName(QString *error)
{
    std::string reason;
    const std::optional<std::string> name
        = ql::platform::singleInstanceName("QuorLaunch-", &reason);
    if (!name || name->empty()) {
        if (error)
            *error = reason.empty() ? u"no single-instance channel name"_qs
                                    : QString::fromStdString(reason);
        return QString();
    }
    return QString::fromStdString(*name);
}
