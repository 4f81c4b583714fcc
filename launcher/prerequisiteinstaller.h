#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>

class QNetworkAccessManager;

namespace ql::platform {
class Registry;
}

namespace ql {

class FileDownload;

// One runtime a game may need, as the launcher knows it.
struct PrerequisiteInfo
{
    QString id; // as manifests name it; compared exactly
    QString displayName; // shown as %1 in user messages
    QString fileName; // the installer's name on the mirrors and in the cache folder
    QString sha256; // expected digest of the installer, 64 lower-case hex
    qint64 size = 0; // expected size of the installer in bytes
    int major = 0; // lowest acceptable installed version
    int minor = 0;
    int build = 0;
    int rbld = 0;
};

// The two platform-bound steps, replaceable so the logic runs without Windows.
struct PrerequisiteHooks
{
    // Whether the prerequisite is present at its required version or a later one.
    std::function<bool(const PrerequisiteInfo &)> isInstalled;
    // Runs the verified installer and returns its exit code, or a code of its own when the
    // installer did not get to run. Called on a pool thread.
    std::function<int(const PrerequisiteInfo &, const QString &path)> run;
};

// The built-in table: built once, safely against concurrent first use.
const QList<PrerequisiteInfo> &knownPrerequisites();
// The table row with this id, or null.
const PrerequisiteInfo *findPrerequisite(const QString &id);
// The table rows of `ids`, in their order, that `hooks.isInstalled` reports missing; unknown
// ids are skipped, an id listed twice gives two entries.
QList<PrerequisiteInfo> missingPrerequisites(const QStringList &ids,
                                             const PrerequisiteHooks &hooks);
// The default hooks: the runtime's registry values and an elevated run.
PrerequisiteHooks defaultPrerequisiteHooks();

// The default `isInstalled`: the runtime's values in the 64-bit registry view.
bool isVcRuntimeInstalled(const PrerequisiteInfo &info);
// The same check against a given registry (for tests and other views).
bool isVcRuntimeInstalledIn(platform::Registry &registry, const PrerequisiteInfo &info);
// The default `run`: holds the file against changes, checks its digest again, then runs it
// elevated with "/install /quiet /norestart" and waits. -1 when the file cannot be held, read
// or does not match. Blocks: pool threads only.
int runElevatedInstaller(const PrerequisiteInfo &info, const QString &path);

// Downloads, checks and runs the installers of missing prerequisites, one after another, and
// reports the outcome of the whole run once through `finished`. One object serves one `install`
// call. GUI thread, except the installer runs, which happen on the global thread pool.
class PrerequisiteInstaller : public QObject
{
    Q_OBJECT

public:
    PrerequisiteInstaller(QNetworkAccessManager *network, const QStringList &mirrors,
                          const QString &cacheDir, const PrerequisiteHooks &hooks,
                          QObject *parent = nullptr);
    ~PrerequisiteInstaller() override;

    // Starts the run and returns at once.
    void install(const QList<PrerequisiteInfo> &items);

signals:
    // Once per run: ok with an empty message, or a user sentence and restartNeeded false.
    void finished(bool ok, const QString &message, bool restartNeeded);

private:
    void report(const QString &message);
    void installNext();
    void download();
    void onDownloadFinished(bool ok);
    void runInstaller(const QString &path);
    void onInstallerExit(int code);
    void confirm();

    QNetworkAccessManager *m_network;
    QStringList m_mirrors;
    QString m_cacheDir;
    PrerequisiteHooks m_hooks;
    QList<PrerequisiteInfo> m_queue;
    int m_mirrorIndex = 0;
    bool m_restartNeeded = false;
    bool m_finishedEmitted = false;
    QPointer<FileDownload> m_download;
};

} // namespace ql
