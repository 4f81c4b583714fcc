/*
 * Declares five independent QML-facing fakes for the engine hub, each with its own log, state and
 * reset(). They share no data: resetting or filling one leaves the others alone, so a test that
 * uses several resets each of them. A test fills the lists and emits the change signal, pages read
 * the properties and call invokables, and the test then checks the log. Initial values come from
 * the member initializers, as the constructors are plain QObject ones that do not call reset().
 */
#pragma once

#include "tests/support/calllog.h"

#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

namespace ql::test {

// Stand-ins for the engine hub's QML singletons `Engine`, `Projects`, `Samples`, `Packs` and
// `Learn`: their properties, signals and invokables by the real names. Invokables record their
// call; lookups (`project`, `sample`, `pack`, `notesFor`) answer from the lists the test set.
// Tests set the lists through the public members and emit the change signal themselves, or use
// the set… helpers.

class FakeEngine : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariantList lines READ lines NOTIFY linesChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY linesChanged)
    Q_PROPERTY(QString channel READ channel WRITE setChannel NOTIFY settingsChanged)
    Q_PROPERTY(bool autoUpdate READ autoUpdate WRITE setAutoUpdate NOTIFY settingsChanged)
    Q_PROPERTY(QString defaultLine READ defaultLine NOTIFY settingsChanged)

public:
    using QObject::QObject;
    // Public for tests and not a property, so QML cannot see it.
    CallLog log;
    void reset();
    void setDefaultLine(const QString &line);
    // Replaces the list and emits linesChanged. There is no such helper for m_loading, which is
    // written directly.
    void setLines(const QVariantList &lines);

    QVariantList lines() const { return m_lines; }
    bool loading() const { return m_loading; }
    QString channel() const { return m_channel; }
    // Reached from QML through the property's WRITE, so an assignment in a page leaves a log entry
    // just as a direct call does.
    void setChannel(const QString &channel);
    bool autoUpdate() const { return m_autoUpdate; }
    void setAutoUpdate(bool on);
    QString defaultLine() const { return m_defaultLine; }

    Q_INVOKABLE void refresh();
    Q_INVOKABLE void install(const QString &line);
    Q_INVOKABLE void update(const QString &line);
    Q_INVOKABLE void verify(const QString &line);
    Q_INVOKABLE void uninstall(const QString &line);
    Q_INVOKABLE void launch(const QString &line);
    Q_INVOKABLE void openFolder(const QString &line);
    // Takes effect only in the log. To show the new default, the test calls setDefaultLine()
    // afterwards.
    Q_INVOKABLE void setDefault(const QString &line);

signals:
    // Announces both the lines and the loading flag; emit it after writing either field directly.
    void linesChanged();
    void settingsChanged();

public:
    QVariantList m_lines;
    bool m_loading = false;
    QString m_channel = u"stable"_qs;
    bool m_autoUpdate = true;
    QString m_defaultLine;
};

// Fakes the project list. Besides recording calls, it answers project() from m_projects by the
// "path" entry of each row, so test rows need that key to be found.
class FakeProjects : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariantList projects READ projects NOTIFY projectsChanged)
    Q_PROPERTY(QVariantList folders READ folders NOTIFY projectsChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QString busyText READ busyText NOTIFY busyChanged)
    Q_PROPERTY(bool fileAssociation READ fileAssociation WRITE setFileAssociation NOTIFY
                   associationChanged)

public:
    using QObject::QObject;
    CallLog log;
    // Sets file association back to true, not false, and empties both the projects and the watched
    // folders.
    void reset();

    QVariantList projects() const { return m_projects; }
    QVariantList folders() const { return m_folders; }
    bool busy() const { return m_busy; }
    QString busyText() const { return m_busyText; }
    bool fileAssociation() const { return m_fileAssociation; }
    void setFileAssociation(bool on);

    // Called by the program's start-up and second starts, not from QML: records the call and,
    // as the real library does, asks for the projects view.
    void openFile(const QString &path);

    Q_INVOKABLE void refresh();
    Q_INVOKABLE void open(const QString &path);
    // A binding that calls this does not follow projectsChanged by itself; it also has to read
    // projects or folders to be evaluated again.
    Q_INVOKABLE QVariantMap project(const QString &path) const;
    Q_INVOKABLE void newProject();
    Q_INVOKABLE void addProject();
    Q_INVOKABLE void addFolder();
    Q_INVOKABLE void removeFolder(const QString &folder);
    Q_INVOKABLE void forget(const QString &path);
    Q_INVOKABLE void showInFolder(const QString &path);
    Q_INVOKABLE void openBackups();
    Q_INVOKABLE void upgrade(const QString &path, const QString &line);

signals:
    void projectsChanged();
    void busyChanged();
    void associationChanged();
    void choiceNeeded(const QString &path);
    // Sent by openFile(); a test may also emit it directly to check the reaction without a log
    // entry.
    void showRequested();

public:
    QVariantList m_projects;
    QVariantList m_folders;
    bool m_busy = false;
    QString m_busyText;
    bool m_fileAssociation = true;
};

// Fakes the samples and the dialog for creating a project from one. Rows are found by their
// "appId" entry. The name check runs the real rule rather than a canned answer, so tests of that
// dialog see genuine messages.
class FakeSamples : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariantList samples READ samples NOTIFY samplesChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY samplesChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QString busyText READ busyText NOTIFY busyChanged)
    Q_PROPERTY(QString defaultLocation READ defaultLocation CONSTANT)

public:
    using QObject::QObject;
    CallLog log;
    void reset();

    QVariantList samples() const { return m_samples; }
    bool loading() const { return m_loading; }
    bool busy() const { return m_busy; }
    QString busyText() const { return m_busyText; }
    // Constant text with no field behind it: a test cannot change it, and the folder need not
    // exist.
    QString defaultLocation() const { return u"/home/player/Documents/QuorEngine/MyProjects"_qs; }

    Q_INVOKABLE void refresh();
    Q_INVOKABLE void download(qlonglong appId);
    Q_INVOKABLE void removeDownload(qlonglong appId);
    Q_INVOKABLE QVariantMap sample(qlonglong appId) const;
    // Leaves no log entry, so a page may call it on each keystroke without disturbing the calls a
    // test expects.
    Q_INVOKABLE QString checkName(const QString &name, const QString &parentDir) const;
    Q_INVOKABLE QString browseFolder(const QString &start);
    Q_INVOKABLE void create(qlonglong appId, const QString &name, const QString &parentDir,
                            const QString &line);

signals:
    void samplesChanged();
    void busyChanged();

public:
    QVariantList m_samples;
    bool m_loading = false;
    // Separate from m_loading and announced by another signal: after writing this or the text
    // below, emit busyChanged, not samplesChanged.
    bool m_busy = false;
    QString m_busyText;
};

// Fakes the asset packs and the actions that put them into projects. Packs and categories are held
// separately, and the category list is not derived from the rows, so a test sets both to match.
class FakePacks : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariantList packs READ packs NOTIFY packsChanged)
    Q_PROPERTY(QStringList categories READ categories NOTIFY packsChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY packsChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QString busyText READ busyText NOTIFY busyChanged)

public:
    using QObject::QObject;
    CallLog log;
    void reset();

    QVariantList packs() const { return m_packs; }
    QStringList categories() const { return m_categories; }
    bool loading() const { return m_loading; }
    bool busy() const { return m_busy; }
    QString busyText() const { return m_busyText; }

    Q_INVOKABLE void refresh();
    Q_INVOKABLE QVariantMap pack(qlonglong appId) const;
    Q_INVOKABLE void download(qlonglong appId);
    Q_INVOKABLE void removeDownload(qlonglong appId);
    Q_INVOKABLE void addToProject(qlonglong appId, const QString &projectPath);
    Q_INVOKABLE void updateInProject(qlonglong appId, const QString &projectPath,
                                     bool replaceEdited);
    // Leaves the pack's row unchanged; a test that wants the page to show the removal edits
    // m_packs and emits packsChanged.
    Q_INVOKABLE void removeFromProject(qlonglong appId, const QString &projectPath);

signals:
    void packsChanged();
    void busyChanged();
    // Carries the category to show and is emitted by the test, as no method here sends it.
    void showRequested(const QString &category);

public:
    QVariantList m_packs;
    QStringList m_categories;
    bool m_loading = false;
    bool m_busy = false;
    QString m_busyText;
};

// Fakes the news, documents and release notes. One signal covers all five properties, so a test
// can write several fields and emit changed() once to have the page update in one go.
class FakeLearn : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariantList news READ news NOTIFY changed)
    Q_PROPERTY(QVariantList docs READ docs NOTIFY changed)
    Q_PROPERTY(QVariantList releases READ releases NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool offline READ offline NOTIFY changed)

public:
    using QObject::QObject;
    CallLog log;
    void reset();

    QVariantList news() const { return m_news; }
    QVariantList docs() const { return m_docs; }
    QVariantList releases() const { return m_releases; }
    bool loading() const { return m_loading; }
    bool offline() const { return m_offline; }

    Q_INVOKABLE void refresh();
    // Filters m_releases by each row's "line" entry and leaves no log entry. A binding needs to
    // read releases as well if it should follow later changes.
    Q_INVOKABLE QVariantList notesFor(const QString &line) const;
    Q_INVOKABLE void open(const QString &url);

signals:
    void changed();

public:
    QVariantList m_news;
    QVariantList m_docs;
    QVariantList m_releases;
    bool m_loading = false;
    // Independent of the lists: setting it does not clear them, so a page can be tested offline
    // with content still present.
    bool m_offline = false;
};

} // namespace ql::test
