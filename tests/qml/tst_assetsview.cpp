/*
 * Drives the AssetsView QML item with made-up catalogue rows and checks what it shows and what it
 * asks of the packs object behind it. A test builds rows with pack() and entry(), hands them over
 * through setPacks(), loads the view, then calls its QML functions, emits signals or clicks.
 * Results are read back from item properties, or from the call log of the fake packs object. That
 * fake lives in the one QmlFakes instance which the tests share, so it is reset before each run,
 * and rows are normally set before the view loads.
 */
#include "tests/support/qmlharness.h"
#include "tests/support/viewprobe.h"

#include <QApplication>
#include <QTest>

using namespace ql::test;

namespace {

// One project row as the view gets it inside a pack's "projects" list. The defaults describe a
// project that lacks the pack and may add it; a test passes only the keys that differ. The path
// follows from the name, so "Clean" gives "/p/Clean.quorproj", which later tests spell out in
// full.
QVariantMap entry(const QString &name, std::initializer_list<std::pair<QString, QVariant>> set = {})
{
    QVariantMap row { { u"path"_qs, u"/p/"_qs + name + u".quorproj"_qs },
                      { u"name"_qs, name },
                      { u"engineVersion"_qs, u"1.4.0"_qs },
                      { u"has"_qs, false },
                      { u"version"_qs, QString() },
                      { u"update"_qs, false },
                      { u"editedFiles"_qs, QStringList {} },
                      { u"edited"_qs, 0 },
                      { u"canAdd"_qs, true },
                      { u"why"_qs, QString() },
                      { u"added"_qs, true } };
    // insert() replaces the value of a key that is already there, so the given pairs win over the
    // defaults above.
    for (const auto &[key, value] : set)
        row.insert(key, value);
    return row;
}

// One catalogue row, by default neither downloaded, queued nor in a project. Expected texts
// elsewhere lean on these defaults: version 2.0.0 appears in "2.0.0 is out" and size 512 in "512
// B", so changing one here breaks those rows.
QVariantMap pack(qlonglong appId, const QString &title, const QString &category,
                 std::initializer_list<std::pair<QString, QVariant>> set = {})
{
    QVariantMap row { { u"appId"_qs, appId },
                      { u"title"_qs, title },
                      { u"summary"_qs, u"Things"_qs },
                      { u"developer"_qs, u"Quor Studio"_qs },
                      { u"category"_qs, category },
                      { u"description"_qs, QString() },
                      { u"cover"_qs, QString() },
                      { u"screenshots"_qs, QStringList {} },
                      { u"version"_qs, u"2.0.0"_qs },
                      { u"size"_qs, 512 },
                      { u"license"_qs, u"cc0-1.0"_qs },
                      { u"minEngine"_qs, QString() },
                      { u"downloaded"_qs, false },
                      { u"downloadedVersion"_qs, QString() },
                      { u"updateAvailable"_qs, false },
                      { u"queued"_qs, false },
                      { u"working"_qs, false },
                      { u"inProjects"_qs, 0 },
                      { u"projects"_qs, QVariantList {} } };
    for (const auto &[key, value] : set)
        row.insert(key, value);
    return row;
}

void setPacks(const QVariantList &rows, const QStringList &categories)
{
    auto &packs = QmlFakes::instance().packs;
    packs.m_packs = rows;
    packs.m_categories = categories;
    // Emitted once, after both lists are in place, so that a handler reading them never sees new
    // rows beside old categories.
    emit packs.packsChanged();
}

// The order matters: with nothing selected the panel shows the first pack. "Rain Sounds" has its
// own summary so that a search can need words from two fields at once.
const QVariantList catalogue {
    pack(1, u"Forest Kit"_qs, u"Models"_qs),
    pack(2, u"Rain Sounds"_qs, u"Audio"_qs, { { u"summary"_qs, u"Storm loops"_qs } }),
    pack(3, u"Door Scripts"_qs, u"Scripts"_qs),
};

} // namespace

class TestAssetsView : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this before every test function and every data row, so rows and log lines left
    // in the shared fakes do not reach the next run.
    void init() { QmlFakes::instance().reset(); }

    void filter_data();
    void filter();
    void showRequests();
    void userPickClearsAWaitingRequest();
    void statusText_data();
    void statusText();
    void selection();
    void panelTexts();
    void projectRows_data();
    void projectRows();
    void askUpdateAndRemove();
    void confirmListsSixFilesAndHowManyMore();
    void copyNotAddedByTheProgramAsksFirst();
};

// Returns null when loading fails instead of checking here, because QVERIFY leaves its function
// with a plain return and so needs a void one. Callers therefore check the result before they use
// it.
static QQuickItem *loadView(QmlWindow &w)
{
    if (!w.loadItem(u"AssetsView"_qs, { 1300, 800 }))
        return nullptr;
    return w.subject();
}

// The argument reads "category|search". Box index 0 stands for no listed category and the
// categories follow from 1, so with Audio, Models and Scripts loaded, Models is 2.
void TestAssetsView::filter_data()
{
    QTest::addColumn<QString>("arg");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("search");
    QTest::addColumn<int>("boxIndex");
    QTest::addRow("all") << "" << 3 << "" << 0;
    QTest::addRow("category") << "Audio|" << 1 << "" << 1;
    // "audio" equals no category exactly, so no pack passes the filter and the box, having no such
    // entry to show, stays at 0.
    QTest::addRow("category letter case counts") << "audio|" << 0 << "" << 0;
    // "sounds" is found in the title and "storm" in the summary of the same pack, so each word may
    // match in a different field. The search box keeps the text as given, outer blanks included.
    QTest::addRow("search across fields, case and blanks")
        << "|  SOUNDS storm " << 1 << "  SOUNDS storm " << 0;
    // Pieces after the second are dropped: "extra" neither narrows the result nor shows up in the
    // search box.
    QTest::addRow("three pieces") << "Models|kit|extra" << 1 << "kit" << 2;
    QTest::addRow("nothing matches") << "Models|rain" << 0 << "rain" << 2;
    QTest::addRow("spaces only filter nothing") << "|   " << 3 << "   " << 0;
}

void TestAssetsView::filter()
{
    QFETCH(QString, arg);
    QFETCH(int, count);
    QFETCH(QString, search);
    QFETCH(int, boxIndex);
    setPacks(catalogue, { u"Audio"_qs, u"Models"_qs, u"Scripts"_qs });
    QmlWindow w;
    QQuickItem *view = loadView(w);
    QVERIFY(view);
    QCOMPARE(callQml(view, "filter", { arg }).toInt(), count);
    QCOMPARE(findShown(view, u"assetsSearch"_qs)->property("text").toString(), search);
    QCOMPARE(findShown(view, u"assetsCategory"_qs)->property("currentIndex").toInt(), boxIndex);
    QCOMPARE(textOf(view, u"assetsCount"_qs),
             count == 1 ? u"1 asset pack"_qs : u"%1 asset packs"_qs.arg(count));
    // The empty-result notice must be there exactly when the count is 0, so this checks its
    // absence in the other rows too.
    QCOMPARE(findShown(view, u"nothingMatches"_qs) != nullptr, count == 0);
}

// Follows pendingCategory through its whole life: unset when the category is known, set while it
// is awaited, emptied when it arrives or when another request takes its place.
void TestAssetsView::showRequests()
{
    auto &packs = QmlFakes::instance().packs;
    setPacks(catalogue, { u"Audio"_qs, u"Models"_qs, u"Scripts"_qs });
    QmlWindow w;
    QQuickItem *view = loadView(w);
    QVERIFY(view);
    QQuickItem *search = findShown(view, u"assetsSearch"_qs);
    QQuickItem *box = findShown(view, u"assetsCategory"_qs);
    // Gives the request something to clear; with an empty search box the check below would pass
    // whatever the view did.
    search->setProperty("text", u"door"_qs);

    // A category that the catalogue holds applies at once and clears the search.
    emit packs.showRequested(u"Models"_qs);
    QCOMPARE(view->property("category").toString(), u"Models"_qs);
    QCOMPARE(search->property("text").toString(), QString());
    QCOMPARE(box->property("currentIndex").toInt(), 2);
    QCOMPARE(view->property("pendingCategory").toString(), QString());

    // One it does not hold yet filters on it and waits; a category with a bar is one value.
    emit packs.showRequested(u"Tools|door"_qs);
    QCOMPARE(view->property("category").toString(), u"Tools|door"_qs);
    QCOMPARE(search->property("text").toString(), QString());
    QCOMPARE(box->property("currentIndex").toInt(), 0);
    QCOMPARE(view->property("pendingCategory").toString(), u"Tools|door"_qs);
    QVERIFY(findShown(view, u"nothingMatches"_qs));

    // The awaited category arrives as the fourth one, so the box moves from 0 to 4 and the single
    // new pack is shown.
    setPacks(catalogue + QVariantList { pack(4, u"Hammer"_qs, u"Tools|door"_qs) },
             { u"Audio"_qs, u"Models"_qs, u"Scripts"_qs, u"Tools|door"_qs });
    QCOMPARE(view->property("pendingCategory").toString(), QString());
    QCOMPARE(box->property("currentIndex").toInt(), 4);
    QCOMPARE(view->property("shown").toList().size(), 1);

    // A newer request drops a waiting one.
    emit packs.showRequested(u"Later"_qs);
    QCOMPARE(view->property("pendingCategory").toString(), u"Later"_qs);
    // An empty category asks for everything: it ends the wait and lifts the filter together.
    emit packs.showRequested(QString());
    QCOMPARE(view->property("pendingCategory").toString(), QString());
    QCOMPARE(view->property("category").toString(), QString());
    // "Later" is now in the catalogue, but its request was replaced, so the filter has to stay
    // empty.
    setPacks(catalogue + QVariantList { pack(5, u"Late"_qs, u"Later"_qs) },
             { u"Audio"_qs, u"Later"_qs, u"Models"_qs, u"Scripts"_qs });
    QCOMPARE(view->property("category").toString(), QString());
}

// Both ways a user can change the filter, picking a category and typing a search, must end the
// wait, or a later catalogue change would override the user's choice.
void TestAssetsView::userPickClearsAWaitingRequest()
{
    auto &packs = QmlFakes::instance().packs;
    setPacks(catalogue, { u"Audio"_qs, u"Models"_qs, u"Scripts"_qs });
    QmlWindow w;
    QQuickItem *view = loadView(w);
    QVERIFY(view);
    // The window has to be shown before the key clicks below, which go to the window and reach the
    // search box through its focus.
    QVERIFY(w.show());
    QQuickItem *search = findShown(view, u"assetsSearch"_qs);
    QQuickItem *box = findShown(view, u"assetsCategory"_qs);

    emit packs.showRequested(u"Tools"_qs);
    // Invoking the signal by name emits it as a user's pick would. Setting currentIndex would not
    // do, since a ComboBox does not emit activated for a change made from code. Index 1 is Audio.
    QVERIFY(QMetaObject::invokeMethod(box, "activated", Q_ARG(int, 1)));
    QCOMPARE(view->property("category").toString(), u"Audio"_qs);
    QCOMPARE(view->property("pendingCategory").toString(), QString());

    emit packs.showRequested(u"Tools"_qs);
    // Typed as real keys because the view must tell user input from a text set by code, which is
    // how a request clears the box.
    search->forceActiveFocus();
    for (const char key : { 'r', 'a', 'i', 'n' })
        QTest::keyClick(w.window(), key);
    QCOMPARE(view->property("search").toString(), u"rain"_qs);
    QCOMPARE(view->property("pendingCategory").toString(), QString());
    // The category arriving later no longer switches the filter nor clears the typed text.
    setPacks(catalogue + QVariantList { pack(6, u"Saw"_qs, u"Tools"_qs) },
             { u"Audio"_qs, u"Models"_qs, u"Scripts"_qs, u"Tools"_qs });
    QCOMPARE(view->property("search").toString(), u"rain"_qs);
    // Typing ended the wait but not the filter, so the category set by the second request is still
    // in force.
    QCOMPARE(view->property("category").toString(), u"Tools"_qs);
}

// The rows run from the strongest state to the weakest, and combined rows fix the ranking: working
// with queued has a text of its own, and being in 2 projects hides an available update. With
// nothing set, the line falls back to the size.
void TestAssetsView::statusText_data()
{
    QTest::addColumn<QVariantMap>("row");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("teal");
    const auto p = [](std::initializer_list<std::pair<QString, QVariant>> set) {
        return pack(1, u"Kit"_qs, u"Models"_qs, set);
    };
    QTest::addRow("working and queued") << p({ { u"working"_qs, true }, { u"queued"_qs, true } })
                                        << "Downloading, then adding" << true;
    QTest::addRow("working") << p({ { u"working"_qs, true } }) << "Adding to your project" << true;
    QTest::addRow("queued") << p({ { u"queued"_qs, true } }) << "In downloads" << true;
    QTest::addRow("one project") << p({ { u"inProjects"_qs, 1 } }) << "In 1 project" << true;
    QTest::addRow("two projects and an update")
        << p({ { u"inProjects"_qs, 2 }, { u"updateAvailable"_qs, true } }) << "In 2 projects"
        << true;
    QTest::addRow("update") << p(
        { { u"updateAvailable"_qs, true }, { u"downloadedVersion"_qs, u"1.0.0"_qs } })
                            << "Downloaded 1.0.0, 2.0.0 is out" << false;
    QTest::addRow("downloaded") << p({ { u"downloaded"_qs, true } }) << "Downloaded" << false;
    QTest::addRow("size") << p({}) << "512 B" << false;
}

void TestAssetsView::statusText()
{
    QFETCH(QVariantMap, row);
    QFETCH(QString, text);
    QFETCH(bool, teal);
    setPacks({ row }, { u"Models"_qs });
    QmlWindow w;
    QQuickItem *view = loadView(w);
    QVERIFY(view);
    // The pack's line may turn up only after the event loop has run, so this polls for it before
    // the pointer is fetched.
    QTRY_VERIFY(findShown(view, u"packStatus"_qs));
    QQuickItem *line = findShown(view, u"packStatus"_qs);
    QCOMPARE(line->property("text").toString(), text);
    // Compares two booleans, so a row with false only demands some colour other than this teal.
    QCOMPARE(line->property("color").value<QColor>() == QColor(u"#22B8A7"_qs), teal);
}

// Without a selection the panel shows the first pack of the filtered list. A selected pack takes
// precedence over that, even when the filter hides it.
void TestAssetsView::selection()
{
    setPacks(catalogue, { u"Audio"_qs, u"Models"_qs, u"Scripts"_qs });
    QmlWindow w;
    QQuickItem *view = loadView(w);
    QVERIFY(view);
    QCOMPARE(textOf(view, u"packTitle"_qs), u"Forest Kit"_qs);
    // The id is passed as text here and as a number further down; select() takes the text "3" for
    // appId 3.
    QCOMPARE(callQml(view, "select", { u"3"_qs }).toBool(), true);
    QCOMPARE(textOf(view, u"packTitle"_qs), u"Door Scripts"_qs);
    // Hidden by the filter, the selected pack stays in the panel.
    callQml(view, "filter", { u"Audio|"_qs });
    QCOMPARE(textOf(view, u"packTitle"_qs), u"Door Scripts"_qs);
    // An unknown id is refused but still ends the old selection: the panel drops Door Scripts and
    // falls back to the first pack under the Audio filter. With no selection left, a filter that
    // matches nothing then removes the panel altogether.
    QCOMPARE(callQml(view, "select", { 99 }).toBool(), false);
    QCOMPARE(textOf(view, u"packTitle"_qs), u"Rain Sounds"_qs);
    callQml(view, "filter", { u"Audio|nothing"_qs });
    QVERIFY(!findShown(view, u"assetsPanel"_qs));
}

// Uses a pack with gaps in its data to check the fallbacks: the summary stands in for an empty
// description, and an empty projects list brings up the noProjects item.
void TestAssetsView::panelTexts()
{
    setPacks({ pack(1, u"Kit"_qs, QString(),
                    { { u"developer"_qs, QString() },
                      { u"license"_qs, u"quorengine-content-1.0"_qs },
                      { u"minEngine"_qs, u"1.3"_qs },
                      { u"summary"_qs, u"Short"_qs },
                      { u"screenshots"_qs,
                        QStringList { u"https://s.test/a.png"_qs, u"http://s.test/b.png"_qs,
                                      u"https://s.test/c.png"_qs } } }) },
             {});
    QmlWindow w;
    QQuickItem *view = loadView(w);
    QVERIFY(view);
    // Developer and category are both empty, so the line starts with the three blanks that
    // otherwise set off the version.
    QCOMPARE(textOf(view, u"packFacts"_qs), u"   Version 2.0.0   512 B"_qs);
    QCOMPARE(textOf(view, u"packDescription"_qs), u"Short"_qs);
    QCOMPARE(
        textOf(view, u"packLicence"_qs),
        u"Licence: QuorEngine Content License\nFor projects made with QuorEngine 1.3 or newer"_qs);
    QCOMPARE(callQml(view, "licenseName", { u"cc-by-4.0"_qs }).toString(),
             u"CC BY 4.0 (credit the authors)"_qs);
    // An id without a display name comes back unchanged, so the panel still has something to show.
    QCOMPARE(callQml(view, "licenseName", { u"mit"_qs }).toString(), u"mit"_qs);
    QVERIFY(findShown(view, u"noProjects"_qs));
    // Only https pictures load; an http one keeps its plain tile.
    QQuickItem *shots = findShown(view, u"screenshots"_qs);
    QVERIFY(shots);
    // Gathers the picture source of each tile in order. The refused http address must leave an
    // empty entry in the middle, which shows that the tile is kept and the third picture does not
    // move up.
    QStringList sources;
    for (QQuickItem *tile : shots->childItems())
        for (QQuickItem *image : tile->childItems())
            sources << image->property("source").toUrl().toString();
    QCOMPARE(sources,
             (QStringList { u"https://s.test/a.png"_qs, QString(), u"https://s.test/c.png"_qs }));
}

// Each row pairs a project with changes to the pack itself, since the buttons depend on both.
// Expected buttons are listed in the order add, update, remove, and "-off" marks one that is shown
// but disabled.
void TestAssetsView::projectRows_data()
{
    QTest::addColumn<QVariantMap>("entryRow");
    QTest::addColumn<QVariantMap>("packSet");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QStringList>("buttons");

    QTest::addRow("can add") << entry(u"A"_qs) << QVariantMap {} << "Not in this project"
                             << QStringList { u"Add to project"_qs };
    // The reason in "why" takes the place of the usual status, and the add button stays visible
    // but disabled.
    QTest::addRow("too old") << entry(
        u"A"_qs, { { u"canAdd"_qs, false }, { u"why"_qs, u"Needs QuorEngine 1.6 or newer"_qs } })
                             << QVariantMap {} << "Needs QuorEngine 1.6 or newer"
                             << QStringList { u"Add to project-off"_qs };
    QTest::addRow("has, current") << entry(u"A"_qs,
                                           { { u"has"_qs, true }, { u"version"_qs, u"2.0.0"_qs } })
                                  << QVariantMap {} << "Version 2.0.0 in the project"
                                  << QStringList { u"Remove"_qs };
    QTest::addRow("has, update, one change")
        << entry(u"A"_qs,
                 { { u"has"_qs, true },
                   { u"version"_qs, u"1.0.0"_qs },
                   { u"update"_qs, true },
                   { u"edited"_qs, 1 },
                   { u"editedFiles"_qs, QStringList { u"a.txt"_qs } } })
        << QVariantMap {} << "Version 1.0.0 in the project   2.0.0 is out   1 file changed by you"
        << QStringList { u"Update"_qs, u"Remove"_qs };
    // Only the pack is marked as working, yet both buttons of the project are disabled, while the
    // status text still reports the update.
    QTest::addRow("has, pack working")
        << entry(u"A"_qs,
                 { { u"has"_qs, true }, { u"version"_qs, u"1.0.0"_qs }, { u"update"_qs, true } })
        << QVariantMap { { u"working"_qs, true } } << "Version 1.0.0 in the project   2.0.0 is out"
        << QStringList { u"Update-off"_qs, u"Remove-off"_qs };
    // Update is offered although "update" is false, because "added" is false. The version is
    // empty, which leaves two blanks in a row in the status.
    QTest::addRow("copy not added by the program") << entry(
        u"A"_qs, { { u"has"_qs, true }, { u"version"_qs, QString() }, { u"added"_qs, false } })
                                                   << QVariantMap {} << "Version  in the project"
                                                   << QStringList { u"Update"_qs, u"Remove"_qs };
}

void TestAssetsView::projectRows()
{
    QFETCH(QVariantMap, entryRow);
    QFETCH(QVariantMap, packSet);
    QFETCH(QString, status);
    QFETCH(QStringList, buttons);
    QVariantMap row = pack(1, u"Kit"_qs, u"Models"_qs);
    row.insert(u"projects"_qs, QVariantList { entryRow });
    // Applied last, so a row can override any pack field, as the "working" row does.
    for (auto it = packSet.cbegin(); it != packSet.cend(); ++it)
        row.insert(it.key(), it.value());
    setPacks({ row }, { u"Models"_qs });
    QmlWindow w;
    QQuickItem *view = loadView(w);
    QVERIFY(view);
    QCOMPARE(textOf(view, u"projectStatus"_qs), status);
    QStringList shown;
    // The fixed name order makes the list comparable whatever the layout. findShown() gives null
    // for a button that is not shown, and that button is left out.
    for (const char *name : { "addToProject", "updateInProject", "removeFromProject" })
        if (QQuickItem *b = findShown(view, QString::fromLatin1(name)))
            shown << b->property("text").toString() + (b->isEnabled() ? QString() : u"-off"_qs);
    QCOMPARE(shown, buttons);
}

// An update of an unedited copy goes out at once, one of an edited copy waits for the dialog, and
// a removal asks in either case. The last argument of updateInProject() tells the two updates
// apart: false when sent directly, true after the user confirmed.
void TestAssetsView::askUpdateAndRemove()
{
    auto &packs = QmlFakes::instance().packs;
    QVariantMap row = pack(1, u"Kit"_qs, u"Models"_qs);
    row.insert(u"projects"_qs,
               QVariantList { entry(u"Clean"_qs, { { u"has"_qs, true }, { u"update"_qs, true } }),
                              entry(u"Edited"_qs,
                                    { { u"has"_qs, true },
                                      { u"edited"_qs, 2 },
                                      { u"editedFiles"_qs, QStringList { u"a"_qs, u"b"_qs } } }),
                              entry(u"Without"_qs) });
    setPacks({ row }, { u"Models"_qs });
    QmlWindow w;
    QQuickItem *view = loadView(w);
    QVERIFY(view);
    QVERIFY(w.show());
    QObject *confirm = w.find(u"assetsConfirm"_qs);
    // Loading and showing the view asks for exactly one refresh. The log is then cleared so that
    // later comparisons see only the calls under test.
    QCOMPARE(packs.log.lines(), QStringList { u"refresh()"_qs });
    packs.log.clear();

    QCOMPARE(callQml(view, "askUpdate", { 1, u"/p/Clean.quorproj"_qs }).toBool(), true);
    QCOMPARE(packs.log.lines(), QStringList { u"updateInProject(1, /p/Clean.quorproj, false)"_qs });
    QVERIFY(!confirm->property("opened").toBool());
    // Refused because the project does not have the pack; the next call is refused because the
    // catalogue holds no pack 2.
    QCOMPARE(callQml(view, "askUpdate", { 1, u"/p/Without.quorproj"_qs }).toBool(), false);
    QCOMPARE(callQml(view, "askUpdate", { 2, u"/p/Clean.quorproj"_qs }).toBool(), false);

    packs.log.clear();
    // The one-string form joins pack id and project path with a bar.
    QCOMPARE(callQml(view, "askUpdateFor", { u"1|/p/Edited.quorproj"_qs }).toBool(), true);
    QTRY_VERIFY(confirm->property("opened").toBool());
    QCOMPARE(confirm->property("title").toString(), u"Update Kit in Edited?"_qs);
    QCOMPARE(
        w.find(u"confirmBody"_qs)->property("text").toString(),
        u"You changed a, b. The update replaces your changes; your copy goes to the Recycle Bin."_qs);
    w.click(qobject_cast<QQuickItem *>(w.find(u"confirmPrimary"_qs)));
    // The log was cleared before the question was asked, so a single line also proves that opening
    // the dialog sent nothing.
    QCOMPARE(packs.log.lines(), QStringList { u"updateInProject(1, /p/Edited.quorproj, true)"_qs });
    // Waits for the dialog to close, since otherwise the next check for an open dialog could pass
    // on this one.
    QTRY_VERIFY(!confirm->property("opened").toBool());

    packs.log.clear();
    // Clean has no edited files, so this shows that removal asks even when no changes would be
    // lost.
    QCOMPARE(callQml(view, "askRemoveFor", { u"1|/p/Clean.quorproj"_qs }).toBool(), true);
    QTRY_VERIFY(confirm->property("opened").toBool());
    QCOMPARE(confirm->property("title").toString(), u"Remove Kit from Clean?"_qs);
    QCOMPARE(
        w.find(u"confirmBody"_qs)->property("text").toString(),
        u"Its folder goes to the Recycle Bin. Scenes that use its files will show them as missing."_qs);
    w.click(qobject_cast<QQuickItem *>(w.find(u"confirmPrimary"_qs)));
    QCOMPARE(packs.log.lines(), QStringList { u"removeFromProject(1, /p/Clean.quorproj)"_qs });
    // Without a bar there is no project path, so the request is refused.
    QCOMPARE(callQml(view, "askRemoveFor", { u"1"_qs }).toBool(), false);
}

// Eight edited files are two over the limit of six names: f1 to f6 are listed and 8 - 6 = 2 are
// summed up as "and 2 more". The list follows the usual removal text after an empty line.
void TestAssetsView::confirmListsSixFilesAndHowManyMore()
{
    QStringList files;
    for (int i = 1; i <= 8; ++i)
        files << u"f%1"_qs.arg(i);
    QVariantMap row = pack(1, u"Kit"_qs, u"Models"_qs);
    row.insert(
        u"projects"_qs,
        QVariantList { entry(
            u"E"_qs, { { u"has"_qs, true }, { u"edited"_qs, 8 }, { u"editedFiles"_qs, files } }) });
    setPacks({ row }, { u"Models"_qs });
    QmlWindow w;
    QQuickItem *view = loadView(w);
    QVERIFY(view);
    QVERIFY(w.show());
    callQml(view, "askRemove", { 1, u"/p/E.quorproj"_qs });
    QTRY_VERIFY(w.find(u"assetsConfirm"_qs)->property("opened").toBool());
    QCOMPARE(
        w.find(u"confirmBody"_qs)->property("text").toString(),
        u"Its folder goes to the Recycle Bin. Scenes that use its files will show them as missing.\n\nYou changed: f1, f2, f3, f4, f5, f6 and 2 more"_qs);
}

// The project row has no edited files and no update marked, so "added" being false is the only
// reason left for the question.
void TestAssetsView::copyNotAddedByTheProgramAsksFirst()
{
    auto &packs = QmlFakes::instance().packs;
    QVariantMap row = pack(1, u"Kit"_qs, u"Models"_qs);
    row.insert(u"projects"_qs,
               QVariantList { entry(u"Own"_qs, { { u"has"_qs, true }, { u"added"_qs, false } }) });
    setPacks({ row }, { u"Models"_qs });
    QmlWindow w;
    QQuickItem *view = loadView(w);
    QVERIFY(view);
    QVERIFY(w.show());
    // Drops what loading logged, so the final comparison sees just the update.
    packs.log.clear();
    w.click(findShown(view, u"updateInProject"_qs));
    QObject *confirm = w.find(u"assetsConfirm"_qs);
    QTRY_VERIFY(confirm->property("opened").toBool());
    // Checked while the dialog is open: the click on the button alone must not start the update.
    QCOMPARE(packs.log.count(u"updateInProject"_qs), 0);
    QVERIFY(w.find(u"confirmBody"_qs)
                ->property("text")
                .toString()
                .startsWith(u"QuorLaunch did not add this copy"_qs));
    w.click(qobject_cast<QQuickItem *>(w.find(u"confirmPrimary"_qs)));
    QCOMPARE(packs.log.lines(), QStringList { u"updateInProject(1, /p/Own.quorproj, true)"_qs });
}

QL_QML_TEST_MAIN(TestAssetsView)
#include "tst_assetsview.moc"
