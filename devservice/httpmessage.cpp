/*
 * Cuts raw request bytes into the pieces handlers ask for and builds the reply values that answer
 * them. The request accessors keep no cache: they cut the target at its first "?" or scan the
 * header list again on each call. Form decoding works on bytes and checks UTF-8 once a whole name
 * or value is put together; one bad part fails the whole form. The reply factories only fill in an
 * HttpReply and do no I/O, so the result can still be changed before it is sent.
 */
#include "devservice/httpmessage.h"

#include <QUrlQuery>
#include <algorithm>

namespace ql::dev {

namespace {

// Gives 0 to 15, or -1 for a byte that is no hex digit, so a caller needs only a test for
// negative: '7' gives 7, 'F' gives 70 - 65 + 10 = 15.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Gathers octets first and converts them to text at the end, because one character may span
// several escapes: "%C3%A9" is two bytes but a single letter.
std::optional<QString> decodeFormPart(const QByteArray &part)
{
    QByteArray bytes;
    bytes.reserve(part.size());
    for (qsizetype i = 0; i < part.size(); ++i) {
        const char c = part.at(i);
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%') {
            // A digit beyond the end counts as -1, so a part that ends in "%4" is refused just
            // like "%4G", with no read past the data.
            const int hi = i + 1 < part.size() ? hexValue(part.at(i + 1)) : -1;
            const int lo = i + 2 < part.size() ? hexValue(part.at(i + 2)) : -1;
            if (hi < 0 || lo < 0)
                return std::nullopt;
            // For "%4A" this is 4 * 16 + 10 = 74, the letter J.
            bytes += char(hi * 16 + lo);
            i += 2;
        } else {
            bytes += c;
        }
    }
    const QString text = QString::fromUtf8(bytes);
    // fromUtf8 never fails; it puts replacement characters where bytes are invalid. Encoding the
    // text again then gives other bytes, and that difference reveals the bad input.
    if (text.toUtf8() != bytes)
        return std::nullopt;
    return text;
}

} // namespace

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 402:
        return "Payment Required";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 413:
        return "Content Too Large";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Range Not Satisfiable";
    case 422:
        return "Unprocessable Content";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    default:
        // An unlisted code such as 418 still gets a phrase that is not empty.
        return "Status";
    }
}

bool isHttpToken(QByteArrayView text)
{
    if (text.isEmpty())
        return false;
    // sizeof counts the closing zero byte too, so the search below ends one element earlier, after
    // the "~".
    static constexpr char Specials[] = "!#$%&'*+-.^_`|~";
    for (const char c : text) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
            || (c != '\0'
                && std::find(Specials, Specials + sizeof(Specials) - 1, c)
                    != Specials + sizeof(Specials) - 1);
        if (!ok)
            return false;
    }
    return true;
}

// The header may occur more than once and each value is a comma list, so every item of every one
// is looked at. Items are compared whole after trimming: "close" does not match "closed".
bool hasConnectionToken(const HttpHeaders &headers, QByteArrayView token)
{
    for (const auto &[name, value] : headers) {
        if (name.compare("Connection", Qt::CaseInsensitive) != 0)
            continue;
        for (const QByteArray &part : value.split(',')) {
            if (part.trimmed().compare(token, Qt::CaseInsensitive) == 0)
                return true;
        }
    }
    return false;
}

// ---- HttpRequest ----

QString HttpRequest::path() const
{
    // The cut comes before the decoding, so an escaped question mark stays part of the path:
    // "/a%3Fb?c=1" gives "/a?b".
    const qsizetype q = target.indexOf('?');
    return QUrl::fromPercentEncoding(q < 0 ? target : target.left(q));
}

QByteArray HttpRequest::rawPath() const
{
    const qsizetype q = target.indexOf('?');
    return q < 0 ? target : target.left(q);
}

QByteArray HttpRequest::rawQuery() const
{
    const qsizetype q = target.indexOf('?');
    // "/a" and "/a?" both give an empty query; hasQuery() tells them apart.
    return q < 0 ? QByteArray() : target.mid(q + 1);
}

QString HttpRequest::queryValue(const QString &key) const
{
    return QUrlQuery(QString::fromLatin1(rawQuery())).queryItemValue(key, QUrl::FullyDecoded);
}

QByteArray HttpRequest::header(QByteArrayView name) const
{
    for (const auto &[n, v] : headers) {
        if (n.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    }
    return {};
}

// Needed beside header(), whose empty result can mean a missing header or one sent with an empty
// value.
bool HttpRequest::hasHeader(QByteArrayView name) const
{
    return std::any_of(headers.cbegin(), headers.cend(), [name](const auto &h) {
        return h.first.compare(name, Qt::CaseInsensitive) == 0;
    });
}

// One entry for each header line, in the order of arrival; comma lists inside a value are not
// split.
QList<QByteArray> HttpRequest::headerValues(QByteArrayView name) const
{
    QList<QByteArray> values;
    for (const auto &[n, v] : headers) {
        if (n.compare(name, Qt::CaseInsensitive) == 0)
            values.append(v);
    }
    return values;
}

std::optional<QList<std::pair<QString, QString>>> decodeForm(const QByteArray &body, QString *error)
{
    QList<std::pair<QString, QString>> fields;
    // Splitting before decoding keeps escaped separators as data: "a=1&&b=x%3Dy&c" gives (a, 1),
    // (b, x=y) and (c, empty).
    for (const QByteArray &item : body.split('&')) {
        // An empty body splits into one empty item, so it ends as an empty list and not as an
        // error.
        if (item.isEmpty())
            continue;
        // Only the first "=" separates, so "k=a=b" has the value "a=b".
        const qsizetype eq = item.indexOf('=');
        const auto name = decodeFormPart(eq < 0 ? item : item.left(eq));
        const auto value = decodeFormPart(eq < 0 ? QByteArray() : item.mid(eq + 1));
        if (!name || !value) {
            if (error)
                *error
                    = QStringLiteral("The form holds a broken escape or text that is not UTF-8.");
            return std::nullopt;
        }
        fields.append({ *name, *value });
    }
    return fields;
}

// ---- HttpReply ----

HttpReply HttpReply::withStatus(int status, const QByteArray &body, const QByteArray &contentType)
{
    HttpReply reply;
    reply.status = status;
    reply.body = body;
    if (!contentType.isEmpty())
        reply.headers.append({ "Content-Type", contentType });
    return reply;
}

HttpReply HttpReply::json(const QByteArray &json, int status)
{
    return withStatus(status, json, "application/json");
}

HttpReply HttpReply::redirect(const QUrl &location, int status)
{
    HttpReply reply;
    reply.status = status;
    reply.headers.append({ "Location", location.toEncoded() });
    return reply;
}

// The status 0 is never written, because sendScripted tests closeWithoutAnswer before it builds a
// head. A delay or hold tag set on this reply still takes effect first.
HttpReply HttpReply::noAnswer()
{
    HttpReply reply;
    reply.status = 0;
    reply.closeWithoutAnswer = true;
    return reply;
}

// Appends without looking for the same name, so a header can be repeated; the returned reference
// allows chained calls.
HttpReply &HttpReply::addHeader(const QByteArray &name, const QByteArray &value)
{
    headers.append({ name, value });
    return *this;
}

} // namespace ql::dev
