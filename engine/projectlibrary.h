#pragma once

#include "engine/libraryhooks.h"
#include "engine/projectfiles.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <atomic>
#include <functional>
#include <memory>

struct Settings;
class EngineLibrary;

namespace ql::platform {
class Desktop;
class Registry;
class Shell;
} // namespace ql::platform

// What the projects reach of the machine, handed in by their owner (the controller takes them
// from its environment, tests hand in their own); the pointers are not owned and must outlive
// the library. Without a registry or a shell the association is never written; without a desktop
// nothing is shown; without a picker nothing is chosen.
struct ProjectEnvironment
{
    ql::platform::Registry *registry = nullptr; // the file association
    ql::platform::Shell *shell = nullptr; // association notices
    ql::platform::Desktop *desktop = nullptr; // show in folder, open the backups
    QString classesRoot; // below HKEY_CURRENT_USER; empty: classesRootKey()
    QString programPath; // the association's handler: the full path of this program
    QString documentsFolder; // holds the workspace "QuorEngine"
    // The folder and file pickers: (title, start folder) and (title, start folder, filter); the
    // chosen path, or empty when closed without a choice. Called on the GUI thread.
    std::function<QString(const QString &, const QString &)> pickFolder;
    std::function<QString(const QString &, const QString &, const QString &)> pickFile;
};

// The user's QuorEngine projects (QML singleton `Projects`): the project files of the workspace's
// "MyProjects" and "projects", of the folders the user added and the files added one by one; for
// each the line it opens with and the installed lines it can be upgraded to; open, upgrade after a
// backup (on the thread pool), and the per-user ".quorproj" association. GUI thread only.
class ProjectLibrary : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariantList projects READ projects NOTIFY projectsChanged)
    Q_PROPERTY(QVariantList folders READ folders NOTIFY projectsChanged)
    Q_PROPERTY(QString workspace READ workspace CONSTANT)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QString busyText READ busyText NOTIFY busyChanged)
    Q_PROPERTY(bool fileAssociation READ fileAssociation WRITE setFileAssociation NOTIFY
                   associationChanged)
    Q_PROPERTY(bool associated READ associated NOTIFY associationChanged)

public:
    using Environment = ProjectEnvironment;

    // Follows engine's linesChanged and scans once. engine and settings are not owned.
    ProjectLibrary(EngineLibrary *engine, Settings *settings, LibraryHooks hooks,
                   QObject *parent = nullptr, Environment environment = {});
    // Raises the cancel flag: a running backup stops before its next file and removes itself.
    ~ProjectLibrary() override;

    QVariantList projects() const { return m_projects; }
    // The workspace's "MyProjects" and "projects" (not removable), then the added folders.
    QVariantList folders() const;
    QString workspace() const { return m_workspace; }
    bool busy() const { return m_busy; }
    QString busyText() const { return m_busyText; }
    bool fileAssociation() const;
    void setFileAssociation(bool on);
    // Read from the registry on every call.
    bool associated() const;

    // The project folders in order (cleaned, "/" separators).
    QStringList projectFolders() const;
    QList<ProjectInfo> records() const { return m_records; }
    // A scan runs on the pool; its result is applied on the GUI thread when it ends.
    bool refreshing() const { return m_scanning; }

    // Scans the project folders and single files on the thread pool (one scan at a time; a call
    // during a scan asks for one more after it) and rebuilds the maps from the result on the GUI
    // thread. A scan is applied even when more were asked for meanwhile, unless the folders or
    // single files changed while it ran.
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void open(const QString &path);
    Q_INVOKABLE void upgrade(const QString &path, const QString &line);
    Q_INVOKABLE void addFolder();
    Q_INVOKABLE void addFolderPath(const QString &folder);
    Q_INVOKABLE void removeFolder(const QString &folder);
    Q_INVOKABLE void addProject();
    Q_INVOKABLE void forget(const QString &path);
    Q_INVOKABLE void showInFolder(const QString &path);
    Q_INVOKABLE void newProject();
    Q_INVOKABLE void openBackups();
    // The map of `projects` whose path names the same file, or an empty map.
    Q_INVOKABLE QVariantMap project(const QString &path) const;

    // A project file handed in from outside (command line, second start, the shell): lists the
    // file when it lies outside the folders, and once the list is refreshed shows the projects
    // view and opens it. Not a project file: shows the projects view and says so at once.
    void openFile(const QString &path);
    // Rebuilds the maps from the current records (follows the engine's lines).
    void rebuildProjects();

signals:
    void projectsChanged();
    void busyChanged();
    void associationChanged();
    void choiceNeeded(const QString &path);
    void showRequested();

private:
    struct PendingOpen
    {
        QString path;
        quint64 firstScan = 0; // the first scan sure to have begun after the file came
    };
    struct BackupResult
    {
        QString folder;
        QString error;
        QStringList notCopied; // entries left out, each with its reason
    };

    void applyAssociation();
    void startScan();
    // Applies a scan unless the folders or single files changed while it ran; then starts the
    // scan asked for meanwhile, and opens the files handed in that the result can answer.
    void scanFinished(const QList<ProjectInfo> &records, const QStringList &folders,
                      const QStringList &files, quint64 serial);
    // Whether a scan of the project folders lists this project file.
    bool foundByScan(const QString &path) const;
    void upgradeFinished(const QString &name, const QString &path, const QString &version,
                         const QString &newLine, const QString &oldLine,
                         const BackupResult &result);

    EngineLibrary *m_engine = nullptr;
    Settings *m_settings = nullptr;
    LibraryHooks m_hooks;
    Environment m_env;
    QString m_workspace;
    QList<ProjectInfo> m_records;
    QVariantList m_projects;
    QStringList m_lastFolders; // the folder list last announced
    // The row last made for each project file, with the record it was made from, and what every
    // row depends on besides its record (the lines' states, the default line, the single files,
    // the day): a refresh that finds the same projects rebuilds no row and compares no map.
    struct CachedRow
    {
        ProjectInfo record;
        QVariant row;
    };
    QHash<QString, CachedRow> m_rowCache;
    QStringList m_rowContext;
    QStringList m_rowPaths; // the records' paths in the order of m_projects
    bool m_scanning = false;
    bool m_rescan = false; // another scan was asked for while one ran
    quint64 m_scanSerial = 0; // scans started so far
    QList<PendingOpen> m_pendingOpens; // files handed in, opened once the list can answer
    bool m_busy = false;
    QString m_busyText;
    std::shared_ptr<std::atomic_bool> m_cancel;
    int m_appliedAssociation = -1;
};
