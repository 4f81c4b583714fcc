#pragma once

// Files and bytes for tests: plain reads and writes of fixtures (never the product's save-file,
// so a test can prepare what the product must cope with), and generated contents.

#include <QByteArray>
#include <QString>

namespace ql::test {

// The whole content of the file at path; an empty array when it is missing or cannot be read.
QByteArray readFile(const QString &path);

// Writes bytes as the whole content of path, creating its folders and replacing what was there.
// False when a folder or the file cannot be made or written.
bool writeFile(const QString &path, const QByteArray &bytes);

// Lower-case hex SHA-256 of the bytes.
QString sha256Of(const QByteArray &bytes);

// size bytes that look random and depend only on the seed.
QByteArray sampleBytes(qint64 size, char seed);

// What a hostile folder may hold where a regular file is expected: the rows of a test that
// plants one, in a column "kind" ("outside file", "own file", "outside folder", "dangling",
// "pipe"); `own` names the folder's own kind of content in the row names ("the sample").
void addPlantedEntryRows(const QString &own);

// Plants an entry of that kind at path: a symbolic link to outsideFile, to ownFile (a file of the
// same folder), to outsideFolder, to a path that does not exist, or a named pipe. False when it
// cannot be made.
bool plantEntry(const QString &kind, const QString &path, const QString &outsideFile,
                const QString &ownFile, const QString &outsideFolder);

} // namespace ql::test
