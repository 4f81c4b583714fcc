#pragma once

#include "delivery/updateplan.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <atomic>
#include <initializer_list>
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
// SHA-256), then renamed to "<hash>". A connection moves on to the next chunk as soon as a part
// file is complete, while its check runs beside it. Lives on a thread of its own; talk to it
// through queued calls of its slots. One run per object.
class ChunkDownloader : public QObject
{
    Q_OBJECT

public:
    // Qt 6.4 opens at most this many connections per host on one network access manager.
    static constexpr int ConnectionsPerManager = 6;
    // Most bytes of chunks held in memory (while they are fetched, written and checked), over
    // all transfers; a chunk beyond it is written by the downloader's thread and read back by
    // its check.
    static constexpr qint64 KeptBytesLimit = 32 * 1048576;

    // Chunks checked at once for a connection cap: a complete chunk beyond them keeps its
    // connection's place until one of them ends, so memory stays bounded. Any thread.
    static int checksAtOnce(int maxConnections);

    ChunkDownloader(QList<ChunkRef> chunks, QStringList baseUrls, QString chunksDir,
                    ChunkDownloaderSettings settings, QObject *parent = nullptr);
    ~ChunkDownloader() override;

public slots:
    // Fetches every chunk not yet stored; emits finished at once when there is none, failed
    // when there is no mirror or the folder cannot be created.
    void start();
    // Aborts every transfer and waits for a part file write under way, so that nothing writes
    // into a part file afterwards; part files stay for a later run (a check already queued
    // still stores or discards its chunk, silently). Emits nothing.
    void stop();
    void setBytesPerSecondLimit(qlonglong limit);

signals:
    // delta bytes were written to a part file; negative when bytes already counted were thrown
    // away (a part file truncated or deleted), so a sum of the deltas is what is on disk (up to
    // the last write under way when the download is stopped). Every delta of a chunk comes
    // before its chunkFinished.
    void bytesReceived(qlonglong delta);
    void chunkFinished(const QString &hash);
    void finished();
    void failed(const QString &reason);

private:
    struct PartWriter;
    enum class Stage {
        Opening, // its part file is being opened off this thread; holds a connection's place
        Fetching, // in flight, or waiting to retry a failed request; holds a connection's place
        AwaitingCheck, // part file complete, no check free yet; keeps its connection's place
        Checking, // on the pool; its connection has moved on
        Requeued, // failed its check; waits for its retry delay, then for a free connection
    };

    struct Transfer
    {
        QString hash;
        qint64 size = 0;
        qint64 csize = 0;
        Stage stage = Stage::Opening;
        quint64 attempt = 0; // numbers the attempts, so a late open of an older one is known
        QNetworkReply *reply = nullptr;
        std::shared_ptr<QFile> file;
        qint64 written = 0; // the part file's length while this attempt writes it
        // A chunk fetched whole in this attempt is kept in memory: its part file is written
        // from there off this thread, and the check takes the bytes instead of reading the
        // file back. Null when the part was resumed or the kept bytes are at their limit: this
        // thread then writes the file itself.
        std::shared_ptr<PartWriter> writer;
        quint64 writerSerial = 0; // tells a late word of an earlier writer apart
        qint64 reported = 0; // bytes of the writer's already announced by bytesReceived
        qint64 keptReserved = 0; // counted in m_keptBytes until its check has ended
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
    void onPartOpened(const QString &hash, quint64 attempt, const std::shared_ptr<QFile> &file,
                      const QString &error, bool trimmed);
    void sendRequest(const TransferPtr &transfer);
    void queueCheck(const TransferPtr &transfer);
    void startChecks();
    void verifyInBackground(const TransferPtr &transfer);
    void onChunkVerified(const QString &hash, bool ok, qint64 discarded);
    void releaseKept(const TransferPtr &transfer);
    void publish(const TransferPtr &transfer, qint64 bytes);
    void settleWriter(const TransferPtr &transfer, bool announce);
    void onFlushed(const QString &hash, quint64 serial, qint64 bytes);
    void onWriteFailed(const QString &reason);
    int pickNetwork() const;
    int countStages(std::initializer_list<Stage> stages) const;
    QList<TransferPtr> snapshot() const;

    QList<ChunkRef> m_pendingChunks;
    QStringList m_baseUrls;
    QString m_chunksDir;
    ChunkDownloaderSettings m_settings;
    QList<QNetworkAccessManager *> m_networks;
    QTimer *m_rateTimer = nullptr;
    QTimer *m_watchdog = nullptr;
    QHash<QString, TransferPtr> m_transfers;
    QStringList m_checkQueue; // AwaitingCheck, in the order their parts were completed
    QStringList m_retryReady; // Requeued chunks whose retry delay is over
    qint64 m_keptBytes = 0; // bytes kept by writers over all transfers and checks
    quint64 m_writerSerial = 0;
    QByteArray m_scratch; // read buffer of transfers that keep nothing
    qint64 m_budget = 0;
    int m_mirrorFloor = 0;
    std::atomic<int> m_inFlight { 0 };
    bool m_running = false;
    bool m_hasFailed = false;
    quint64 m_tickRotation = 0;
    // Opens (creates) and writes part files: on some file systems creating a file is the
    // slowest step of a chunk, and on this thread it and the writes would hold up the reading
    // of every transfer.
    QThreadPool m_filePool;
};

} // namespace ql
