#pragma once

// The messages of the local service's HTTP/1.1 server: requests as they arrived, scripted
// replies, form bodies and the words of the protocol. Plain values, safe on any thread.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QUrl>
#include <optional>
#include <utility>

namespace ql::dev {

// Header fields in the order they were sent or are to be written; names keep their case.
using HttpHeaders = QList<std::pair<QByteArray, QByteArray>>;

// One parsed request as it arrived on the wire.
struct HttpRequest
{
    QByteArray method; // "GET", "POST", ...
    QByteArray target; // the request line's target: path with query, undecoded
    QByteArray version; // "HTTP/1.1" or "HTTP/1.0"
    HttpHeaders headers; // as sent, in order
    QByteArray body; // exactly Content-Length bytes (empty without one)
    int connectionId = 0; // 1 for the server's first connection, 2 for the next, ...
    int indexOnConnection = 0; // 0 for a connection's first request, 1 for its second, ...

    // The path without the query, percent-decoded ("/chunks/ab/abcd").
    QString path() const;
    // The path without the query, as sent (undecoded).
    QByteArray rawPath() const;
    // The query without "?", undecoded; empty when there is none.
    QByteArray rawQuery() const;
    bool hasQuery() const { return target.contains('?'); }
    // The path with the query as sent ("/v1/games?platform=windows&arch=x64").
    QString pathWithQuery() const { return QString::fromLatin1(target); }
    // One query value, fully decoded ("+" stays "+", as in a URL); empty when missing.
    QString queryValue(const QString &key) const;
    // The first value of a header, names compared without regard to case; empty when missing.
    QByteArray header(QByteArrayView name) const;
    bool hasHeader(QByteArrayView name) const;
    QList<QByteArray> headerValues(QByteArrayView name) const;
};

// Decodes an application/x-www-form-urlencoded body: "+" is a space and %XX an octet, both in
// names and values. Returns nothing and fills error on a broken escape or non-UTF-8 text.
std::optional<QList<std::pair<QString, QString>>> decodeForm(const QByteArray &body,
                                                             QString *error = nullptr);

// A scripted answer. The defaults give "200 OK" with an empty body, at once.
struct HttpReply
{
    int status = 200;
    QByteArray reason; // empty: the standard reason phrase of the status
    HttpHeaders headers; // Content-Length is added from the body unless given here
    QByteArray body;
    int delayMs = 0; // wait this long before writing anything
    QString holdTag; // not empty: after the delay, wait until release(holdTag)
    bool closeWithoutAnswer = false; // close the connection instead of answering
    qint64 truncateAfter = -1; // >= 0: the full head, this many body bytes, then close
    int times = 1; // in a sequence: how many requests this step answers

    static HttpReply withStatus(int status, const QByteArray &body = {},
                                const QByteArray &contentType = {});
    static HttpReply json(const QByteArray &json, int status = 200);
    static HttpReply redirect(const QUrl &location, int status = 302);
    static HttpReply noAnswer();
    HttpReply &addHeader(const QByteArray &name, const QByteArray &value);
};

// The standard reason phrase of a status ("Not Found"); "Status" for one without a known phrase.
QByteArray reasonPhrase(int status);
// True when text is a non-empty token of RFC 9110 (a method or a header name).
bool isHttpToken(QByteArrayView text);
// True when a Connection header lists token (any case), as in "Connection: keep-alive, x".
bool hasConnectionToken(const HttpHeaders &headers, QByteArrayView token);

} // namespace ql::dev

Q_DECLARE_METATYPE(ql::dev::HttpRequest)
