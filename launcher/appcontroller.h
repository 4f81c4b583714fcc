#pragma once

#include "core/replyorder.h"
#include "core/serviceconfig.h"
#include "core/settings.h"
#include "delivery/downloadmanager.h"
#include "delivery/libraryfolder.h"
#include "engine/installrecordcache.h"
#include "launcher/controllerenvironment.h"
#include "launcher/prerequisiteinstaller.h"

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <optional>

class QSystemTrayIcon;
class QTimer;
class EngineLibrary;
class ProjectLibrary;
class SampleLibrary;
class PackLibrary;
class LearnFeed;

namespace ql {
class ApiClient;
class Auth;
class GameRunner;
class SelfUpdater;
struct ApiResponse;
struct Manifest;
} // namespace ql

// The one object behind the player half of the window, registered for QML as the singleton
// `App`. It owns the service configuration, the network access manager, the settings record and,
// as children, every service and library object of the program; it turns their signals and the
// service's replies into properties and keeps the one notice line the user sees. GUI thread only.
//
// The QML contract below is kept in one order on purpose: the window and its tests read the
// meta-object, so signals, invokables and properties are declared exactly in the order the
// window's contract lists them.
class AppController : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int authState READ authState NOTIFY authChanged)
    Q_PROPERTY(QString account READ account NOTIFY authChanged)
    Q_PROPERTY(bool online READ online NOTIFY onlineChanged)
    Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)
    Q_PROPERTY(qlonglong purchaseAppId READ purchaseAppId NOTIFY purchaseChanged)
    Q_PROPERTY(QString purchaseState READ purchaseState NOTIFY purchaseChanged)
    Q_PROPERTY(QVariantList orders READ orders NOTIFY ordersChanged)
    Q_PROPERTY(QVariantMap subscriptionOffer READ subscriptionOffer NOTIFY subscriptionChanged)
    Q_PROPERTY(QVariantMap subscription READ subscription NOTIFY subscriptionChanged)
    Q_PROPERTY(bool subscribing READ subscribing NOTIFY subscriptionChanged)
    Q_PROPERTY(QVariantList library READ library NOTIFY libraryChanged)
    Q_PROPERTY(QVariantList store READ store NOTIFY storeChanged)
    Q_PROPERTY(bool storeLoading READ storeLoading NOTIFY storeChanged)
    Q_PROPERTY(QVariantMap appDetail READ appDetail NOTIFY appDetailChanged)
    Q_PROPERTY(bool appDetailFailed READ appDetailFailed NOTIFY appDetailChanged)
    Q_PROPERTY(QVariantList queue READ queue NOTIFY queueChanged)
    Q_PROPERTY(QVariantMap active READ active NOTIFY activeChanged)
    Q_PROPERTY(QByteArray activeChunks READ activeChunks NOTIFY activeChanged)
    Q_PROPERTY(QStringList libraries READ libraries NOTIFY settingsChanged)
    Q_PROPERTY(int connections READ connections WRITE setConnections NOTIFY settingsChanged)
    Q_PROPERTY(int limitMbps READ limitMbps WRITE setLimitMbps NOTIFY settingsChanged)
    Q_PROPERTY(
        bool scheduleEnabled READ scheduleEnabled WRITE setScheduleEnabled NOTIFY settingsChanged)
    Q_PROPERTY(int scheduleStart READ scheduleStart WRITE setScheduleStart NOTIFY settingsChanged)
    Q_PROPERTY(int scheduleEnd READ scheduleEnd WRITE setScheduleEnd NOTIFY settingsChanged)
    Q_PROPERTY(QString theme READ theme WRITE setTheme NOTIFY settingsChanged)
    Q_PROPERTY(
        bool minimizeToTray READ minimizeToTray WRITE setMinimizeToTray NOTIFY settingsChanged)
    Q_PROPERTY(bool startAtLogin READ startAtLogin WRITE setStartAtLogin NOTIFY settingsChanged)
    Q_PROPERTY(bool notifications READ notifications WRITE setNotifications NOTIFY settingsChanged)
    Q_PROPERTY(QString version READ version CONSTANT)
    Q_PROPERTY(QString updateVersion READ updateVersion NOTIFY updateChanged)
    Q_PROPERTY(QString updateStatus READ updateStatus NOTIFY updateChanged)
    Q_PROPERTY(bool updatesEnabled READ updatesEnabled CONSTANT)

public:
    // The running version, which the self-updater compares offered versions with.
    static constexpr char RunningVersion[] = "0.4.0";
    static constexpr int RefreshIntervalMs = 1800000;
    static constexpr int UpdateCheckIntervalMs = 21600000;

    // The real machine (ControllerEnvironment::production()).
    explicit AppController(QObject *parent = nullptr);
    // Builds the whole back end from `environment`: reads "settings.json" (writing it at once
    // when it adds the default library folder), the cached library and the saved queue. Starts
    // no timer of its own and sends no request.
    explicit AppController(ControllerEnvironment environment, QObject *parent = nullptr);
    // Deletes the children in reverse order of creation before the members they point to go.
    ~AppController() override;

    // Called once by `main` in normal mode: starts the refresh timer, starts restoring the saved
    // sign-in (it comes back when the credential vault answers, without waiting for it), loads
    // the store and the learn feed, and checks for a launcher update where the copy updates
    // itself.
    void start();
    // Called by `main` before `start` for "--minimized": true when a ready launcher update was
    // handed to its setup program and the program must end.
    bool applyStagedUpdateAtLogin();

    // Sets the notice line and emits noticeChanged, also when the text is unchanged.
    void showNotice(const QString &text);
    // A tray balloon with the title and text, only with notifications on and a visible tray.
    void trayMessage(const QString &title, const QString &text);
    // The path of a per-user state file; creates no folder.
    QString statePath(const QString &name) const;
    // Writes "settings.json" (a failure is not reported) and emits settingsChanged.
    void saveSettings();

    // The tray icon, handed over by `main` once it is shown; null until then.
    QPointer<QSystemTrayIcon> trayIcon;

    // The objects `main` registers for QML and tests drive; owned by the controller.
    EngineLibrary *engineLibrary() const { return m_core.engine; }
    ProjectLibrary *projectLibrary() const { return m_core.projects; }
    SampleLibrary *sampleLibrary() const { return m_core.samples; }
    PackLibrary *packLibrary() const { return m_core.packs; }
    LearnFeed *learnFeed() const { return m_core.learn; }
    ql::Auth *authClient() const { return m_core.auth; }
    ql::ApiClient *apiClient() const { return m_core.api; }
    ql::DownloadManager *downloadManager() const { return m_core.downloads; }
    ql::GameRunner *gameRunner() const { return m_core.runner; }
    ql::SelfUpdater *selfUpdater() const { return m_core.updater; }
    const Settings &settingsRecord() const { return m_settings; }

signals:
    void authChanged();
    void onlineChanged();
    void noticeChanged();
    void purchaseChanged();
    void ordersChanged();
    void subscriptionChanged();
    void libraryChanged();
    void storeChanged();
    void appDetailChanged();
    void queueChanged();
    void activeChanged();
    void settingsChanged();
    void updateChanged();

public:
    // Launcher self-update.
    Q_INVOKABLE void checkForUpdates();
    Q_INVOKABLE void applyUpdate();
    Q_INVOKABLE void quitApp();
    // Sign-in.
    Q_INVOKABLE void signIn();
    Q_INVOKABLE void cancelSignIn();
    Q_INVOKABLE void signOut();
    // The account's library, orders and subscription (signed in only).
    Q_INVOKABLE void refresh();
    // Store, claims and purchases (appcontroller_store.cpp).
    Q_INVOKABLE void searchStore(const QString &query);
    Q_INVOKABLE void openApp(qlonglong appId);
    Q_INVOKABLE void claim(qlonglong appId);
    Q_INVOKABLE void buy(qlonglong appId);
    Q_INVOKABLE void stopWaitingForPurchase();
    // Orders, refunds and subscription (appcontroller_orders.cpp).
    Q_INVOKABLE void loadOrders();
    Q_INVOKABLE void refund(qlonglong orderId);
    Q_INVOKABLE void loadSubscription();
    Q_INVOKABLE void subscribe(const QString &plan);
    Q_INVOKABLE void stopWaitingForSubscription();
    Q_INVOKABLE void cancelSubscription();
    Q_INVOKABLE void resumeSubscription();
    Q_INVOKABLE void openBillingPortal();
    // Games: install into `library`, or the first library folder when it is empty.
    Q_INVOKABLE void install(qlonglong appId, const QString &library = QString());
    Q_INVOKABLE void update(qlonglong appId);
    // Play flow (appcontroller_play.cpp).
    Q_INVOKABLE void play(qlonglong appId);
    Q_INVOKABLE void verify(qlonglong appId);
    Q_INVOKABLE void uninstall(qlonglong appId);
    Q_INVOKABLE void openFolder(qlonglong appId);
    Q_INVOKABLE int updatePolicy(qlonglong appId) const;
    Q_INVOKABLE void setUpdatePolicy(qlonglong appId, int policy);
    // Queue entries of every content family; games have the empty slot.
    Q_INVOKABLE void pause(qlonglong appId, const QString &slot = QString());
    Q_INVOKABLE void resume(qlonglong appId, const QString &slot = QString());
    Q_INVOKABLE void cancel(qlonglong appId, const QString &slot = QString());
    Q_INVOKABLE void moveInQueue(qlonglong appId, int delta, const QString &slot = QString());
    // Library folders.
    Q_INVOKABLE void addLibrary(const QUrl &folder);
    Q_INVOKABLE void removeLibrary(const QString &path);
    Q_INVOKABLE void dismissNotice();
    // Display formats of the default QLocale.
    Q_INVOKABLE QString formatBytes(qlonglong bytes) const;
    Q_INVOKABLE QString formatDuration(qlonglong seconds) const;
    Q_INVOKABLE QString formatPlaytime(qlonglong seconds) const;

    // READ accessors.
    int authState() const;
    QString account() const;
    bool online() const { return m_core.online; }
    QString notice() const { return m_core.notice; }
    qlonglong purchaseAppId() const;
    QString purchaseState() const;
    QVariantList orders() const;
    QVariantMap subscriptionOffer() const;
    QVariantMap subscription() const;
    bool subscribing() const;
    QVariantList library() const { return m_views.library; }
    QVariantList store() const;
    bool storeLoading() const;
    QVariantMap appDetail() const;
    // True once the last game page asked for has failed to load; false again at the next ask.
    bool appDetailFailed() const;
    QVariantList queue() const { return m_views.queue; }
    QVariantMap active() const;
    QByteArray activeChunks() const;
    QStringList libraries() const { return m_settings.libraries; }
    int connections() const { return m_settings.connections; }
    int limitMbps() const;
    bool scheduleEnabled() const { return m_settings.scheduleEnabled; }
    int scheduleStart() const { return m_settings.scheduleStartHour; }
    int scheduleEnd() const { return m_settings.scheduleEndHour; }
    QString theme() const { return m_settings.theme; }
    bool minimizeToTray() const { return m_settings.minimizeToTray; }
    bool startAtLogin() const;
    bool notifications() const { return m_settings.notifications; }
    QString version() const;
    QString updateVersion() const;
    QString updateStatus() const;
    bool updatesEnabled() const { return m_core.updatesEnabled; }

    // WRITE accessors: each call stores, saves and emits settingsChanged, also when unchanged.
    void setConnections(int connections);
    void setLimitMbps(int mbps);
    void setScheduleEnabled(bool enabled);
    void setScheduleStart(int hour);
    void setScheduleEnd(int hour);
    void setTheme(const QString &theme);
    void setMinimizeToTray(bool minimize);
    void setStartAtLogin(bool start);
    void setNotifications(bool notifications);

private:
    // Core.
    void onAuthStateChanged();
    QDateTime nowUtc() const;
    bool sameFolder(const QString &a, const QString &b) const;

    // Library and queue views.
    void loadCaches();
    // Replaces the library as the service listed it, and with it every row made from it.
    void setLibraryCache(const QJsonArray &library);
    void rebuildLibrary();
    void rebuildQueue();
    void onLibraryReply(const ql::ApiResponse &reply, quint64 ticket);
    void autoQueueUpdates();
    std::optional<ql::InstallRecord> installRecord(qint64 appId) const;
    QVariantMap libraryEntry(qint64 appId) const;
    void onInstallFinished(qlonglong appId, const QString &slot, const QString &title,
                           ql::DownloadManager::Kind kind);
    void onInstallFailed(qlonglong appId, const QString &slot, const QString &title,
                         const QString &reason);
    // The files an uninstall deletes, from the saved manifest even when it no longer passes
    // its check; none when no list can be had.
    std::optional<ql::Manifest> uninstallFileList(const ql::InstallRecord &record) const;

    // Play flow and playtime (appcontroller_play.cpp).
    void prepareThenLaunch(qint64 appId, const QList<ql::PrerequisiteInfo> &missing);
    void onPrerequisitesFinished(qint64 appId, bool ok, const QString &message, bool restartNeeded);
    void launch(qint64 appId, const ql::InstallRecord &record, const ql::Manifest &manifest);
    void onGameStarted(qlonglong appId);
    void onGameEnded(qlonglong appId, qlonglong seconds);
    void flushPendingPlaytime();
    void savePendingPlaytime();

    // Purchases (appcontroller_store.cpp), the subscription (appcontroller_orders.cpp) and the
    // playtime bookkeeping of the play flow (appcontroller_play.cpp).
    void pollPurchase();
    void pollSubscription();
    void changeSubscription(const QString &action);
    void endSubscriptionWait();
    void onPlaytimeReply(quint64 report, int status);
    void addPlaytime(const std::optional<QString> &account, qint64 appId, qint64 seconds);
    qint64 playtimeInFlight(const QString &account, qint64 appId) const;
    void followPlaytimeAccount();
    void holdPlaytimeAside();
    void loadHeldPlaytime();
    void saveHeldPlaytime();
    void recordRunningPlaytime();

    // What every area shares, built first: the environment, the service configuration, the one
    // network access manager and the settings record that the children point to.
    ControllerEnvironment m_env;
    ServiceConfig m_config;
    QNetworkAccessManager m_network;
    Settings m_settings;

    // The controller itself: its children, the two timers, the connection state and the notice.
    struct Core
    {
        ql::Auth *auth = nullptr;
        ql::ApiClient *api = nullptr;
        ql::DownloadManager *downloads = nullptr;
        EngineLibrary *engine = nullptr;
        ProjectLibrary *projects = nullptr;
        SampleLibrary *samples = nullptr;
        PackLibrary *packs = nullptr;
        LearnFeed *learn = nullptr;
        ql::GameRunner *runner = nullptr;
        ql::SelfUpdater *updater = nullptr;
        bool updatesEnabled = false;
        QTimer *refreshTimer = nullptr;
        QTimer *updateTimer = nullptr;
        bool online = true;
        QString notice;
    };
    Core m_core;

    // The library and queue views (appcontroller_library.cpp).
    struct Views
    {
        QJsonArray libraryCache;
        // Two library loads in flight may be answered in either order, and an action's own
        // answer is newer than every load sent before it.
        ql::ReplyOrder libraryOrder { ql::ReplyOrder::Rule::NewerReplacesOlder };
        QVariantList library;
        QVariantList queue;
        // The games' records as last read, so that a rebuild reads only the records that changed.
        InstallRecordCache records;
        // The row last made for each element of libraryCache, with what it was made from
        // besides the element: a rebuild makes anew only the rows whose inputs changed. Both
        // are emptied whenever libraryCache changes.
        struct GameRow
        {
            std::optional<ql::InstallRecord> record;
            bool running = false;
            bool preparing = false;
            bool queued = false;
            QVariant row;
        };
        QList<GameRow> gameRows;
        QList<qint64> gameIds; // the app id of each element of libraryCache, once taken
    };
    Views m_views;

    // The play flow and playtime (appcontroller_play.cpp).
    // Reports posted and not yet answered, by their number; they stay across a sign-out, so
    // that a flush never posts seconds already on their way, whoever holds the table then.
    struct PlaytimeReport
    {
        QString account;
        quint64 session = 0;
        qint64 appId = 0;
        qint64 seconds = 0;
    };
    // Who started a running game (none: whoever holds the table when it ends).
    struct GamePlayer
    {
        std::optional<QString> account;
        quint64 session = 0;
    };
    struct Play
    {
        QHash<qint64, qint64> pendingPlaytime;
        QSet<qint64> preparing;
        ql::PrerequisiteHooks prerequisiteHooks;
        // The account pendingPlaytime belongs to: none until the first sign-in of this run (and
        // after a sign-out), "" for an account whose tokens carry no id. The tables of other
        // accounts are held aside until they sign in again. A session is the time one owner
        // holds the table.
        std::optional<QString> playtimeAccount;
        quint64 playtimeSession = 0;
        QHash<QString, QHash<qint64, qint64>> heldPlaytime;
        bool heldPlaytimeLoaded = false;
        QHash<quint64, PlaytimeReport> playtimeReports;
        quint64 lastPlaytimeReport = 0;
        QHash<qint64, GamePlayer> gameAccount;
        // Seconds of running games already counted at quit, so their end does not count them
        // twice.
        QHash<qint64, qint64> playtimeCountedAtQuit;
    };
    Play m_play;

    // The store, claims and purchases (appcontroller_store.cpp).
    struct Store
    {
        QTimer *purchasePollTimer = nullptr;
        qint64 purchaseAppId = 0;
        qint64 pendingOrderId = 0;
        QString purchaseState;
        QDateTime purchaseStartedAt;
        // Only the latest checkout attempt's answer is applied; stopping to wait drops it too.
        ql::ReplyOrder checkoutOrder { ql::ReplyOrder::Rule::LatestOnly };
        QVariantList items;
        bool loading = false;
        // Only the reply of the latest search and page request is applied.
        ql::ReplyOrder itemsOrder { ql::ReplyOrder::Rule::LatestOnly };
        QVariantMap appDetail;
        ql::ReplyOrder appDetailOrder { ql::ReplyOrder::Rule::LatestOnly };
        bool appDetailFailed = false;
    };
    Store m_store;

    // Orders, refunds and the subscription (appcontroller_orders.cpp).
    struct Orders
    {
        // Two loads in flight may be answered in either order, and an action's own answer is
        // newer than every load sent before it.
        ql::ReplyOrder listOrder { ql::ReplyOrder::Rule::NewerReplacesOlder };
        ql::ReplyOrder subscriptionOrder { ql::ReplyOrder::Rule::NewerReplacesOlder };
        QVariantList list;
        QVariantMap subscriptionOffer;
        QVariantMap subscription;
        qint64 pendingSubscriptionId = 0;
        bool subscriptionStarting = false;
        ql::ReplyOrder subscriptionCheckoutOrder { ql::ReplyOrder::Rule::LatestOnly };
        QDateTime subscriptionStartedAt;
        QTimer *subscriptionPollTimer = nullptr;
    };
    Orders m_orders;
};
