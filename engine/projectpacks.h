#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

// Asset packs inside engine projects: a pack's files are copied into
// {project folder}/Packs/{id} with their references rewritten, an install record
// ".pack-installed.json" beside them tells later which files the user changed, and a pack is
// updated in place or moved to the recycle bin. A project is named by its project file. The
// functions hold no state and no locks; add, update and list run on pool threads.

namespace ql::packs {

// "pack.json" of a pack folder.
struct PackManifest
{
    QString id;
    QString title; // the id when the file has none
    QString version;
    QString minEngineVersion;
    QStringList depends;
    bool ok = false;
    QString error; // a sentence for the user; empty when ok
};

// The outcome of adding or updating a pack. On failure only ok and error count.
struct AddResult
{
    bool ok = false;
    QString error;
    QString folder; // {project folder}/Packs/{id}, clean, "/"-separated
    QString pathPrefix; // what the pack's references now begin with
    QString id;
    QString version;
    int files = 0;
    int rewrites = 0;
    // After an update: where the previous copy was kept because it could not go to the recycle
    // bin ("" when it went there), and whether the user had changed it or put it there by hand.
    QString keptOldCopy;
    bool keptOldCopyChanged = false;
};

// One pack folder found in a project.
struct Installed
{
    QString id; // the folder name
    QString version;
    QString folder;
    qint64 appId = 0;
    qint64 buildId = 0;
    QStringList editedFiles; // relative paths, sorted
    bool addedByLauncher = false;
};

} // namespace ql::packs

// Asked before each file; true stops the work. May be empty (never stops).
using PackCancelTest = std::function<bool()>;
// Moves a folder to the recycle bin; true when it went there.
using PackTrashFunction = std::function<bool(const QString &folder)>;

// Reads and checks "pack.json" of a pack folder: id, version x.y.z, an empty or x.y.z
// minimum engine version, dependencies that are pack ids. Never fails otherwise; ok and error
// tell. Any thread.
ql::packs::PackManifest readPackManifest(const QString &packFolder);

// An ASCII letter, then 1 to 47 ASCII letters or digits, and no device name (CON, NUL, COM1 ...).
bool isValidPackId(const QString &text);
// x.y.z with 1 to 5 digits a group; on success the three numbers.
bool parsePackVersion(const QString &text, int &major, int &minor, int &patch);
// A version of one to three groups of 1 to 5 digits, the missing groups reading as 0 ("4.2" is
// 4.2.0): how project engine versions are compared with a pack's minimum.
bool parseLooseVersion(const QString &text, int &major, int &minor, int &patch);
// "packs/<id>/": how a pack's own files name each other.
QString packPathPrefix(const QString &id);
// The prefix with which the project's saved scene paths name the project folder, ending in "/".
QString projectPathRoot(const QString &projectFile);

// Copies the pack into the project. Fails, leaving nothing behind, with a sentence for the user:
// an invalid pack or project, a too old engine, a missing dependency, a pack already there, a
// reference that would become too long, "Cancelled.", or a read or write failure. appId and
// buildId above 0 are recorded. Pool thread.
ql::packs::AddResult addPackToProject(const QString &packFolder, const QString &projectFile,
                                      const PackCancelTest &cancelled, qint64 appId,
                                      qint64 buildId);

// Replaces the project's copy of the pack by the pack folder's version; fails with "%1 is no
// longer in this project." when there is none. A copy with changed files, or one not added by the
// launcher (a link or junction counts as one), is replaced only with replaceEdited. The old copy
// goes to the recycle bin through trash, whatever it holds; when that fails it is kept as
// "<id>.old" (keptOldCopy says where) and never deleted. A failed add puts the old copy back.
// Pool thread.
ql::packs::AddResult updatePackInProject(const QString &packFolder, const QString &projectFile,
                                         bool replaceEdited, const PackTrashFunction &trash,
                                         const PackCancelTest &cancelled, qint64 appId,
                                         qint64 buildId);

// Every folder under the project's "Packs", by name; a link or junction there is never taken for
// a copy the launcher added. For a copy the launcher added, the files the user changed since (a
// record entry that is no safe relative path counts as changed and is never opened). Re-hashes
// every recorded file. Pool thread.
QList<ql::packs::Installed> listInstalledPacks(const QString &projectFile);

// Moves {project folder}/Packs/{id} to the recycle bin through trash. Fails with "Not a pack
// id: %1", "%1 is not in this project." or "Could not remove %1; is a file in it open?".
bool removePackFromProject(const QString &projectFile, const QString &id, QString *error,
                           const PackTrashFunction &trash);

// The default trash function: the system's recycle bin (Qt's move to the trash).
bool moveFolderToTrash(const QString &folder);
