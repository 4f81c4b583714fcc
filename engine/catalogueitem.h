#pragma once

#include "core/trustkeys.h"
#include "delivery/libraryfolder.h"

#include <QJsonArray>
#include <QString>
#include <optional>

struct Settings;

namespace ql {
class DownloadManager;
struct ApiResponse;
} // namespace ql

// What the engine hub's catalogues (samples, asset packs) share: each item is an app id whose
// download lives in a slot of its own ("sample", "pack") in the user's library folders.

// The first install record of appId in slot among the library folders, in their order, whatever
// its state.
std::optional<ql::InstallRecord> catalogueInstallRecord(const Settings &settings, qint64 appId,
                                                        const QString &slot);

// The catalogue a successful reply holds (its JSON array, or empty when the body is not one).
// A failed reply leaves catalogue as it was. Any thread.
void takeCatalogue(const ql::ApiResponse &response, QJsonArray *catalogue);

// Queues appId's download (an update where a record exists) as label into the folder of its
// record, else the first library folder. Returns false, queuing nothing, when there is no
// library folder. GUI thread.
bool enqueueCatalogueDownload(ql::DownloadManager *downloads, const Settings &settings,
                              qint64 appId, const QString &label, const QString &slot);

enum class CatalogueRemoval {
    Removed, // no download queued nor files left (also when there was nothing to remove)
    Busy, // the download is committing and refused to stop: nothing was deleted
    Failed, // the installed files could not be deleted: *error says why
};

// Drops appId's queued download, then deletes its installed files (those its saved manifest
// names), its folder when empty and its install record. GUI thread.
CatalogueRemoval removeCatalogueDownload(ql::DownloadManager *downloads, const Settings &settings,
                                         const ql::TrustKeyRing &trustKeys, qint64 appId,
                                         const QString &slot, QString *error);
