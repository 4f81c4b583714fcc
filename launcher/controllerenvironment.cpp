#include "launcher/controllerenvironment.h"

#include "launcher/setupverification.h"
#include "platform/credentialvault.h"
#include "platform/filenames.h"
#include "platform/registry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

ControllerEnvironment ControllerEnvironment::production()
{
    ControllerEnvironment env;
    env.prerequisiteHooks = ql::defaultPrerequisiteHooks();
    env.selfUpdateHooks = ql::defaultSelfUpdateHooks();
    env.installedCopy = QFileInfo::exists(
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("unins000.exe")));
    env.executablePath = QCoreApplication::applicationFilePath();
    env.stateFolder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    env.clock = [] {
        return QDateTime::currentDateTimeUtc();
    };
    env.fileNamesIgnoreCase = ql::platform::fileNamesIgnoreCase();
    env.vault = std::shared_ptr<ql::platform::CredentialVault>(
        ql::platform::createSystemCredentialVault());
    env.registry = std::shared_ptr<ql::platform::Registry>(ql::platform::createSystemRegistry());
    return env;
}
