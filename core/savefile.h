#pragma once

#include <QByteArray>
#include <QString>

namespace ql {

// Writes bytes as the whole content of path through a save-file, after creating the parent
// folder: a reader finds the old file or the new one, never a part of either. Fails with
// "cannot create folder %1" or "cannot write %1: %2" and then leaves an old file as it was.
// Safe on any thread, one writer per path at a time.
bool writeFileAtomic(const QString &path, const QByteArray &bytes, QString *error = nullptr);

} // namespace ql
