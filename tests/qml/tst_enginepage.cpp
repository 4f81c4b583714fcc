/*
 * Loads the engine page into a test window and checks what it shows and which back end calls it
 * makes. A test usually fills the shared fakes, loads the page, then reads properties or sends
 * input, and compares the outcome with the page's state or the fake engine's call log. The fakes
 * are a single shared instance, so what one test sets would reach the next without a reset in
 * between. Rule tests take their cases from tables that pair a line's flags with the expected
 * text, selection or actions. Tests that send mouse or key input show the window first; the others
 * work on the loaded page alone.
 */
#include "tests/support/qmlharness.h"
#include "tests/support/viewprobe.h"

#include <QApplication>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

using namespace ql::test;

// Qt Test finds the tests through the private slots: a slot named like a test plus "_data" builds
// its table, and the test then runs once for each row of it.
class TestEnginePage : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each test and also before each row of a table, so a row never sees
    // lines or log entries that the fakes drop on reset.
    void init() { QmlFakes::instance().reset(); }

    void viewsFollowViewProperty_data();
    void viewsFollowViewProperty();
    void pillsOnlyRequest();
    void emptyState_data();
    void emptyState();
    void statusText_data();
    void statusText();
    void selectionRule_data();
    void selectionRule();
    void selectionSurvivesRebuilds();
    void channelAndAutoPatch();
    void panelActions_data();
    void panelActions();
    void primaryActionCalls_data();
    void primaryActionCalls();
    void uninstallDialogKeepsTheLineItWasOpenedFor();
    void focusFrameAfterTabOnly_data();
    void focusFrameAfterTabOnly();
    void releaseNotesOfTheSelectedLineOnly();
};

// Returns null when the page does not load, which is why the callers check the pointer before they
// use it. The item is the window's subject, so a test keeps the window on its stack for as long as
// it works with the page.
static QQuickItem *loadPage(QmlWindow &w, const QString &view = u"versions"_qs)
{
    // The view is pasted into QML text as a property line, so the page has it from the start. It
    // is not escaped: a name with a double quote in it would end the string early.
    if (!w.loadItem(u"EnginePage"_qs, { 1280, 800 }, QStringLiteral("  view: \"%1\"").arg(view)))
        return nullptr;
    return w.subject();
}

void TestEnginePage::viewsFollowViewProperty_data()
{
    // The column names and types must match the QFETCH lines of the test. "shown" names the one
    // view item that may be visible, and is empty when none may be.
    QTest::addColumn<QString>("view");
    QTest::addColumn<QString>("shown");
    QTest::addRow("projects") << "projects"
                              << "projectsView";
    QTest::addRow("samples") << "samples"
                             << "samplesView";
    QTest::addRow("assets") << "assets"
                            << "assetsView";
    QTest::addRow("learn") << "learn"
                           << "learnView";
    QTest::addRow("versions with lines") << "versions"
                                         << "versionsSplit";
    // The empty name equals none of the view names in the test's loop, so each of those items must
    // be hidden. No pill has the key "store" either, so no pill may be current.
    QTest::addRow("unknown view") << "store"
                                  << "";
}

void TestEnginePage::viewsFollowViewProperty()
{
    QFETCH(QString, view);
    QFETCH(QString, shown);
    // One line is enough to make the versions view show its split layout in place of the empty
    // state.
    QmlFakes::instance().engine.setLines(
        { engineLineRow(u"1.4"_qs, { { u"available"_qs, true } }) });
    QmlWindow w;
    QQuickItem *page = loadPage(w, view);
    QVERIFY(page);
    for (const QString &name : { u"projectsView"_qs, u"samplesView"_qs, u"assetsView"_qs,
                                 u"learnView"_qs, u"versionsSplit"_qs, u"versionsEmpty"_qs }) {
        // The lookup has to return hidden items too: the test first proves that the item exists,
        // then that it is visible or not. Otherwise a misspelt name would pass as a hidden view.
        const QList<QQuickItem *> items = findAll(page, name);
        QVERIFY2(!items.isEmpty(), qPrintable(name));
        // Compares both ways. With the view "samples", samplesView must be shown (true == true)
        // and projectsView must not be (false == false).
        QCOMPARE(shows(items.constFirst()), name == shown);
    }
    // Exactly the pill of the view is current: it is drawn filled in ink.
    for (const QString &key :
         { u"projects"_qs, u"samples"_qs, u"assets"_qs, u"versions"_qs, u"learn"_qs }) {
        QQuickItem *pill = findShown(page, u"pill_"_qs + key);
        QVERIFY(pill);
        QCOMPARE(pill->property("current").toBool(), key == view);
    }
    // A binding that fails in QML only prints a warning and does not stop the page from loading,
    // so the collected warnings are checked here and serve as the failure text.
    QVERIFY2(w.warnings().isEmpty(), qPrintable(w.warnings().join(u'\n')));
}

void TestEnginePage::pillsOnlyRequest()
{
    QmlWindow w;
    QQuickItem *page = loadPage(w);
    QVERIFY(page);
    QVERIFY(w.show());
    // The signal is declared in QML, so C++ has no member pointer for it and the spy needs the
    // signature as a string. The spy must exist before the click, as it records only what is
    // emitted later.
    QSignalSpy requested(page, SIGNAL(viewRequested(QString)));
    w.click(findShown(page, u"pill_samples"_qs));
    QCOMPARE(requested.size(), 1);
    QCOMPARE(requested.at(0).at(0).toString(), u"samples"_qs);
    // The page never writes its own view: Main does, through its binding.
    QCOMPARE(page->property("view").toString(), u"versions"_qs);
}

void TestEnginePage::emptyState_data()
{
    QTest::addColumn<bool>("loading");
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("hintAndButton");
    QTest::addRow("loading") << true << "Looking for QuorEngine versions" << false;
    QTest::addRow("loaded, nothing") << false << "No QuorEngine versions yet" << true;
}

void TestEnginePage::emptyState()
{
    QFETCH(bool, loading);
    QFETCH(QString, title);
    QFETCH(bool, hintAndButton);
    auto &engine = QmlFakes::instance().engine;
    // The field is written directly, before the page is loaded, so the page reads the value on its
    // first evaluation and no change signal is needed.
    engine.m_loading = loading;
    QmlWindow w;
    QQuickItem *page = loadPage(w);
    QVERIFY(page);
    // The list has no lines here, so the split must stay hidden whether or not the engine is still
    // loading.
    QVERIFY(!shows(findAll(page, u"versionsSplit"_qs).constFirst()));
    QCOMPARE(findShown(page, u"versionsEmptyTitle"_qs)->property("text").toString(), title);
    QCOMPARE(findShown(page, u"versionsEmptyHint"_qs) != nullptr, hintAndButton);
    QQuickItem *again = findShown(page, u"checkAgain"_qs);
    QCOMPARE(again != nullptr, hintAndButton);
    // Only the "loaded, nothing" row has the button; while loading, the test ends with the check
    // that it is absent.
    if (again) {
        QVERIFY(w.show());
        w.click(again);
        // The count covers all that the log holds, so a refresh made by the page while loading
        // would fail this as well as a click that does nothing.
        QCOMPARE(engine.log.count(u"refresh"_qs), 1);
    }
}

void TestEnginePage::statusText_data()
{
    QTest::addColumn<QVariantMap>("row");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("teal");
    const auto r = [](std::initializer_list<std::pair<QString, QVariant>> set) {
        return engineLineRow(u"1.4"_qs, set);
    };
    // The rows run from the strongest state to the weakest, and the first ones set several flags
    // at once to pin the order: running beats an update, and queued beats a needed repair.
    QTest::addRow("running wins over an update") << r(
        { { u"running"_qs, true }, { u"updateAvailable"_qs, true }, { u"installed"_qs, true } })
                                                 << "Open" << true;
    QTest::addRow("queued") << r({ { u"queued"_qs, true }, { u"needsRepair"_qs, true } })
                            << "In downloads" << true;
    QTest::addRow("needs repair") << r({ { u"needsRepair"_qs, true } }) << "Update did not finish"
                                  << false;
    QTest::addRow("update") << r({ { u"updateAvailable"_qs, true }, { u"installed"_qs, true } })
                            << "Update to 1.4.2" << true;
    // For a copy, the default mark changes the whole text to the shorter "From ..." form, while an
    // own install only gets ", default" added.
    QTest::addRow("copy, default")
        << r({ { u"external"_qs, true }, { u"installed"_qs, true }, { u"isDefault"_qs, true } })
        << "From quorengine.com, default" << false;
    QTest::addRow("copy") << r({ { u"external"_qs, true }, { u"installed"_qs, true } })
                          << "Installed from quorengine.com" << false;
    QTest::addRow("installed, default")
        << r({ { u"installed"_qs, true }, { u"isDefault"_qs, true } }) << "Installed, default"
        << false;
    QTest::addRow("installed") << r({ { u"installed"_qs, true } }) << "Installed" << false;
    QTest::addRow("preview") << r({ { u"preview"_qs, true } }) << "Preview" << false;
    QTest::addRow("nothing") << r({}) << "Not installed" << false;
    // A row with nothing but its line: absent flags must count as false, and must not show up as
    // an undefined value in the text.
    QTest::addRow("keys missing") << QVariantMap { { u"line"_qs, u"1.4"_qs } } << "Not installed"
                                  << false;
}

void TestEnginePage::statusText()
{
    QFETCH(QVariantMap, row);
    QFETCH(QString, text);
    QFETCH(bool, teal);
    QmlFakes::instance().engine.setLines({ row });
    QmlWindow w;
    QQuickItem *page = loadPage(w);
    QVERIFY(page);
    // The rule is checked twice: by calling the page's function with the row, and below through
    // the label in the list, which proves that the label really uses it.
    QCOMPARE(callQml(page, "statusText", { row }).toString(), text);
    QQuickItem *status = findShown(page, u"lineStatus"_qs);
    QVERIFY(status);
    QCOMPARE(status->property("text").toString(), text);
    const QColor tealColour(u"#22B8A7"_qs);
    // Only teal or not teal is checked, so a row with false may have another colour of any kind.
    QCOMPARE(status->property("color").value<QColor>() == tealColour, teal);
}

void TestEnginePage::selectionRule_data()
{
    QTest::addColumn<QVariantList>("rows");
    QTest::addColumn<QString>("clicked");
    QTest::addColumn<QString>("selected");
    const QVariantList plain { engineLineRow(u"1.5"_qs), engineLineRow(u"1.4"_qs),
                               engineLineRow(u"1.3"_qs) };
    const QVariantList recommended { engineLineRow(u"1.5"_qs),
                                     engineLineRow(u"1.4"_qs, { { u"recommended"_qs, true } }),
                                     engineLineRow(u"1.3"_qs, { { u"recommended"_qs, true } }) };
    // Starts as a copy of the recommended list, then makes 1.3 the default. 1.4 stays recommended
    // and stands earlier, so picking 1.3 proves that the default is looked for before the
    // recommended lines.
    QVariantList withDefault = recommended;
    withDefault[2]
        = engineLineRow(u"1.3"_qs, { { u"isDefault"_qs, true }, { u"recommended"_qs, true } });
    QTest::addRow("first row") << plain << ""
                               << "1.5";
    QTest::addRow("first recommended") << recommended << ""
                                       << "1.4";
    QTest::addRow("default before recommended") << withDefault << ""
                                                << "1.3";
    QTest::addRow("clicked line wins") << withDefault << "1.5"
                                       << "1.5";
    QTest::addRow("clicked line gone: fallback") << withDefault << "2.0"
                                                 << "1.3";
    QTest::addRow("empty list") << QVariantList {} << ""
                                << "";
}

void TestEnginePage::selectionRule()
{
    QFETCH(QVariantList, rows);
    QFETCH(QString, clicked);
    QFETCH(QString, selected);
    QmlFakes::instance().engine.setLines(rows);
    QmlWindow w;
    QQuickItem *page = loadPage(w);
    QVERIFY(page);
    // Writes the property that a click on a row sets, which allows a line that is not in the list.
    page->setProperty("selectedLine", clicked);
    const QVariant picked = page->property("selected");
    if (selected.isEmpty()) {
        // With no lines, "selected" may be null or a map without a line. Both mean that nothing is
        // selected, and the panel must then be hidden.
        QVERIFY(picked.isNull() || !picked.toMap().contains(u"line"_qs));
        QVERIFY(!findShown(page, u"versionPanel"_qs));
        return;
    }
    QCOMPARE(picked.toMap().value(u"line"_qs).toString(), selected);
    QCOMPARE(findShown(page, u"panelHeading"_qs)->property("text").toString(),
             u"QuorEngine "_qs + selected);
}

void TestEnginePage::selectionSurvivesRebuilds()
{
    auto &engine = QmlFakes::instance().engine;
    // 1.4 is the only recommended line and none is the default, so 1.4 is the expected fallback
    // once 1.6 is gone.
    const QVariantList all { engineLineRow(u"1.6"_qs, { { u"preview"_qs, true } }),
                             engineLineRow(u"1.5"_qs),
                             engineLineRow(u"1.4"_qs, { { u"recommended"_qs, true } }) };
    engine.setLines(all);
    QmlWindow w;
    QQuickItem *page = loadPage(w);
    QVERIFY(page);
    QVERIFY(w.show());
    // The row may not exist right after the window is shown, so the test waits for it before the
    // click.
    QTRY_VERIFY(findShown(page, u"lineRow_1.6"_qs));
    w.click(findShown(page, u"lineRow_1.6"_qs));
    QCOMPARE(page->property("selectedLine").toString(), u"1.6"_qs);
    // The preview line leaves with a switch to "stable": the fallback takes over, and the
    // line is selected again when it comes back.
    engine.setLines({ all.at(1), all.at(2) });
    QCOMPARE(page->property("selected").toMap().value(u"line"_qs).toString(), u"1.4"_qs);
    // "selectedLine" keeps what the user chose, while "selected" is the row worked out from it. If
    // the fallback overwrote the choice, 1.6 could not come back below.
    QCOMPARE(page->property("selectedLine").toString(), u"1.6"_qs);
    engine.setLines(all);
    QCOMPARE(page->property("selected").toMap().value(u"line"_qs).toString(), u"1.6"_qs);
}

void TestEnginePage::focusFrameAfterTabOnly_data()
{
    QTest::addColumn<QStringList>("names");
    // The first name is the control that gets the click, the second the one that Tab must reach.
    QTest::addRow("line rows") << QStringList { u"lineRow_1.6"_qs, u"lineRow_1.5"_qs };
    QTest::addRow("view pills") << QStringList { u"pill_projects"_qs, u"pill_samples"_qs };
}

// A click gives a control its focus but no frame; Tab shows the frame on the control it reaches.
void TestEnginePage::focusFrameAfterTabOnly()
{
    QFETCH(QStringList, names);
    // 1.4 is recommended and so selected at the start, which keeps the look of a selected row off
    // both rows under test.
    QmlFakes::instance().engine.setLines(
        { engineLineRow(u"1.6"_qs), engineLineRow(u"1.5"_qs),
          engineLineRow(u"1.4"_qs, { { u"recommended"_qs, true } }) });
    QmlWindow w;
    QQuickItem *page = loadPage(w);
    QVERIFY(page);
    QVERIFY(w.show());
    QTRY_VERIFY(findShown(page, names.at(0)) && findShown(page, names.at(1)));
    // A QPointer turns null if the page destroys the item during the test, where a plain pointer
    // would dangle.
    QPointer<QQuickItem> first = findShown(page, names.at(0));
    QPointer<QQuickItem> second = findShown(page, names.at(1));
    // The controls are QML types, so the background and its border are read by property name.
    // Width and colour are compared together, and a change in either counts as a frame.
    const auto border = [](QQuickItem *item) {
        QObject *b = item->property("background")
                         .value<QQuickItem *>()
                         ->property("border")
                         .value<QObject *>();
        return std::pair { b->property("width").toInt(), b->property("color").value<QColor>() };
    };
    // What the second control's border looks like without focus, to compare against.
    const auto unfocused = border(second);
    if (names.at(0).startsWith(u"pill_"_qs)) {
        // A pill opens its view on a click, which hides the pills' page: press and let go outside.
        QTest::mousePress(w.window(), Qt::LeftButton, Qt::NoModifier, QmlWindow::centreOf(first));
        // The release lands two pixels inside the bottom right corner, for example at 1278, 798 in
        // a window of 1280 by 800. The press alone gives the pill its focus.
        QTest::mouseRelease(w.window(), Qt::LeftButton, Qt::NoModifier,
                            QPoint(w.window()->width() - 2, w.window()->height() - 2));
    } else {
        w.click(first);
    }
    QTRY_VERIFY(first->hasActiveFocus());
    // The second control has no focus yet, so equal borders mean that the clicked one shows no
    // frame.
    QCOMPARE(border(first), border(second));
    // The limit of 40 turns a control that Tab cannot reach into a failed check below instead of
    // an endless loop.
    for (int i = 0; i < 40 && !second->hasActiveFocus(); ++i)
        QTest::keyClick(w.window(), Qt::Key_Tab);
    QVERIFY(second->hasActiveFocus());
    QVERIFY(border(second) != unfocused);
}

void TestEnginePage::channelAndAutoPatch()
{
    auto &engine = QmlFakes::instance().engine;
    engine.setLines({ engineLineRow(u"1.4"_qs) });
    QmlWindow w;
    QQuickItem *page = loadPage(w);
    QVERIFY(page);
    QQuickItem *channel = findShown(page, u"channel"_qs);
    QQuickItem *autoBox = findShown(page, u"auto"_qs);
    QVERIFY(channel && autoBox);
    QCOMPARE(channel->property("currentIndex").toInt(), 0);
    QCOMPARE(autoBox->property("checked").toBool(), true);
    // The boxes follow the back end, also after the user has picked an entry.
    QVERIFY(QMetaObject::invokeMethod(channel, "activated", Q_ARG(int, 1)));
    QCOMPARE(engine.log.last(u"setChannel"_qs), QVariantList { u"beta"_qs });
    // The test only emitted the signal and never wrote the index, so 1 shows the box taking up the
    // channel that the fake now holds.
    QCOMPARE(channel->property("currentIndex").toInt(), 1);
    engine.setChannel(u"stable"_qs);
    QCOMPARE(channel->property("currentIndex").toInt(), 0);
    // toggle() changes the state, but "toggled" is emitted only when a user operates the box, so
    // the test emits it itself to run the page's handler.
    QVERIFY(QMetaObject::invokeMethod(autoBox, "toggle"));
    QVERIFY(QMetaObject::invokeMethod(autoBox, "toggled"));
    QCOMPARE(engine.log.last(u"setAutoUpdate"_qs), QVariantList { false });
    engine.setAutoUpdate(true);
    // The toggle above left the box unchecked, so true can only come from the back end's new
    // value.
    QCOMPARE(autoBox->property("checked").toBool(), true);
}

void TestEnginePage::panelActions_data()
{
    QTest::addColumn<QVariantMap>("row");
    QTest::addColumn<QString>("facts");
    QTest::addColumn<QString>("primary"); // "" hidden, else "text:enabled"
    QTest::addColumn<QStringList>("shown"); // the other actions shown, "name" or "name-off"

    // Adds a size to the row, which the panel shows as "2048 B". Cases built with engineLineRow
    // alone have no size in their expected facts.
    const auto r = [](std::initializer_list<std::pair<QString, QVariant>> set) {
        QVariantMap row = engineLineRow(u"1.4"_qs, set);
        row.insert(u"size"_qs, 2048);
        return row;
    };
    QTest::addRow("offered, not installed")
        << r({ { u"available"_qs, true } }) << "Latest 1.4.2   2048 B"
        << "Install:1" << QStringList {};
    QTest::addRow("neither offered nor installed")
        << engineLineRow(u"1.4"_qs) << "No longer offered"
        << "Not available:0" << QStringList {};
    QTest::addRow("installed with an update")
        << r({ { u"available"_qs, true },
               { u"installed"_qs, true },
               { u"updateAvailable"_qs, true },
               { u"installedVersion"_qs, u"1.4.1"_qs } })
        << "Installed 1.4.1   Latest 1.4.2   2048 B"
        << "Launch:1"
        << QStringList { u"updateAction"_qs, u"defaultAction"_qs, u"verifyAction"_qs,
                         u"folderAction"_qs, u"uninstallAction"_qs };
    // A default line offers no "make default" action, and without an offered version there is
    // neither an update nor a "Latest" fact.
    QTest::addRow("installed, no longer offered, default")
        << QVariantMap(engineLineRow(u"1.4"_qs,
                                     { { u"installed"_qs, true },
                                       { u"isDefault"_qs, true },
                                       { u"installedVersion"_qs, u"1.4.1"_qs } }))
        << "Installed 1.4.1   No longer offered"
        << "Launch:1"
        << QStringList { u"verifyAction"_qs, u"folderAction"_qs, u"uninstallAction"_qs };
    // The line needs repair but is not marked installed: it can be finished or uninstalled, but
    // not verified, opened as a folder or made the default.
    QTest::addRow("unfinished update")
        << r({ { u"available"_qs, true }, { u"needsRepair"_qs, true } }) << "Latest 1.4.2   2048 B"
        << "Finish update:1" << QStringList { u"uninstallAction"_qs };
    // The installed version equals the latest, so "Latest" is left out. The download takes the
    // place of the primary action, and verifying is shown but disabled.
    QTest::addRow("queued") << r({ { u"available"_qs, true },
                                   { u"installed"_qs, true },
                                   { u"queued"_qs, true },
                                   { u"installedVersion"_qs, u"1.4.2"_qs } })
                            << "Installed 1.4.2   2048 B"
                            << ""
                            << QStringList { u"inDownloads"_qs, u"defaultAction"_qs,
                                             u"verifyAction-off"_qs, u"folderAction"_qs,
                                             u"uninstallAction"_qs };
    // While the engine runs, verify and uninstall stay visible but disabled, and the primary
    // action reads "Open" and cannot be pressed. The update can still be chosen.
    QTest::addRow("running with an update")
        << r({ { u"available"_qs, true },
               { u"installed"_qs, true },
               { u"running"_qs, true },
               { u"updateAvailable"_qs, true },
               { u"installedVersion"_qs, u"1.4.1"_qs } })
        << "Installed 1.4.1   Latest 1.4.2   2048 B"
        << "Open:0"
        << QStringList { u"updateAction"_qs, u"defaultAction"_qs, u"verifyAction-off"_qs,
                         u"folderAction"_qs, u"uninstallAction-off"_qs };
    QTest::addRow("copy of the engine's installer, newer offered")
        << r({ { u"available"_qs, true },
               { u"installed"_qs, true },
               { u"external"_qs, true },
               { u"installedVersion"_qs, u"1.4.0"_qs } })
        << "Installed 1.4.0 from quorengine.com   Latest 1.4.2   2048 B"
        << "Launch:1"
        << QStringList { u"installOwnAction"_qs, u"defaultAction"_qs, u"folderAction"_qs,
                         u"uninstallAction"_qs, u"copyNote"_qs };
    // Installing an own version is offered even though the copy already has the latest one; only
    // the "Latest" fact goes away. A copy has no verify action in either case.
    QTest::addRow("copy of the same version")
        << r({ { u"available"_qs, true },
               { u"installed"_qs, true },
               { u"external"_qs, true },
               { u"installedVersion"_qs, u"1.4.2"_qs } })
        << "Installed 1.4.2 from quorengine.com   2048 B"
        << "Launch:1"
        << QStringList { u"installOwnAction"_qs, u"defaultAction"_qs, u"folderAction"_qs,
                         u"uninstallAction"_qs, u"copyNote"_qs };
    // "external" is not set, so the row is an own install, and the version of the copy beside it
    // only leads to the second note.
    QTest::addRow("own install beside a copy, preview")
        << r({ { u"available"_qs, true },
               { u"installed"_qs, true },
               { u"preview"_qs, true },
               { u"installedVersion"_qs, u"1.4.2"_qs },
               { u"externalVersion"_qs, u"1.4.0"_qs } })
        << "Installed 1.4.2   2048 B   Preview"
        << "Launch:1"
        << QStringList { u"defaultAction"_qs, u"verifyAction"_qs, u"folderAction"_qs,
                         u"uninstallAction"_qs, u"secondCopyNote"_qs };
}

void TestEnginePage::panelActions()
{
    QFETCH(QVariantMap, row);
    QFETCH(QString, facts);
    QFETCH(QString, primary);
    QFETCH(QStringList, shown);
    QmlFakes::instance().engine.setLines({ row });
    QmlWindow w;
    QQuickItem *page = loadPage(w);
    QVERIFY(page);
    QCOMPARE(textOf(page, u"panelFacts"_qs), facts);
    QQuickItem *main = findShown(page, u"primaryAction"_qs);
    if (primary.isEmpty()) {
        QVERIFY(!main);
    } else {
        QVERIFY(main);
        // "Launch:1" splits into the text "Launch" and the flag "1", so an expected text must not
        // contain a colon itself.
        const QStringList parts = primary.split(u':');
        QCOMPARE(main->property("text").toString(), parts.at(0));
        QCOMPARE(main->property("enabled").toBool(), parts.at(1) == u"1");
    }
    for (const QString &name : { u"inDownloads"_qs, u"updateAction"_qs, u"installOwnAction"_qs,
                                 u"defaultAction"_qs, u"verifyAction"_qs, u"folderAction"_qs,
                                 u"uninstallAction"_qs, u"copyNote"_qs, u"secondCopyNote"_qs }) {
        QQuickItem *item = findShown(page, name);
        // "verifyAction-off" still means that the item is shown. An item in neither form must be
        // absent, so an action too many fails just like a missing one.
        const bool wanted = shown.contains(name) || shown.contains(name + u"-off"_qs);
        QVERIFY2((item != nullptr) == wanted, qPrintable(name));
        // The notes are plain items without a "primary" property, so the enabled state is compared
        // only for items that have one.
        if (item && item->metaObject()->indexOfProperty("primary") >= 0)
            QVERIFY2(item->isEnabled() == !shown.contains(name + u"-off"_qs), qPrintable(name));
    }
    // The note depends on the row's flag alone, so it is checked against the row and not listed in
    // the table. A missing flag reads as false.
    QCOMPARE(findShown(page, u"defaultNote"_qs) != nullptr, row.value(u"isDefault"_qs).toBool());
}

void TestEnginePage::primaryActionCalls_data()
{
    QTest::addColumn<QVariantMap>("row");
    QTest::addColumn<QString>("call");
    QTest::addRow("install") << engineLineRow(u"1.4"_qs, { { u"available"_qs, true } })
                             << "install";
    QTest::addRow("launch") << engineLineRow(u"1.4"_qs, { { u"installed"_qs, true } }) << "launch";
    // The row is installed too, so this also proves that finishing an update comes before
    // launching.
    QTest::addRow("finish update")
        << engineLineRow(u"1.4"_qs, { { u"needsRepair"_qs, true }, { u"installed"_qs, true } })
        << "update";
}

void TestEnginePage::primaryActionCalls()
{
    QFETCH(QVariantMap, row);
    QFETCH(QString, call);
    auto &engine = QmlFakes::instance().engine;
    engine.setLines({ row });
    QmlWindow w;
    QQuickItem *page = loadPage(w);
    QVERIFY(page);
    QVERIFY(w.show());
    w.click(findShown(page, u"primaryAction"_qs));
    // The whole log is compared, for example with the single entry "install(1.4)", so any further
    // call logged while loading or clicking fails the test.
    QCOMPARE(engine.log.lines(), QStringList { call + u"(1.4)"_qs });
}

void TestEnginePage::uninstallDialogKeepsTheLineItWasOpenedFor()
{
    auto &engine = QmlFakes::instance().engine;
    const QVariantMap own = engineLineRow(u"1.5"_qs, { { u"installed"_qs, true } });
    const QVariantMap copy
        = engineLineRow(u"1.4"_qs, { { u"installed"_qs, true }, { u"external"_qs, true } });
    engine.setLines({ own, copy });
    QmlWindow w;
    QQuickItem *page = loadPage(w);
    QVERIFY(page);
    QVERIFY(w.show());
    // Without this the first row, 1.5, would be selected, and the dialog would open for the own
    // install instead of the copy.
    page->setProperty("selectedLine", u"1.4"_qs);
    w.click(findShown(page, u"uninstallAction"_qs));
    // A popup is not an item in the page's tree, so it is looked up through the window.
    QObject *dialog = w.find(u"confirmUninstall"_qs);
    QVERIFY(dialog);
    // "opened" turns true only when the opening transition has ended, so the test has to wait for
    // it.
    QTRY_VERIFY(dialog->property("opened").toBool());
    QVERIFY(w.find(u"confirmUninstallBody"_qs)
                ->property("text")
                .toString()
                .startsWith(u"This opens the uninstaller"_qs));
    // The copy goes while the dialog is open: the selection falls back to 1.5, and OK still
    // uninstalls the line the user was asked about.
    engine.setLines({ own });
    QCOMPARE(page->property("selected").toMap().value(u"line"_qs).toString(), u"1.5"_qs);
    // The selected line is now an own install, so the text about the uninstaller can only stay if
    // the dialog kept the row it was opened with.
    QVERIFY(w.find(u"confirmUninstallBody"_qs)
                ->property("text")
                .toString()
                .startsWith(u"This opens the uninstaller"_qs));
    QVERIFY(QMetaObject::invokeMethod(dialog, "accept"));
    // The log must name 1.4, although that line is no longer in the list and 1.5 is selected.
    QCOMPARE(engine.log.lines(), QStringList { u"uninstall(1.4)"_qs });
}

void TestEnginePage::releaseNotesOfTheSelectedLineOnly()
{
    auto &fakes = QmlFakes::instance();
    fakes.engine.setLines(
        { engineLineRow(u"1.5"_qs, { { u"installed"_qs, true } }), engineLineRow(u"1.4"_qs) });
    // The note for 1.4 stands between the two for 1.5, so the test covers both the filter by line
    // and the order of what is left.
    fakes.learn.m_releases = {
        rowOf({ { u"line"_qs, u"1.5"_qs },
                { u"version"_qs, u"1.5.1"_qs },
                { u"title"_qs, u"<b>Faster</b>"_qs },
                { u"date"_qs, QString() },
                { u"summary"_qs, u"Builds"_qs },
                { u"highlights"_qs, QStringList { u"One"_qs, u"Two"_qs } },
                { u"url"_qs, u"https://quorengine.test/1.5.1"_qs } }),
        rowOf({ { u"line"_qs, u"1.4"_qs }, { u"version"_qs, u"1.4.9"_qs } }),
        rowOf({ { u"line"_qs, u"1.5"_qs },
                { u"version"_qs, u"1.5.0"_qs },
                { u"url"_qs, QString() } }),
    };
    // Writing the field tells nobody about it; the signal makes bindings on the fake read the new
    // releases.
    emit fakes.learn.changed();
    QmlWindow w;
    QQuickItem *page = loadPage(w);
    QVERIFY(page);
    QQuickItem *notes = findShown(page, u"versionNotes"_qs);
    QVERIFY(notes);
    const QVariantList shown = notes->property("lineNotes").toList();
    QCOMPARE(shown.size(), 2);
    QCOMPARE(shown.at(0).toMap().value(u"version"_qs).toString(), u"1.5.1"_qs);
    QCOMPARE(shown.at(1).toMap().value(u"version"_qs).toString(), u"1.5.0"_qs);
    page->setProperty("selectedLine", u"1.4"_qs);
    // The same item is asked again after the selection changes, so its list must follow the
    // selected line: one note for 1.4.
    QCOMPARE(notes->property("lineNotes").toList().size(), 1);
    page->setProperty("selectedLine", u"2.0"_qs);
    // Back to the fallback, the installed... first row: 1.5.
    QCOMPARE(notes->property("lineNotes").toList().size(), 2);
}

// The class is declared in a source file and not in a header, so its moc output is included at the
// end, where the class is complete.
QL_QML_TEST_MAIN(TestEnginePage)
#include "tst_enginepage.moc"
