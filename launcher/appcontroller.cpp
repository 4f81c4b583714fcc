/*
 * Builds the launcher's services, connects them and passes the interface's requests on to them.
 * The services share the network manager, the configuration and m_settings, which are members
 * here, so the order of creation and of deletion both matter. The constructor leaves the timers
 * stopped; start sets them going and restores the session, and the sign-in state then drives the
 * refreshes and the download queue. A change in the queue leads to a rebuild of the views that
 * show it. What the user must know goes through showNotice or trayMessage.
 */
#include "launcher/appcontroller.h"

#include "core/apiclient.h"
#include "core/auth.h"
#include "engine/enginelibrary.h"
#include "engine/learnfeed.h"
#include "engine/packlibrary.h"
#include "engine/projectlibrary.h"
#include "engine/samplelibrary.h"
#include "launcher/appcontroller_p.h"
#include "launcher/gamerunner.h"
#include "launcher/selfupdater.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTimer>
#include <algorithm>

Q_LOGGING_CATEGORY(lcController, "ql.launcher.controller")

AppController::AppController(QObject *parent)
    : AppController(ControllerEnvironment::production(), parent)
{
}

// The environment is moved into m_env first, because m_config is copied from it and the body takes
// everything else from there. This relies on m_env being declared before m_config.
AppController::AppController(ControllerEnvironment environment, QObject *parent)
    : QObject(parent)
    , m_env(std::move(environment))
    , m_config(m_env.config)
{
    m_settings = Settings::load(statePath(QStringLiteral("settings.json")));
    // A first start has no library folder. One in the home folder is added and saved before the
    // services get their pointer to the settings; removeLibrary later refuses to take the last one
    // away.
    if (m_settings.libraries.isEmpty()) {
        m_settings.libraries.append(
            QDir(QStandardPaths::writableLocation(QStandardPaths::HomeLocation))
                .filePath(QStringLiteral("QuorLaunch Library")));
        saveSettings();
    }
    m_play.prerequisiteHooks = m_env.prerequisiteHooks;
    m_views.records = InstallRecordCache(m_env.fileClock);

    // Without a vault in the environment, Auth is built by the constructor that takes none and
    // sees to its own storage.
    m_core.auth = m_env.vault ? new ql::Auth(m_config.authBase, &m_network, m_env.vault, this)
                              : new ql::Auth(m_config.authBase, &m_network, this);
    // The order from here on is fixed by what each service takes: the API client needs auth, the
    // downloads need the API client, and the libraries need both the client and the downloads. The
    // destructor goes back through the same order.
    m_core.api = new ql::ApiClient(m_config.apiBase, &m_network, m_core.auth, this);
    m_core.downloads = new ql::DownloadManager(m_config, m_core.api, &m_settings,
                                               statePath(QStringLiteral("queue.json")), this);

    // The engine and project libraries get a way to save the settings as well as to notify.
    const LibraryHooks saveAndNotify { [this] { saveSettings(); },
                                       [this](const QString &text) {
                                           showNotice(text);
                                       } };
    // The save hook is left empty here, so the libraries given these hooks must not call it.
    const LibraryHooks notifyOnly { {}, [this](const QString &text) {
                                       showNotice(text);
                                   } };
    // The environments carry plain pointers out of m_env, which keeps ownership. They stay valid
    // because the destructor deletes the libraries before m_env goes.
    EngineEnvironment engineEnvironment;
    engineEnvironment.registry = m_env.registry.get();
    engineEnvironment.desktop = m_env.desktop.get();
    engineEnvironment.siteHost = m_env.siteHost;
    engineEnvironment.fileClock = m_env.fileClock;
    m_core.engine = new EngineLibrary(m_config, m_core.api, m_core.downloads, &m_settings,
                                      saveAndNotify, this, engineEnvironment);
    ProjectEnvironment projectEnvironment;
    projectEnvironment.registry = m_env.registry.get();
    projectEnvironment.shell = m_env.shell.get();
    projectEnvironment.desktop = m_env.desktop.get();
    projectEnvironment.programPath = m_env.executablePath;
    projectEnvironment.documentsFolder = m_env.documentsFolder;
    projectEnvironment.pickFolder = m_env.pickFolder;
    projectEnvironment.pickFile = m_env.pickFile;
    m_core.projects
        = new ProjectLibrary(m_core.engine, &m_settings, saveAndNotify, this, projectEnvironment);
    const QString learnCache = statePath(QStringLiteral("learn.json"));
    // An empty learnSource selects the constructor without one, so the feed uses its own source.
    m_core.learn = m_env.learnSource.isEmpty()
        ? new LearnFeed(m_config, &m_network, m_env.desktop.get(), learnCache, this)
        : new LearnFeed(m_config, &m_network, m_env.desktop.get(), learnCache, m_env.learnSource,
                        this);
    // Must follow the engine and project libraries: samples read the engine's lines and hand a
    // finished project to the projects list.
    m_core.samples
        = new SampleLibrary(m_config, m_core.api, m_core.downloads, &m_settings, m_core.engine,
                            m_core.projects, notifyOnly, m_env.pickFolder, this);
    m_core.packs = new PackLibrary(m_config, m_core.api, m_core.downloads, &m_settings,
                                   m_core.projects, notifyOnly.notify, this);
    m_core.runner = new ql::GameRunner(this);

    connect(m_core.auth, &ql::Auth::stateChanged, this, &AppController::onAuthStateChanged);
    connect(m_core.auth, &ql::Auth::signInFailed, this, &AppController::showNotice);
    connect(m_core.auth, &ql::Auth::browserRequested, this,
            [](const QUrl &url) { QDesktopServices::openUrl(url); });
    // The flag is stored before the signal so that listeners read the new value. Playtime that
    // could not be sent while offline goes out as soon as the connection is back.
    connect(m_core.api, &ql::ApiClient::onlineChanged, this, [this](bool online) {
        m_core.online = online;
        emit onlineChanged();
        if (online)
            flushPendingPlaytime();
    });
    // Every view shows whether its items are queued, so all are rebuilt. The engine comes before
    // the samples because their rows are worked out from its lines.
    connect(m_core.downloads, &ql::DownloadManager::queueChanged, this, [this] {
        rebuildQueue();
        rebuildLibrary();
        m_core.engine->rebuild();
        m_core.samples->rebuild();
        m_core.packs->rebuild();
        emit activeChanged();
    });
    connect(m_core.downloads, &ql::DownloadManager::progress, this, &AppController::activeChanged);
    connect(m_core.downloads, &ql::DownloadManager::installFinished, this,
            &AppController::onInstallFinished);
    connect(m_core.downloads, &ql::DownloadManager::installFailed, this,
            &AppController::onInstallFailed);
    connect(m_core.runner, &ql::GameRunner::started, this, &AppController::onGameStarted);
    connect(m_core.runner, &ql::GameRunner::ended, this, &AppController::onGameEnded);

    m_core.refreshTimer = new QTimer(this);
    // One timer refreshes the library, engine, samples, packs and learn feed together. It is only
    // set up here and runs from start() on.
    m_core.refreshTimer->setInterval(RefreshIntervalMs);
    connect(m_core.refreshTimer, &QTimer::timeout, this, &AppController::refresh);
    connect(m_core.refreshTimer, &QTimer::timeout, m_core.engine, &EngineLibrary::refresh);
    connect(m_core.refreshTimer, &QTimer::timeout, m_core.samples, &SampleLibrary::refresh);
    connect(m_core.refreshTimer, &QTimer::timeout, m_core.packs, &PackLibrary::refresh);
    connect(m_core.refreshTimer, &QTimer::timeout, m_core.learn, &LearnFeed::refresh);

    m_core.updatesEnabled = m_env.installedCopy;
    // Built even when updates are off, because version() asks the updater for the running version.
    // The calls that check for updates test updatesEnabled first.
    m_core.updater
        = new ql::SelfUpdater(m_core.api, &m_network, m_config, QString::fromLatin1(RunningVersion),
                              statePath(QStringLiteral("updates")),
                              QFileInfo(statePath(QStringLiteral("settings.json"))).absolutePath(),
                              m_env.selfUpdateHooks, this);
    connect(m_core.updater, &ql::SelfUpdater::stateChanged, this, &AppController::updateChanged);

    m_core.updateTimer = new QTimer(this);
    m_core.updateTimer->setInterval(UpdateCheckIntervalMs);
    connect(m_core.updateTimer, &QTimer::timeout, this, &AppController::checkForUpdates);

    loadCaches();
    rebuildQueue();
}

AppController::~AppController()
{
    // The children hold pointers to the network manager, the settings and the configuration,
    // which are members and would go before ~QObject deletes the children. Newest first, so
    // that nothing outlives what it was built on.
    const QObjectList kids = children();
    // Deleting one child may delete others along with it. A QPointer turns null when that happens,
    // and deleting null does nothing, whereas a plain pointer would be deleted twice. The list is
    // a copy because each deletion changes the real one.
    QList<QPointer<QObject>> guarded;
    guarded.reserve(kids.size());
    for (QObject *kid : kids)
        guarded.append(kid);
    for (auto it = guarded.crbegin(); it != guarded.crend(); ++it)
        delete it->data();
}

void AppController::start()
{
    m_core.refreshTimer->start();
    // The vault may take seconds to answer (a Secret Service that is slow to start); the window
    // comes up signed out meanwhile and follows once the session is back.
    m_core.auth->restoreSessionInBackground();
    // An empty search needs no session, so the store can fill while sign-in is still being
    // restored.
    searchStore(QString());
    m_core.learn->refresh();
    if (m_core.updatesEnabled) {
        // Asked before the new check begins, so the notice speaks of an earlier attempt and not of
        // the one started below.
        const QString failed = m_core.updater->takeFailedVersion();
        if (!failed.isEmpty())
            showNotice(tr("QuorLaunch could not update to %1, so it stayed on %2.")
                           .arg(failed, version()));
        m_core.updater->check();
        m_core.updateTimer->start();
    }
}

void AppController::onAuthStateChanged()
{
    followPlaytimeAccount();
    emit authChanged();
    // Any state other than these two leaves the queue as it is. Being signed in starts the queue
    // and reloads everything at once, without waiting for the refresh timer.
    if (m_core.auth->state() == ql::SignedIn) {
        m_core.downloads->start();
        refresh();
        m_core.engine->refresh();
        m_core.samples->refresh();
        m_core.packs->refresh();
    } else if (m_core.auth->state() == ql::SignedOut) {
        // Without a session every manifest request would fail, each entry with its own tray
        // message; the queue waits for the next sign-in instead.
        m_core.downloads->stop();
    }
}

QDateTime AppController::nowUtc() const
{
    // A clock in the environment takes precedence over the system's; code that needs the time
    // should ask here so that both cases agree.
    return m_env.clock ? m_env.clock() : QDateTime::currentDateTimeUtc();
}

bool AppController::sameFolder(const QString &a, const QString &b) const
{
    // Compares text only and does not look at the disk, so callers clean the paths first: D:/Games
    // and D:/Games/ would count as different. Where file names ignore case, D:/games and D:/Games
    // are the same folder.
    return a.compare(b, m_env.fileNamesIgnoreCase ? Qt::CaseInsensitive : Qt::CaseSensitive) == 0;
}

// Sign-in forwarding.

void AppController::signIn()
{
    m_core.auth->signIn();
}

void AppController::cancelSignIn()
{
    m_core.auth->cancelSignIn();
}

void AppController::signOut()
{
    m_core.auth->signOut();
    m_core.downloads->stop();
    // The list in memory and its file go together, so that the account's library does not remain
    // on disk after sign-out. The rebuild comes last so that the view is made from the emptied
    // list.
    setLibraryCache(QJsonArray());
    QFile::remove(statePath(QStringLiteral("library.json")));
    rebuildLibrary();
}

int AppController::authState() const
{
    return m_core.auth->state();
}

QString AppController::account() const
{
    return m_core.auth->displayName();
}

// Launcher self-update.

bool AppController::applyStagedUpdateAtLogin()
{
    if (!m_core.updatesEnabled)
        return false;
    m_core.updater->carryFailedVersion();
    // Nothing is applied unless a finished download could be resumed, and the result is true only
    // when both steps succeed.
    return m_core.updater->resumeDownloaded() && m_core.updater->apply(1);
}

void AppController::checkForUpdates()
{
    if (m_core.updatesEnabled)
        m_core.updater->check();
}

void AppController::applyUpdate()
{
    // A successful update ends the launcher, so it is refused while a game that the runner started
    // is still running.
    if (!m_core.runner->runningAppIds().isEmpty()) {
        showNotice(tr("Close your game first. QuorLaunch needs to restart to update."));
        return;
    }
    // The launcher quits only when the updater reports success. Otherwise it keeps running and
    // tells the user.
    if (m_core.updater->apply(0)) {
        QCoreApplication::quit();
        return;
    }
    showNotice(tr("The update could not start. QuorLaunch will download it again."));
}

void AppController::quitApp()
{
    // The result is ignored on purpose of the call: the user asked to quit, and that happens
    // whether or not there is an update to apply.
    m_core.updater->apply(2);
    QCoreApplication::quit();
}

QString AppController::version() const
{
    return m_core.updater->currentVersion();
}

QString AppController::updateVersion() const
{
    // The version is given only once the update is ready. While it is being checked or downloaded
    // the text is empty, even if the updater already knows the number.
    return m_core.updater->state() == ql::SelfUpdater::Ready ? m_core.updater->latestVersion()
                                                             : QString();
}

QString AppController::updateStatus() const
{
    // Tested before the state, because a copy that is not installed would otherwise reach the
    // default text and claim to keep itself up to date.
    if (!m_core.updatesEnabled)
        return tr("Updates apply to installed copies of QuorLaunch.");
    switch (m_core.updater->state()) {
    case ql::SelfUpdater::Checking:
        return tr("Checking for updates");
    case ql::SelfUpdater::Downloading:
        return tr("Downloading an update");
    case ql::SelfUpdater::Ready:
        return tr("Version %1 is ready to install.").arg(updateVersion());
    default:
        return tr("QuorLaunch keeps itself up to date.");
    }
}

// Notice line, tray, state files.

void AppController::showNotice(const QString &text)
{
    // There is one notice at a time: a later text replaces the earlier one, and an empty text
    // means none. The signal is sent even when the text is the same, so a repeated problem is
    // announced again.
    m_core.notice = text;
    emit noticeChanged();
}

void AppController::dismissNotice()
{
    showNotice(QString());
}

void AppController::trayMessage(const QString &title, const QString &text)
{
    // The user's setting comes first, so it silences the environment's notifier as well as the
    // tray icon.
    if (!m_settings.notifications)
        return;
    if (m_env.trayNotifier) {
        m_env.trayNotifier(title, text);
        return;
    }
    // Without a visible tray icon the message is dropped, so anything the user must not miss
    // belongs in showNotice. It is shown for 5000 ms, as far as the platform honours that.
    if (trayIcon && trayIcon->isVisible())
        trayIcon->showMessage(title, text, QSystemTrayIcon::Information, 5000);
}

QString AppController::statePath(const QString &name) const
{
    return QDir(m_env.stateFolder).filePath(name);
}

void AppController::saveSettings()
{
    QString error;
    // A failed write is only logged. The settings in memory have changed all the same, so
    // settingsChanged is sent in both cases and the running program goes on with the new values.
    if (!m_settings.save(statePath(QStringLiteral("settings.json")), &error))
        qCWarning(lcController, "settings not saved: %s", qUtf8Printable(error));
    emit settingsChanged();
}

// Library folders.

void AppController::addLibrary(const QUrl &folder)
{
    // A URL that is not a local file gives an empty path and is ignored. Cleaning removes a
    // trailing slash, so the same folder picked with and without one is recognised below as known.
    const QString path = QDir::cleanPath(folder.toLocalFile());
    if (path.isEmpty())
        return;
    for (const QString &known : std::as_const(m_settings.libraries)) {
        if (sameFolder(known, path))
            return;
    }
    m_settings.libraries.append(path);
    saveSettings();
    rebuildLibrary();
}

void AppController::removeLibrary(const QString &path)
{
    // Downloads need a folder to go to, so the list must not become empty; the constructor adds
    // one only when the program starts.
    if (m_settings.libraries.size() <= 1) {
        showNotice(tr("Keep at least one library folder."));
        return;
    }
    // Installed items are found through the folders in this list. Removing one that still holds
    // records would leave its files on disk with no view showing them.
    if (!ql::listInstallRecords(path).isEmpty()) {
        showNotice(tr("Uninstall the games and QuorEngine versions in this folder first."));
        return;
    }
    // A queued first install has no record yet; without its folder in the list it would land
    // where no view looks.
    const QList<ql::QueueEntry> entries = m_core.downloads->entries();
    for (const ql::QueueEntry &entry : entries) {
        // Both paths are cleaned because sameFolder compares plain text, and a queue entry may
        // spell the folder differently from the list.
        if (sameFolder(QDir::cleanPath(entry.library), QDir::cleanPath(path))) {
            showNotice(tr("Downloads are queued for this folder. Cancel them or let them finish "
                          "first."));
            return;
        }
    }
    // Removes every entry that names the folder, including one that differs only in case where
    // file names ignore it. The folder itself and its files stay on disk.
    m_settings.libraries.erase(
        std::remove_if(m_settings.libraries.begin(), m_settings.libraries.end(),
                       [&](const QString &known) { return sameFolder(known, path); }),
        m_settings.libraries.end());
    saveSettings();
}
