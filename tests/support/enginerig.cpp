/*
 * Runs the engine lines against a local service, with a registry, a desktop and folders of the
 * test's own. A test lays down installs or registry entries and calls make(), which has to come
 * before refreshNow() because that uses the object made. Editors are real processes steered
 * through files: a start shows in the program file becoming locked, and a stop is asked for by a
 * quit file beside it.
 */
#include "tests/support/enginerig.h"

#include "delivery/libraryfolder.h"
#include "engine/enginelibrary.h"
#include "platform/posix/posixregistry.h"
#include "platform/process.h"
#include "tests/support/files.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

namespace enginetest {

QString editorProgram()
{
    // The build supplies the path as a macro, which must expand to a string literal for
    // QStringLiteral to accept it.
    return QStringLiteral(QL_TEST_EDITOR);
}

EngineRig::EngineRig()
    : catalogue(&queue.server)
{
    // The library is set before makeManager(), so the manager is made with it in place.
    queue.settings.libraries = { queue.library };
    registry = ql::platform::createRegistryAt(registryDir.path().toStdString());
    catalogue.setAppId(EngineAppId);
    queue.makeManager();
}

EngineRig::~EngineRig()
{
    // A copy, because quitEditor() removes entries from startedEditors while this loop runs.
    const QStringList editors = startedEditors;
    for (const QString &exe : editors)
        quitEditor(exe);
    engine.reset();
}

EngineLibrary *EngineRig::make()
{
    // Ends the old object first; the assignment below would otherwise build the new one while the
    // old still used the same manager and settings.
    engine.reset();
    EngineEnvironment environment;
    environment.registry = registry.get();
    environment.desktop = &desktop;
    environment.siteHost = QStringLiteral("engine.example");
    // The tests poll themselves; the timer must not add polls of its own.
    environment.pollInterval = 3600000;
    environment.pollAfterStart = 20;
    // Handed over here, so a test sets fileClock before it calls make().
    environment.fileClock = fileClock;
    LibraryHooks hooks { [this] { ++saves; },
                         [this](const QString &text) {
                             notices.append(text);
                         } };
    engine = std::make_unique<EngineLibrary>(queue.config, queue.api.get(), queue.manager.get(),
                                             &queue.settings, hooks, nullptr, environment);
    return engine.get();
}

bool EngineRig::refreshNow()
{
    QSignalSpy changed(engine.get(), &EngineLibrary::linesChanged);
    engine->refresh();
    // True means that loading ended within 10 s, not that it brought anything.
    return QTest::qWaitFor([&] { return !engine->loading(); }, 10000);
}

ql::dev::ContentBuilder EngineRig::editorBuild(qint64 buildId, const QString &args)
{
    ql::dev::ContentBuilder builder(EngineAppId, buildId);
    builder.setChunkSize(1048576);
    builder.addFileFrom(QStringLiteral("QuorEngine.exe"), editorProgram());
    // The only file content that depends on the build id, so builds 1 and 2 share the editor's
    // bytes and differ in this small file.
    builder.addFile(QStringLiteral("Engine/version.txt"), QByteArray::number(buildId));
    builder.addLaunch(QStringLiteral("QuorEngine"), QStringLiteral("QuorEngine.exe"), args);
    return builder;
}

QString EngineRig::install(const QString &line, bool installed, qint64 buildId,
                           const QString &version, bool manifest, const QString &args,
                           const QString &library)
{
    const ql::LibraryFolder folder(library.isEmpty() ? queue.library : library);
    const QString installDir
        = QDir(folder.root).filePath(QStringLiteral("QuorEngine %1").arg(line));
    ql::dev::ContentBuilder builder = editorBuild(buildId, args);
    QString error;
    // The tree is written only after a successful build; when either fails, the caller gets a null
    // string instead of a folder.
    if (!builder.build(&error) || !builder.writeTree(installDir, &error)) {
        qWarning("cannot lay down the install: %s", qPrintable(error));
        return QString();
    }
    ql::InstallRecord record;
    record.appId = EngineAppId;
    record.slot = line;
    record.title = QStringLiteral("QuorEngine %1").arg(line);
    record.installDir = installDir;
    record.buildId = buildId;
    // Without a version, line "5.3" is labelled "5.3.0".
    record.versionLabel = version.isEmpty() ? line + QStringLiteral(".0") : version;
    // With false, the files are all there but the record calls the install unfinished.
    record.installed = installed;
    folder.saveInstallRecord(record);
    if (manifest) {
        const QByteArray response
            = builder.signedResponse(queue.key, QStringLiteral("ql1"), record.versionLabel);
        const std::optional<ql::SignedManifest> signedManifest
            = ql::parseSignedManifest(QJsonDocument::fromJson(response).object());
        // The lines share one app id, so the line has to go along to say whose manifest this is,
        // as the record's slot does.
        folder.saveSignedManifest(EngineAppId, *signedManifest, &error, line);
    }
    return installDir;
}

// "64" and "32" choose that view of the machine's hive, "native" the user's hive in the default
// view. The key is fixed, so a second call for the same root overwrites the first entry.
void EngineRig::addCopy(const QString &root, const QString &version, const QString &location,
                        const QString &uninstall)
{
    using ql::platform::RegistryRoot;
    using ql::platform::RegistryView;
    const RegistryView view = root == QLatin1String("64") ? RegistryView::View64
        : root == QLatin1String("32")                     ? RegistryView::View32
                                                          : RegistryView::Default;
    const RegistryRoot hive
        = root == QLatin1String("native") ? RegistryRoot::CurrentUser : RegistryRoot::LocalMachine;
    const std::u16string key = u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{"
                               u"0D5B7A91-4C3E-4F28-A6B1-7E9C2D4F6A13}_is1";
    registry->writeString(hive, view, key, u"DisplayVersion", version.toStdU16String());
    registry->writeString(hive, view, key, u"InstallLocation", location.toStdU16String());
    // Tests for null, not empty: by default no value is written, and one from an earlier call
    // stays.
    if (!uninstall.isNull())
        registry->writeString(hive, view, key, u"UninstallString", uninstall.toStdU16String());
}

QString EngineRig::copyFolder(const QString &name)
{
    const QString folder = queue.dir.filePath(QStringLiteral("Copies/") + name);
    QDir().mkpath(folder);
    // copy() doesn't overwrite, so a second call with the same name keeps the program file already
    // there.
    QFile::copy(editorProgram(), folder + QStringLiteral("/QuorEngine.exe"));
    QFile::setPermissions(folder + QStringLiteral("/QuorEngine.exe"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return folder;
}

bool EngineRig::startEditor(const QString &exe)
{
    const QString folder = QFileInfo(exe).absolutePath();
    // A quit file left over from before would tell the new editor to end.
    QFile::remove(folder + QStringLiteral("/QuorEngine.quit"));
    if (!ql::platform::startDetached(exe.toStdString(), {}, folder.toStdString()))
        return false;
    // Noted before the wait, so the destructor also quits an editor that was not seen running in
    // time.
    startedEditors.append(exe);
    return QTest::qWaitFor([&] { return isExeLocked(exe); }, 10000);
}

bool EngineRig::quitEditor(const QString &exe)
{
    const QString folder = QFileInfo(exe).absolutePath();
    // The file is empty, as its presence is the signal. It stays until the wait is over, so the
    // editor has time to notice it.
    ql::test::writeFile(folder + QStringLiteral("/QuorEngine.quit"), QByteArray());
    const bool ended = QTest::qWaitFor([&] { return !isExeLocked(exe); }, 10000);
    QFile::remove(folder + QStringLiteral("/QuorEngine.quit"));
    // Forgotten even after a timeout, so the destructor doesn't wait for the same editor again.
    startedEditors.removeAll(exe);
    return ended;
}

} // namespace enginetest
