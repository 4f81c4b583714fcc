#pragma once

// The server's side of one connection; only the server and its exchanges use it.

#include "devservice/httpmessage.h"

#include <QLoggingCategory>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>
#include <optional>

Q_DECLARE_LOGGING_CATEGORY(lcHttp)

namespace ql::dev {

class HttpExchange;
class HttpServer;

// One accepted socket: reads requests one after another and hands each to the server as an
// exchange; the next request is read only when the current answer is complete.
class HttpConnection : public QObject
{
public:
    // Takes the socket (as its child) of the server's connection number id.
    HttpConnection(HttpServer *server, QTcpSocket *socket, int id);
    ~HttpConnection() override;
    QTcpSocket *socket() const { return m_socket; }
    bool isOpen() const { return !m_gone && m_socket->state() == QAbstractSocket::ConnectedState; }
    // Reads what has arrived and starts the next request when none is being answered.
    void readMore();
    // Called by the exchange once its answer is complete.
    void exchangeDone(bool reusable);
    // Closes after what is written has gone out.
    void closeGracefully();
    // Resets the connection at once.
    void abortNow();
    // The current request or its answer asked for the connection to close after it.
    bool m_closeAfter = false;

private:
    void failRequest(int status);
    void parseNext();
    void onDisconnected();

    HttpServer *m_server;
    QTcpSocket *m_socket;
    int m_id;
    int m_nextIndex = 0;
    QByteArray m_buffer;
    std::optional<HttpRequest> m_pending;
    qint64 m_pendingLength = 0;
    bool m_continueSent = false;
    QPointer<HttpExchange> m_exchange;
    bool m_closing = false;
    bool m_gone = false;
};

} // namespace ql::dev
