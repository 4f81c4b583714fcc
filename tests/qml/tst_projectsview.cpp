/*
 * Loads the ProjectsView QML item in a test window and checks what it shows and which back-end
 * calls its controls make, with the fakes held by QmlFakes standing in for the project and engine
 * back ends. A case typically fills the fakes with rows from project() and lineRow(), announces
 * them, loads the view and then reads its items by object name. Clicks are judged by the calls
 * recorded in the fakes' logs, and back-end events are played by emitting signals such as
 * choiceNeeded. The fakes outlive a single case, so init() resets them before the next one, and
 * cases that click show the window first.
 */
#include "tests/support/qmlharness.h"
#include "tests/support/viewprobe.h"

#include <QApplication>
#include <QTest>

using namespace ql::test;

namespace {

// Builds a project row with defaults that agree with each other, so that a case spells out only
// what differs. An empty `line` stands for a project without a recorded version, and `set`
// overrides or adds single keys at the end.
QVariantMap project(const QString &name, const QString &status, const QString &line,
                    std::initializer_list<std::pair<QString, QVariant>> set = {})
{
    // With name "Alpha", status "ready" and line "1.4" this gives path "/p/Alpha/Alpha.quorproj",
    // engineVersion "1.4.0" and openLine "1.4". Any other status leaves openLine empty, and
    // "invalid" alone turns `valid` off.
    QVariantMap row { { u"path"_qs, u"/p/"_qs + name + u"/"_qs + name + u".quorproj"_qs },
                      { u"dir"_qs, u"/p/"_qs + name },
                      { u"name"_qs, name },
                      { u"engineVersion"_qs, line.isEmpty() ? QString() : line + u".0"_qs },
                      { u"line"_qs, line },
                      { u"thumbnail"_qs, QString() },
                      { u"modified"_qs, QString() },
                      { u"valid"_qs, status != u"invalid" },
                      { u"removable"_qs, false },
                      { u"status"_qs, status },
                      { u"openLine"_qs, status == u"ready" ? line : QString() },
                      { u"upgradeTo"_qs, QStringList {} } };
    // Runs last because insert() replaces the value of a key that is already there: { "openLine",
    // "1.5" } wins over the default derived from status and line.
    for (const auto &[key, value] : set)
        row.insert(key, value);
    return row;
}

// A row of the engine's line list. The view combines it with a project's own "line" to word the
// status: "1.3" available and queued reads as downloading, available and not queued as needed, and
// not available as not offered.
QVariantMap lineRow(const QString &line, bool available, bool queued)
{
    return { { u"line"_qs, line },
             { u"available"_qs, available },
             { u"queued"_qs, queued },
             { u"installed"_qs, false } };
}

} // namespace

// Qt Test runs each private slot as a case. A slot ending in _data fills the table for the slot of
// the same name, which then runs once per row, with init() before each run.
class TestProjectsView : public QObject
{
    Q_OBJECT

private slots:
    void init() { QmlFakes::instance().reset(); }

    void emptyList_data();
    void emptyList();
    void cardAndDetail_data();
    void cardAndDetail();
    void mainActionCalls_data();
    void mainActionCalls();
    void selectionByPath();
    void busyDisablesUpgrade();
    void upgradeDialogTexts();
    void choiceDialog_data();
    void choiceDialog();
    void choiceFollowsTheQueue();
    void choiceWhileHiddenWaits();
    void refreshOnShowAndPoll();
    void foldersAndAssociation();
};

// Loads the view visible at 1200 by 800. A failed load comes back as null instead of failing here,
// since QVERIFY returns without a value and cannot be used in a function that returns a pointer;
// callers check the result with QVERIFY themselves.
static QQuickItem *loadView(QmlWindow &w)
{
    if (!w.loadItem(u"ProjectsView"_qs, { 1200, 800 }))
        return nullptr;
    return w.subject();
}

// The default line decides both the hint and whether New project is enabled: without an installed
// version there is no editor to make a project in.
void TestProjectsView::emptyList_data()
{
    QTest::addColumn<QString>("defaultLine");
    QTest::addColumn<QString>("hint");
    QTest::addColumn<bool>("newEnabled");
    QTest::addRow("with a default line")
        << "1.4"
        << "Start from a sample on the Samples page, select New project to make one in the editor, "
           "or add a folder that holds your projects."
        << true;
    QTest::addRow("no default line")
        << ""
        << "Install a QuorEngine version first, then make a project in the editor." << false;
}

void TestProjectsView::emptyList()
{
    QFETCH(QString, defaultLine);
    QFETCH(QString, hint);
    QFETCH(bool, newEnabled);
    auto &fakes = QmlFakes::instance();
    fakes.engine.setDefaultLine(defaultLine);
    // The one folder is not removable, so its chip is expected below but no stopLooking button. An
    // empty project list does not mean an empty folder list.
    fakes.projects.m_folders
        = { rowOf({ { u"path"_qs, u"/w/MyProjects"_qs }, { u"removable"_qs, false } }) };
    // The fake's members are written directly, which tells nobody; the signal is what makes
    // bindings read the lists again.
    emit fakes.projects.projectsChanged();
    QmlWindow w;
    QQuickItem *view = loadView(w);
    QVERIFY(view);
    QCOMPARE(textOf(view, u"projectsCount"_qs), u"0 projects"_qs);
    QVERIFY(findShown(view, u"projectsEmpty"_qs));
    QCOMPARE(findShown(view, u"emptyHint"_qs)->property("text").toString(), hint);
    // The grid and the detail panel give way to the empty state, while the controls that do not
    // depend on a project, such as the file association switch and the backups button, stay.
    QVERIFY(!findShown(view, u"projectGrid"_qs));
    QVERIFY(!findShown(view, u"projectDetail"_qs));
    QCOMPARE(findShown(view, u"newProject"_qs)->isEnabled(), newEnabled);
    QCOMPARE(findAll(view, u"folderChip"_qs).size(), 1);
    QVERIFY(!findShown(view, u"stopLooking"_qs));
    QVERIFY(findShown(view, u"assoc"_qs));
    QVERIFY(findShown(view, u"openBackups"_qs));
}

// One row per state a project can be in, with the exact texts of the card, the detail panel and
// its buttons. The facts line joins its parts with three spaces: what made the project, then the
// status where there is a problem, then the folder.
void TestProjectsView::cardAndDetail_data()
{
    QTest::addColumn<QVariantMap>("row");
    QTest::addColumn<QVariantList>("lines");
    QTest::addColumn<QString>("card");
    QTest::addColumn<QString>("facts");
    QTest::addColumn<QString>("main"); // "" hidden, else "text:enabled"
    QTest::addColumn<QString>("upgrade");

    QTest::addRow("ready, saved") << project(u"Alpha"_qs, u"ready"_qs, u"1.4"_qs,
                                             { { u"modified"_qs, u"Today 10:00"_qs } })
                                  << QVariantList {} << "Saved Today 10:00"
                                  << "Made with QuorEngine 1.4.0   /p/Alpha"
                                  << "Open in 1.4:1"
                                  << "";
    // The project has no line of its own, but openLine is set, so the button names 1.5 while the
    // card still says that no version is recorded.
    QTest::addRow("ready without a line, default opens it")
        << project(u"Beta"_qs, u"ready"_qs, QString(), { { u"openLine"_qs, u"1.5"_qs } })
        << QVariantList {} << "No version recorded"
        << "No version recorded   /p/Beta"
        << "Open in 1.5:1"
        << "";
    // The line is queued already, so the install button stays visible but disabled (":0"), which
    // keeps the user from asking for the same download twice.
    QTest::addRow("install, line downloading")
        << project(u"Gamma"_qs, u"install"_qs, u"1.3"_qs)
        << QVariantList { lineRow(u"1.3"_qs, true, true) } << "QuorEngine 1.3 is downloading"
        << "Made with QuorEngine 1.3.0   QuorEngine 1.3 is downloading   /p/Gamma"
        << "Install 1.3:0"
        << "";
    // upgradeTo holds two lines and the button names the first, 1.5. The view takes the order as
    // it comes, so the back end's list has to start with the line to offer.
    QTest::addRow("install with a newer line")
        << project(u"Delta"_qs, u"install"_qs, u"1.3"_qs,
                   { { u"upgradeTo"_qs, QStringList { u"1.5"_qs, u"1.4"_qs } } })
        << QVariantList { lineRow(u"1.3"_qs, true, false) } << "Needs QuorEngine 1.3"
        << "Made with QuorEngine 1.3.0   Needs QuorEngine 1.3   /p/Delta"
        << "Install 1.3:1"
        << "Upgrade to 1.5";
    // No line row matches 0.9, so there is nothing to install. The main button stays enabled as a
    // plain "Open", because its click leads to the question about what to do.
    QTest::addRow("missing line")
        << project(u"Eps"_qs, u"missing"_qs, u"0.9"_qs) << QVariantList {}
        << "QuorEngine 0.9 is not available"
        << "Made with QuorEngine 0.9.0   QuorEngine 0.9 is not available   /p/Eps"
        << "Open:1"
        << "";
    QTest::addRow("missing, no line")
        << project(u"Zeta"_qs, u"missing"_qs, QString()) << QVariantList {}
        << "Install QuorEngine to open it"
        << "No version recorded   Install QuorEngine to open it   /p/Zeta"
        << "Open:1"
        << "";
    // An unreadable file is the one state here without a main button; showing the folder is still
    // possible.
    QTest::addRow("unreadable") << project(u"Eta"_qs, u"invalid"_qs, QString()) << QVariantList {}
                                << "Cannot be opened"
                                << "Not a readable project file   Cannot be opened   /p/Eta"
                                << ""
                                << "";
    // The texts follow "line", not "engineVersion": a version such as "abc" that yields no line is
    // treated as not recorded and is not shown to the user.
    QTest::addRow("version without a line")
        << project(u"Theta"_qs, u"ready"_qs, QString(),
                   { { u"engineVersion"_qs, u"abc"_qs }, { u"openLine"_qs, u"1.5"_qs } })
        << QVariantList {} << "No version recorded"
        << "No version recorded   /p/Theta"
        << "Open in 1.5:1"
        << "";
}

void TestProjectsView::cardAndDetail()
{
    QFETCH(QVariantMap, row);
    QFETCH(QVariantList, lines);
    QFETCH(QString, card);
    QFETCH(QString, facts);
    QFETCH(QString, main);
    QFETCH(QString, upgrade);
    auto &fakes = QmlFakes::instance();
    fakes.engine.setLines(lines);
    fakes.projects.m_projects = { row };
    emit fakes.projects.projectsChanged();
    QmlWindow w;
    QQuickItem *view = loadView(w);
    QVERIFY(view);
    QCOMPARE(textOf(view, u"projectsCount"_qs), u"1 project"_qs);
    // The cards are made by the grid's delegates, which may not exist right after loading, so this
    // waits for one before its text is read.
    QTRY_VERIFY(findShown(view, u"cardStatus"_qs));
    QCOMPARE(findShown(view, u"cardStatus"_qs)->property("text").toString(), card);
    QCOMPARE(textOf(view, u"detailFacts"_qs), facts);
    QQuickItem *button = findShown(view, u"detailMain"_qs);
    // Presence is compared in both directions: a button that shows although the row expects ""
    // fails as much as one that is missing.
    QCOMPARE(button != nullptr, !main.isEmpty());
    if (button) {
        // Text and enabled state are joined into one string to match the column, for example
        // "Install 1.3:0" for a disabled button.
        QCOMPARE(button->property("text").toString() + u":"_qs
                     + (button->isEnabled() ? u"1"_qs : u"0"_qs),
                 main);
    }
    QQuickItem *up = findShown(view, u"detailUpgrade"_qs);
    QCOMPARE(up ? up->property("text").toString() : QString(), upgrade);
    QVERIFY(findShown(view, u"detailShow"_qs));
    QVERIFY(!findShown(view, u"detailForget"_qs));
}

// The main button either acts at once or hands the decision to the back end. Only an install
// without any upgrade on offer goes straight to the engine; with an upgrade there are two ways
// out, so the click calls open() and the choice is asked for from there.
void TestProjectsView::mainActionCalls_data()
{
    QTest::addColumn<QVariantMap>("row");
    QTest::addColumn<QString>("call");
    QTest::addRow("ready opens") << project(u"A"_qs, u"ready"_qs, u"1.4"_qs)
                                 << "open(/p/A/A.quorproj)";
    QTest::addRow("install without a newer line installs")
        << project(u"B"_qs, u"install"_qs, u"1.3"_qs) << "engine:install(1.3)";
    QTest::addRow("install with a newer line asks") << project(
        u"C"_qs, u"install"_qs, u"1.3"_qs, { { u"upgradeTo"_qs, QStringList { u"1.5"_qs } } })
                                                    << "open(/p/C/C.quorproj)";
    QTest::addRow("missing asks") << project(u"D"_qs, u"missing"_qs, u"0.9"_qs)
                                  << "open(/p/D/D.quorproj)";
}

void TestProjectsView::mainActionCalls()
{
    QFETCH(QVariantMap, row);
    QFETCH(QString, call);
    auto &fakes = QmlFakes::instance();
    // The same line list serves all rows: 1.3 can be installed, while 0.9 has no row and so
    // cannot.
    fakes.engine.setLines({ lineRow(u"1.3"_qs, true, false) });
    fakes.projects.m_projects = { row };
    emit fakes.projects.projectsChanged();
    QmlWindow w;
    QQuickItem *view = loadView(w);
    QVERIFY(view);
    QVERIFY(w.show());
    // Showing the view has already logged a refresh() call; without clearing, it would stand in
    // front of the call the click makes.
    fakes.projects.log.clear();
    w.click(findShown(view, u"detailMain"_qs));
    QStringList calls = fakes.projects.log.lines();
    // Both logs are merged, engine calls with a prefix, and compared as a whole list. A click that
    // reaches the wrong back end, or both of them, therefore fails.
    for (const QString &c : fakes.engine.log.lines())
        calls << u"engine:"_qs + c;
    QCOMPARE(calls, QStringList { call });
}

// The selection is kept as a path, so it survives rows being removed, added and reordered. With no
// selection, or one whose project is gone, the first row is shown.
void TestProjectsView::selectionByPath()
{
    auto &fakes = QmlFakes::instance();
    const QVariantMap a = project(u"A"_qs, u"ready"_qs, u"1.4"_qs);
    const QVariantMap b = project(u"B"_qs, u"ready"_qs, u"1.4"_qs, { { u"removable"_qs, true } });
    fakes.projects.m_projects = { a, b };
    emit fakes.projects.projectsChanged();
    QmlWindow w;
    QQuickItem *view = loadView(w);
    QVERIFY(view);
    QCOMPARE(textOf(view, u"detailTitle"_qs), u"A"_qs);
    view->setProperty("selectedPath", b.value(u"path"_qs));
    QCOMPARE(textOf(view, u"detailTitle"_qs), u"B"_qs);
    QVERIFY(findShown(view, u"detailForget"_qs));
    // B leaves the list while it is selected: the panel falls back to A, without giving up the
    // remembered path.
    fakes.projects.m_projects = { a };
    emit fakes.projects.projectsChanged();
    QCOMPARE(textOf(view, u"detailTitle"_qs), u"A"_qs);
    // B returns, now in front of A, and is shown again. Had the view moved its selectedPath to A
    // in between, the title would still be A.
    fakes.projects.m_projects = { b, a };
    emit fakes.projects.projectsChanged();
    QCOMPARE(textOf(view, u"detailTitle"_qs), u"B"_qs);
}

// While the back end is busy, its text replaces the project count and the actions that would start
// more work are disabled; refreshing stays possible.
void TestProjectsView::busyDisablesUpgrade()
{
    auto &fakes = QmlFakes::instance();
    fakes.projects.m_projects = { project(u"A"_qs, u"ready"_qs, u"1.4"_qs,
                                          { { u"upgradeTo"_qs, QStringList { u"1.5"_qs } } }) };
    fakes.projects.m_busy = true;
    fakes.projects.m_busyText = u"Backing up A"_qs;
    emit fakes.projects.projectsChanged();
    emit fakes.projects.busyChanged();
    QmlWindow w;
    QQuickItem *view = loadView(w);
    QVERIFY(view);
    QCOMPARE(textOf(view, u"projectsCount"_qs), u"Backing up A"_qs);
    QVERIFY(!findShown(view, u"detailMain"_qs)->isEnabled());
    QVERIFY(!findShown(view, u"detailUpgrade"_qs)->isEnabled());
    QVERIFY(findShown(view, u"refreshProjects"_qs)->isEnabled());
    // The upgrade dialog reached another way waits for the back end too, instead of closing
    // and doing nothing.
    QObject *upgrade = w.find(u"upgrade"_qs);
    // The dialog takes its project and line as plain properties, which must be set before open().
    // Doing it by hand bypasses the disabled detailUpgrade button.
    upgrade->setProperty("project", fakes.projects.m_projects.constFirst());
    upgrade->setProperty("line", u"1.5"_qs);
    QVERIFY(QMetaObject::invokeMethod(upgrade, "open"));
    QTRY_VERIFY(upgrade->property("opened").toBool());
    auto *confirm = qobject_cast<QQuickItem *>(w.find(u"backUpAndUpgrade"_qs));
    QVERIFY(confirm);
    QVERIFY(!confirm->isEnabled());
    // The dialog is still open here. Its button has to become enabled through its binding to the
    // busy state, without being opened again.
    fakes.projects.m_busy = false;
    emit fakes.projects.busyChanged();
    QVERIFY(confirm->isEnabled());
    QVERIFY(findShown(view, u"detailMain"_qs)->isEnabled());
}

void TestProjectsView::upgradeDialogTexts()
{
    auto &fakes = QmlFakes::instance();
    fakes.projects.m_projects
        = { project(u"A"_qs, u"ready"_qs, u"1.4"_qs,
                    { { u"upgradeTo"_qs, QStringList { u"1.6"_qs, u"1.5"_qs } } }) };
    emit fakes.projects.projectsChanged();
    QmlWindow w;
    QQuickItem *view = loadView(w);
    QVERIFY(view);
    QVERIFY(w.show());
    // upgradeTo is { "1.6", "1.5" }, so the click has to carry 1.6 into the dialog's title and,
    // after the confirmation, into the upgrade() call together with the project's path.
    w.click(findShown(view, u"detailUpgrade"_qs));
    QObject *upgrade = w.find(u"upgrade"_qs);
    QTRY_VERIFY(upgrade->property("opened").toBool());
    QCOMPARE(upgrade->property("title").toString(), u"Upgrade A to QuorEngine 1.6?"_qs);
    auto *confirm = qobject_cast<QQuickItem *>(w.find(u"backUpAndUpgrade"_qs));
    w.click(confirm);
    QCOMPARE(fakes.projects.log.last(u"upgrade"_qs),
             (QVariantList { u"/p/A/A.quorproj"_qs, u"1.6"_qs }));
    // Closing is waited for, since a pop-up may still be running its exit transition after the
    // click.
    QTRY_VERIFY(!upgrade->property("opened").toBool());
}

// Which buttons are offered depends on the line row and on upgradeTo. Install needs a line that is
// available and not queued, and Upgrade needs an entry in upgradeTo, which also adds the second
// paragraph of the body.
void TestProjectsView::choiceDialog_data()
{
    QTest::addColumn<QVariantMap>("row");
    QTest::addColumn<QVariantList>("lines");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QStringList>("buttons");

    QTest::addRow("no line") << project(u"A"_qs, u"missing"_qs, QString()) << QVariantList {}
                             << "Install QuorEngine to open A"
                             << "Install a version on the Versions page." << QStringList {};
    QTest::addRow("offered, both ways out")
        << project(u"B"_qs, u"install"_qs, u"1.3"_qs,
                   { { u"upgradeTo"_qs, QStringList { u"1.5"_qs } } })
        << QVariantList { lineRow(u"1.3"_qs, true, false) } << "B needs QuorEngine 1.3"
        << "It was made with QuorEngine 1.3, which is not installed. Install it to open the "
           "project as it is.\n\nOr upgrade it to QuorEngine 1.5, which is installed. QuorLaunch "
           "keeps a backup copy first."
        << QStringList { u"Install 1.3"_qs, u"Upgrade to 1.5"_qs };
    // Same body as for a line that can be installed, but 1.3 is already queued, so the list of
    // buttons is empty.
    QTest::addRow("offered, downloading")
        << project(u"C"_qs, u"install"_qs, u"1.3"_qs)
        << QVariantList { lineRow(u"1.3"_qs, true, true) } << "C needs QuorEngine 1.3"
        << "It was made with QuorEngine 1.3, which is not installed. Install it to open the "
           "project as it is."
        << QStringList {};
    // Here a line row exists but says it is not available, which changes the body from "Install
    // it" to "not offered for this computer".
    QTest::addRow("not offered")
        << project(u"D"_qs, u"missing"_qs, u"0.9"_qs)
        << QVariantList { lineRow(u"0.9"_qs, false, false) } << "D needs QuorEngine 0.9"
        << "It was made with QuorEngine 0.9, which is not offered for this computer."
        << QStringList {};
}

void TestProjectsView::choiceDialog()
{
    QFETCH(QVariantMap, row);
    QFETCH(QVariantList, lines);
    QFETCH(QString, title);
    QFETCH(QString, body);
    QFETCH(QStringList, buttons);
    auto &fakes = QmlFakes::instance();
    fakes.engine.setLines(lines);
    // "First" stands in front so that the asked-about project is not the one selected by default;
    // the selectedPath check below then proves that the signal moved the selection.
    fakes.projects.m_projects = { project(u"First"_qs, u"ready"_qs, u"1.4"_qs), row };
    emit fakes.projects.projectsChanged();
    QmlWindow w;
    QQuickItem *view = loadView(w);
    QVERIFY(view);
    QVERIFY(w.show());
    emit fakes.projects.choiceNeeded(row.value(u"path"_qs).toString());
    QObject *choice = w.find(u"choice"_qs);
    QTRY_VERIFY(choice->property("opened").toBool());
    QCOMPARE(view->property("selectedPath").toString(), row.value(u"path"_qs).toString());
    QCOMPARE(choice->property("title").toString(), title);
    QCOMPARE(w.find(u"choiceBody"_qs)->property("text").toString(), body);
    // The buttons exist in the dialog even when they do not apply, so only visible ones are
    // collected, in the order install, upgrade.
    QStringList shown;
    for (const char *name : { "choiceInstall", "choiceUpgrade" }) {
        auto *button = qobject_cast<QQuickItem *>(w.find(QString::fromLatin1(name)));
        if (button && button->isVisible())
            shown << button->property("text").toString();
    }
    QCOMPARE(shown, buttons);
    if (buttons.size() == 2) {
        // "Upgrade to" hands the row to the upgrade dialog, one dialog at a time.
        w.click(qobject_cast<QQuickItem *>(w.find(u"choiceUpgrade"_qs)));
        QObject *upgrade = w.find(u"upgrade"_qs);
        QTRY_VERIFY(upgrade->property("opened").toBool());
        QTRY_VERIFY(!choice->property("opened").toBool());
        QCOMPARE(upgrade->property("line").toString(), u"1.5"_qs);
        QCOMPARE(upgrade->property("project").toMap().value(u"path"_qs), row.value(u"path"_qs));
    }
}

// The dialog stays live while open: a line that gets queued elsewhere hides the install button,
// and one that leaves the queue brings it back.
void TestProjectsView::choiceFollowsTheQueue()
{
    auto &fakes = QmlFakes::instance();
    const QVariantMap row = project(u"B"_qs, u"install"_qs, u"1.3"_qs);
    fakes.engine.setLines({ lineRow(u"1.3"_qs, true, false) });
    fakes.projects.m_projects = { row };
    emit fakes.projects.projectsChanged();
    QmlWindow w;
    QQuickItem *view = loadView(w);
    QVERIFY(view);
    QVERIFY(w.show());
    emit fakes.projects.choiceNeeded(row.value(u"path"_qs).toString());
    QObject *choice = w.find(u"choice"_qs);
    QTRY_VERIFY(choice->property("opened").toBool());
    auto *install = qobject_cast<QQuickItem *>(w.find(u"choiceInstall"_qs));
    QVERIFY(install->isVisible());
    // No waiting is needed after setLines(): the visibility is a binding and is evaluated again
    // before the call returns.
    fakes.engine.setLines({ lineRow(u"1.3"_qs, true, true) });
    QVERIFY(!install->isVisible());
    fakes.engine.setLines({ lineRow(u"1.3"_qs, true, false) });
    QVERIFY(install->isVisible());
    w.click(install);
    // The whole engine log is compared, so the click must lead to exactly one install and changing
    // the queue state must not start any.
    QCOMPARE(fakes.engine.log.lines(), QStringList { u"install(1.3)"_qs });
    QTRY_VERIFY(!choice->property("opened").toBool());
}

void TestProjectsView::choiceWhileHiddenWaits()
{
    auto &fakes = QmlFakes::instance();
    const QVariantMap row = project(u"B"_qs, u"missing"_qs, u"0.9"_qs);
    fakes.projects.m_projects = { row };
    emit fakes.projects.projectsChanged();
    QmlWindow w;
    // loadView() always loads the view visible, so the item is loaded directly here, with an extra
    // line of QML that hides it from the start.
    QVERIFY(w.loadItem(u"ProjectsView"_qs, { 1200, 800 }, u"  visible: false"_qs));
    QQuickItem *view = w.subject();
    QVERIFY(w.show());
    // A project file handed in while the view cannot be seen (signed out): the question waits.
    emit fakes.projects.choiceNeeded(row.value(u"path"_qs).toString());
    QObject *choice = w.find(u"choice"_qs);
    QVERIFY(!choice->property("opened").toBool());
    // choiceNeeded was emitted once and is not repeated. The view has to remember the path and
    // open the dialog itself when it becomes visible.
    view->setVisible(true);
    QTRY_VERIFY(choice->property("opened").toBool());
    QCOMPARE(choice->property("title").toString(), u"B needs QuorEngine 0.9"_qs);
}

// The list is refreshed once on becoming visible and then polled every 4000 ms, but only while the
// view is visible and the back end is idle.
void TestProjectsView::refreshOnShowAndPoll()
{
    auto &fakes = QmlFakes::instance();
    QmlWindow w;
    QVERIFY(w.loadItem(u"ProjectsView"_qs, { 1200, 800 }, u"  visible: false"_qs));
    QQuickItem *view = w.subject();
    // Hidden at first: nothing to refresh for until it shows.
    QCOMPARE(fakes.projects.log.count(u"refresh"_qs), 0);
    view->setVisible(true);
    QCOMPARE(fakes.projects.log.count(u"refresh"_qs), 1);
    QObject *poll = w.find(u"projectsPoll"_qs);
    QCOMPARE(poll->property("interval").toInt(), 4000);
    QVERIFY(w.show());
    QTRY_VERIFY(poll->property("running").toBool());
    // The poll pauses for the busy time and resumes when it ends: visible and idle runs, visible
    // and busy does not, and hidden and idle, checked last, does not either.
    fakes.projects.m_busy = true;
    emit fakes.projects.busyChanged();
    QVERIFY(!poll->property("running").toBool());
    fakes.projects.m_busy = false;
    emit fakes.projects.busyChanged();
    QVERIFY(poll->property("running").toBool());
    view->setVisible(false);
    QVERIFY(!poll->property("running").toBool());
}

void TestProjectsView::foldersAndAssociation()
{
    auto &fakes = QmlFakes::instance();
    // One folder of each kind: only the removable one may carry a stopLooking button, and the
    // accessible name below tells which folder the button found belongs to.
    fakes.projects.m_folders = {
        rowOf({ { u"path"_qs, u"/w/MyProjects"_qs }, { u"removable"_qs, false } }),
        rowOf({ { u"path"_qs, u"/mine"_qs }, { u"removable"_qs, true } }),
    };
    emit fakes.projects.projectsChanged();
    QmlWindow w;
    QQuickItem *view = loadView(w);
    QVERIFY(view);
    QVERIFY(w.show());
    QQuickItem *stop = findShown(view, u"stopLooking"_qs);
    QVERIFY(stop);
    QCOMPARE(accessibleName(stop), u"Stop looking in /mine"_qs);
    // Exactly one refresh by now: loading a visible view triggers it, and showing the window
    // afterwards must not add a second.
    QCOMPARE(fakes.projects.log.lines(), QStringList { u"refresh()"_qs });
    fakes.projects.log.clear();
    w.click(stop);
    QCOMPARE(fakes.projects.log.lines(), QStringList { u"removeFolder(/mine)"_qs });
    QQuickItem *assoc = findShown(view, u"assoc"_qs);
    QCOMPARE(assoc->property("checked").toBool(), true);
    w.click(assoc);
    QCOMPARE(fakes.projects.log.last(u"setFileAssociation"_qs), QVariantList { false });
    // The back end changes the setting after the user's click. The switch has to follow it instead
    // of staying in the state the click gave it.
    fakes.projects.setFileAssociation(true);
    QCOMPARE(assoc->property("checked").toBool(), true);
}

// The test class is declared in a .cpp file with Q_OBJECT, so its moc file has to be included
// here, after the class, for the signals and slots machinery to link.
QL_QML_TEST_MAIN(TestProjectsView)
#include "tst_projectsview.moc"
