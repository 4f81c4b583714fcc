// One run of the download queue in a process of its own, for the tests of interrupted installs:
// it signs in with a refresh token it is handed, installs or updates one game from the local
// service and either ends with a summary line or kills itself at a named point, as a crash or a
// power cut would stop the program.
//
//   ql_resumechild <api base> <trust key entry> <refresh token> <library> <queue.json> <app id>
//                  <install|update> [kill point]
//
// Kill points: "moved:<manifest path>" right after the commit moved that file in;
// "commit-end" right after the commit moved its last file in; "recorded" right after the
// committed build is recorded, before the job's folders are removed; "finished" as the job
// enters Finished. Output: "result finished", "result dropped" (the queue let the entry go without
// a job: nothing was left to do) or "result failed <reason>", then "moved <bytes>" (bytes of the
// files the commit moved in) and "plan <download bytes> <write bytes> <already fetched>".

#include "core/apiclient.h"
#include "core/auth.h"
#include "core/credentialstore.h"
#include "core/serviceconfig.h"
#include "core/settings.h"
#include "delivery/downloadmanager.h"
#include "platform/filesystem.h"
#include "tests/support/memoryvault.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QTimer>
#include <cstdio>
#include <memory>
#include <signal.h>
#include <unistd.h>

namespace {

// Passes every call on, counts what the commit moves in and stops the process where told.
class WatchingFileSystem final : public ql::platform::FileSystem
{
public:
    explicit WatchingFileSystem(QString installDir, QString killPoint)
        : m_system(ql::platform::createSystemFileSystem())
        , m_installDir(std::move(installDir))
        , m_killPoint(std::move(killPoint))
    {
    }

    void setFilesToMove(int count) { m_filesToMove = count; }
    qint64 movedBytes() const { return m_movedBytes; }

    bool replaceFile(const std::string &from, const std::string &to, std::string *error) override
    {
        const qint64 size = QFileInfo(QString::fromStdString(from)).size();
        if (!m_system->replaceFile(from, to, error))
            return false;
        m_movedBytes += size;
        ++m_moved;
        const QString target = QDir::fromNativeSeparators(QString::fromStdString(to));
        const QString relative = QDir(m_installDir).relativeFilePath(target);
        if (m_killPoint == QStringLiteral("moved:") + relative
            || (m_killPoint == QLatin1String("commit-end") && m_moved == m_filesToMove))
            ::kill(::getpid(), SIGKILL);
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
    QString m_installDir;
    QString m_killPoint;
    int m_filesToMove = -1;
    int m_moved = 0;
    qint64 m_movedBytes = 0;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 8) {
        std::fprintf(stderr,
                     "usage: ql_resumechild base trust token library queue app kind [kill]\n");
        return 2;
    }
    const QString base = args.at(1);
    const QString library = args.at(4);
    const qint64 appId = args.at(6).toLongLong();
    const bool update = args.at(7) == QLatin1String("update");
    const QString killPoint = args.value(8);

    QNetworkAccessManager network;
    ql::test::MemoryVault vault;
    ql::writeSecret(vault, QStringLiteral("refresh-token"), args.at(3));
    ql::Auth auth(base, &network, &vault);
    ql::ApiClient api(base, &network, &auth);
    Settings settings;
    const ServiceConfig config(base, base, args.at(2), true);
    ql::DownloadManager manager(config, &api, &settings, args.at(5));

    // The install folder is the default one for the title below.
    const QString title = QStringLiteral("Game %1").arg(appId);
    const QString installDir = QDir(library).filePath(title);
    WatchingFileSystem files(installDir, killPoint);
    manager.setFileSystem(&files);
    if (killPoint == QLatin1String("recorded"))
        manager.setRecordedObserver([] { ::kill(::getpid(), SIGKILL); });

    QPointer<ql::InstallJob> watched;
    qint64 planDownload = 0;
    qint64 planWrite = 0;
    qint64 alreadyFetched = 0;
    QObject::connect(&manager, &ql::DownloadManager::progress, &app, [&] {
        ql::InstallJob *job = manager.activeJob();
        if (!job || job == watched)
            return;
        watched = job;
        QObject::connect(
            job, &ql::InstallJob::stateChanged, &app, [&, job](ql::InstallJob::State s) {
                if (s == ql::InstallJob::Committing) {
                    files.setFilesToMove(int(job->updatePlan().filesToWrite.size()));
                    planDownload = job->downloadTotal();
                    planWrite = job->writeTotal();
                }
                if (s == ql::InstallJob::Downloading || s == ql::InstallJob::Assembling) {
                    if (planDownload == 0 && planWrite == 0)
                        alreadyFetched = job->downloaded();
                    planDownload = job->downloadTotal();
                    planWrite = job->writeTotal();
                }
                if (s == ql::InstallJob::Finished && killPoint == QLatin1String("finished"))
                    ::kill(::getpid(), SIGKILL);
            });
    });
    bool reported = false;
    const auto report = [&](const QString &result) {
        std::printf("result %s\nmoved %lld\nplan %lld %lld %lld\n", qPrintable(result),
                    static_cast<long long>(files.movedBytes()),
                    static_cast<long long>(planDownload), static_cast<long long>(planWrite),
                    static_cast<long long>(alreadyFetched));
        std::fflush(stdout);
    };
    QObject::connect(&manager, &ql::DownloadManager::installFinished, &app, [&] {
        reported = true;
        report(QStringLiteral("finished"));
        app.exit(0);
    });
    QObject::connect(&manager, &ql::DownloadManager::installFailed, &app,
                     [&](qlonglong, const QString &, const QString &, const QString &reason) {
                         reported = true;
                         report(QStringLiteral("failed ") + reason);
                         app.exit(3);
                     });

    // The queue says queueChanged before installFinished: a drop is only known once the
    // signals of the moment are through.
    bool started = false;
    QObject::connect(&manager, &ql::DownloadManager::queueChanged, &app, [&] {
        QTimer::singleShot(0, &app, [&] {
            if (started && !reported && !manager.contains(appId) && !manager.activeJob()) {
                reported = true;
                report(QStringLiteral("dropped"));
                app.exit(0);
            }
        });
    });

    auth.restoreSession();
    // Signed in once the access token is there; then the queue runs.
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        if (auth.accessTokenExpiry().isNull())
            return;
        poll.stop();
        started = true;
        manager.start();
        if (!manager.contains(appId))
            manager.enqueue(appId, title, library,
                            update ? ql::DownloadManager::Update : ql::DownloadManager::Install);
    });
    poll.start();
    return app.exec();
}
