#pragma once

#include "delivery/updateplan.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <memory>

class QFile;
class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

namespace ql {

// What every chunk downloader of a job is given.
struct ChunkDownloaderSettings
{
    int maxConnections = 8; // transfers at once, and HTTP/1 connections per mirror host
    qint64 bytesPerSecondLimit = 0; // over all transfers; 0 or less: no limit
    int attemptsPerMirror = 3; // failed attempts of a chunk on one mirror before the next
    int retryDelayMs = 500; // pause before every new attempt
    // An attempt is given up when no byte arrives for this long while the limiter is not the
    // one holding the transfer back.
    int transferTimeoutMs = 30000;
};

// Fetches chunks from the content mirrors into one slot's chunk folder: each one into
// "<hash>.part" (resumed with Range), checked on the thread pool (zstd to its exact size, then
// SHA-256), then renamed to "<hash>". Lives on a thread of its own; talk to it through queued
// calls of its slots. One run per object.
class ChunkDownloader : public QObject
{
    Q_OBJECT

public:
    // Qt 6.4 opens at most this many connections per host on one network access manager.
    static constexpr int ConnectionsPerManager = 6;

    ChunkDownloader(QList<ChunkRef> chunks, QStringList baseUrls, QString chunksDir,
                    ChunkDownloaderSettings settings, QObject *parent = nullptr);
    ~ChunkDownloader() override;

public slots:
    // Fetches every chunk not yet stored; emits finished at once when there is none, failed
    // when there is no mirror or the folder cannot be created.
    void start();
    // Aborts every transfer; part files stay for a later run. Emits nothing.
    void stop();
    void setBytesPerSecondLimit(qlonglong limit);

signals:
    // delta bytes were written to a part file; negative when bytes already counted were thrown
    // away (a part file truncated or deleted), so a sum of the deltas is what is on disk.
    void bytesReceived(qlonglong delta);
    void chunkFinished(const QString &hash);
    void finished();
    void failed(const QString &reason);

private:
    struct Transfer
    {
        QString hash;
        qint64 size = 0;
        qint64 csize = 0;
        QNetworkReply *reply = nullptr;
        std::unique_ptr<QFile> file;
        qint64 resumeOffset = 0;
        int attempts = 0;
        int mirrorIndex = 0;
        bool statusChecked = false;
        qint64 errorPageBytes = 0; // body bytes of an error answer read and dropped so far
        int network = 0; // index into m_networks of the current attempt
        QElapsedTimer sinceData; // restarted whenever bytes arrive or the limiter holds them
    };
    using TransferPtr = std::shared_ptr<Transfer>;

    void pump();
    void startTransfer(const TransferPtr &transfer);
    void checkStatusAndRead(const TransferPtr &transfer, qint64 cap = -1);
    qint64 readAvailable(const TransferPtr &transfer, qint64 cap = -1);
    void onTransferFinished(const QString &hash);
    void handleFailure(const TransferPtr &transfer, const QString &reason);
    void abortAttempt(const TransferPtr &transfer, const QString &reason, bool discardPart);
    void onRateTick();
    void onWatchdog();
    void verifyInBackground(const QString &hash);
    void onChunkVerified(const QString &hash, bool ok, qint64 discarded);
    int pickNetwork() const;
    QList<TransferPtr> snapshot() const;

    QList<ChunkRef> m_pendingChunks;
    QStringList m_baseUrls;
    QString m_chunksDir;
    ChunkDownloaderSettings m_settings;
    QList<QNetworkAccessManager *> m_networks;
    QTimer *m_rateTimer = nullptr;
    QTimer *m_watchdog = nullptr;
    QHash<QString, TransferPtr> m_transfers;
    qint64 m_budget = 0;
    int m_mirrorFloor = 0;
    std::atomic<int> m_inFlight { 0 };
    bool m_running = false;
    bool m_hasFailed = false;
    quint64 m_tickRotation = 0;
};

} // namespace ql
