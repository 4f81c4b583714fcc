/*
 * Puts bytes on disk in three stages: folder, temporary file, commit.
 */
#include "core/savefile.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

namespace ql {

bool writeFileAtomic(const QString &path, const QByteArray &bytes, QString *error)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) {
        if (error)
            *error = QStringLiteral("cannot create folder %1").arg(folder);
        return false;
    }
    QSaveFile file(path);
    // Checks run left to right and stop at the first failure; a short write counts as one, so
    // cut-off content is never committed.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        if (error)
            *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        file.cancelWriting();
        return false;
    }
    return true;
}

} // namespace ql
