/*
 * Finds, queues and removes the downloads of catalogue items, and reads the catalogue itself from
 * a server reply. Queuing and removal both rely on catalogueInstallRecord, so the library that
 * already holds an item decides where its update goes and which folder is emptied. Removal works
 * in a fixed order: queue entry, files, folder, record.
 */
#include "engine/catalogueitem.h"

#include "core/apiclient.h"
#include "core/settings.h"
#include "delivery/downloadmanager.h"
#include "delivery/manifest.h"

#include <QDir>
#include <QJsonDocument>

std::optional<ql::InstallRecord> catalogueInstallRecord(const Settings &settings, qint64 appId,
                                                        const QString &slot)
{
    for (const QString &library : settings.libraries) {
        if (auto record = ql::loadInstallRecord(library, appId, slot))
            return record;
    }
    return std::nullopt;
}

void takeCatalogue(const ql::ApiResponse &response, QJsonArray *catalogue)
{
    if (!response.isSuccess())
        return;
    // A body that does not parse gives a null document, whose isArray() is false, so it empties
    // the catalogue just as a JSON object would.
    const QJsonDocument document = QJsonDocument::fromJson(response.body);
    *catalogue = document.isArray() ? document.array() : QJsonArray();
}

bool enqueueCatalogueDownload(ql::DownloadManager *downloads, const Settings &settings,
                              qint64 appId, const QString &label, const QString &slot)
{
    const auto record = catalogueInstallRecord(settings, appId, slot);
    const QString library = record     ? record->libraryRoot
        : settings.libraries.isEmpty() ? QString()
                                       : settings.libraries.first();
    if (library.isEmpty())
        return false;
    downloads->enqueue(appId, label, library,
                       record ? ql::DownloadManager::Update : ql::DownloadManager::Install, slot);
    return true;
}

CatalogueRemoval removeCatalogueDownload(ql::DownloadManager *downloads, const Settings &settings,
                                         const ql::TrustKeyRing &trustKeys, qint64 appId,
                                         const QString &slot, QString *error)
{
    if (downloads->contains(appId, slot)) {
        downloads->remove(appId, slot);
        // A job that is committing refuses to stop: its files must not be deleted under it.
        if (downloads->contains(appId, slot))
            return CatalogueRemoval::Busy;
    }
    const auto record = catalogueInstallRecord(settings, appId, slot);
    if (!record)
        return CatalogueRemoval::Removed;
    const std::optional<ql::Manifest> manifest
        = ql::loadSavedManifest(record->libraryRoot, appId, trustKeys, nullptr, slot);
    if (manifest && !ql::removeManifestFiles(*manifest, record->installDir, error))
        return CatalogueRemoval::Failed;
    // rmdir deletes nothing but an empty folder, so a file the manifest does not name keeps the
    // folder in place.
    QDir().rmdir(record->installDir);
    // The record goes last: after the Failed return above it is still there, and a later call can
    // find the item again.
    ql::forgetInstall(record->libraryRoot, appId, slot);
    return CatalogueRemoval::Removed;
}
