/*
 * Collects the real machine's facilities into one ControllerEnvironment, which the controller then
 * uses in place of direct system calls. Plain values such as paths are read once, while the clock
 * and the pickers are stored as functions and run at each use. The service configuration, learn
 * source, file clock and tray notifier are not set here, so they keep their defaults.
 */
#include "launcher/controllerenvironment.h"

#include "launcher/setupverification.h"
#include "platform/credentialvault.h"
#include "platform/desktop.h"
#include "platform/filenames.h"
#include "platform/registry.h"
#include "platform/shell.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

constexpr char engineSiteHost[] = "www.quorengine.com";

} // namespace

ControllerEnvironment ControllerEnvironment::production()
{
    ControllerEnvironment env;
    env.prerequisiteHooks = ql::defaultPrerequisiteHooks();
    env.selfUpdateHooks = ql::defaultSelfUpdateHooks();
    env.installedCopy = QFileInfo::exists(
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("unins000.exe")));
    env.executablePath = QCoreApplication::applicationFilePath();
    // Qt derives this folder from the organization and application names, so both must be set
    // before this call or the state lands in another folder.
    env.stateFolder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    env.clock = [] {
        return QDateTime::currentDateTimeUtc();
    };
    env.fileNamesIgnoreCase = ql::platform::fileNamesIgnoreCase();
    env.vault = std::shared_ptr<ql::platform::CredentialVault>(
        ql::platform::createSystemCredentialVault());
    env.registry = std::shared_ptr<ql::platform::Registry>(ql::platform::createSystemRegistry());
    env.shell = std::shared_ptr<ql::platform::Shell>(ql::platform::createSystemShell());
    env.desktop = std::shared_ptr<ql::platform::Desktop>(ql::platform::createSystemDesktop());
    env.documentsFolder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    env.pickFolder = [](const QString &title, const QString &start) {
        // No parent window is given, so the dialog stands on its own.
        return QFileDialog::getExistingDirectory(nullptr, title, start, QFileDialog::ShowDirsOnly);
    };
    env.pickFile = [](const QString &title, const QString &start, const QString &filter) {
        return QFileDialog::getOpenFileName(nullptr, title, start, filter);
    };
    env.siteHost = QString::fromLatin1(engineSiteHost);
    return env;
}
