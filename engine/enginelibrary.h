#pragma once

#include "core/serviceconfig.h"
#include "delivery/libraryfolder.h"
#include "engine/installrecordcache.h"
#include "engine/libraryhooks.h"

#include <QJsonArray>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <optional>

struct Settings;
class QTimer;

namespace ql {
class ApiClient;
class DownloadManager;
namespace platform {
class Desktop;
class Registry;
} // namespace platform
} // namespace ql

// One engine copy that the engine's own installer put on the machine (its uninstall entry).
struct StandaloneEngine
{
    QString version; // "DisplayVersion", trimmed: three numbers
    QString line; // its first two numbers as written there (leading zeros kept)
    QString installDir; // "InstallLocation", cleaned, native separators
    QString exePath; // "QuorEngine.exe" in installDir, native separators
    QString uninstallCommand; // "UninstallString", trimmed; may be empty

    bool operator==(const StandaloneEngine &other) const = default;
};

// True when the line or version `a` is newer than `b` by their first two numbers (a missing or
// non-numeric part counts as 0); later parts are ignored.
bool lineNewer(const QString &a, const QString &b);
// True when the version `a` is newer than `b` by their first three numbers.
bool compareEngineVersions(const QString &a, const QString &b);
// "native|HKEY_CURRENT_USER\...\Uninstall", "64|HKEY_LOCAL_MACHINE\...",
// "32|HKEY_LOCAL_MACHINE\...".
QStringList uninstallRegistryRoots();
// The engine copies named by the uninstall entries under `roots`, newest first, one per folder
// (the first root wins). Entries without a plain version, a location or the program are left out.
QList<StandaloneEngine> findStandaloneEngines(ql::platform::Registry &registry,
                                              const QStringList &roots);
// Whether a process runs the program file at `path`: the file exists and is writable by its
// attributes, yet refuses to open for reading and writing.
bool isExeLocked(const QString &path);

// What the engine lines reach of the machine, handed in by their owner (the controller takes
// them from its environment, tests hand in their own); the pointers are not owned and must
// outlive the library. A null registry finds no engine copies; a null desktop opens nothing.
struct EngineEnvironment
{
    ql::platform::Registry *registry = nullptr; // the uninstall entries (read only)
    ql::platform::Desktop *desktop = nullptr; // opens install folders
    QString siteHost; // the engine web site's host name, named in two notices
    QStringList registryRoots; // where engine copies are looked for; empty: the uninstall roots
    int pollInterval = 2000; // ms between polls of the running editors
    int pollAfterStart = 1500; // ms from an editor start to its extra poll
    InstallRecordCache::Clock fileClock; // the file system's clock; empty: the system's own
};

// The editor versions of QuorEngine as lines (QML singleton `Engine`): the service's catalogue,
// the install records of the library folders and the engine copies of the engine's own installer
// merged into `lines`; line actions through the download queue; the editor start and the 2000 ms
// poll of running editors, whose lines' updates the queue holds back. GUI thread only.
class EngineLibrary : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariantList lines READ lines NOTIFY linesChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY linesChanged)
    Q_PROPERTY(bool offered READ offered NOTIFY linesChanged)
    Q_PROPERTY(QString channel READ channel WRITE setChannel NOTIFY settingsChanged)
    Q_PROPERTY(QString defaultLine READ defaultLine NOTIFY settingsChanged)
    Q_PROPERTY(bool autoUpdate READ autoUpdate WRITE setAutoUpdate NOTIFY settingsChanged)

public:
    using Environment = EngineEnvironment;

    // Keeps the pointers (not owned) and the hooks, starts the poll, scans the engine copies and
    // builds the list from the local state. Sends no request.
    EngineLibrary(const ServiceConfig &config, ql::ApiClient *api, ql::DownloadManager *downloads,
                  Settings *settings, LibraryHooks hooks, QObject *parent = nullptr,
                  Environment environment = {});
    ~EngineLibrary() override;

    QVariantList lines() const { return m_lines; }
    bool loading() const { return m_loading; }
    bool offered() const { return m_engineAppId != 0 || !m_lines.isEmpty(); }
    QString channel() const;
    void setChannel(const QString &channel);
    // Evaluated at every read: the stored default while installed (or a copy), else the newest
    // installed line, else the newest copy, else "".
    QString defaultLine() const;
    bool autoUpdate() const;
    void setAutoUpdate(bool on);

    qint64 engineAppId() const { return m_engineAppId; }
    // The engine's install records of every library folder, newest line first, as they are on
    // disk at the call (only the records whose files changed are read again).
    QList<ql::InstallRecord> engineRecords() const;
    std::optional<ql::InstallRecord> recordFor(const QString &line) const;
    std::optional<StandaloneEngine> externalCopyFor(const QString &line) const;
    QList<StandaloneEngine> externalCopies() const { return m_externalCopies; }
    QSet<QString> runningLines() const { return m_runningLines; }

    Q_INVOKABLE void refresh();
    Q_INVOKABLE void rebuild();
    Q_INVOKABLE void install(const QString &line);
    Q_INVOKABLE void update(const QString &line);
    Q_INVOKABLE void verify(const QString &line);
    Q_INVOKABLE void uninstall(const QString &line);
    Q_INVOKABLE void openFolder(const QString &line);
    Q_INVOKABLE void setDefault(const QString &line);
    // Starts the editor of `line` (empty: the default line), with the project file when given.
    Q_INVOKABLE void launch(const QString &line, const QString &project);
    Q_INVOKABLE void launch(const QString &line) { launch(line, QString()); }

    // A queue job of the line finished (install, update or verify): the first becomes the default.
    void onLineInstalled(const QString &line);

    // The poll of running editors and engine copies (every 2000 ms, and once after a start).
    void poll();
    // Scans the engine copies again; true when the list changed (length, a version or a folder).
    bool rescanExternal();

signals:
    void linesChanged();
    void settingsChanged();

private:
    void onCatalogue(int status, const QByteArray &body);
    void autoUpdateLines();
    void launchExternal(const StandaloneEngine &copy, const QString &project);
    void uninstallExternal(const QString &line);
    // Whether the queue's running job of the slot is past the point where it can be stopped.
    bool isCommitting(qint64 appId, const QString &slot) const;
    bool startDetached(const QString &program, const QStringList &arguments, const QString &folder);
    void pollSoon();
    void announceDefaultIfChanged(const QString &before);

    ServiceConfig m_config;
    ql::ApiClient *m_api = nullptr;
    ql::DownloadManager *m_downloads = nullptr;
    Settings *m_settings = nullptr;
    LibraryHooks m_hooks;
    Environment m_env;
    qint64 m_engineAppId = 0;
    QJsonArray m_serverLines;
    bool m_loading = false;
    QVariantList m_lines;
    QSet<QString> m_runningLines;
    QTimer *m_pollTimer = nullptr;
    QStringList m_registryRoots;
    QList<StandaloneEngine> m_externalCopies;
    QString m_shownDefault; // the default line the last rebuild computed
    mutable InstallRecordCache m_records;
};
