/*
 * Reads, writes, hashes and generates test contents, and plants links or a named pipe where a
 * regular file is expected. The kind strings in addPlantedEntryRows are the ones plantEntry
 * compares, so the two must change together.
 */
#include "tests/support/files.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <sys/stat.h>

namespace ql::test {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile file(path);
    // QFile buffers writes, so a full disk may show only at the flush; a short write fails as
    // well.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(bytes) == bytes.size() && file.flush();
}

QString sha256Of(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QByteArray sampleBytes(qint64 size, char seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // The cast to quint8 gives the same bytes whether char is signed or not.
    quint32 state = 2166136261u ^ quint8(seed);
    for (qint64 i = 0; i < size; ++i) {
        // Wraps modulo 2^32 by design. The top byte is taken because the low bits of such a
        // generator repeat after short periods.
        state = state * 1664525u + 1013904223u;
        bytes[i] = char(state >> 24);
    }
    return bytes;
}

void addPlantedEntryRows(const QString &own)
{
    QTest::addColumn<QString>("kind");
    QTest::addRow("link to an outside file") << QStringLiteral("outside file");
    // Passed through "%s" so that a percent sign in `own` is not read as a format.
    QTest::addRow("%s", qPrintable(QStringLiteral("link to a file of %1").arg(own)))
        << QStringLiteral("own file");
    QTest::addRow("link to an outside folder") << QStringLiteral("outside folder");
    QTest::addRow("dangling link") << QStringLiteral("dangling");
    QTest::addRow("named pipe") << QStringLiteral("pipe");
}

bool plantEntry(const QString &kind, const QString &path, const QString &outsideFile,
                const QString &ownFile, const QString &outsideFolder)
{
    if (kind == QLatin1String("outside file"))
        return QFile::link(outsideFile, path);
    if (kind == QLatin1String("own file"))
        return QFile::link(ownFile, path);
    if (kind == QLatin1String("outside folder"))
        return QFile::link(outsideFolder, path);
    if (kind == QLatin1String("dangling"))
        return QFile::link(outsideFolder + QStringLiteral("/gone.txt"), path);
    // Reached by every kind not matched above, so a misspelt kind also makes a pipe. mkfifo fails
    // if the path already exists.
    return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
}

} // namespace ql::test
