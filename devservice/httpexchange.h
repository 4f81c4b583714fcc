#pragma once

#include "devservice/httpmessage.h"

#include <QObject>
#include <QPointer>

namespace ql::dev {

class HttpConnection;
class HttpServer;

// One request and its answer on one connection. A handler gets it, may keep a QPointer to it and
// answer over time (from timers or signals, never by waiting). The connection serves its next
// request only after finish(); the object is deleted once the answer is done or the connection
// has gone.
class HttpExchange : public QObject
{
    Q_OBJECT

public:
    const HttpRequest &request() const { return m_request; }
    // False once the connection has closed (either side) or was aborted.
    bool isOpen() const;
    bool headWritten() const { return m_headWritten; }
    bool isFinished() const { return m_finished; }

    // Writes the status line and the headers. With a Content-Length header the body is framed by
    // it; without one the body runs until the connection closes, and the connection is not reused.
    void writeHead(int status, const HttpHeaders &headers = {}, const QByteArray &reason = {});
    // Writes one piece of the body (after writeHead). For a HEAD request the piece is counted
    // but not sent.
    void writeBody(const QByteArray &piece);
    // Marks the answer complete: the connection reads its next request, or closes when the
    // request asked for it or the body had no length.
    void finish();
    // Sends a whole scripted answer with its delay, hold and faults, then finishes.
    void reply(const HttpReply &reply);
    // Closes the connection gracefully now: with no answer, or in the middle of a body.
    void closeConnection();
    // Resets the connection at once.
    void abort();
    // Bytes handed to the socket and not yet sent; a streaming handler waits for bytesWritten
    // when this grows large.
    qint64 bytesToWrite() const;
    // Body bytes written so far.
    qint64 bodyBytesWritten() const { return m_bodyBytes; }

signals:
    void bytesWritten(qint64 bytes);
    // The connection has gone: stop writing.
    void closed();

private:
    friend class HttpConnection;
    friend class HttpServer;
    HttpExchange(HttpConnection *connection, HttpRequest request);
    void detach();

    QPointer<HttpConnection> m_connection;
    HttpRequest m_request;
    bool m_headWritten = false;
    bool m_finished = false;
    qint64 m_declaredLength = -1; // the Content-Length written, -1 when none
    qint64 m_bodyBytes = 0;
    int m_status = 0;
};

} // namespace ql::dev
