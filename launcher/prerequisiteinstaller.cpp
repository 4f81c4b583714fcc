/*
 * Works through a queue of runtime installers, one at a time. For the first item it takes a cached
 * file with the right digest or downloads one from the mirrors in turn, runs it on the thread pool
 * through the run hook, and judges the exit code back on the main thread; confirm then checks the
 * result, drops the item and moves on to the next. The first failure ends the whole run, and
 * m_finishedEmitted keeps finished to a single emission. The free functions hold the table of
 * known runtimes and the default hooks for detecting and running them.
 */
#include "launcher/prerequisiteinstaller.h"

#include "delivery/digest.h"
#include "launcher/filedownload.h"
#include "launcher/launcherbuildconfig.h"
#include "platform/filehold.h"
#include "platform/process.h"
#include "platform/registry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QThreadPool>
#include <QUrl>
#include <array>

Q_LOGGING_CATEGORY(lcPrerequisites, "ql.launcher.prerequisites")

namespace ql {

namespace {

const char16_t RuntimeKey[] = u"SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64";

} // namespace

const QList<PrerequisiteInfo> &knownPrerequisites()
{
    // A function-local static: initialised once, safely against concurrent first use.
    static const QList<PrerequisiteInfo> table = [] {
        PrerequisiteInfo runtime;
        runtime.id = QStringLiteral("vcredist-2022-x64");
        runtime.displayName = QStringLiteral("Microsoft Visual C++ Runtime");
        runtime.fileName = QStringLiteral("vc_redist.x64-14.51.36247.exe");
        // A build setting: without it the digest is empty and the installer is never run.
        runtime.sha256 = QString::fromLatin1(QL_BUILTIN_VCREDIST_SHA256).toLower();
        runtime.size = 18731856;
        // The lowest acceptable version, here 14.51.36247.0. It has to change together with the
        // file name, size and digest above: a version higher than the one the installer provides
        // would make confirm report the runtime as missing after a successful run.
        runtime.major = 14;
        runtime.minor = 51;
        runtime.build = 36247;
        runtime.rbld = 0;
        return QList<PrerequisiteInfo> { runtime };
    }();
    return table;
}

const PrerequisiteInfo *findPrerequisite(const QString &id)
{
    for (const PrerequisiteInfo &info : knownPrerequisites()) {
        if (info.id == id)
            return &info;
    }
    return nullptr;
}

QList<PrerequisiteInfo> missingPrerequisites(const QStringList &ids, const PrerequisiteHooks &hooks)
{
    QList<PrerequisiteInfo> missing;
    for (const QString &id : ids) {
        const PrerequisiteInfo *info = findPrerequisite(id);
        if (info && !hooks.isInstalled(*info))
            missing.append(*info);
    }
    return missing;
}

PrerequisiteHooks defaultPrerequisiteHooks()
{
    return PrerequisiteHooks { &isVcRuntimeInstalled, &runElevatedInstaller };
}

bool isVcRuntimeInstalledIn(platform::Registry &registry, const PrerequisiteInfo &info)
{
    if (info.id != QLatin1String("vcredist-2022-x64"))
        return false;
    // A value that cannot be read counts as 0, so a missing Installed means not installed and a
    // missing version part ranks lowest.
    const auto read = [&registry](const char16_t *name) {
        return registry
            .readDword(platform::RegistryRoot::LocalMachine, platform::RegistryView::View64,
                       RuntimeKey, name)
            .value_or(0);
    };
    if (read(u"Installed") != 1)
        return false;
    const std::array<std::uint32_t, 4> have { read(u"Major"), read(u"Minor"), read(u"Bld"),
                                              read(u"Rbld") };
    const std::array<std::uint32_t, 4> need { std::uint32_t(info.major), std::uint32_t(info.minor),
                                              std::uint32_t(info.build), std::uint32_t(info.rbld) };
    return have >= need;
}

bool isVcRuntimeInstalled(const PrerequisiteInfo &info)
{
    if (info.id != QLatin1String("vcredist-2022-x64"))
        return false;
    const std::unique_ptr<platform::Registry> registry = platform::createSystemRegistry();
    // When no registry can be had, the runtime counts as missing.
    return registry && isVcRuntimeInstalledIn(*registry, info);
}

int runElevatedInstaller(const PrerequisiteInfo &info, const QString &path)
{
    const QString nativePath = QDir::toNativeSeparators(path);
    // Held from the digest check until the installer has ended, so the file that was checked
    // is the file that runs.
    const std::unique_ptr<platform::FileHold> hold = platform::holdFile(nativePath.toStdString());
    if (!hold)
        return -1;
    QString digest;
    // The format check comes first, so an empty expected digest is refused before the file is
    // read. The comparison is exact text, which is why the table keeps its digest in lower case.
    if (!isSha256Hex(info.sha256) || !sha256File(path, digest) || digest != info.sha256)
        return -1;
    if (!hold->unchanged())
        return -1;
    // The exit code goes back unchanged to onInstallerExit, where the -1 of the early returns
    // lands in the default branch and is shown as the error number.
    return platform::runElevatedAndWait(nativePath.toStdString(),
                                        { "/install", "/quiet", "/norestart" });
}

PrerequisiteInstaller::PrerequisiteInstaller(QNetworkAccessManager *network,
                                             const QStringList &mirrors, const QString &cacheDir,
                                             const PrerequisiteHooks &hooks, QObject *parent)
    : QObject(parent)
    , m_network(network)
    , m_mirrors(mirrors)
    , m_cacheDir(cacheDir)
    , m_hooks(hooks)
{
}

PrerequisiteInstaller::~PrerequisiteInstaller() = default;

void PrerequisiteInstaller::report(const QString &message)
{
    // Only the first outcome is reported; a failure that arrives after it is dropped.
    if (m_finishedEmitted)
        return;
    m_finishedEmitted = true;
    emit finished(false, message, false);
}

void PrerequisiteInstaller::install(const QList<PrerequisiteInfo> &items)
{
    // An empty list, a folder that cannot be created and an unknown digest all emit finished
    // before this call returns, so the signal has to be connected beforehand.
    m_queue = items;
    if (!QDir().mkpath(m_cacheDir)) {
        report(tr("Could not create %1.").arg(m_cacheDir));
        return;
    }
    installNext();
}

void PrerequisiteInstaller::installNext()
{
    if (m_queue.isEmpty()) {
        m_finishedEmitted = true;
        emit finished(true, QString(), m_restartNeeded);
        return;
    }
    // Each item begins again with the first mirror, wherever the previous item's download
    // succeeded.
    m_mirrorIndex = 0;
    const PrerequisiteInfo &item = m_queue.first();
    // An installer whose digest this build does not know can never be checked: it is
    // unavailable, and nothing is downloaded or run.
    if (!isSha256Hex(item.sha256)) {
        qCWarning(lcPrerequisites) << "no known digest for" << item.id;
        report(tr("Could not download the %1. Check your connection and select Play to try again.")
                   .arg(item.displayName));
        return;
    }
    const QString path = QDir(m_cacheDir).filePath(item.fileName);
    if (QFile::exists(path)) {
        QString digest;
        if (sha256File(path, digest) && digest == item.sha256) {
            runInstaller(path);
            return;
        }
        // A cached file that is unreadable or has the wrong digest is dropped and fetched again.
        QFile::remove(path);
    }
    download();
}

void PrerequisiteInstaller::download()
{
    const PrerequisiteInfo &item = m_queue.first();
    // Reached when each mirror has failed for this item, or at once when the mirror list is empty.
    if (m_mirrorIndex >= m_mirrors.size()) {
        report(tr("Could not download the %1. Check your connection and select Play to try again.")
                   .arg(item.displayName));
        return;
    }
    QString mirror = m_mirrors.at(m_mirrorIndex);
    // Trailing slashes are cut so that the path is joined by exactly one: "base//" and "base" both
    // give "base/prereqs/" and the file name.
    while (mirror.endsWith(u'/'))
        mirror.chop(1);
    const QUrl url(QStringLiteral("%1/prereqs/%2").arg(mirror, item.fileName), QUrl::TolerantMode);
    const QString target = QDir(m_cacheDir).filePath(item.fileName);
    auto *transfer = new FileDownload(m_network, url, target, item.size, item.sha256,
                                      QNetworkRequest::NoLessSafeRedirectPolicy, this);
    QString error;
    // After a failed start finished never comes, so the transfer is deleted right here. The next
    // mirror is not tried, because it would write to the same part file.
    if (!transfer->start(&error)) {
        const QString part = transfer->partPath();
        delete transfer;
        report(tr("Could not write %1: %2").arg(part, error));
        return;
    }
    m_download = transfer;
    connect(transfer, &FileDownload::finished, this, [this, transfer](bool ok) {
        // Deleted later, not at once, because the transfer is still emitting the signal that
        // called this lambda.
        transfer->deleteLater();
        onDownloadFinished(ok);
    });
}

void PrerequisiteInstaller::onDownloadFinished(bool ok)
{
    if (m_finishedEmitted)
        return;
    if (ok) {
        runInstaller(QDir(m_cacheDir).filePath(m_queue.first().fileName));
        return;
    }
    ++m_mirrorIndex;
    download();
}

void PrerequisiteInstaller::runInstaller(const QString &path)
{
    // The pool thread works on copies of the hook, the item and the path, because this object may
    // be destroyed while the installer runs. The guarded pointer is only passed along there; it is
    // tested and used on the application's thread, where the result is posted.
    const auto run = m_hooks.run;
    const PrerequisiteInfo item = m_queue.first();
    QPointer<PrerequisiteInstaller> self(this);
    QThreadPool::globalInstance()->start([run, item, path, self] {
        const int code = run(item, path);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, code] {
                if (self)
                    self->onInstallerExit(code);
            },
            Qt::QueuedConnection);
    });
}

void PrerequisiteInstaller::onInstallerExit(int code)
{
    const PrerequisiteInfo &item = m_queue.first();
    // The first two groups of codes count as installed, the second also asking for a restart. The
    // third leads to the message about approving the Windows prompt, and other codes are shown to
    // the user as a number.
    switch (code) {
    case 0:
    case 1638:
        confirm();
        return;
    case 3010:
    case 1641:
        m_restartNeeded = true;
        confirm();
        return;
    case 1223:
    case 1602:
        report(
            tr("The game needs the %1. Select Play and approve the Windows prompt to install it.")
                .arg(item.displayName));
        return;
    default:
        report(
            tr("The %1 did not install (error %2). Restart your PC and select Play to try again.")
                .arg(item.displayName)
                .arg(code));
        return;
    }
}

void PrerequisiteInstaller::confirm()
{
    // A copy, because removeFirst below would destroy the element a reference points to.
    const PrerequisiteInfo item = m_queue.first();
    // The exit code alone is not enough: the runtime must also be detected, unless a restart is
    // pending. That flag lasts for the whole run, so the check is skipped for later items as well.
    if (!m_restartNeeded && !m_hooks.isInstalled(item)) {
        report(tr("The %1 installer finished, but the runtime is still missing. Restart your PC "
                  "and select Play to try again.")
                   .arg(item.displayName));
        return;
    }
    // The installer is deleted only after success. After a failure it stays cached, and the next
    // run can use it without a download once its digest has been checked again.
    QFile::remove(QDir(m_cacheDir).filePath(item.fileName));
    m_queue.removeFirst();
    installNext();
}

} // namespace ql
