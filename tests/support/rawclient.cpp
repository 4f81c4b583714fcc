/*
 * Talks to a loopback server over a plain socket and cuts the received bytes into HTTP answers.
 * RawClient gathers bytes as the event loop delivers them, and parseResponses() frames them by
 * Content-Length. rawExchange() uses a RawClient for one send and waits for the disconnect,
 * leaving the bytes unframed in a RawAnswer.
 */
#include "tests/support/rawclient.h"

#include <QHostAddress>
#include <QSignalSpy>

namespace ql::test {

QByteArray RawResponse::header(QByteArrayView name) const
{
    for (const auto &[n, v] : headers) {
        if (n.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    }
    return {};
}

QList<RawResponse> parseResponses(QByteArray data)
{
    QList<RawResponse> responses;
    for (;;) {
        const qsizetype end = data.indexOf("\r\n\r\n");
        if (end < 0)
            return responses;
        const QList<QByteArray> lines = data.left(end).split('\n');
        RawResponse response;
        response.status = lines.value(0).split(' ').value(1).toInt();
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const qsizetype colon = line.indexOf(':');
            response.headers.append({ line.left(colon), line.mid(colon + 1).trimmed() });
        }
        // A missing Content-Length reads as 0. With a head of 34 bytes and a length of 2, the body
        // starts at 38 and 40 bytes are removed, so the next answer starts at index 0.
        const qint64 length = response.header("Content-Length").toLongLong();
        if (data.size() - end - 4 < length)
            return responses;
        response.body = data.mid(end + 4, length);
        data.remove(0, end + 4 + length);
        responses.append(response);
    }
}

RawClient::RawClient(quint16 port)
{
    // The handlers are connected before the connection starts, so neither data nor a close is
    // missed.
    QObject::connect(&socket, &QTcpSocket::readyRead, [this] { received += socket.readAll(); });
    QObject::connect(&socket, &QTcpSocket::disconnected, [this] { closed = true; });
    socket.connectToHost(QHostAddress::LocalHost, port);
}

bool RawClient::waitConnected(int timeoutMs)
{
    // A connected signal that has already fired would not reach the new spy, which would then wait
    // out the timeout.
    if (socket.state() == QAbstractSocket::ConnectedState)
        return true;
    QSignalSpy spy(&socket, &QTcpSocket::connected);
    return spy.wait(timeoutMs);
}

int RawAnswer::status() const
{
    const qsizetype end = bytes.indexOf("\r\n");
    if (end < 0)
        return 0;
    return bytes.left(end).split(' ').value(1).toInt();
}

QByteArray RawAnswer::body() const
{
    const qsizetype end = bytes.indexOf("\r\n\r\n");
    return end < 0 ? QByteArray() : bytes.mid(end + 4);
}

RawAnswer rawExchange(quint16 port, const QByteArray &bytes, int timeoutMs)
{
    RawAnswer answer;
    RawClient client(port);
    if (!client.waitConnected(timeoutMs))
        return answer;
    QSignalSpy disconnected(&client.socket, &QTcpSocket::disconnected);
    if (!bytes.isEmpty())
        client.socket.write(bytes);
    // A close that came before this wait is not signalled again, so waiting for it would last the
    // whole timeout.
    if (client.socket.state() != QAbstractSocket::UnconnectedState)
        disconnected.wait(timeoutMs);
    client.received += client.socket.readAll();
    answer.bytes = client.received;
    answer.closed = client.closed || !disconnected.isEmpty()
        || client.socket.state() == QAbstractSocket::UnconnectedState;
    return answer;
}

} // namespace ql::test
