#pragma once

#include "core/savefile.h"
#include "core/trustkeys.h"
#include "delivery/manifest.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace ql {

// A build as the service hands it out: the exact signed manifest bytes with their signature.
struct SignedManifest
{
    QByteArray manifest; // the signed bytes
    QString signature; // Base64 of the 64-byte Ed25519 signature
    QString keyId;
    qint64 buildId = 0; // what the service claims; must equal the manifest's
    QString versionLabel;
    QStringList baseUrls; // content mirrors; not saved

    // Checks the signature, parses the manifest and compares it with the request, in that order.
    // Fails with "The download manifest failed its signature check.", the parser's text, or
    // "The server sent a manifest for a different app or platform."; out is set only on success.
    bool verifySignedManifest(const TrustKeyRing &keys, qint64 appId, const QString &platform,
                              const QString &arch, Manifest &out, QString *error = nullptr) const;
};

// Reads a signed-manifest response object; none when the decoded manifest, the signature or the
// key id is empty. Reports no message.
std::optional<SignedManifest> parseSignedManifest(const QJsonObject &object);

// One installed or installing slot ("install.json").
struct InstallRecord
{
    qint64 appId = 0;
    QString slot;
    QString title;
    QString installDir; // absolute, as the caller set it
    QString libraryRoot; // not stored: the library folder it was loaded from
    qint64 buildId = 0;
    QString versionLabel;
    bool installed = false; // "state": "installed", else "installing"
};

// The three folders of one install.
struct InstallPaths
{
    QString installDir;
    QString stagingDir;
    QString chunksDir;
};

// "1234" for the empty slot, "1234@sample" otherwise.
QString slotKey(qint64 appId, const QString &slot);
// Empty, or 1 to 32 of A-Z a-z 0-9 '-' '.' '_' not beginning with '.'.
bool isValidSlotName(const QString &slot);
// "windows".
QString currentPlatform();
// "arm64" on an arm64 processor, else "x64".
QString currentArch();

// Reads one "install.json"; none when it cannot be read, is not an object or names an invalid
// slot. libraryRoot stays empty.
std::optional<InstallRecord> readInstallRecord(const QString &path);

// One library folder: paths of its layout, its records and its saved manifests. Construct one
// on the spot from a library path. All methods run on the GUI thread.
class LibraryFolder
{
public:
    explicit LibraryFolder(QString root)
        : root(std::move(root))
    {
    }

    // root/.quorlaunch/apps/<slotKey>
    QString appStateDir(qint64 appId, const QString &slot = {}) const;
    QString stagingDir(qint64 appId, const QString &slot = {}) const;
    QString chunksDir(qint64 appId, const QString &slot = {}) const;
    InstallPaths installPaths(const InstallRecord &record) const;
    // The default folder of a new install, named after the title; "%1 (%2)" with the slot key
    // when another slot's record of this folder already uses that name.
    QString installFolderFor(qint64 appId, const QString &title, const QString &slot = {}) const;

    bool saveSignedManifest(qint64 appId, const SignedManifest &signedManifest,
                            QString *error = nullptr, const QString &slot = {}) const;
    // Re-verified with the given keys on every load; silent when nothing is saved.
    std::optional<Manifest> loadSavedManifest(qint64 appId, const TrustKeyRing &keys,
                                              QString *error = nullptr,
                                              const QString &slot = {}) const;

    bool saveInstallRecord(const InstallRecord &record, QString *error = nullptr) const;
    std::optional<InstallRecord> loadInstallRecord(qint64 appId, const QString &slot = {}) const;
    // Every readable record, sorted by folder name ignoring case.
    QList<InstallRecord> listInstallRecords() const;
    // Deletes the slot's staging, chunk and state folders (the first two moved aside at once and
    // deleted on a pool thread); true when the state folder is gone.
    bool forgetInstall(qint64 appId, const QString &slot = {}) const;

    QString root;
};

// The same operations for callers that hold a library path.
std::optional<Manifest> loadSavedManifest(const QString &libraryRoot, qint64 appId,
                                          const TrustKeyRing &keys, QString *error = nullptr,
                                          const QString &slot = {});
std::optional<InstallRecord> loadInstallRecord(const QString &libraryRoot, qint64 appId,
                                               const QString &slot = {});
QList<InstallRecord> listInstallRecords(const QString &libraryRoot);
bool forgetInstall(const QString &libraryRoot, qint64 appId, const QString &slot = {});

} // namespace ql
