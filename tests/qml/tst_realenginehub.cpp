// The real window with the real controller and engine hub objects against the local service's
// engine hub (editor lines with the editor built for this platform, samples, asset packs and the
// learn document) on loopback: the engine page as a developer sees and uses it, found by object
// names. No fake singletons here.

#include "app/interfaceresources.h"
#include "app/systemcolorscheme.h"
#include "engine/enginelibrary.h"
#include "engine/learnfeed.h"
#include "engine/packlibrary.h"
#include "engine/projectlibrary.h"
#include "engine/samplelibrary.h"
#include "launcher/appcontroller.h"
#include "qml/chunkmap.h"
#include "tests/support/browser.h"
#include "tests/support/files.h"
#include "tests/support/hubwindowrig.h"
#include "tests/support/itemtree.h"
#include "tests/support/realsingletons.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJSValue>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>

using ql::test::findItem;
using ql::test::findObject;

namespace {

QVariantMap mapOf(const QVariant &value)
{
    if (value.canConvert<QJSValue>())
        return value.value<QJSValue>().toVariant().toMap();
    return value.toMap();
}

// The delegate below `root` whose model entry has `value` under `key`.
QQuickItem *delegateOf(QQuickItem *root, const char *key, const QVariant &value)
{
    if (!root)
        return nullptr;
    for (QQuickItem *child : root->childItems()) {
        const QVariant data = child->property("modelData");
        if (data.isValid() && mapOf(data).value(QString::fromLatin1(key)) == value)
            return child;
        if (QQuickItem *found = delegateOf(child, key, value))
            return found;
    }
    return nullptr;
}

// The rows of a back-end list with `value` under `key`.
bool listHolds(const QVariantList &rows, const char *key, const QString &value)
{
    return std::any_of(rows.cbegin(), rows.cend(), [&](const QVariant &row) {
        return mapOf(row).value(QString::fromLatin1(key)).toString() == value;
    });
}

} // namespace

class TestRealEngineHub : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void showsTheServicesHub();
    void installsALineAndOpensAProject();
    void createsAProjectFromASampleWithAPack();
    void updatesACopyTheLauncherDidNotAdd();
    void releaseNotesStandBelowThePatchNoteOnFirstShowing();

private:
    bool loadWindow();
    bool loadSignedIn();
    void installLineFromPanel(const QString &line);
    QString text(QQuickItem *target) const { return ql::test::textOf(target); }
    QQuickItem *item(const QString &name) { return findItem(m_window, name); }
    // Below the engine page: the library page uses some of the same names.
    QObject *pagePopup(const QString &name)
    {
        return findObject(findItem(m_window, u"enginePage"_qs), name);
    }
    // An item of an open pop-up: it lives in the window's overlay, beside the pages.
    QQuickItem *overlayItem(const QString &name)
    {
        QQuickItem *root = m_window->contentItem()->parentItem();
        return findItem(root ? root : m_window->contentItem(), name);
    }
    QQuickItem *pageItem(const QString &name)
    {
        QQuickItem *page = findItem(m_window, u"enginePage"_qs);
        return page ? findItem(page, name) : nullptr;
    }
    QQuickItem *visibleItem(const QString &name)
    {
        return ql::test::findVisibleItem(m_window->contentItem(), name);
    }
    // Lays out what changed since the last frame (a view just shown places its cards only
    // then), so that a target found afterwards is where the user sees it.
    void settle() { m_window->grabWindow(); }
    void click(QQuickItem *target)
    {
        QVERIFY(target);
        ql::test::clickCentre(m_window, target);
    }
    // Shows one of the engine page's views and lets it lay out.
    void showView(const QString &view)
    {
        click(pageItem(u"pill_"_qs + view));
        QTRY_VERIFY(pageItem(u"pill_"_qs + view)->property("current").toBool());
        settle();
    }

    std::unique_ptr<ql::test::HubWindowRig> m_rig;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QPointer<QQuickWindow> m_window;
    AppController *m_controller = nullptr;
    QString m_workspace;
};

// The singletons are registered once per process as instances, as the program does; each case
// builds its own rig and controller, so the registration hands over to whichever is current.
static AppController *currentController = nullptr;

void TestRealEngineHub::initTestCase()
{
    ql::test::registerRealSingletons(&currentController);
}

void TestRealEngineHub::init()
{
    m_rig = std::make_unique<ql::test::HubWindowRig>();
    QVERIFY(m_rig->published);
}

void TestRealEngineHub::cleanup()
{
    m_engine.reset();
    currentController = nullptr;
    m_rig.reset();
    // The workspace lies in the test's home, which all cases share: each case starts without
    // the projects of the one before.
    if (!m_workspace.isEmpty())
        QDir(m_workspace).removeRecursively();
    m_workspace.clear();
}

bool TestRealEngineHub::loadSignedIn()
{
    m_rig->base.seedSession();
    if (!loadWindow())
        return false;
    m_controller->start();
    return QTest::qWaitFor([this] { return m_controller->authState() == 2; }, 10000);
}

// The window with nobody signed in yet, shown; the controller is not started.
bool TestRealEngineHub::loadWindow()
{
    m_controller = m_rig->base.make();
    currentController = m_controller;
    m_workspace = m_controller->projectLibrary()->workspace();
    m_engine = std::make_unique<QQmlApplicationEngine>();
    m_window = ql::test::showMainWindow(*m_engine);
    return m_window;
}

void TestRealEngineHub::showsTheServicesHub()
{
    QVERIFY(loadSignedIn());
    click(item(u"tab_2"_qs));
    // No line installed: the page opens on the versions, with the service's stable lines.
    QTRY_VERIFY_WITH_TIMEOUT(pageItem(u"lineRow_1.4"_qs) != nullptr, 10000);
    QTRY_VERIFY(pageItem(u"lineRow_1.2"_qs));
    QVERIFY(!pageItem(u"lineRow_2.0"_qs)); // beta only
    QCOMPARE(text(pageItem(u"panelHeading"_qs)), u"QuorEngine 1.4"_qs);
    QCOMPARE(text(pageItem(u"primaryAction"_qs)), u"Install"_qs);
    QCOMPARE(text(findItem(pageItem(u"lineRow_1.4"_qs), u"lineStatus"_qs)), u"Not installed"_qs);
    // The learn document's notes of the line under the panel.
    QTRY_VERIFY(pageItem(u"versionNotes"_qs) && pageItem(u"versionNotes"_qs)->isVisible());

    showView(u"samples"_qs);
    QTRY_COMPARE(text(pageItem(u"samplesCount"_qs)), u"2 samples"_qs);
    QVERIFY(delegateOf(pageItem(u"sampleGrid"_qs), "title", u"Top-Down Shooter"_qs));
    QVERIFY(delegateOf(pageItem(u"sampleGrid"_qs), "title", u"3D Platformer"_qs));

    showView(u"assets"_qs);
    QTRY_COMPARE(text(pageItem(u"assetsCount"_qs)), u"3 asset packs"_qs);
    for (const QString &title : { u"Forest Kit"_qs, u"Forest Creatures"_qs, u"Ambient Sounds"_qs })
        QVERIFY2(delegateOf(pageItem(u"packGrid"_qs), "title", title), qPrintable(title));
    QCOMPARE(text(pageItem(u"packTitle"_qs)), u"Forest Kit"_qs);
    QVERIFY(pageItem(u"noProjects"_qs)->isVisible());

    showView(u"learn"_qs);
    QTRY_VERIFY(pageItem(u"newsList"_qs) && pageItem(u"newsList"_qs)->isVisible());
    QTRY_VERIFY(
        delegateOf(pageItem(u"learnView"_qs), "title", u"Asset packs come to the launcher"_qs));
    QVERIFY(!pageItem(u"offlineBanner"_qs)->isVisible());
}

void TestRealEngineHub::installLineFromPanel(const QString &line)
{
    click(item(u"tab_2"_qs));
    showView(u"versions"_qs);
    QTRY_VERIFY_WITH_TIMEOUT(pageItem(u"lineRow_"_qs + line) != nullptr, 10000);
    click(pageItem(u"lineRow_"_qs + line));
    QTRY_COMPARE(text(pageItem(u"panelHeading"_qs)), u"QuorEngine "_qs + line);
    QCOMPARE(text(pageItem(u"primaryAction"_qs)), u"Install"_qs);
    click(pageItem(u"primaryAction"_qs));
    QTRY_COMPARE_WITH_TIMEOUT(text(pageItem(u"primaryAction"_qs)), u"Launch"_qs, 30000);
    // The first line installed becomes the default.
    QTRY_COMPARE(text(findItem(pageItem(u"lineRow_"_qs + line), u"lineStatus"_qs)),
                 u"Installed, default"_qs);
    QCOMPARE(m_controller->engineLibrary()->defaultLine(), line);
}

void TestRealEngineHub::installsALineAndOpensAProject()
{
    QVERIFY(loadSignedIn());
    const QString workspace = m_controller->projectLibrary()->workspace();
    const QString project = workspace + u"/MyProjects/Harbor/Harbor.quorproj"_qs;
    QVERIFY(ql::test::writeFile(project, R"({"name": "Harbor", "engineVersion": "1.4.0"})"));

    // Before the line is there the card says what it needs.
    click(item(u"tab_2"_qs));
    showView(u"projects"_qs);
    QTRY_VERIFY_WITH_TIMEOUT(delegateOf(pageItem(u"projectGrid"_qs), "name", u"Harbor"_qs), 10000);
    // The list is built again as the lines arrive: the card is looked up every time.
    const auto card = [this] {
        return delegateOf(pageItem(u"projectGrid"_qs), "name", u"Harbor"_qs);
    };
    QTRY_COMPARE(text(findItem(card(), u"cardStatus"_qs)), u"Needs QuorEngine 1.4"_qs);

    installLineFromPanel(u"1.4"_qs);

    showView(u"projects"_qs);
    QTRY_VERIFY(card());
    click(card());
    QTRY_COMPARE(text(pageItem(u"detailTitle"_qs)), u"Harbor"_qs);
    QTRY_COMPARE(text(pageItem(u"detailMain"_qs)), u"Open in 1.4"_qs);
    click(pageItem(u"detailMain"_qs));
    // The editor of the installed line runs with the project.
    QTRY_VERIFY_WITH_TIMEOUT(!m_rig->editorStarts().isEmpty(), 10000);
    const QStringList starts = m_rig->editorStarts();
    QCOMPARE(starts.size(), 1);
    const QString editorDir = starts.first().section(u'|', 0, 0);
    QCOMPARE(QDir::cleanPath(QDir::fromNativeSeparators(starts.first().section(u'|', 1))),
             QDir::cleanPath(project));
    QVERIFY(editorDir.startsWith(m_rig->base.libraryA));
    QTRY_COMPARE_WITH_TIMEOUT(text(findItem(pageItem(u"lineRow_1.4"_qs), u"lineStatus"_qs)),
                              u"Open"_qs, 10000);
}

void TestRealEngineHub::createsAProjectFromASampleWithAPack()
{
    QVERIFY(loadSignedIn());
    installLineFromPanel(u"1.4"_qs);

    // A new project from the sample, in the workspace where the dialog suggests it.
    showView(u"samples"_qs);
    QTRY_VERIFY(delegateOf(pageItem(u"sampleGrid"_qs), "title", u"3D Platformer"_qs));
    click(delegateOf(pageItem(u"sampleGrid"_qs), "title", u"3D Platformer"_qs));
    QTRY_VERIFY(text(pageItem(u"sampleFacts"_qs)).contains(u"1.4 or newer"_qs));
    QTRY_VERIFY(pageItem(u"createProject"_qs)->isVisible());
    click(pageItem(u"createProject"_qs));
    QObject *dialog = pagePopup(u"createDialog"_qs);
    QVERIFY(dialog);
    QTRY_VERIFY(dialog->property("opened").toBool());
    QCOMPARE(dialog->property("title").toString(), u"New project from 3D Platformer"_qs);
    overlayItem(u"nameField"_qs)->setProperty("text", u"Cliffside"_qs);
    QCOMPARE(QDir::fromNativeSeparators(text(overlayItem(u"folderField"_qs))),
             m_controller->projectLibrary()->workspace() + u"/MyProjects"_qs);
    QCOMPARE(overlayItem(u"versionBox"_qs)->property("currentText").toString(), u"1.4"_qs);
    QTRY_VERIFY(overlayItem(u"create"_qs)->isEnabled());
    click(overlayItem(u"create"_qs));
    QTRY_VERIFY(!dialog->property("visible").toBool());
    const QString project = m_controller->projectLibrary()->workspace()
        + u"/MyProjects/Cliffside/Cliffside.quorproj"_qs;
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(project), 30000);
    QVERIFY(QFileInfo::exists(QFileInfo(project).dir().filePath(u"Scenes/Main.scene"_qs)));
    // It opens in the line the dialog named and is listed with the projects.
    QTRY_VERIFY_WITH_TIMEOUT(!m_rig->editorStarts().isEmpty(), 10000);
    QCOMPARE(m_rig->editorStarts().size(), 1);
    QCOMPARE(
        QDir::cleanPath(QDir::fromNativeSeparators(m_rig->editorStarts().first().section(u'|', 1))),
        project);
    QVERIFY(m_rig->editorStarts().first().section(u'|', 0, 0).endsWith(u"/QuorEngine 1.4"_qs));
    showView(u"projects"_qs);
    QTRY_VERIFY_WITH_TIMEOUT(delegateOf(pageItem(u"projectGrid"_qs), "name", u"Cliffside"_qs),
                             10000);

    // Forest Kit into the new project: the pack is downloaded first, then copied in.
    showView(u"assets"_qs);
    QTRY_VERIFY(delegateOf(pageItem(u"packGrid"_qs), "title", u"Forest Kit"_qs));
    click(delegateOf(pageItem(u"packGrid"_qs), "title", u"Forest Kit"_qs));
    QTRY_COMPARE(text(pageItem(u"packTitle"_qs)), u"Forest Kit"_qs);
    // The rows are built again as the pack's state moves: looked up every time.
    const auto rowButton = [this](const QString &name) -> QQuickItem * {
        return findItem(delegateOf(pageItem(u"assetsDetail"_qs), "name", u"Cliffside"_qs), name);
    };
    const auto shown = [&](const QString &name) {
        QQuickItem *button = rowButton(name);
        return button && button->isVisible() && button->isEnabled();
    };
    QTRY_VERIFY_WITH_TIMEOUT(shown(u"addToProject"_qs), 10000);
    click(rowButton(u"addToProject"_qs));
    const QString packFolder = QFileInfo(project).dir().filePath(u"Packs/ForestKit"_qs);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(packFolder + u"/pack.json"_qs), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(shown(u"removeFromProject"_qs), 10000);
    QVERIFY(!rowButton(u"addToProject"_qs)->isVisible());

    // And out again, after the confirmation: the copy goes to the recycle bin.
    click(rowButton(u"removeFromProject"_qs));
    QObject *confirm = pagePopup(u"assetsConfirm"_qs);
    QVERIFY(confirm);
    QTRY_VERIFY(confirm->property("opened").toBool());
    QCOMPARE(text(overlayItem(u"confirmPrimary"_qs)), u"Remove"_qs);
    click(overlayItem(u"confirmPrimary"_qs));
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(packFolder), 10000);
    QTRY_VERIFY(shown(u"addToProject"_qs));
    QVERIFY(QFileInfo::exists(project));
}

// A pack the user copied into a project by hand: the panel offers its update through the
// confirmation that says the copy is replaced, and the launcher's copy takes its place.
void TestRealEngineHub::updatesACopyTheLauncherDidNotAdd()
{
    QVERIFY(loadSignedIn());
    const QString folder = m_workspace + u"/MyProjects/Grove"_qs;
    QVERIFY(ql::test::writeFile(folder + u"/Grove.quorproj"_qs,
                                R"({"name": "Grove", "engineVersion": "1.4.0"})"));
    QVERIFY(ql::test::writeFile(
        folder + u"/Packs/ForestKit/pack.json"_qs,
        ql::dev::EngineCatalogues::packManifest(u"ForestKit"_qs, u"Forest Kit"_qs, u"1.0.0"_qs)));
    QVERIFY(ql::test::writeFile(folder + u"/Packs/ForestKit/Prefabs/Main.prefab"_qs, "{}"));

    click(item(u"tab_2"_qs));
    showView(u"assets"_qs);
    QTRY_VERIFY_WITH_TIMEOUT(delegateOf(pageItem(u"packGrid"_qs), "title", u"Forest Kit"_qs),
                             10000);
    click(delegateOf(pageItem(u"packGrid"_qs), "title", u"Forest Kit"_qs));
    QTRY_COMPARE(text(pageItem(u"packTitle"_qs)), u"Forest Kit"_qs);
    const auto rowItem = [this](const QString &name) -> QQuickItem * {
        return findItem(delegateOf(pageItem(u"assetsDetail"_qs), "name", u"Grove"_qs), name);
    };
    const auto shown = [&](const QString &name) {
        QQuickItem *button = rowItem(name);
        return button && button->isVisible() && button->isEnabled();
    };
    // The copy is known as the pack's by the pack's id, which its download brings.
    QTRY_VERIFY(pageItem(u"downloadPack"_qs) && pageItem(u"downloadPack"_qs)->isVisible());
    click(pageItem(u"downloadPack"_qs));
    QTRY_VERIFY_WITH_TIMEOUT(shown(u"updateInProject"_qs), 30000);
    QCOMPARE(text(rowItem(u"projectStatus"_qs)), u"Version 1.0.0 in the project   1.1.0 is out"_qs);
    QVERIFY(!rowItem(u"addToProject"_qs)->isVisible());

    click(rowItem(u"updateInProject"_qs));
    QObject *confirm = pagePopup(u"assetsConfirm"_qs);
    QVERIFY(confirm);
    QTRY_VERIFY(confirm->property("opened").toBool());
    QVERIFY(
        text(overlayItem(u"confirmBody"_qs)).startsWith(u"QuorLaunch did not add this copy"_qs));
    click(overlayItem(u"confirmPrimary"_qs));
    // Copied in over the old copy, which went to the recycle bin.
    QTRY_COMPARE_WITH_TIMEOUT(text(rowItem(u"projectStatus"_qs)),
                              u"Version 1.1.0 in the project"_qs, 30000);
    QTRY_VERIFY(!rowItem(u"updateInProject"_qs)->isVisible());
    QVERIFY(shown(u"removeFromProject"_qs));
    QVERIFY(QFileInfo::exists(folder + u"/Packs/ForestKit/pack.json"_qs));
    QVERIFY(!QFileInfo::exists(folder + u"/Packs/ForestKit.old"_qs));
}

// A first sign-in: the editor lines and the learn feed arrive while the library page shows, so
// the engine page has been laid out before the window gave it a width. When the user opens it,
// the release notes stand where the panel puts them: 6 px of spacing and their 20 px margin
// below the patch note, their title at their top.
void TestRealEngineHub::releaseNotesStandBelowThePatchNoteOnFirstShowing()
{
    QVERIFY(loadWindow());
    m_controller->start();
    click(item(u"signInButton"_qs));
    QTRY_COMPARE(m_controller->authState(), 1);
    QTRY_VERIFY(!m_rig->base.opened.urls.isEmpty());
    QVERIFY(ql::test::SignInBrowser().signIn(m_rig->base.opened.urls.constLast()));
    QTRY_COMPARE_WITH_TIMEOUT(m_controller->authState(), 2, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(
        listHolds(m_controller->engineLibrary()->property("lines").toList(), "line", u"1.4"_qs),
        10000);
    QTRY_VERIFY_WITH_TIMEOUT(listHolds(m_controller->learnFeed()->releases(), "line", u"1.4"_qs),
                             10000);
    // The window draws what arrived while the engine page is not shown.
    settle();
    QVERIFY(!findItem(m_window, u"enginePage"_qs)->isVisible());

    click(item(u"tab_2"_qs));
    QTRY_VERIFY(pageItem(u"versionNotes"_qs) && pageItem(u"versionNotes"_qs)->isVisible());
    settle();
    QCOMPARE(text(pageItem(u"panelHeading"_qs)), u"QuorEngine 1.4"_qs);
    const auto top = [](const QQuickItem *target) {
        return target->mapToScene({ 0, 0 }).y();
    };
    const auto bottom = [](const QQuickItem *target) {
        return target->mapToScene({ 0, target->height() }).y();
    };
    QQuickItem *patchNote = pageItem(u"patchNote"_qs);
    QQuickItem *notes = pageItem(u"versionNotes"_qs);
    QQuickItem *title = pageItem(u"notesTitle"_qs);
    QVERIFY(patchNote && notes && title);
    QCOMPARE(text(title), u"What's new in 1.4"_qs);
    // The patch note is as high as its wrapped text, and nothing stands between it and the
    // notes but the spacing and the margin.
    QCOMPARE(patchNote->height(), patchNote->implicitHeight());
    QCOMPARE(top(notes) - bottom(patchNote), 26.0);
    QCOMPARE(top(title), top(notes));
}

int main(int argc, char *argv[])
{
    // The projects live in the user's documents and removed packs go to the user's recycle bin:
    // both under a home of the test's own.
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    qputenv("HOME", home.path().toLocal8Bit());
    for (const char *name : { "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DOCUMENTS_DIR" })
        qunsetenv(name);
    QDir().mkpath(home.filePath(QStringLiteral(".local/share")));
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    TestRealEngineHub test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_realenginehub.moc"
