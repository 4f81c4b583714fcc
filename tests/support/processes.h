#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace ql::test {

// Writes an executable /bin/sh script (mode 0755) and returns its path.
QString writeScript(const QString &path, const QByteArray &body);
// Lower-case hex SHA-256 of the bytes.
QString sha256Of(const QByteArray &bytes);
// Bytes that differ from run to run only by the seed.
QByteArray sampleBytes(qint64 size, char seed);
// Reads a whole file; empty when missing.
QByteArray readAll(const QString &path);
bool writeAll(const QString &path, const QByteArray &bytes);
// Whether a process with that id exists and is not a zombie.
bool processAlive(qint64 pid);

} // namespace ql::test
