#pragma once

#include <QDateTime>
#include <QFileInfo>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

// One engine project file as the launcher sees it. A record exists for every regular file that is
// asked for, readable or not; `valid` says whether its content could be used.
struct ProjectInfo
{
    QString path; // absolute, cleaned, "/" separators
    QString dir; // absolute folder that holds the file
    QString name; // "name" of the file (trimmed, at most 128 characters), else the base name
    QString engineVersion; // "engineVersion" (trimmed, at most 32 characters), else empty
    QString line; // engineLineOf(engineVersion)
    QString thumbnail; // absolute path of "Thumbnail.png" beside the file, else empty
    QDateTime modified; // the file's modification time, or the thumbnail's when later
    bool valid = false; // the file was read and holds a JSON object

    bool operator==(const ProjectInfo &other) const = default;
};

// The largest project file that is parsed (4 MiB; exactly that is still read).
constexpr qint64 maxProjectFileSize = 4 * 1024 * 1024;

// Reads one project file. Nothing when `path` is not an existing regular file; an unreadable,
// oversized or malformed file gives a record with `valid` false. Never reports an error.
std::optional<ProjectInfo> readProjectFile(const QString &path);

// The engine line of a version: its first two numbers without leading zeros joined by '.'
// ("01.02.7" gives "1.2"), or empty when the version does not begin with digits '.' digits
// followed by '.' or its end.
QString engineLineOf(const QString &version);

// A line or version written the way lines compare: its first two numbers without leading zeros
// ("01.4" and "1.4.2" give "1.4"); a text that is no line is returned unchanged.
QString normalizedLine(const QString &lineOrVersion);
// Whether two line names name one line ("01.4" and "1.4" do).
bool sameLine(const QString &a, const QString &b);

// The path key: two paths name the same file or folder when their keys are equal (the cleaned
// absolute path in lower case).
QString pathKey(const QString &path);

// Whether a scan leaves the file or folder out as hidden. The system's own rule (a leading dot
// here, the hidden attribute on Windows), the one that also decides where a scan finds a file.
bool isHiddenEntry(const QFileInfo &entry);
// The subfolders of a root that a scan searches, in name order ignoring case: hidden ones left
// out, the first 2000 of the others, of which one named "Backups" (any case) counts but is not
// listed. Empty for a missing root.
QStringList searchedSubfolders(const QString &root);

// Every project file directly in each root and in its subfolders (at most 2000 per root, in name
// order, "Backups" counted but not searched), then the single files; without duplicates by path
// key, at their first place of discovery, newest first by `modified` (stable). Missing roots and
// files are skipped. GUI thread; bounded work.
QList<ProjectInfo> scanProjects(const QStringList &roots, const QStringList &files);

// Whether a top-level entry of a project folder is build output or tool state that backups and
// copies leave out: "build", "builds", or "build" followed by a character that is not a letter
// ("build-win64", "build.log"; "Buildings" is kept), "dist" (any letter case), ".vs" and ".git"
// (exact case).
bool isSkippedTopFolder(const QString &name);

// Copies the project folder into a new folder under `backupsRoot` named
// "<folder name> (QuorEngine <version or unknown>) yyyy-MM-dd HHmm" (+ " 2", " 3"... when taken),
// leaving out skipped top-level entries (project files at the top are always copied) and the
// backups root itself when it lies inside the project. Regular files and folders are copied;
// a link (to a file, to a folder, or to nothing) is copied as a link holding the same target and
// is never followed; other entries (pipes, sockets, devices, junctions, links the system would
// not make) are left out, each named with its reason in `notCopied`. `cancelled` is asked before
// every entry that is not a folder. Returns the backup folder, or empty with one of "Could not
// create %1.", "The backup was cancelled.", "Could not copy %1 to the backup." in `error`; no
// partial backup is left. `startedAt` is the time the name carries (invalid: now), so that a
// name can be predicted. Any thread; touches only the files, and never waits on a pipe.
QString backupProject(const QString &projectDir, const QString &backupsRoot,
                      const QString &engineVersion, QString *error = nullptr,
                      const std::function<bool()> &cancelled = {},
                      const QDateTime &startedAt = QDateTime(), QStringList *notCopied = nullptr);

// Records `version` as the top-level "engineVersion" of the project file. Bytes other than that
// value stay as they were where a plain text edit can do it, else the document is written again
// indented. Fails with "Could not read %1.", "%1 is not a QuorEngine project file." or "Could not
// write %1." and leaves the file unchanged. GUI thread.
bool setProjectEngineVersion(const QString &projectFile, const QString &version,
                             QString *error = nullptr);

// The version to record for an upgrade to `line`: `offered` when it is a plain version
// (1 to 4 digits '.' 1 to 4 digits, optionally '.' 1 to 6 digits), else the line followed by ".0".
QString projectVersionFor(const QString &line, const QString &offered);

// "Today 14:03", "Yesterday 09:10", else the short date; empty for an invalid time. Local time.
// `now` is the moment compared with (invalid: now).
QString modifiedText(const QDateTime &time, const QDateTime &now = QDateTime());
