#pragma once

// A raw loopback HTTP client for tests of exact bytes: what a server sends, when it closes, and
// what a listener does with requests no well-behaved client would send.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QTcpSocket>
#include <utility>

namespace ql::test {

// One answer as read off the wire: status, headers in order, body framed by Content-Length.
struct RawResponse
{
    int status = 0;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;

    // The value of the first header of that name (any case); empty when there is none.
    QByteArray header(QByteArrayView name) const;
};

// Splits received bytes into the complete answers they hold; an answer cut short is left out.
QList<RawResponse> parseResponses(QByteArray data);

// A client socket to 127.0.0.1:port that collects everything it receives. Connecting starts at
// once; the socket is there for writes, closes and aborts. GUI thread (it needs the event loop).
class RawClient
{
public:
    explicit RawClient(quint16 port);

    // True once connected; waits up to timeoutMs for it.
    bool waitConnected(int timeoutMs = 5000);
    // The complete answers received so far.
    QList<RawResponse> responses() const { return parseResponses(received); }

    QTcpSocket socket;
    QByteArray received;
    bool closed = false; // the peer has closed the connection
};

// What rawExchange() received on one connection before it closed (or the wait ran out).
struct RawAnswer
{
    QByteArray bytes;
    bool closed = false;

    // The status of the first answer, 0 when no status line came.
    int status() const;
    // Everything after the first answer's headers.
    QByteArray body() const;
};

// Sends bytes (none when empty) on a fresh loopback connection to port and collects everything
// until the peer closes the connection or timeoutMs passes. GUI thread.
RawAnswer rawExchange(quint16 port, const QByteArray &bytes, int timeoutMs = 5000);

} // namespace ql::test
