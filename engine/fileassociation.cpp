/*
 * Converts between Qt strings and the UTF-16 strings of ql::association, which does the registry
 * work, and adds the texts a user may see: the translated type description and the failure
 * message.
 */
#include "engine/fileassociation.h"

#include "engine/fileassociationcore.h"

#include <QCoreApplication>
#include <QDir>

QString classesRootKey()
{
    return QStringLiteral("Software\\Classes");
}

bool registerFileAssociation(ql::platform::Registry &registry, ql::platform::Shell &shell,
                             const QString &classesRoot, const QString &programPath, QString *error)
{
    // Free functions have no tr(), so the context "QObject" is named here; it has to stay the one
    // the translations are stored under.
    const QString description = QCoreApplication::translate("QObject", "QuorEngine Project");
    if (ql::association::registerAssociation(registry, shell, classesRoot.toStdU16String(),
                                             QDir::toNativeSeparators(programPath).toStdU16String(),
                                             description.toStdU16String()))
        return true;
    // `error` may be null, and success leaves it untouched, so callers go by the return value.
    if (error)
        *error = QCoreApplication::translate(
            "QObject", "Windows did not let QuorLaunch open .quorproj files.");
    return false;
}

void unregisterFileAssociation(ql::platform::Registry &registry, ql::platform::Shell &shell,
                               const QString &classesRoot)
{
    ql::association::unregisterAssociation(registry, shell, classesRoot.toStdU16String());
}

QString associatedProgId(ql::platform::Registry &registry, const QString &classesRoot)
{
    return QString::fromStdU16String(
        ql::association::associatedProgId(registry, classesRoot.toStdU16String()));
}
