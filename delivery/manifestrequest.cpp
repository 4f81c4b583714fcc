// The queue's side of starting an entry: the manifest request, its checks, the install record
// and the job, and what is saved when the job is done.
#include "core/settings.h"
#include "delivery/downloadmanager.h"
#include "delivery/installfiles.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

namespace ql {

namespace {

const QString SampleSlot = QStringLiteral("sample");
const QString PackSlot = QStringLiteral("pack");

} // namespace

QString DownloadManager::manifestPath(qint64 appId, const QString &slot)
{
    QString path;
    if (slot.isEmpty())
        path = QStringLiteral("/v1/apps/%1/branches/default/manifest").arg(appId);
    else if (slot == SampleSlot)
        path = QStringLiteral("/v1/engine/samples/%1/manifest").arg(appId);
    else if (slot == PackSlot)
        path = QStringLiteral("/v1/engine/packs/%1/manifest").arg(appId);
    else
        path = QStringLiteral("/v1/engine/lines/%1/manifest").arg(slot);
    return path + QStringLiteral("?platform=%1&arch=%2").arg(currentPlatform(), currentArch());
}

void DownloadManager::activate(int index)
{
    QueueEntry &e = m_queue[index];
    e.state = QueueEntry::Active;
    // Copied before the signal: a receiver may change the queue and move the entry.
    const qint64 appId = e.appId;
    const QString slot = e.slot;
    m_activeAppId = appId;
    m_activeSlot = slot;
    m_awaitingManifest = true;
    emit queueChanged();

    const bool isSample = slot == SampleSlot;
    const bool isPack = slot == PackSlot;
    const bool isLine = !slot.isEmpty() && !isSample && !isPack;
    QPointer<DownloadManager> self(this);
    m_api->get(manifestPath(appId, slot),
               [self, appId, slot, isLine, isSample, isPack](const ApiResponse &response) {
                   if (self)
                       self->onManifestReply(appId, slot, isLine, isSample, isPack, response);
               });
}

void DownloadManager::onManifestReply(qint64 appId, const QString &slot, bool isEngineLine,
                                      bool isSample, bool isPack, const ApiResponse &response)
{
    if (appId != m_activeAppId || slot != m_activeSlot || !m_awaitingManifest)
        return; // paused, removed or taken over meanwhile
    m_awaitingManifest = false;
    const int status = response.status;
    if (status == 0) {
        failEntry(appId, slot,
                  tr("Could not reach QuorLaunch. Check your connection, then select Retry."));
        return;
    }
    if (status >= 200 && status <= 299) {
        QJsonParseError parseError;
        const QJsonDocument doc = QJsonDocument::fromJson(response.body, &parseError);
        const std::optional<SignedManifest> signedManifest
            = doc.isObject() ? parseSignedManifest(doc.object()) : std::nullopt;
        if (signedManifest) {
            startInstall(appId, slot, *signedManifest);
            return;
        }
        failEntry(appId, slot, tr("The server sent an unreadable response (HTTP %1).").arg(status));
        return;
    }
    if (status == 403) {
        failEntry(appId, slot, tr("Your account has no access to this download."));
        return;
    }
    if (status == 404) {
        if (isSample)
            failEntry(appId, slot, tr("This sample is not available for your system."));
        else if (isPack)
            failEntry(appId, slot, tr("This asset pack is not available for your system."));
        else if (isEngineLine)
            failEntry(appId, slot, tr("QuorEngine %1 is not available for your system.").arg(slot));
        else
            failEntry(appId, slot, tr("This game has no build for your system yet."));
        return;
    }
    if (status == 410) {
        failEntry(appId, slot, tr("This version was withdrawn after a security check."));
        return;
    }
    failEntry(appId, slot, tr("The server sent an unreadable response (HTTP %1).").arg(status));
}

void DownloadManager::startInstall(qint64 appId, const QString &slot,
                                   const SignedManifest &response)
{
    const int index = indexOf(appId, slot);
    if (index < 0)
        return;
    const QueueEntry entry = m_queue.at(index);

    QStringList baseUrls;
    for (const QString &url : response.baseUrls) {
        if (m_config.isAllowedUrl(url))
            baseUrls.append(url);
    }
    if (baseUrls.isEmpty()) {
        failEntry(appId, slot, tr("The server offered no secure download location."));
        return;
    }

    const LibraryFolder library(entry.library);
    const std::optional<InstallRecord> recordOnDisk = library.loadInstallRecord(appId, slot);
    InstallRecord record = recordOnDisk.value_or(InstallRecord());
    record.appId = appId;
    record.slot = slot;
    record.title = entry.title;
    if (record.installDir.isEmpty())
        record.installDir = library.installFolderFor(appId, entry.title, slot);

    const std::optional<Manifest> saved
        = library.loadSavedManifest(appId, m_config.trustKeys, nullptr, slot);

    InstallJob::Request request;
    request.downloaderSettings = ChunkDownloaderSettings {
        .maxConnections = 8,
        .bytesPerSecondLimit = 0,
        .attemptsPerMirror = 3,
        .retryDelayMs = 500,
    };

    // A Verify repairs the build that is installed, not the service's newest one; the service's
    // answer only supplies the mirrors.
    SignedManifest use = response;
    if (entry.kind == Verify && saved) {
        QFile file(library.appStateDir(appId, slot) + QStringLiteral("/manifest.json"));
        if (file.open(QIODevice::ReadOnly)) {
            const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
            if (const std::optional<SignedManifest> own = parseSignedManifest(object)) {
                use.manifest = own->manifest;
                use.signature = own->signature;
                use.keyId = own->keyId;
                use.buildId = own->buildId;
                use.versionLabel = own->versionLabel;
            }
        }
        request.verifyFirst = true;
    }

    Manifest manifest;
    QString error;
    if (!use.verifySignedManifest(m_config.trustKeys, appId, currentPlatform(), currentArch(),
                                  manifest, &error)) {
        failEntry(appId, slot, error);
        return;
    }

    // Dropped only when the slot really holds that build; an interrupted commit leaves the record
    // "installing" and must stay repairable.
    if (entry.kind == Update && saved && saved->buildId == manifest.buildId && recordOnDisk
        && recordOnDisk->installed) {
        // What a stop between the record and the clean-up left goes with the entry.
        const InstallPaths paths = library.installPaths(*recordOnDisk);
        discardFolder(paths.stagingDir);
        discardFolder(paths.chunksDir);
        m_queue.removeAt(index);
        m_activeAppId = 0;
        m_activeSlot.clear();
        saveQueue();
        emit queueChanged();
        schedule();
        return;
    }

    request.manifest = manifest;
    request.oldManifest = saved;
    request.baseUrls = baseUrls;
    request.paths = library.installPaths(record);
    if (m_settings) {
        request.downloaderSettings.maxConnections = m_settings->connections;
        request.downloaderSettings.bytesPerSecondLimit = m_settings->bytesPerSecondLimit;
    }
    request.fileSystem = m_fileSystem;
    // "installing" on disk: a commit may have stopped part-way or after its end, whatever the
    // kind of the entry; the job then reads the installed files instead of trusting their sizes.
    request.resumingInterrupted = recordOnDisk && !recordOnDisk->installed;
    // The files are in place once the commit returns: they are recorded even when the entry
    // left the queue meanwhile, in the library folder and under the title the job started with.
    request.recordCommitted = [libraryRoot = entry.library, title = entry.title, appId, slot, use,
                               observer = m_recordedObserver](QString *error) {
        const bool recorded = recordInstalled(libraryRoot, title, appId, slot, use, error);
        if (recorded && observer)
            observer();
        return recorded;
    };

    if (!saved)
        record.installed = false;
    if (!library.saveInstallRecord(record, &error)) {
        failEntry(appId, slot, error);
        return;
    }

    delete m_job;
    m_job = new InstallJob(std::move(request));
    const QString libraryRoot = entry.library;
    connect(m_job, &InstallJob::progress, this, &DownloadManager::progress);
    connect(m_job, &InstallJob::stateChanged, this,
            [libraryRoot, appId, slot](InstallJob::State state) {
                if (state != InstallJob::Committing)
                    return;
                // A program that stops during the commit finds the slot "installing".
                const LibraryFolder library(libraryRoot);
                if (std::optional<InstallRecord> r = library.loadInstallRecord(appId, slot)) {
                    r->installed = false;
                    library.saveInstallRecord(*r);
                }
            });
    connect(m_job, &InstallJob::finished, this,
            [this, appId, slot, use] { onJobFinished(appId, slot, use); });
    connect(m_job, &InstallJob::failed, this,
            [this, appId, slot](const QString &reason) { failEntry(appId, slot, reason); });
    m_job->start();
    emit progress();
}

bool DownloadManager::recordInstalled(const QString &libraryRoot, const QString &title,
                                      qint64 appId, const QString &slot, const SignedManifest &used,
                                      QString *error)
{
    const LibraryFolder library(libraryRoot);
    InstallRecord record = library.loadInstallRecord(appId, slot).value_or(InstallRecord());
    if (record.appId == 0) {
        // The record vanished during the job (removed from outside): write it anew.
        record.appId = appId;
        record.slot = slot;
        record.title = title;
        record.installDir = library.installFolderFor(appId, title, slot);
    }
    record.installed = true;
    record.buildId = used.buildId;
    record.versionLabel = used.versionLabel;

    // The manifest goes first, so a record that says "installed" always has its build's manifest.
    return library.saveSignedManifest(appId, used, error, slot)
        && library.saveInstallRecord(record, error);
}

void DownloadManager::onJobFinished(qint64 appId, const QString &slot, const SignedManifest &used)
{
    Q_UNUSED(used)
    const int index = indexOf(appId, slot);
    if (index < 0)
        return;
    // The records were written by the job's hook, before it removed its folders.
    const QueueEntry entry = m_queue.at(index);
    m_queue.removeAt(index);
    clearActive();
    saveQueue();
    emit queueChanged();
    emit installFinished(appId, slot, entry.title, Kind(entry.kind));
    schedule();
}

} // namespace ql
