// How long the controller holds the GUI thread to rebuild its library list: 500 owned games, of
// which 400 are installed, spread over 3 library folders (every game is looked up in each folder
// until its record is found, as the list is built); and a whole queue change, which rebuilds the
// engine hub's lists too. The reference, measured in the same run: one read of all the records of
// the 3 folders (listInstallRecords), the least any rebuild that reads every record has to do.

#include "bench/common/benchkit.h"
#include "delivery/downloadmanager.h"
#include "delivery/libraryfolder.h"
#include "engine/installrecordcache.h"
#include "launcher/appcontroller.h"
#include "platform/credentialvault.h"
#include "platform/posix/posixregistry.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QThread>
#include <cstdio>
#include <limits>

namespace {

constexpr int Games = 500;
constexpr int Installed = 400;
constexpr int Folders = 3;

// The controller never signs in here, so no credential is ever read.
class NoVault final : public ql::platform::CredentialVault
{
public:
    std::optional<ql::platform::Credential> read(const std::u16string &) override { return {}; }
    bool write(const std::u16string &, const ql::platform::Credential &) override { return false; }
    bool remove(const std::u16string &) override { return false; }
};

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption({ QStringLiteral("data"), QStringLiteral("Data folder."),
                       QStringLiteral("path"), QStringLiteral("/tmp/ql-bench-library") });
    parser.addOption({ QStringLiteral("runs"), QStringLiteral("Timed runs."), QStringLiteral("n"),
                       QStringLiteral("20") });
    parser.process(app);
    const QString data = parser.value(QStringLiteral("data"));
    const int runs = std::max(1, parser.value(QStringLiteral("runs")).toInt());
    if (!bench::claimDataFolder(data))
        return 1;

    const QDir root(data);
    Settings settings;
    for (int f = 0; f < Folders; ++f)
        settings.libraries.append(root.filePath(QStringLiteral("Library%1").arg(f)));
    QJsonArray library;
    for (int i = 0; i < Games; ++i) {
        const qint64 appId = 1000 + i;
        const QString title = QStringLiteral("Game %1").arg(i);
        library.append(QJsonObject {
            { QStringLiteral("app"),
              QJsonObject { { QStringLiteral("id"), appId },
                            { QStringLiteral("title"), title },
                            { QStringLiteral("developer"), QStringLiteral("Studio") },
                            { QStringLiteral("tags"), QJsonArray { QStringLiteral("action") } } } },
            { QStringLiteral("source"), QStringLiteral("purchase") },
            { QStringLiteral("playtimeSeconds"), i * 60 },
            { QStringLiteral("latest"),
              QJsonObject { { QStringLiteral("buildId"), 2 },
                            { QStringLiteral("totalSize"), 1 << 30 },
                            { QStringLiteral("versionLabel"), QStringLiteral("2.0") } } } });
        if (i < Installed) {
            ql::InstallRecord record;
            record.appId = appId;
            record.title = title;
            const QString folder = settings.libraries.at(i % Folders);
            record.installDir = QDir(folder).filePath(title);
            record.buildId = 1 + i % 2;
            record.versionLabel = QStringLiteral("1.0");
            record.installed = true;
            if (!ql::LibraryFolder(folder).saveInstallRecord(record)) {
                std::fprintf(stderr, "cannot write the records\n");
                return 1;
            }
        }
    }
    QElapsedTimer sinceWritten;
    sinceWritten.start();
    const QString state = root.filePath(QStringLiteral("state"));
    settings.save(QDir(state).filePath(QStringLiteral("settings.json")));
    writeFile(QDir(state).filePath(QStringLiteral("library.json")),
              QJsonDocument(library).toJson(QJsonDocument::Compact));

    ControllerEnvironment env;
    env.config = ServiceConfig(QStringLiteral("http://127.0.0.1:9"),
                               QStringLiteral("http://127.0.0.1:9"), QString(), true);
    env.stateFolder = state;
    env.vault = std::make_shared<NoVault>();
    env.registry = std::shared_ptr<ql::platform::Registry>(
        ql::platform::createRegistryAt(root.filePath(QStringLiteral("registry")).toStdString()));
    env.documentsFolder = root.filePath(QStringLiteral("Documents"));
    env.trayNotifier = [](const QString &, const QString &) {
    };
    int result = 0;
    {
        AppController controller(env);
        if (controller.library().size() != Games) {
            std::fprintf(stderr, "the library holds %lld games, not %d\n",
                         static_cast<long long>(controller.library().size()), Games);
            result = 1;
        }
        int changed = 0;
        QObject::connect(&controller, &AppController::libraryChanged, [&] { ++changed; });
        // Records written a moment ago may still change without their file stamps showing it
        // (a coarse file system clock), so every list reads each of them again at every
        // rebuild, as it does at the first look at a library: the most a queue change costs.
        double freshBest = std::numeric_limits<double>::max();
        for (int r = 0; r < runs; ++r) {
            QElapsedTimer timer;
            timer.start();
            emit controller.downloadManager()->queueChanged();
            freshBest = std::min(freshBest, bench::seconds(timer));
        }
        const bool freshInTime = sinceWritten.nsecsElapsed() < InstallRecordCache::SettleNs;
        // Then a library at rest, as it is between installs: its records were written long
        // before, and only a record whose stamp changed is read again.
        QThread::msleep(std::max<qint64>(
            0, InstallRecordCache::SettleNs / 1000000 + 100 - sinceWritten.elapsed()));
        emit controller.downloadManager()->queueChanged();

        // A finished download of no known kind rebuilds the library list and nothing else.
        double best = std::numeric_limits<double>::max();
        for (int r = 0; r < runs; ++r) {
            QElapsedTimer timer;
            timer.start();
            emit controller.downloadManager()->installFinished(0, QString(), QString(),
                                                               ql::DownloadManager::Kind(3));
            best = std::min(best, bench::seconds(timer));
        }
        // A queue change, as the program sees one on every change of the queue: the library
        // list, the queue view and the engine hub's own lists are rebuilt inside the signal.
        double queueBest = std::numeric_limits<double>::max();
        for (int r = 0; r < runs; ++r) {
            QElapsedTimer timer;
            timer.start();
            emit controller.downloadManager()->queueChanged();
            queueBest = std::min(queueBest, bench::seconds(timer));
        }
        if (changed != 3 * runs + 1)
            result = 1;

        double reference = std::numeric_limits<double>::max();
        qsizetype records = 0;
        for (int r = 0; r < runs; ++r) {
            QElapsedTimer timer;
            timer.start();
            records = 0;
            for (const QString &folder : std::as_const(settings.libraries))
                records += ql::listInstallRecords(folder).size();
            reference = std::min(reference, bench::seconds(timer));
        }
        std::printf("library rebuild, %d games (%d installed) in %d folders: %.2f ms on the GUI "
                    "thread (best of %d)\n",
                    Games, Installed, Folders, best * 1000, runs);
        std::printf("a whole queue change (library list, queue view, engine hub lists): %.2f ms\n",
                    queueBest * 1000);
        std::printf("a whole queue change that reads every record again (records just written): "
                    "%.2f ms%s\n",
                    freshBest * 1000,
                    freshInTime ? "" : " (some runs came after the records had settled)");
        std::printf("reference, one read of the %lld records: %.2f ms\n",
                    static_cast<long long>(records), reference * 1000);
        std::printf("ratio: %.2f (rebuild / one read of the records)\n", best / reference);
    }
    QDir(data).removeRecursively();
    return result;
}
