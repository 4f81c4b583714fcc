// What a resumed install costs: a first install and an update are stopped where the issue of
// interrupted installs stopped them (the commit failing part-way on a file in use, the disk
// filling as the committed build is recorded, the download paused half-way), then run again
// over the same files. For the resumed run it prints the bytes fetched from the mirror and the
// bytes the commit moved into the install folder, against the least that the run had to fetch
// and write, worked out here from the manifests and from what is on disk (goal: 1.00).

#include "bench/common/benchkit.h"
#include "core/apiclient.h"
#include "core/auth.h"
#include "core/credentialstore.h"
#include "core/serviceconfig.h"
#include "core/settings.h"
#include "delivery/digest.h"
#include "delivery/downloadmanager.h"
#include "devservice/contentbuilder.h"
#include "devservice/httpserver.h"
#include "devservice/manifestroutes.h"
#include "devservice/mirror.h"
#include "devservice/signingkey.h"
#include "devservice/signinservice.h"
#include "platform/credentialvault.h"
#include "platform/filesystem.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <cstdio>
#include <map>
#include <memory>

namespace {

using ql::dev::ContentBuilder;
using Family = ql::dev::ManifestRoutes::Family;
// One id serves the builds, the manifest route, the queue entry and the state folders, so a run
// finds what the run before it left.
constexpr qint64 AppId = 7;

// Counts what the commit moves in; fails the replacement onto one target as a file in use does.
class CountingFileSystem final : public ql::platform::FileSystem
{
public:
    CountingFileSystem()
        : m_system(ql::platform::createSystemFileSystem())
    {
    }
    // Compared as a whole string with the `to` of each replacement, so it must use the native
    // separators that the commit passes; another spelling of the same path would not match and
    // nothing would be blocked.
    QString lockedTarget; // native path; empty: none
    // Starts at zero with each object, and runQueue makes a new one for each run, so the figure
    // never includes an earlier run.
    qint64 moved = 0;

    bool replaceFile(const std::string &from, const std::string &to, std::string *error) override
    {
        // The refusal comes before the real call, so both files stay as they were and nothing is
        // counted.
        if (!lockedTarget.isEmpty() && QString::fromStdString(to) == lockedTarget) {
            if (error)
                *error = "the file is in use by another process";
            return false;
        }
        // Read before the replacement, because a successful move leaves nothing at `from` to
        // measure. It is added only once the move has succeeded.
        const qint64 size = QFileInfo(QString::fromStdString(from)).size();
        if (!m_system->replaceFile(from, to, error))
            return false;
        moved += size;
        return true;
    }
    std::optional<std::uint64_t> freeSpace(const std::string &path) override
    {
        return m_system->freeSpace(path);
    }
    bool setExecuteBits(const std::string &path, unsigned bits, std::string *error) override
    {
        return m_system->setExecuteBits(path, bits, error);
    }

private:
    std::unique_ptr<ql::platform::FileSystem> m_system;
};

// The sign-in's refresh token, held in memory for the run.
class BenchVault final : public ql::platform::CredentialVault
{
public:
    std::optional<ql::platform::Credential> read(const std::u16string &target) override
    {
        const auto it = m_items.find(target);
        return it == m_items.end() ? std::nullopt : std::optional(it->second);
    }
    bool write(const std::u16string &target, const ql::platform::Credential &credential) override
    {
        m_items[target] = credential;
        return true;
    }
    bool remove(const std::u16string &target) override { return m_items.erase(target) > 0; }

private:
    std::map<std::u16string, ql::platform::Credential> m_items;
};

// Files of mixed sizes; variant v changes every fifth file (same size, other bytes).
ContentBuilder buildOf(qint64 buildId, double scale, int variant)
{
    ContentBuilder b(AppId, buildId);
    b.setChunkSize(1048576);
    struct Group
    {
        int count;
        qint64 size;
        const char *folder;
    };
    // At scale 1 this makes 804 files and 232 MiB, about 243 MB; the trimming below takes off some
    // 2.4 MB, which gives the 241 MB named in the help text.
    const Group groups[] = { { 4, 24 << 20, "paks" },
                             { 32, 2 << 20, "media" },
                             { 256, 256 << 10, "textures" },
                             { 512, 16 << 10, "scripts" } };
    int index = 0;
    for (const Group &g : groups) {
        // Small scales keep every group present: at 0.1 the first group works out at 0.4, is cut
        // to 0 and raised to 1, while the last one gets 51 files.
        const int count = std::max(1, int(g.count * scale));
        for (int i = 0; i < count; ++i, ++index) {
            // Seeds lie 16 apart, so a variant below 16 cannot run into the seed of the next file.
            // File 5 gets 80 for variant 0 and 81 for variant 1, while file 6 gets 96 for both.
            // The index runs on across the groups, so no two files of a build share a seed.
            const quint64 seed = quint64(index) * 16 + (index % 5 == 0 ? quint64(variant) : 0);
            // The size loses 0 to 6000 bytes depending on the index alone, never on the variant,
            // so a changed file keeps its size and only its content tells the builds apart.
            b.addGeneratedFile(QStringLiteral("%1/file%2.bin").arg(QLatin1String(g.folder)).arg(i),
                               g.size - (index % 7) * 1000, 0.5, seed);
        }
    }
    return b;
}

struct Service
{
    // The sign-in service is made before the manifest routes because they take a pointer to it,
    // and the mirror must exist before publish asks for its base URL.
    Service()
    {
        server.listen();
        signIn = std::make_unique<ql::dev::SignInService>(&server);
        routes = std::make_unique<ql::dev::ManifestRoutes>(&server, signIn.get());
        mirror = std::make_unique<ql::dev::ContentMirror>(&server, QStringLiteral("/cdn"));
        key = ql::dev::SigningKey::generate();
    }
    // Builds `b`, puts its chunks on the mirror and then sets the signed manifest as the response
    // for the app. Nothing is taken off the mirror here, so chunks of a build published earlier
    // stay on offer. main publishes each build before using it as a target or as a known build.
    void publish(ContentBuilder &b)
    {
        QString error;
        if (!b.build(&error))
            qFatal("build failed: %s", qPrintable(error));
        for (auto it = b.chunks().cbegin(); it != b.chunks().cend(); ++it)
            mirror->addChunk(it.key(), it.value());
        // The key name "ql1" has to match the one in the trust entry that runQueue gives the
        // client, as both refer to the same key pair.
        routes->setResponse(Family::Game, QString::number(AppId),
                            b.signedResponse(key, QStringLiteral("ql1"), QStringLiteral("1"),
                                             { mirror->baseUrl() }));
    }
    // Declared first and so destroyed last, since the services below are built with a pointer to
    // it.
    ql::dev::HttpServer server;
    std::unique_ptr<ql::dev::SignInService> signIn;
    std::unique_ptr<ql::dev::ManifestRoutes> routes;
    std::unique_ptr<ql::dev::ContentMirror> mirror;
    ql::dev::SigningKey key;
};

// CommitFails locks one target file, RecordFails blocks the path of manifest.json, and
// PausedHalfway pauses the queue once enough chunks have arrived. None lets the run go to its end.
enum class Stop { None, CommitFails, RecordFails, PausedHalfway };

// One queue run in this process, over the folders in dir, against the service.
struct Run
{
    bool finished = false;
    // Set only by installFailed; it stays empty when the run was paused or ran out of time.
    QString failure;
    qint64 moved = 0;
};

// Acts as a fresh start of the program: manager, sign-in and network are new each time, and the
// install is picked up from queue.json and the Library folder under `dir`. It returns when the
// install finishes, fails or is paused, or when the deadline passes.
Run runQueue(Service &service, const QString &dir, ql::DownloadManager::Kind kind, Stop stop,
             const ContentBuilder &target, int pauseAtStored = 0)
{
    const QString base = service.server.baseUrl().toString();
    QNetworkAccessManager network;
    BenchVault vault;
    // The token must be in the vault before restoreSession is called below, as that is how the run
    // signs in without a user.
    ql::writeSecret(vault, QStringLiteral("refresh-token"),
                    service.signIn->issueTokens().value(QLatin1String("refresh_token")).toString());
    ql::Auth auth(base, &network, &vault);
    ql::ApiClient api(base, &network, &auth);
    Settings settings;
    const ServiceConfig config(base, base, service.key.trustKeyEntry(QStringLiteral("ql1")), true);
    const QString library = QDir(dir).filePath(QStringLiteral("Library"));
    ql::DownloadManager manager(config, &api, &settings,
                                QDir(dir).filePath(QStringLiteral("queue.json")));
    CountingFileSystem files;
    manager.setFileSystem(&files);
    const QString title = QStringLiteral("Game");
    const QString installDir = QDir(library).filePath(title);
    const QString stateDir = ql::LibraryFolder(library).appStateDir(AppId);
    if (stop == Stop::CommitFails) {
        // A file in the middle of the build stays locked, one that every update changes (every
        // fifth file), so that the commit meets it.
        const qsizetype half = target.files().size() / 2;
        // With 804 files, half is 402, and 402 - 402 % 5 gives 400, a multiple of five and so a
        // file that differs between variants 0 and 1.
        const auto &middle = target.files().at(half - half % 5);
        files.lockedTarget = QDir::toNativeSeparators(QDir(installDir).filePath(middle.path));
    }

    Run run;
    // Becomes null when the job is deleted, so a later job that happens to get the same address is
    // still seen as new.
    QPointer<ql::InstallJob> watched;
    // The job exists only once the manager has made it, so it is picked up from the first progress
    // signal. Comparing it with `watched` connects stateChanged once per job; otherwise every
    // progress signal would add another handler.
    QObject::connect(&manager, &ql::DownloadManager::progress, [&] {
        ql::InstallJob *job = manager.activeJob();
        if (!job)
            return;
        if (job != watched) {
            watched = job;
            QObject::connect(job, &ql::InstallJob::stateChanged, [&](ql::InstallJob::State s) {
                if (s == ql::InstallJob::Committing && stop == Stop::RecordFails) {
                    // A folder in its place makes the save-file fail; the old file is put back
                    // afterwards, as a full disk leaves it.
                    const QString saved = stateDir + QStringLiteral("/manifest.json");
                    // If there is no manifest.json yet, this rename just fails and the folder is
                    // still created, so the same steps serve a first install and an update.
                    QFile::rename(saved, saved + QStringLiteral(".kept"));
                    QDir().mkpath(saved);
                }
            });
        }
        // Counts the chunks whose state byte is 2 against the number main worked out. The default
        // of 0 would pause at the first progress signal in the Downloading state, so a caller that
        // asks for this stop has to pass a count.
        if (stop == Stop::PausedHalfway && job->state() == ql::InstallJob::Downloading
            && job->chunkStates().count(char(2)) >= pauseAtStored)
            manager.pause(AppId);
    });
    bool done = false;
    QObject::connect(&manager, &ql::DownloadManager::installFinished, [&] {
        run.finished = true;
        done = true;
    });
    QObject::connect(&manager, &ql::DownloadManager::installFailed,
                     [&](qlonglong, const QString &, const QString &, const QString &reason) {
                         run.failure = reason;
                         done = true;
                     });
    // A pause ends the loop with `finished` false and no failure text, which main accepts as a
    // stopped run.
    QObject::connect(&manager, &ql::DownloadManager::queueChanged, [&] {
        if (!manager.entries().isEmpty()
            && manager.entries().first().state == ql::QueueEntry::Paused)
            done = true;
    });
    auth.restoreSession();
    // Ten minutes in all, shared by the sign-in and the install rather than granted to each.
    QDeadlineTimer deadline(600000);
    // Signing in needs the event loop, so the queue is held back until an access token with an
    // expiry has arrived.
    while (auth.accessTokenExpiry().isNull() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    manager.start();
    // After a stopped run the entry may have come back from queue.json; it is then resumed and
    // `kind` plays no part. Only an app the queue does not hold is enqueued anew.
    if (manager.contains(AppId))
        manager.resume(AppId);
    else
        manager.enqueue(AppId, title, library, kind);
    while (!done && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    run.moved = files.moved;
    // Undone only after the loop, when the record has already failed. The next run would otherwise
    // find a folder where it reads its record. Without a kept file the rename does nothing, which
    // leaves no record, as before.
    if (stop == Stop::RecordFails) {
        const QString saved = stateDir + QStringLiteral("/manifest.json");
        QDir(saved).removeRecursively();
        QFile::rename(saved + QStringLiteral(".kept"), saved);
    }
    return run;
}

// The least a resumed run must fetch and write: the target files whose bytes are not on disk
// yet, and the chunks of those that are neither in the chunk store nor in an installed file
// whose bytes are those of a known build's file at that path.
struct Least
{
    qint64 fetch = 0;
    qint64 write = 0;
};

// Has to run between the stopped and the resumed run, because it reads the state the first one
// left on disk. It collects the chunk hashes available locally, then walks the target's files and
// adds up what is still missing.
Least leastWork(const QString &dir, const ContentBuilder &target,
                const QList<const ContentBuilder *> &known)
{
    const QString library = QDir(dir).filePath(QStringLiteral("Library"));
    const QDir install(QDir(library).filePath(QStringLiteral("Game")));
    const QDir store(ql::LibraryFolder(library).chunksDir(AppId));
    QSet<QString> available;
    // A chunk's file name is taken as its hash. A file with any other name matches no chunk of the
    // target and does not alter the result.
    for (const QString &name : store.entryList(QDir::Files))
        available.insert(name);
    QHash<QString, QString> onDisk; // path to digest
    for (const ql::dev::BuiltFile &file : target.files()) {
        QString digest;
        // A file that cannot be hashed, such as one not installed yet, is left out of the map and
        // later counts as work to do.
        if (ql::sha256File(install.filePath(file.path), digest))
            onDisk.insert(file.path, digest);
    }
    for (const ContentBuilder *b : known) {
        for (const ql::dev::BuiltFile &file : b->files()) {
            // A file half-way through an update may still hold the bytes of build 1. Its digest
            // then matches that build's entry, and the chunks it shares with the target need no
            // fetching.
            if (onDisk.value(file.path) == file.sha256) {
                for (const ql::dev::BuiltChunk &chunk : file.chunks)
                    available.insert(chunk.hash);
            }
        }
    }
    Least least;
    QSet<QString> counted;
    for (const ql::dev::BuiltFile &file : target.files()) {
        if (onDisk.value(file.path) == file.sha256)
            continue;
        // The whole file counts even if a single chunk differs, because the commit replaces entire
        // files and CountingFileSystem adds up entire files.
        least.write += file.size;
        for (const ql::dev::BuiltChunk &chunk : file.chunks) {
            // A chunk used by several files is fetched once, so it is added only the first time it
            // turns up.
            if (available.contains(chunk.hash) || counted.contains(chunk.hash))
                continue;
            counted.insert(chunk.hash);
            least.fetch += chunk.csize;
        }
    }
    return least;
}

// 150 against 100 gives "1.50". With nothing needed there is no quotient: 0 done gives "1.00", and
// 500 done gives "500 B over".
QString ratio(qint64 done, qint64 least)
{
    if (least == 0)
        return done == 0 ? QStringLiteral("1.00") : QStringLiteral("%1 B over").arg(done);
    return QString::number(double(done) / double(least), 'f', 2);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Set before any run creates its settings, so that paths from QStandardPaths lead to test
    // locations and not to the user's own.
    QStandardPaths::setTestModeEnabled(true);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({ QStringLiteral("scale"),
                       QStringLiteral("Size of the build (1: about 241 MB)."),
                       QStringLiteral("scale"), QStringLiteral("1") });
    parser.process(app);
    // Text that is not a number gives 0, which buildOf turns into one file per group.
    const double scale = parser.value(QStringLiteral("scale")).toDouble();

    struct Case
    {
        const char *name;
        bool update;
        Stop stop;
    };
    const Case cases[] = {
        { "first install, commit fails part-way", false, Stop::CommitFails },
        { "first install, record write fails", false, Stop::RecordFails },
        { "first install, paused half-way", false, Stop::PausedHalfway },
        { "update, commit fails part-way, resumed onto build 3", true, Stop::CommitFails },
        { "update, record write fails", true, Stop::RecordFails },
    };
    std::printf("%-54s %12s %12s %8s %12s %12s %8s\n", "case", "fetched", "least", "ratio",
                "written", "least", "ratio");
    for (const Case &c : cases) {
        // Service and folder are new for each case, so chunks, counters and installed files of one
        // case cannot help the next.
        Service service;
        QTemporaryDir dir;
        ContentBuilder one = buildOf(1, scale, 0);
        ContentBuilder two = buildOf(2, scale, 1);
        ContentBuilder three = buildOf(3, scale, 0); // build 1's bytes again, a new build
        service.publish(one);
        // An update needs build 1 fully installed first, and build 2 is published only afterwards
        // so that this install cannot pick it up.
        if (c.update) {
            if (!runQueue(service, dir.path(), ql::DownloadManager::Install, Stop::None, one)
                     .finished)
                qFatal("the first install failed");
            service.publish(two);
        }
        const ContentBuilder &stopped = c.update ? two : one;
        // Paused half-way: every other chunk is held back by the mirror until the pause.
        int pauseAtStored = 0;
        if (c.stop == Stop::PausedHalfway) {
            ql::dev::MirrorFault hold;
            hold.stallAfter = 0;
            // Distinct chunks, so that no hash is both held back and counted. With five chunks,
            // numbers 1 and 3 are held and pauseAtStored becomes 3: the pause comes when
            // everything the mirror lets through has been stored.
            const QList<ql::dev::BuiltChunk> chunks = stopped.distinctChunks();
            for (qsizetype i = 0; i < chunks.size(); ++i) {
                if (i % 2 == 1)
                    service.mirror->setFault(chunks.at(i).hash, hold);
                else
                    ++pauseAtStored;
            }
        }
        const Run first
            = runQueue(service, dir.path(),
                       c.update ? ql::DownloadManager::Update : ql::DownloadManager::Install,
                       c.stop, stopped, pauseAtStored);
        // The resumed run needs the held chunks too; with the faults left in place it would stall
        // on them.
        service.mirror->clearFaults();
        if (first.finished)
            qFatal("%s: the run was not stopped", c.name);
        // Here build 2 is partly committed when build 3 arrives with the bytes of build 1. Files
        // the commit had not reached already match the new target, so only those it had replaced
        // are left to write.
        const bool ontoThree = c.update && c.stop == Stop::CommitFails;
        if (ontoThree)
            service.publish(three);
        const ContentBuilder &target = ontoThree ? three : stopped;
        QList<const ContentBuilder *> known { &target };
        if (c.update)
            known.append(&one);
        const Least least = leastWork(dir.path(), target, known);
        // Drops what the earlier runs fetched, so bytesServed below covers the resumed run alone.
        service.mirror->resetCounters();
        const Run resumed
            = runQueue(service, dir.path(),
                       c.update ? ql::DownloadManager::Update : ql::DownloadManager::Install,
                       Stop::None, target);
        if (!resumed.finished)
            qFatal("%s: the resumed run failed: %s", c.name, qPrintable(resumed.failure));
        const qint64 fetched = service.mirror->bytesServed();
        std::printf("%-54s %12lld %12lld %8s %12lld %12lld %8s\n", c.name,
                    static_cast<long long>(fetched), static_cast<long long>(least.fetch),
                    qPrintable(ratio(fetched, least.fetch)), static_cast<long long>(resumed.moved),
                    static_cast<long long>(least.write),
                    qPrintable(ratio(resumed.moved, least.write)));
        // Shows each row as soon as its case ends, and keeps it from being lost in the buffer if a
        // later case ends the program through qFatal.
        std::fflush(stdout);
    }
    return 0;
}
