#pragma once

// Child processes for tests of the code that starts programs.

#include <QByteArray>
#include <QString>

namespace ql::test {

// Writes an executable /bin/sh script (mode 0755) with body after its "#!/bin/sh" line, creating
// the folders; returns its path, or an empty text when it cannot be written.
QString writeScript(const QString &path, const QByteArray &body);

// Whether a process with that id exists and is not a zombie.
bool processAlive(qint64 pid);

} // namespace ql::test
