#pragma once

#include <QByteArray>
#include <QFileInfo>
#include <QList>
#include <QString>
#include <functional>

// Making an independent project out of a downloaded sample. The functions touch nothing but the
// file system and their arguments, so they run on any thread.

// Files larger than this are never read into memory for the text test: they are copied as
// binary, streaming, whatever they hold.
inline constexpr qint64 MaxRewritableFileSize = 8 * 1024 * 1024;

// True when the name is 1 to 64 characters, an ASCII letter first, then ASCII letters, digits,
// "_" or "-". Any thread.
bool isValidProjectName(const QString &name);

// True for the file types that are never rewritten (documents and scripts: md, txt, py, html,
// htm, rst), judged by the file name's last suffix ignoring case. The file is not opened.
bool isVerbatimFile(const QString &path);

// True when the bytes are text that may be rewritten: not a verbatim type, no zero byte, and
// valid UTF-8 (decoding and encoding again gives the same bytes).
bool isRewritableText(const QString &path, const QByteArray &bytes);

// The regular files under folder, recursively, hidden ones included, in the order the file system
// gives. Links (to files or to folders), junctions and special files are neither listed nor
// followed: a downloaded folder holds only files the delivery code wrote, so anything else in it
// was planted there. Any thread.
QList<QFileInfo> regularFilesUnder(const QString &folder);

// Copies the sample folder into parentDir/name as a new project: top-level build output,
// ".vs", ".git" and "Saved" are left out, the sample's own location in every text file becomes
// the new folder's, and the project file (projectFile, relative to sampleDir, "/"-separated)
// lands at the top as name + ".quorproj" with "name", "engineVersion" and an empty
// "recentScenes" set, written after every other file. Returns the new project file's path
// ("/"-separated), or "" with the reason in error ("Cancelled." when cancelled() turned true).
// Once the new folder exists any failure removes it again; an existing target is never touched.
// Any thread; cancelled may be empty.
QString createProjectFromSample(const QString &sampleDir, const QString &projectFile,
                                const QString &parentDir, const QString &name,
                                const QString &engineVersion, QString *error,
                                const std::function<bool()> &cancelled);

// The replacement of a sample's location by a new project's, in one left-to-right pass: at each
// place the first entry that matches is replaced, and replaced text is never looked at again.
// An entry that is a relative path (not beginning with "/" or a drive) matches only at the
// start of the text or after '"', '\'', '/' or white space. Entries equal to the replacement
// are skipped. Returns how many replacements were made. Any thread.
int replacePathsOnce(QString &text, const QStringList &entries, const QString &replacement);
