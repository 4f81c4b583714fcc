#include "engine/projectplace.h"

#include "delivery/manifest.h"
#include "engine/projectfromsample.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace {

QString tr(const char *text)
{
    return QCoreApplication::translate("SampleLibrary", text);
}

} // namespace

QString newProjectProblem(const QString &name, const QString &parentDir)
{
    if (name.isEmpty())
        return tr("Name the project.");
    if (!isValidProjectName(name))
        return tr("Use letters, digits, _ and -, starting with a letter.");
    // The name becomes a folder: the delivery code's rule for what a folder may be called there
    // refuses CON, NUL, COM0 and the other names of devices.
    if (!ql::isSafeManifestPath(name))
        return tr("%1 is a name Windows keeps for devices. Choose another name.").arg(name);
    // A relative location would put the project wherever the program happens to run.
    if (parentDir.trimmed().isEmpty() || !QDir::isAbsolutePath(parentDir))
        return tr("Choose where to put it.");
    const QString target = QDir(parentDir).filePath(name);
    if (QFileInfo::exists(target) || QFileInfo(target).isSymLink())
        return tr("%1 already has a %2 folder.").arg(parentDir, name);
    return {};
}
