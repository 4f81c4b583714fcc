// How long the engine hub holds the GUI thread in its two recurring pieces of work:
// ProjectLibrary::refresh over 2000 project folders (run every 4000 ms while the projects view
// shows), and EngineLibrary::poll with 10 installed editor lines and 3 engine copies (every
// 2000 ms). The refresh's budget is one frame, 16 ms, the poll's 50 ms. The refresh scans on the
// pool and applies its result on the GUI thread: its GUI-thread part is the start of the scan plus
// the rebuild of the maps, which keeps the rows of unchanged projects; the rebuild that makes every
// row anew, the scan itself (on the pool) and the whole refresh done in one piece are printed
// beside it.
// References, measured in the same run on the same files: the bare file work of the scan (list
// the folders, read every project file whole) and of the poll (read the 10 install records, open
// the 10 program files).

#include "bench/common/benchkit.h"
#include "core/serviceconfig.h"
#include "core/settings.h"
#include "delivery/libraryfolder.h"
#include "engine/enginelibrary.h"
#include "engine/projectlibrary.h"
#include "platform/posix/posixregistry.h"
#include "platform/registry.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>

namespace {

constexpr int ProjectCount = 2000;
constexpr int LineCount = 10;
constexpr qint64 EngineAppId = 9000;

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

template<typename Work> double bestMs(int runs, Work work)
{
    double best = 1e18;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        work();
        best = std::min(best, timer.nsecsElapsed() / 1e6);
    }
    return best;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption dataOption(QStringLiteral("data"), QStringLiteral("Data folder."),
                                        QStringLiteral("DIR"),
                                        QStringLiteral("/tmp/ql-bench-projects"));
    const QCommandLineOption runsOption(QStringLiteral("runs"),
                                        QStringLiteral("Timed runs (the best counts)."),
                                        QStringLiteral("N"), QStringLiteral("20"));
    parser.addOption(dataOption);
    parser.addOption(runsOption);
    parser.process(app);
    const QString data = parser.value(dataOption);
    const int runs = std::max(1, parser.value(runsOption).toInt());
    if (!bench::claimDataFolder(data))
        return 1;

    // The workspace: 2000 project folders, each with its project file and a picture for every
    // fourth, as the editor leaves them.
    const QString documents = data + QStringLiteral("/Documents");
    const QString projectsRoot = documents + QStringLiteral("/QuorEngine/MyProjects");
    for (int i = 0; i < ProjectCount; ++i) {
        const QString name = QStringLiteral("Project%1").arg(i, 4, 10, QLatin1Char('0'));
        const QJsonObject project {
            { QStringLiteral("name"), name },
            { QStringLiteral("engineVersion"), QStringLiteral("1.%1.2").arg(i % LineCount) },
            { QStringLiteral("scenes"), QStringLiteral("Scenes/Main.scene") }
        };
        writeFile(projectsRoot + u'/' + name + u'/' + name + QStringLiteral(".quorproj"),
                  QJsonDocument(project).toJson());
        if (i % 4 == 0)
            writeFile(projectsRoot + u'/' + name + QStringLiteral("/Thumbnail.png"),
                      QByteArray(2048, 'p'));
    }

    // Ten installed editor lines in one library folder, three engine copies in the registry.
    Settings settings;
    settings.libraries = { data + QStringLiteral("/Library") };
    settings.engineFileAssociation = false;
    const ql::LibraryFolder library(settings.libraries.first());
    QStringList programs;
    for (int i = 0; i < LineCount; ++i) {
        ql::InstallRecord record;
        record.appId = EngineAppId;
        record.slot = QStringLiteral("1.%1").arg(i);
        record.title = QStringLiteral("QuorEngine ") + record.slot;
        record.installDir = library.root + QStringLiteral("/QuorEngine ") + record.slot;
        record.buildId = 100 + i;
        record.versionLabel = record.slot + QStringLiteral(".2");
        record.installed = true;
        library.saveInstallRecord(record);
        programs.append(record.installDir + QStringLiteral("/QuorEngine.exe"));
        writeFile(programs.last(), QByteArray(65536, 'e'));
    }
    const std::unique_ptr<ql::platform::Registry> registry
        = ql::platform::createRegistryAt((data + QStringLiteral("/registry")).toStdString());
    const QStringList roots = uninstallRegistryRoots();
    for (int i = 0; i < 3; ++i) {
        const QString folder = data + QStringLiteral("/Copies/2.%1").arg(i);
        writeFile(folder + QStringLiteral("/QuorEngine.exe"), QByteArray(65536, 'c'));
        const auto hive = i == 0 ? ql::platform::RegistryRoot::CurrentUser
                                 : ql::platform::RegistryRoot::LocalMachine;
        const auto view
            = i == 2 ? ql::platform::RegistryView::View32 : ql::platform::RegistryView::Default;
        const std::u16string key = u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{"
                                   u"0D5B7A91-4C3E-4F28-A6B1-7E9C2D4F6A13}_is1";
        registry->writeString(hive, view, key, u"DisplayVersion",
                              QStringLiteral("2.%1.0").arg(i).toStdU16String());
        registry->writeString(hive, view, key, u"InstallLocation", folder.toStdU16String());
    }

    EngineEnvironment engineEnvironment;
    engineEnvironment.registry = registry.get();
    engineEnvironment.pollInterval = 3600000;
    EngineLibrary engine(ServiceConfig(), nullptr, nullptr, &settings, LibraryHooks {}, nullptr,
                         engineEnvironment);
    ProjectEnvironment projectEnvironment;
    projectEnvironment.registry = registry.get();
    projectEnvironment.documentsFolder = documents;
    projectEnvironment.classesRoot = QStringLiteral("Software\\QuorLaunchBench\\Classes");
    ProjectLibrary projects(&engine, &settings, LibraryHooks {}, nullptr, projectEnvironment);
    const auto settle = [&] {
        while (projects.refreshing())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    };
    settle();
    if (projects.projects().size() != ProjectCount) {
        std::fprintf(stderr, "bench_projects: found %lld projects, expected %d\n",
                     static_cast<long long>(projects.projects().size()), ProjectCount);
        return 1;
    }

    const double startMs = bestMs(runs, [&] {
        projects.refresh();
        settle();
    });
    double callMs = 1e18;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        projects.refresh();
        callMs = std::min(callMs, timer.nsecsElapsed() / 1e6);
        settle();
    }
    const double rebuildMs = bestMs(runs, [&] { projects.rebuildProjects(); });
    // The worst case: something every row depends on changed (here the single files, which
    // decide "removable"), so every row is made anew.
    bool toggle = false;
    const double remakeMs = bestMs(runs, [&] {
        toggle = !toggle;
        settings.engineProjectFiles = toggle
            ? QStringList { QDir(data).filePath(QStringLiteral("elsewhere.quorproj")) }
            : QStringList();
        projects.rebuildProjects();
    });
    settings.engineProjectFiles.clear();
    projects.rebuildProjects();
    const double guiMs = callMs + rebuildMs;
    const double scanMs = bestMs(runs, [&] { (void)scanProjects(projects.projectFolders(), {}); });
    const double refreshMs = scanMs + rebuildMs;
    const double bareMs = bestMs(runs, [&] {
        const QDir root(projectsRoot);
        qint64 bytes = 0;
        for (const QString &folder : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const QDir dir(root.filePath(folder));
            for (const QString &file :
                 dir.entryList({ QStringLiteral("*.quorproj") }, QDir::Files)) {
                QFile f(dir.filePath(file));
                if (f.open(QIODevice::ReadOnly))
                    bytes += f.readAll().size();
            }
        }
        if (bytes == 0)
            std::fprintf(stderr, "nothing read\n");
    });

    const double pollMs = bestMs(runs, [&] { engine.poll(); });
    const double pollBareMs = bestMs(runs, [&] {
        (void)ql::listInstallRecords(settings.libraries.first());
        for (const QString &program : std::as_const(programs)) {
            QFile f(program);
            if (f.open(QIODevice::ReadWrite))
                f.close();
        }
    });

    std::printf("ProjectLibrary::refresh, %d project folders: %.2f ms on the GUI thread (budget 16 "
                "ms): %.2f ms to "
                "start the scan, %.2f ms to rebuild the maps\n",
                ProjectCount, guiMs, callMs, rebuildMs);
    std::printf("  the scan on the pool: %.1f ms; from refresh() to the applied list: %.1f ms; all "
                "of it on one thread "
                "would be %.1f ms\n",
                scanMs, startMs, refreshMs);
    std::printf(
        "  a rebuild that makes every row anew (what every row depends on changed): %.2f ms "
        "(budget 16 ms)\n",
        remakeMs);
    std::printf("  bare listing and reading: %.1f ms; ratio scan/bare %.2f\n", bareMs,
                scanMs / bareMs);
    std::printf("EngineLibrary::poll, %d installed lines and 3 engine copies: %.2f ms on the GUI "
                "thread (budget 50 ms)\n",
                LineCount, pollMs);
    std::printf("  bare record reads and program opens: %.2f ms; ratio poll/bare %.2f\n",
                pollBareMs, pollMs / pollBareMs);
    QDir(data).removeRecursively();
    return 0;
}
