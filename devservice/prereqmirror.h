#pragma once

#include "devservice/httpserver.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

namespace ql::dev {

// How a host misbehaves for one file, so tests can drive a single-file download through each
// failure it must survive.
struct SingleFileFault
{
    int status = 0; // > 0: answer with this status and no body
    bool wrongBytes = false; // the right length, but the last byte flipped
    qint64 extraBytes = 0; // this many bytes more than the file holds (Content-Length too)
    qint64 truncateAfter = -1; // >= 0: announce the whole file, send this many bytes, close
    qint64 bytesPerSecond = 0; // > 0: the body trickles out at about this rate
    qint64 stallAfter = -1; // >= 0: send this many bytes, then nothing while the client waits
    QUrl redirectTo; // valid: answer 302 with this location instead
};

// Whole files at `{base}/{name}` on an HttpServer, with the faults above. Lives on the
// server's thread.
class SingleFileHost : public QObject
{
    Q_OBJECT

public:
    // basePath such as "/m1/prereqs" (no trailing '/').
    SingleFileHost(HttpServer *server, const QString &basePath, QObject *parent = nullptr);
    ~SingleFileHost() override;

    // "http://127.0.0.1:N/m1/prereqs"
    QString baseUrl() const;
    QString fileUrl(const QString &name) const;

    void addFile(const QString &name, const QByteArray &bytes);
    void removeFile(const QString &name);
    void setFault(const QString &name, const SingleFileFault &fault);
    void clearFaults();

    // Requests for one file (every request when name is empty).
    int requestCount(const QString &name = {}) const;

private:
    struct Stream;
    void handle(HttpExchange *exchange);
    static void pump(const std::shared_ptr<Stream> &stream);

    QPointer<HttpServer> m_server;
    QString m_basePath;
    QHash<QString, QByteArray> m_files;
    QHash<QString, SingleFileFault> m_faults;
    QHash<QString, int> m_requests;
    int m_total = 0;
};

// A content mirror's prerequisite installers: `{mirror}/prereqs/{fileName}`.
class PrereqMirror : public SingleFileHost
{
    Q_OBJECT

public:
    // mirrorPath such as "/m1": files are served under "/m1/prereqs/".
    PrereqMirror(HttpServer *server, const QString &mirrorPath, QObject *parent = nullptr);

    // The mirror's base as a game's build lists it ("http://127.0.0.1:N/m1").
    QString mirrorUrl() const { return m_mirrorUrl; }

private:
    QString m_mirrorUrl;
};

} // namespace ql::dev
