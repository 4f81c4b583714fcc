#pragma once

#include "core/serviceconfig.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVersionNumber>
#include <functional>

class QNetworkAccessManager;

namespace ql {

class ApiClient;
struct ApiResponse;
class FileDownload;

// The platform-bound steps of a launcher update, replaceable so the logic runs without Windows.
struct SelfUpdateHooks
{
    // Whether the file is a genuine setup of that version; on false the reason is set. May be
    // called on a pool thread and may take a while.
    std::function<bool(const QString &path, const QString &version, QString *reason)> verify;
    // Starts the program detached; whether it started.
    std::function<bool(const QString &program, const QStringList &arguments)> launch;
};

// Launcher versions: one to four dot-separated parts of one to six digits. On true the
// normalised number (trailing zero parts dropped) is written to `number` when given.
bool parseLauncherVersion(const QString &text, QVersionNumber *number = nullptr);
// Negative, zero or positive; a text that does not parse sorts below every one that does.
int compareLauncherVersions(const QString &a, const QString &b);

// Finds, downloads and checks newer setups of the launcher and hands a ready one to its setup
// program. Everything runs on the GUI thread except digest and verification work, which runs
// on the global thread pool.
class SelfUpdater : public QObject
{
    Q_OBJECT

public:
    enum State { Idle = 0, Checking = 1, Downloading = 2, Ready = 3 };
    Q_ENUM(State)

    static constexpr qint64 MaxSetupSize = 536870912;

    SelfUpdater(ApiClient *api, QNetworkAccessManager *network, const ServiceConfig &config,
                const QString &currentVersion, const QString &setupDir, const QString &stateDir,
                const SelfUpdateHooks &hooks, QObject *parent = nullptr);
    ~SelfUpdater() override;

    // Asks the service for the latest release; ignored while Checking or Downloading.
    void check();
    // Verifies the ready setup again, holding it against changes until it has started, and
    // starts it: mode 0 restarts and shows the launcher, 1 restarts it minimized, any other
    // value does not restart it. False when not Ready, when the check fails or the start fails.
    bool apply(int mode);
    // Makes the newest acceptable setup already in the setup folder Ready when it verifies.
    bool resumeDownloaded();
    // Copies the failed version into the skip file, leaving the failed-version file in place.
    void carryFailedVersion();
    // Consumes the failed-version file; the failed version or an empty text.
    QString takeFailedVersion();

    int state() const { return m_state; }
    QString latestVersion() const { return m_latestVersion; }
    QString currentVersion() const { return m_currentVersion; }
    QString notes() const { return m_notes; }

    QString setupFilePath(const QString &version) const;
    QString skipFilePath() const;
    QString failedFilePath() const;
    QString skippedVersion() const;

signals:
    void stateChanged();

private:
    void setState(int state);
    void onLatest(const ApiResponse &reply);
    void download();
    void onDownloadFinished(bool ok);
    void checkExistingInBackground(const QString &path);
    void verifyInBackground(const QString &path);
    void onVerified(bool ok, const QString &path, const QString &reason);
    // After a failed attempt: back to the setup that is still ready, else Idle.
    void fallBack();
    void reject(const QString &path, const QString &reason);
    void removeOtherSetups();
    void writeSkipFile(const QString &text);

    ApiClient *m_api;
    QNetworkAccessManager *m_network;
    ServiceConfig m_config;
    QString m_currentVersion;
    QString m_setupDir;
    QString m_stateDir;
    SelfUpdateHooks m_hooks;
    int m_state = Idle;
    QString m_latestVersion;
    QString m_notes;
    QString m_sha256;
    qint64 m_size = 0;
    QStringList m_urls;
    int m_urlIndex = 0;
    // The version whose verified setup lies ready while a newer one is being fetched.
    QString m_readyVersion;
    // The digest of the ready setup when it was downloaded in this run (empty when it was found
    // on disk at start), so that a setup refused at `apply` is not fetched again either.
    QString m_readySha256;
    // Offers ("version sha256") whose setup was rejected in this run: not fetched again.
    QSet<QString> m_rejectedOffers;
    QPointer<FileDownload> m_download;
};

} // namespace ql
