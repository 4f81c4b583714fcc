/*
 * Keeps a library folder's state on disk: for each slot a JSON install record and a JSON copy of
 * the signed manifest, with staging and chunk folders under the same slot key. LibraryFolder holds
 * just the root path, so loads and listings read the disk afresh and there is no cache to refresh.
 * Slot names become part of folder names, so the save, load and forget methods check them before
 * building a path; the path builders do not. Service replies and saved copies pass through the
 * same parseSignedManifest and verifySignedManifest steps. The free functions at the end forward
 * to a temporary LibraryFolder.
 */
#include "delivery/libraryfolder.h"

#include "delivery/installfiles.h"
#include "delivery/manifest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QSysInfo>

namespace ql {

namespace {

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

QString invalidSlotText()
{
    return QStringLiteral("invalid install slot");
}

QJsonObject readJsonObject(QFile &file)
{
    // A parse error, or a top level that is not an object, reads as an empty object.
    return QJsonDocument::fromJson(file.readAll()).object();
}

} // namespace

// Different pairs give different keys, because a valid slot name cannot contain '@': app 12 with
// slot "3" gives "12@3", while app 123 with no slot gives "123".
QString slotKey(qint64 appId, const QString &slot)
{
    if (slot.isEmpty())
        return QString::number(appId);
    // The slot goes in last, so its text is not scanned for place markers.
    return QStringLiteral("%1@%2").arg(appId).arg(slot);
}

bool isValidSlotName(const QString &slot)
{
    if (slot.isEmpty())
        return true;
    if (slot.size() > 32 || slot.startsWith(QLatin1Char('.')))
        return false;
    // Code units are compared with ASCII ranges, so accented letters and surrogate pairs fail, and
    // so do '/' and '\\'. The slot key therefore stays a single folder name.
    for (QChar c : slot) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9')
            || u == '-' || u == '.' || u == '_';
        if (!ok)
            return false;
    }
    return true;
}

QString currentPlatform()
{
    return QStringLiteral("windows");
}

// Any other processor name, "x86_64" or "i386" alike, becomes "x64". The value goes into the
// manifest request and is compared with the manifest afterwards, so both sides must use this
// function.
QString currentArch()
{
    return QSysInfo::currentCpuArchitecture() == QLatin1StringView("arm64")
        ? QStringLiteral("arm64")
        : QStringLiteral("x64");
}

std::optional<SignedManifest> parseSignedManifest(const QJsonObject &object)
{
    SignedManifest result;
    // The decoded bytes are kept exactly as they were signed. Parsing and writing the JSON again
    // could change spacing or key order and break the signature.
    result.manifest
        = decodeBase64Lenient(object.value(QLatin1StringView("manifest")).toString().toLatin1());
    result.signature = object.value(QLatin1StringView("signature")).toString();
    result.keyId = object.value(QLatin1StringView("keyId")).toString();
    result.buildId = object.value(QLatin1StringView("buildId")).toInteger(0);
    result.versionLabel = object.value(QLatin1StringView("versionLabel")).toString();
    for (const QJsonValue &url : object.value(QLatin1StringView("baseUrls")).toArray())
        result.baseUrls.append(url.toString());
    // Just the inputs of the signature check are required. A missing buildId stays 0 and is left
    // to verifySignedManifest; baseUrls is empty for a saved copy.
    if (result.manifest.isEmpty() || result.signature.isEmpty() || result.keyId.isEmpty())
        return std::nullopt;
    return result;
}

bool SignedManifest::verifySignedManifest(const TrustKeyRing &keys, qint64 appId,
                                          const QString &platform, const QString &arch,
                                          Manifest &out, QString *error) const
{
    // The signature comes first, so the parser sees only bytes that a key in the ring has signed.
    if (!verifyDetachedSignature(keys, manifest, signature, keyId)) {
        setError(error, QStringLiteral("The download manifest failed its signature check."));
        return false;
    }
    // Parsing into a local keeps out unchanged when the comparison below fails.
    Manifest parsed;
    if (!parseManifest(manifest, parsed, error))
        return false;
    // A valid signature does not say which request the manifest answers, so another app's manifest
    // would pass until here. The buildId beside the manifest is not covered by the signature, yet
    // it is what gets saved in the install record, so it must agree with the signed one.
    if (parsed.appId != appId || parsed.buildId != buildId || parsed.platform != platform
        || parsed.arch != arch) {
        setError(error,
                 QStringLiteral("The server sent a manifest for a different app or platform."));
        return false;
    }
    out = std::move(parsed);
    return true;
}

std::optional<InstallRecord> readInstallRecord(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QJsonObject object = readJsonObject(file);
    // A damaged file and a plain "{}" both arrive here as an empty object.
    if (object.isEmpty())
        return std::nullopt;
    InstallRecord record;
    record.appId = object.value(QLatin1StringView("appId")).toInteger(0);
    record.slot = object.value(QLatin1StringView("slot")).toString();
    // The slot comes from the file and later forms the staging and chunk paths, so it gets the
    // same check as a caller's slot.
    if (!isValidSlotName(record.slot))
        return std::nullopt;
    record.title = object.value(QLatin1StringView("title")).toString();
    record.installDir = object.value(QLatin1StringView("installDir")).toString();
    record.buildId = object.value(QLatin1StringView("buildId")).toInteger(0);
    record.versionLabel = object.value(QLatin1StringView("versionLabel")).toString();
    // A missing or unknown state reads as not installed. startInstall then treats the slot as
    // interrupted, and the job reads the installed files instead of relying on their sizes.
    record.installed
        = object.value(QLatin1StringView("state")).toString() == QLatin1StringView("installed");
    return record;
}

QString LibraryFolder::appStateDir(qint64 appId, const QString &slot) const
{
    return QDir(root).filePath(QStringLiteral(".quorlaunch/apps/") + slotKey(appId, slot));
}

QString LibraryFolder::stagingDir(qint64 appId, const QString &slot) const
{
    return QDir(root).filePath(QStringLiteral(".quorlaunch/staging/") + slotKey(appId, slot));
}

QString LibraryFolder::chunksDir(qint64 appId, const QString &slot) const
{
    return QDir(root).filePath(QStringLiteral(".quorlaunch/chunks/") + slotKey(appId, slot));
}

// The install folder is taken from the record, since it may lie anywhere; the other two are
// derived from this library's root.
InstallPaths LibraryFolder::installPaths(const InstallRecord &record) const
{
    return { record.installDir, stagingDir(record.appId, record.slot),
             chunksDir(record.appId, record.slot) };
}

// Filters, collapses and trims the title, then looks for a clash with other records. "..Red: Moon?
// 2. " is filtered to "..Red Moon  2. ", collapsed to "..Red Moon 2." and trimmed to "Red Moon 2".
QString LibraryFolder::installFolderFor(qint64 appId, const QString &title,
                                        const QString &slot) const
{
    QString name;
    name.reserve(title.size());
    for (QChar c : title) {
        // Letters of other scripts are kept. Slashes and colons are dropped, so a title cannot
        // name a subfolder or a drive.
        if (c.isLetterOrNumber() || c == QLatin1Char(' ') || c == QLatin1Char('-')
            || c == QLatin1Char('.') || c == QLatin1Char('_'))
            name.append(c);
    }
    name = name.simplified();
    // Windows drops dots and spaces at the end of a name, so the folder would not match the
    // recorded path. Trimming the front as well keeps a title such as ".quorlaunch" away from the
    // state folder.
    const auto trimmable = [](QChar c) {
        return c == QLatin1Char('.') || c == QLatin1Char(' ');
    };
    qsizetype begin = 0;
    qsizetype end = name.size();
    while (begin < end && trimmable(name.at(begin)))
        ++begin;
    while (end > begin && trimmable(name.at(end - 1)))
        --end;
    name = name.mid(begin, end - begin);
    if (!isSafeManifestPath(name))
        name = QStringLiteral("app-%1").arg(appId);

    const QDir rootDir(root);
    const QString wanted = QDir::cleanPath(rootDir.filePath(name));
    const QList<InstallRecord> records = listInstallRecords();
    for (const InstallRecord &record : records) {
        // The slot's own record is no clash, so asking again for the same slot does not add a
        // suffix.
        if (record.appId == appId && record.slot == slot)
            continue;
        // Case is ignored as on Windows: with "red moon 2" recorded for another app, app 1234 gets
        // "Red Moon 2 (1234)".
        if (QDir::cleanPath(record.installDir).compare(wanted, Qt::CaseInsensitive) == 0) {
            name = QStringLiteral("%1 (%2)").arg(name, slotKey(appId, slot));
            break;
        }
    }
    return rootDir.filePath(name);
}

bool LibraryFolder::saveSignedManifest(qint64 appId, const SignedManifest &signedManifest,
                                       QString *error, const QString &slot) const
{
    if (!isValidSlotName(slot)) {
        setError(error, invalidSlotText());
        return false;
    }
    QJsonObject object;
    // Base64 carries the signed bytes through JSON unchanged, which the signature check on the
    // next load depends on.
    object.insert(QLatin1StringView("manifest"),
                  QString::fromLatin1(signedManifest.manifest.toBase64()));
    object.insert(QLatin1StringView("signature"), signedManifest.signature);
    object.insert(QLatin1StringView("keyId"), signedManifest.keyId);
    object.insert(QLatin1StringView("buildId"), signedManifest.buildId);
    object.insert(QLatin1StringView("versionLabel"), signedManifest.versionLabel);
    return writeFileAtomic(appStateDir(appId, slot) + QStringLiteral("/manifest.json"),
                           QJsonDocument(object).toJson(QJsonDocument::Compact), error);
}

// An invalid slot or a file that cannot be opened gives none without a message; a file that opens
// but fails parsing or verification sets error.
std::optional<Manifest> LibraryFolder::loadSavedManifest(qint64 appId, const TrustKeyRing &keys,
                                                         QString *error, const QString &slot) const
{
    if (!isValidSlotName(slot))
        return std::nullopt;
    QFile file(appStateDir(appId, slot) + QStringLiteral("/manifest.json"));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const std::optional<SignedManifest> signedManifest = parseSignedManifest(readJsonObject(file));
    if (!signedManifest) {
        setError(error, QStringLiteral("The saved manifest is unreadable."));
        return std::nullopt;
    }
    Manifest manifest;
    // The current platform and architecture are demanded here too, so a library moved from an
    // arm64 machine to an x64 one has no usable saved manifest.
    if (!signedManifest->verifySignedManifest(keys, appId, currentPlatform(), currentArch(),
                                              manifest, error))
        return std::nullopt;
    return manifest;
}

bool LibraryFolder::saveInstallRecord(const InstallRecord &record, QString *error) const
{
    if (!isValidSlotName(record.slot)) {
        setError(error, invalidSlotText());
        return false;
    }
    QJsonObject object;
    object.insert(QLatin1StringView("appId"), record.appId);
    // The default slot is left out; a missing key reads back as the empty string, so the record
    // survives the round trip.
    if (!record.slot.isEmpty())
        object.insert(QLatin1StringView("slot"), record.slot);
    object.insert(QLatin1StringView("title"), record.title);
    object.insert(QLatin1StringView("installDir"), record.installDir);
    object.insert(QLatin1StringView("buildId"), record.buildId);
    object.insert(QLatin1StringView("versionLabel"), record.versionLabel);
    object.insert(QLatin1StringView("state"),
                  record.installed ? QStringLiteral("installed") : QStringLiteral("installing"));
    return writeFileAtomic(appStateDir(record.appId, record.slot) + QStringLiteral("/install.json"),
                           QJsonDocument(object).toJson(QJsonDocument::Indented), error);
}

std::optional<InstallRecord> LibraryFolder::loadInstallRecord(qint64 appId,
                                                              const QString &slot) const
{
    if (!isValidSlotName(slot))
        return std::nullopt;
    std::optional<InstallRecord> record
        = readInstallRecord(appStateDir(appId, slot) + QStringLiteral("/install.json"));
    // The record must name the slot that was asked for, so a file copied from another slot's
    // folder is not taken for this one.
    if (!record || record->slot != slot)
        return std::nullopt;
    record->libraryRoot = root;
    return record;
}

QList<InstallRecord> LibraryFolder::listInstallRecords() const
{
    const QDir apps(QDir(root).filePath(QStringLiteral(".quorlaunch/apps")));
    QList<InstallRecord> records;
    if (!apps.exists())
        return records;
    const QStringList names
        = apps.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
    for (const QString &name : names) {
        // The app id and slot come from the file's content, not from the folder name.
        std::optional<InstallRecord> record
            = readInstallRecord(apps.filePath(name) + QStringLiteral("/install.json"));
        // One unreadable record is skipped and does not hide the others.
        if (!record)
            continue;
        record->libraryRoot = root;
        records.append(std::move(*record));
    }
    return records;
}

// The installed files are left alone. The saved manifest goes with the state folder, so a caller
// that needs it to uninstall must load it first.
bool LibraryFolder::forgetInstall(qint64 appId, const QString &slot) const
{
    if (!isValidSlotName(slot))
        return false;
    discardFolder(stagingDir(appId, slot));
    discardFolder(chunksDir(appId, slot));
    // The result covers this folder alone, and a folder that does not exist counts as removed.
    return QDir(appStateDir(appId, slot)).removeRecursively();
}

std::optional<Manifest> loadSavedManifest(const QString &libraryRoot, qint64 appId,
                                          const TrustKeyRing &keys, QString *error,
                                          const QString &slot)
{
    return LibraryFolder(libraryRoot).loadSavedManifest(appId, keys, error, slot);
}

std::optional<InstallRecord> loadInstallRecord(const QString &libraryRoot, qint64 appId,
                                               const QString &slot)
{
    return LibraryFolder(libraryRoot).loadInstallRecord(appId, slot);
}

QList<InstallRecord> listInstallRecords(const QString &libraryRoot)
{
    return LibraryFolder(libraryRoot).listInstallRecords();
}

bool forgetInstall(const QString &libraryRoot, qint64 appId, const QString &slot)
{
    return LibraryFolder(libraryRoot).forgetInstall(appId, slot);
}

} // namespace ql
