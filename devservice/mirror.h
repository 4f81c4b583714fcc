#pragma once

#include "devservice/httpserver.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>

namespace ql::dev {

// One chunk as a mirror stores it: the plain bytes, their zstd frame and the SHA-256 naming it.
struct MirrorChunk
{
    QString hash;
    QByteArray plain;
    QByteArray compressed;
};

// Compresses plain into one zstd frame and names it.
MirrorChunk makeMirrorChunk(const QByteArray &plain, int level = 3);
// n bytes that zstd cannot shrink, the same for the same seed.
QByteArray incompressibleBytes(qint64 n, quint32 seed);

// Misbehaviour of a mirror for one chunk (or for every chunk), so that tests can drive the
// downloader through each failure it must survive.
struct MirrorFault
{
    int failTimes = 0; // the first failTimes requests are answered with failStatus
    int failStatus = 503;
    bool failEndless = false; // the failure answers carry a body that never ends
    bool wrongBytes = false; // the body has the right length but every byte flipped
    qint64 extraBytes = 0; // this many bytes more than the chunk holds (Content-Length too)
    bool endless = false; // no Content-Length; bytes keep coming until the client leaves
    qint64 closeAfter = -1; // >= 0: close the connection after this many body bytes
    bool ignoreRange = false; // answer a Range request with 200 and the whole chunk
    qint64 bytesPerSecond = 0; // > 0: the body trickles out at about this rate
    qint64 stallAfter = -1; // >= 0: send this many body bytes, then nothing more
    bool hold = false; // the headers go out, the body waits for releaseHeld()
};

// A content mirror `{base}/chunks/{hh}/{hash}` on an HttpServer: serves stored chunks with
// Range (206), 416 for a range past the end, and the faults above. Several mirrors can share a
// server under different base paths. Lives on the server's thread.
class ContentMirror : public QObject
{
    Q_OBJECT

public:
    // basePath: the mirror's path on the server, such as "/m1" (no trailing '/').
    ContentMirror(HttpServer *server, const QString &basePath, QObject *parent = nullptr);
    ~ContentMirror() override;

    // "http://127.0.0.1:N/m1"
    QString baseUrl() const;
    QString basePath() const { return m_basePath; }

    // Stores a chunk under its name (the hash, 64 lower-case hex) as the exact bytes to serve.
    void addChunk(const QString &hash, const QByteArray &bytes);
    // Stores every file of a chunk store folder whose name is a hash; returns how many.
    int addChunksFromFolder(const QString &folder);
    void removeChunk(const QString &hash);
    bool hasChunk(const QString &hash) const { return m_chunks.contains(hash); }
    int chunkCount() const { return int(m_chunks.size()); }

    // A fault for one chunk; replaces an earlier one.
    void setFault(const QString &hash, const MirrorFault &fault);
    // A fault for every chunk that has none of its own.
    void setDefaultFault(const MirrorFault &fault);
    void clearFaults();
    // Lets the bodies held so far go on; answers asked for from now on are held only when
    // their fault still says so.
    void releaseHeld();

    // Requests for one chunk (every request when hash is empty), in arrival order.
    int requestCount(const QString &hash = {}) const;
    // The "Range" header of each request for the chunk, empty where none was sent.
    QList<QByteArray> rangeHeaders(const QString &hash) const;
    // Body bytes this mirror has written, over all answers.
    qint64 bytesServed() const { return m_bytesServed; }
    // Answers being written now, and the most at once since the last reset.
    int activeTransfers() const { return m_active; }
    int maxActiveTransfers() const { return m_maxActive; }
    void resetCounters();

signals:
    void chunkRequested(const QString &hash, int status);

private:
    struct Stream;
    void handle(HttpExchange *exchange);
    void pumpStream(const std::shared_ptr<Stream> &stream);
    void endStream(const std::shared_ptr<Stream> &stream);

    QPointer<HttpServer> m_server;
    QString m_basePath;
    QHash<QString, QByteArray> m_chunks;
    QHash<QString, MirrorFault> m_faults;
    MirrorFault m_defaultFault;
    bool m_hasDefaultFault = false;
    QHash<QString, int> m_failuresGiven;
    QList<std::weak_ptr<Stream>> m_held;
    QHash<QString, QList<QByteArray>> m_ranges;
    int m_requests = 0;
    qint64 m_bytesServed = 0;
    int m_active = 0;
    int m_maxActive = 0;
};

} // namespace ql::dev
