/*
 * Drives the library page with a real window and a fake app object, and checks its list,
 * selection, detail panel, policy box and uninstall dialog. Tests build their games with game(),
 * and load() hands them to the fake before creating the page and showing the window. From then on
 * a test clicks, types or sets page properties, and may swap the fake's library or policies under
 * the live page. What the page asks of the app is read back from the fake's log, where an empty
 * log proves that nothing was asked.
 */
#include "tests/support/qmlharness.h"

#include <QApplication>
#include <QQmlContext>
#include <QQmlExpression>
#include <QSignalSpy>
#include <QTest>

using ql::test::QmlFakes;
using ql::test::QmlWindow;

namespace {

// One game of App.library with the keys the page reads; `flags` names the true ones.
QVariantMap game(qlonglong id, const QString &title, const QStringList &flags = {},
                 const QVariantMap &more = {})
{
    // Starts from a game that can be installed but is not, never played, with nothing under way.
    // Flags are applied next and `more` last, so for the same key `more` wins.
    QVariantMap map {
        { u"id"_qs, id },
        { u"title"_qs, title },
        { u"installed"_qs, false },
        { u"needsRepair"_qs, false },
        { u"available"_qs, true },
        { u"updateAvailable"_qs, false },
        { u"running"_qs, false },
        { u"preparing"_qs, false },
        { u"queued"_qs, false },
        { u"version"_qs, QString() },
        { u"size"_qs, 0 },
        { u"playtimeSeconds"_qs, 0 },
        { u"lastPlayed"_qs, QString() },
    };
    for (const QString &flag : flags) {
        // A leading "!" turns a key off, which is needed for keys that are true by default:
        // "!available" sets available to false, while "installed" sets installed to true.
        if (flag.startsWith(u'!'))
            map.insert(flag.mid(1), false);
        else
            map.insert(flag, true);
    }
    for (auto it = more.cbegin(); it != more.cend(); ++it)
        map.insert(it.key(), it.value());
    return map;
}

// Keeps the order of the rows, so comparing the result checks sorting and filtering at once.
QStringList titlesOf(const QVariant &rows)
{
    QStringList titles;
    for (const QVariant &row : rows.toList())
        titles += row.toMap().value(u"title"_qs).toString();
    return titles;
}

// Colours are compared as text with their alpha, for instance #ff22b8a7, so a mismatch shows
// readable values.
QString argb(const QColor &colour)
{
    return colour.name(QColor::HexArgb);
}

// The two colours a row's status can have in the action table: teal for a waiting update or a
// queued download, muted for the rest.
const QColor teal(u"#22B8A7"_qs);
const QColor muted(u"#B3A8BC"_qs);

// The values are picked so that each sort mode gives its own order, and none of them is the order
// of this list. By name Ashen Fields leads, by playtime Copper Night with 7200 s. Copper Night has
// no last played date, and it and Night Harbor are the installed ones.
QVariantList shelf()
{
    return {
        game(11, u"Night Harbor"_qs, { u"installed"_qs },
             { { u"playtimeSeconds"_qs, 3600 }, { u"lastPlayed"_qs, u"2026-03-01T10:00:00Z"_qs } }),
        game(12, u"Ashen Fields"_qs, {},
             { { u"playtimeSeconds"_qs, 50 }, { u"lastPlayed"_qs, u"2026-05-01T10:00:00Z"_qs } }),
        game(13, u"Copper Night"_qs, { u"installed"_qs }, { { u"playtimeSeconds"_qs, 7200 } }),
        game(14, u"Brightwater"_qs, {},
             { { u"playtimeSeconds"_qs, 10 }, { u"lastPlayed"_qs, u"2025-12-24T08:00:00Z"_qs } }),
    };
}

} // namespace

// The library page: its two faces, the rows with search, filter and sort, the selection, the
// action table of the detail panel, the update-policy box and the uninstall confirmation.
class TestLibraryPage : public QObject
{
    Q_OBJECT

private slots:
    // The fakes outlive a test, so library, policies and log are reset before each test and each
    // data row.
    void init() { QmlFakes::instance().reset(); }

    void emptyLibraryInvites();
    void rows_data();
    void rows();
    void listShowsRows();
    void selectionFollowsClicksAndSurvivesFilter();
    void selectionFallsBackWhenGameLeaves();
    void actions_data();
    void actions();
    void primaryClick_data();
    void primaryClick();
    void secondaryClicks();
    void factsLine_data();
    void factsLine();
    void policyBoxFollowsSelection();
    void policyPickChangesLabelAtOnce();
    void uninstallCapturesGame();
    void uninstallClosesWhenGameLeaves();
    void uninstallCancelDoesNothing();
    void textsArePlain();

private:
    // The library is set before the page is created, so the first evaluation sees the full list. A
    // null result means loading or showing failed, and callers check it before going on. The
    // window belongs to the caller and must outlive the returned page.
    QQuickItem *load(QmlWindow &w, const QVariantList &library, QSize size = { 1100, 700 })
    {
        QmlFakes::instance().app.setLibrary(library);
        if (!w.loadItem(u"LibraryPage"_qs, size))
            return nullptr;
        if (!w.show())
            return nullptr;
        return w.subject();
    }
    // A click on the list row of `id`, once it is laid out.
    bool clickRow(QmlWindow &w, qlonglong id)
    {
        // The list creates its rows during layout, so the row may not exist yet after a load or a
        // library change. The wait ends with false on a timeout, and the caller's QVERIFY then
        // reports the failing line.
        QQuickItem *row = nullptr;
        const QString name = u"gameRow_"_qs + QString::number(id);
        if (!QTest::qWaitFor([&] { return (row = w.item(name)) != nullptr; }))
            return false;
        w.click(row);
        return true;
    }
    // Reads the label only; whether the button is visible or enabled has to be checked apart from
    // it.
    QString primaryText(QmlWindow &w)
    {
        return w.item(u"primaryAction"_qs)->property("text").toString();
    }
    // Ok or Cancel of the open uninstall dialog.
    QQuickItem *dialogButton(QmlWindow &w, const char *which)
    {
        // The buttons are made by the dialog's footer and are reached through its standardButton()
        // function. Evaluating the expression in the dialog's own context lets the name Dialog
        // resolve through that file's imports, and the dialog as scope object makes footer its
        // own. "Ok" becomes footer.standardButton(Dialog.Ok). A failed lookup gives null, which
        // callers check.
        QObject *dialog = w.find(u"uninstallDialog"_qs);
        QQmlExpression expr(
            qmlContext(dialog), dialog,
            QStringLiteral("footer.standardButton(Dialog.%1)").arg(QLatin1String(which)));
        return qobject_cast<QQuickItem *>(expr.evaluate().value<QObject *>());
    }
};

void TestLibraryPage::emptyLibraryInvites()
{
    QmlWindow w;
    QQuickItem *page = load(w, {});
    QVERIFY(page);
    QVERIFY(w.item(u"emptyLibrary"_qs)->isVisible());
    QVERIFY(!w.item(u"libraryContent"_qs)->isVisible());
    // The signal is declared in QML and has no C++ member to point to, so the spy takes the string
    // form.
    QSignalSpy browse(page, SIGNAL(browseStore()));
    w.click(w.item(u"browseStoreButton"_qs));
    QCOMPARE(browse.count(), 1);
    // The page only announces the wish to browse; it must not call the app itself.
    QVERIFY(QmlFakes::instance().app.log.calls().isEmpty());

    // The first game switches faces.
    QmlFakes::instance().app.setLibrary({ game(1, u"Solo"_qs) });
    QVERIFY(!w.item(u"emptyLibrary"_qs)->isVisible());
    QVERIFY(w.item(u"libraryContent"_qs)->isVisible());
    QVERIFY(w.item(u"detailPanel"_qs)->isVisible());
}

// Each row gives the three settings and the titles expected from shelf() in order. Sort modes are
// 0 for name, 1 for last played and 2 for playtime.
void TestLibraryPage::rows_data()
{
    QTest::addColumn<QString>("filter");
    QTest::addColumn<bool>("installedOnly");
    QTest::addColumn<int>("sortMode");
    QTest::addColumn<QStringList>("titles");

    QTest::addRow("by name") << QString() << false << 0
                             << QStringList { u"Ashen Fields"_qs, u"Brightwater"_qs,
                                              u"Copper Night"_qs, u"Night Harbor"_qs };
    // The dates put May 2026 before March 2026 before December 2025. Copper Night has an empty
    // date and must go to the end, although it has been played the longest.
    QTest::addRow("recently played, never played last")
        << QString() << false << 1
        << QStringList { u"Ashen Fields"_qs, u"Night Harbor"_qs, u"Brightwater"_qs,
                         u"Copper Night"_qs };
    // Playtimes in order: 7200, 3600, 50 and 10 seconds.
    QTest::addRow("most played") << QString() << false << 2
                                 << QStringList { u"Copper Night"_qs, u"Night Harbor"_qs,
                                                  u"Ashen Fields"_qs, u"Brightwater"_qs };
    QTest::addRow("unknown sort mode sorts by name")
        << QString() << false << 7
        << QStringList { u"Ashen Fields"_qs, u"Brightwater"_qs, u"Copper Night"_qs,
                         u"Night Harbor"_qs };
    QTest::addRow("search trimmed and in any case")
        << u"  NIGHT "_qs << false << 0 << QStringList { u"Copper Night"_qs, u"Night Harbor"_qs };
    // The match may begin anywhere in the title, here at the third letter of Brightwater.
    QTest::addRow("search inside a word")
        << u"ightw"_qs << false << 0 << QStringList { u"Brightwater"_qs };
    QTest::addRow("installed only")
        << QString() << true << 0 << QStringList { u"Copper Night"_qs, u"Night Harbor"_qs };
    QTest::addRow("search and installed only, most played")
        << u"night"_qs << true << 2 << QStringList { u"Copper Night"_qs, u"Night Harbor"_qs };
    QTest::addRow("search that matches nothing") << u"zzz"_qs << false << 0 << QStringList {};
    // After trimming, nothing is left to search for, so the filter must be off and not look for
    // spaces.
    QTest::addRow("blank search keeps everything")
        << u"   "_qs << false << 0
        << QStringList { u"Ashen Fields"_qs, u"Brightwater"_qs, u"Copper Night"_qs,
                         u"Night Harbor"_qs };
}

void TestLibraryPage::rows()
{
    QFETCH(QString, filter);
    QFETCH(bool, installedOnly);
    QFETCH(int, sortMode);
    QFETCH(QStringList, titles);

    QmlWindow w;
    QQuickItem *page = load(w, shelf());
    QVERIFY(page);
    // Set on the live page after loading, so the rows have to follow each change by themselves.
    page->setProperty("filterText", filter);
    page->setProperty("installedOnly", installedOnly);
    page->setProperty("sortMode", sortMode);
    QCOMPARE(titlesOf(page->property("rows")), titles);
    // The list view must show as many entries as the rows property holds, also when the search
    // leaves none.
    QCOMPARE(w.item(u"gameList"_qs)->property("count").toInt(), titles.size());
}

void TestLibraryPage::listShowsRows()
{
    // The controls drive the same state as the properties: typing, the sort box and the check box.
    QmlWindow w;
    QQuickItem *page = load(w, shelf());
    QVERIFY(page);
    QQuickItem *search = w.item(u"librarySearch"_qs);
    // Key events are sent to the window, which passes them to the item with focus; without this
    // the letters would not reach the search field.
    search->forceActiveFocus();
    for (char c : QByteArray("copper"))
        QTest::keyClick(w.window(), c);
    QCOMPARE(page->property("filterText").toString(), u"copper"_qs);
    QCOMPARE(titlesOf(page->property("rows")), QStringList { u"Copper Night"_qs });
    // Cleared through the field itself, so the following steps work on the full shelf again.
    search->setProperty("text", QString());

    QQuickItem *sort = w.item(u"librarySort"_qs);
    sort->forceActiveFocus();
    // Each Down moves the closed box one entry on, from 0 by way of 1 to 2, the order by playtime.
    QTest::keyClick(w.window(), Qt::Key_Down);
    QTest::keyClick(w.window(), Qt::Key_Down);
    QCOMPARE(page->property("sortMode").toInt(), 2);
    QCOMPARE(titlesOf(page->property("rows")).constFirst(), u"Copper Night"_qs);

    // The sort mode is still 2, so the two installed games come with 7200 s before 3600 s.
    w.click(w.item(u"installedOnly"_qs));
    QCOMPARE(page->property("installedOnly").toBool(), true);
    QCOMPARE(titlesOf(page->property("rows")),
             (QStringList { u"Copper Night"_qs, u"Night Harbor"_qs }));
    QCOMPARE(ql::test::accessibleName(search), u"Search your games"_qs);
    QCOMPARE(ql::test::accessibleName(sort), u"Sort games"_qs);
    // Taken at the end, so it covers all the typing and clicking above.
    QVERIFY(w.warnings().isEmpty());
}

// Separates what the user chose, selectedId with 0 for nothing, from what the panel shows,
// selected. The second falls back to the top row while the first is 0.
void TestLibraryPage::selectionFollowsClicksAndSurvivesFilter()
{
    QmlWindow w;
    QQuickItem *page = load(w, shelf());
    QVERIFY(page);
    // Nothing chosen: the top row shows.
    QCOMPARE(page->property("selectedId").toInt(), 0);
    // The top row after sorting: the library itself begins with Night Harbor.
    QCOMPARE(page->property("selected").toMap().value(u"title"_qs).toString(), u"Ashen Fields"_qs);
    QCOMPARE(w.item(u"detailTitle"_qs)->property("text").toString(), u"Ashen Fields"_qs);

    QVERIFY(clickRow(w, 13));
    QCOMPARE(page->property("selectedId").toInt(), 13);
    QCOMPARE(w.item(u"detailTitle"_qs)->property("text").toString(), u"Copper Night"_qs);

    // Hidden by the search, still shown on the right; a search matching nothing keeps it too.
    page->setProperty("filterText", u"harbor"_qs);
    QCOMPARE(w.item(u"detailTitle"_qs)->property("text").toString(), u"Copper Night"_qs);
    page->setProperty("filterText", u"zzz"_qs);
    // A chosen game keeps the panel open even with no row left; the next test shows the opposite
    // for the case where nothing was chosen.
    QVERIFY(w.item(u"detailPanel"_qs)->isVisible());
    QCOMPARE(w.item(u"detailTitle"_qs)->property("text").toString(), u"Copper Night"_qs);
    // Re-sorting keeps it.
    page->setProperty("filterText", QString());
    page->setProperty("sortMode", 2);
    QCOMPARE(page->property("selected").toMap().value(u"id"_qs).toLongLong(), 13);
}

// Covers both ways of losing the shown game: filtered out without having been chosen, and chosen
// but removed from the library.
void TestLibraryPage::selectionFallsBackWhenGameLeaves()
{
    QmlWindow w;
    QQuickItem *page = load(w, shelf());
    QVERIFY(page);
    // With nothing chosen, a search that matches nothing hides the panel.
    page->setProperty("filterText", u"zzz"_qs);
    // The fallback is the top row of the filtered list, and with no row there is nothing to show.
    QVERIFY(!w.item(u"detailPanel"_qs)->isVisible());
    page->setProperty("filterText", QString());

    QVERIFY(clickRow(w, 11));
    QVariantList library = shelf();
    library.removeAt(0); // Night Harbor leaves the library
    QmlFakes::instance().app.setLibrary(library);
    // The chosen id 11 no longer matches a game, so the panel returns to the top row by name.
    QCOMPARE(page->property("selected").toMap().value(u"title"_qs).toString(), u"Ashen Fields"_qs);
}

// One row for each state of a game, with all that the panel and the list row must show for it.
// When a state has several flags, the expected values also tell which one wins, such as running
// over installed.
void TestLibraryPage::actions_data()
{
    QTest::addColumn<QStringList>("flags");
    QTest::addColumn<int>("policy");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("statusTeal");
    QTest::addColumn<QString>("primary"); // empty: hidden, "In downloads" shown instead
    QTest::addColumn<bool>("primaryEnabled");
    QTest::addColumn<QString>("verify"); // "", "on" or "off"
    QTest::addColumn<bool>("openFolder");
    QTest::addColumn<bool>("uninstall");
    QTest::addColumn<bool>("policyBox");

    const QStringList installed { u"installed"_qs };
    // A game that is not installed has neither verify, folder, uninstall nor policy box: only
    // Install.
    QTest::addRow("available, not installed")
        << QStringList {} << 0 << u"Not installed"_qs << false << u"Install"_qs << true << ""
        << false << false << false;
    QTest::addRow("installed") << installed << 0 << u"0 s played"_qs << false << u"Play"_qs << true
                               << "on" << true << true << true;
    QTest::addRow("running") << QStringList { u"installed"_qs, u"running"_qs } << 0 << u"Playing"_qs
                             << false << u"Playing"_qs << false << "off" << true << true << true;
    // Preparing blocks the main button but leaves verify enabled, whereas running and queued
    // disable verify.
    QTest::addRow("preparing") << QStringList { u"installed"_qs, u"preparing"_qs } << 0
                               << u"Setting up"_qs << false << u"Setting up"_qs << false << "on"
                               << true << true << true;
    // The empty primary text means the button gives way to the "In downloads" note; the other
    // buttons of an installed game stay.
    QTest::addRow("queued") << QStringList { u"installed"_qs, u"queued"_qs } << 0
                            << u"In downloads"_qs << true << QString() << false << "off" << true
                            << true << true;
    QTest::addRow("update, policy 0")
        << QStringList { u"installed"_qs, u"updateAvailable"_qs } << 0 << u"Update available"_qs
        << true << u"Update"_qs << true << "on" << true << true << true;
    QTest::addRow("update, policy 1")
        << QStringList { u"installed"_qs, u"updateAvailable"_qs } << 1 << u"Update available"_qs
        << true << u"Update"_qs << true << "on" << true << true << true;
    // With policy 2 the list still announces the update, but the main button plays the installed
    // version. Policies 0 and 1 make it update.
    QTest::addRow("update, policy 2 plays")
        << QStringList { u"installed"_qs, u"updateAvailable"_qs } << 2 << u"Update available"_qs
        << true << u"Play"_qs << true << "on" << true << true << true;
    // needsRepair without installed: the row says "Not installed" and there is no folder or verify
    // button, yet the leftover files can be uninstalled.
    QTest::addRow("stopped update")
        << QStringList { u"needsRepair"_qs } << 0 << u"Not installed"_qs << false
        << u"Finish update"_qs << true << "" << false << true << false;
    // The main button stays visible but disabled and gives the reason as its label.
    QTest::addRow("no build for this system")
        << QStringList { u"!available"_qs } << 0 << u"Not installed"_qs << false
        << u"Not available for your system"_qs << false << "" << false << false << false;
    // Being queued outranks the offer to install, as the note replaces the button here too.
    QTest::addRow("queued and not installed")
        << QStringList { u"queued"_qs } << 0 << u"In downloads"_qs << true << QString() << false
        << "" << false << false << false;
}

void TestLibraryPage::actions()
{
    QFETCH(QStringList, flags);
    QFETCH(int, policy);
    QFETCH(QString, status);
    QFETCH(bool, statusTeal);
    QFETCH(QString, primary);
    QFETCH(bool, primaryEnabled);
    QFETCH(QString, verify);
    QFETCH(bool, openFolder);
    QFETCH(bool, uninstall);
    QFETCH(bool, policyBox);

    // Stored for the id used below and before loading, so that the page is created with the policy
    // in place.
    QmlFakes::instance().app.setPolicy(21, policy);
    QmlWindow w;
    QVERIFY(load(w, { game(21, u"Tide Runner"_qs, flags) }));

    QQuickItem *row = nullptr;
    // The row is made during layout and may come a moment after the window.
    QTRY_VERIFY((row = w.item(u"gameRow_21"_qs)) != nullptr);
    auto *statusItem = row->findChild<QQuickItem *>(u"rowStatus"_qs);
    QCOMPARE(statusItem->property("text").toString(), status);
    QCOMPARE(argb(statusItem->property("color").value<QColor>()), argb(statusTeal ? teal : muted));

    QQuickItem *action = w.item(u"primaryAction"_qs);
    // The main button and the "In downloads" note exclude each other; these two lines check that
    // exactly one of them is visible.
    QCOMPARE(action->isVisible(), !primary.isEmpty());
    QCOMPARE(w.item(u"inDownloads"_qs)->isVisible(), primary.isEmpty());
    if (!primary.isEmpty()) {
        QCOMPARE(action->property("text").toString(), primary);
        QCOMPARE(action->isEnabled(), primaryEnabled);
    }
    QQuickItem *verifyButton = w.item(u"verifyButton"_qs);
    // Visible and enabled are checked apart: "" means hidden, "off" means shown but disabled.
    QCOMPARE(verifyButton->isVisible(), !verify.isEmpty());
    if (!verify.isEmpty())
        QCOMPARE(verifyButton->isEnabled(), verify == u"on");
    QCOMPARE(w.item(u"openFolderButton"_qs)->isVisible(), openFolder);
    QCOMPARE(w.item(u"uninstallButton"_qs)->isVisible(), uninstall);
    if (uninstall)
        QVERIFY(w.item(u"uninstallButton"_qs)->isEnabled());
    QCOMPARE(w.item(u"policyRow"_qs)->isVisible(), policyBox);
    // The index of the box equals the policy number, so the order of its entries must match 0, 1
    // and 2.
    if (policyBox)
        QCOMPARE(w.item(u"policyBox"_qs)->property("currentIndex").toInt(), policy);
    // No state may cause a QML warning; the texts are put into the failure message.
    QVERIFY2(w.warnings().isEmpty(), qPrintable(w.warnings().join(u'\n')));
}

// The last column is the line the fake writes to its log, the name of the call with its arguments.
void TestLibraryPage::primaryClick_data()
{
    QTest::addColumn<QStringList>("flags");
    QTest::addColumn<int>("policy");
    QTest::addColumn<QString>("call");

    QTest::addRow("install") << QStringList {} << 0 << u"install(31, )"_qs;
    QTest::addRow("play") << QStringList { u"installed"_qs } << 0 << u"play(31)"_qs;
    QTest::addRow("update with policy 0")
        << QStringList { u"installed"_qs, u"updateAvailable"_qs } << 0 << u"update(31)"_qs;
    QTest::addRow("update with policy 1")
        << QStringList { u"installed"_qs, u"updateAvailable"_qs } << 1 << u"update(31)"_qs;
    QTest::addRow("play the installed version with policy 2")
        << QStringList { u"installed"_qs, u"updateAvailable"_qs } << 2 << u"play(31)"_qs;
    // An interrupted update is finished even with policy 2, which would otherwise choose Play.
    QTest::addRow("finish update") << QStringList { u"needsRepair"_qs } << 2 << u"update(31)"_qs;
}

void TestLibraryPage::primaryClick()
{
    QFETCH(QStringList, flags);
    QFETCH(int, policy);
    QFETCH(QString, call);

    auto &app = QmlFakes::instance().app;
    app.setPolicy(31, policy);
    QmlWindow w;
    QVERIFY(load(w, { game(31, u"Glass Orbit"_qs, flags) }));
    w.click(w.item(u"primaryAction"_qs));
    // Compares the whole log, so a second call or a call of another kind fails as well.
    QCOMPARE(app.log.lines(), QStringList { call });
}

void TestLibraryPage::secondaryClicks()
{
    auto &app = QmlFakes::instance().app;
    QmlWindow w;
    // Integer division gives 9007199254740. That is far beyond 32 bits but below 2^53, so a
    // JavaScript number holds it exactly, and any step that squeezed the id into an int would show
    // up in the log.
    QVERIFY(load(w, { game(9007199254740993LL / 1000, u"Big Id"_qs, { u"installed"_qs }) }));
    const qlonglong id = 9007199254740993LL / 1000;
    w.click(w.item(u"verifyButton"_qs));
    w.click(w.item(u"openFolderButton"_qs));
    QCOMPARE(app.log.lines(),
             (QStringList { u"verify(%1)"_qs.arg(id), u"openFolder(%1)"_qs.arg(id) }));
}

// The line is made of the facts that apply, with three spaces between them; a fact that is left
// out must take its separator with it.
void TestLibraryPage::factsLine_data()
{
    QTest::addColumn<QStringList>("flags");
    QTest::addColumn<QString>("version");
    QTest::addColumn<qlonglong>("size");
    QTest::addColumn<QString>("facts");

    QTest::addRow("installed, all facts")
        << QStringList { u"installed"_qs } << u"1.4.2"_qs << qlonglong(2048)
        << u"Version 1.4.2   2048 B   90 s played"_qs;
    // The row does carry a version, but it is expected in the line only for an installed game.
    QTest::addRow("not installed shows no version")
        << QStringList {} << u"1.4.2"_qs << qlonglong(2048) << u"2048 B   90 s played"_qs;
    QTest::addRow("installed without a version") << QStringList { u"installed"_qs } << QString()
                                                 << qlonglong(2048) << u"2048 B   90 s played"_qs;
    // A size of 0 counts as unknown and is left out instead of being shown as 0 B.
    QTest::addRow("no size") << QStringList { u"installed"_qs } << u"2.0"_qs << qlonglong(0)
                             << u"Version 2.0   90 s played"_qs;
}

void TestLibraryPage::factsLine()
{
    QFETCH(QStringList, flags);
    QFETCH(QString, version);
    QFETCH(qlonglong, size);
    QFETCH(QString, facts);

    QmlWindow w;
    QVERIFY(load(w,
                 { game(41, u"Dune Sea"_qs, flags,
                        { { u"version"_qs, version },
                          { u"size"_qs, size },
                          { u"playtimeSeconds"_qs, 90 } }) }));
    QCOMPARE(w.item(u"factsLine"_qs)->property("text").toString(), facts);
}

void TestLibraryPage::policyBoxFollowsSelection()
{
    auto &app = QmlFakes::instance().app;
    // Alpha gets 1, Beta 2 and Gamma none, so each selection must bring a different index. All
    // three have an update waiting, which makes the label of the main button reveal the policy as
    // well.
    app.setPolicy(51, 1);
    app.setPolicy(52, 2);
    QmlWindow w;
    QQuickItem *page = load(w,
                            { game(51, u"Alpha"_qs, { u"installed"_qs, u"updateAvailable"_qs }),
                              game(52, u"Beta"_qs, { u"installed"_qs, u"updateAvailable"_qs }),
                              game(53, u"Gamma"_qs, { u"installed"_qs, u"updateAvailable"_qs }) });
    QVERIFY(page);
    QQuickItem *box = w.item(u"policyBox"_qs);
    // Alpha is the top row by name and shows without a click.
    QCOMPARE(box->property("currentIndex").toInt(), 1);
    QCOMPARE(primaryText(w), u"Update"_qs);

    QVERIFY(clickRow(w, 52));
    QCOMPARE(box->property("currentIndex").toInt(), 2);
    QCOMPARE(primaryText(w), u"Play"_qs);
    QVERIFY(clickRow(w, 53)); // no stored policy: 0
    QCOMPARE(box->property("currentIndex").toInt(), 0);
    QCOMPARE(primaryText(w), u"Update"_qs);

    // A policy stored elsewhere (the settings page, a sync) reaches the page through
    // settingsChanged.
    app.setPolicy(53, 2);
    emit app.settingsChanged();
    QCOMPARE(box->property("currentIndex").toInt(), 2);
    QCOMPARE(primaryText(w), u"Play"_qs);
    // And through a rebuilt library list.
    app.setPolicy(53, 1);
    // The list is the same as before; handing it over again is enough for the page to read the
    // policy anew, from 2 to 1.
    app.setLibrary(app.library());
    QCOMPARE(box->property("currentIndex").toInt(), 1);
    // The box changed its index five times after loading, none of them by a user's pick, so no
    // policy may have been written back.
    QVERIFY(app.log.calls().isEmpty());
}

// Label, box and stored policy must agree right after a pick, without waiting for a signal from
// the test.
void TestLibraryPage::policyPickChangesLabelAtOnce()
{
    auto &app = QmlFakes::instance().app;
    app.setPolicy(61, 1);
    QmlWindow w;
    QVERIFY(load(w,
                 { game(61, u"Alpha"_qs, { u"installed"_qs, u"updateAvailable"_qs }),
                   game(62, u"Beta"_qs, { u"installed"_qs, u"updateAvailable"_qs }) }));
    QQuickItem *box = w.item(u"policyBox"_qs);
    QCOMPARE(primaryText(w), u"Update"_qs);

    // The user picks "Only when I choose" with the keyboard.
    box->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(w.window(), Qt::Key_Down);
    // One Down moves from 1 to 2 and must store the policy once, for the shown game.
    QCOMPARE(app.log.lines(), QStringList { u"setUpdatePolicy(61, 2)"_qs });
    QCOMPARE(box->property("currentIndex").toInt(), 2);
    QCOMPARE(primaryText(w), u"Play"_qs);
    // The click reads the policy at that moment.
    app.log.clear();
    w.click(w.item(u"primaryAction"_qs));
    QCOMPARE(app.log.lines(), QStringList { u"play(61)"_qs });

    // Another game, then back: the box follows each, though the pick broke its binding.
    QVERIFY(clickRow(w, 62));
    // Beta has no stored policy, so the box must go back to 0 and not keep the 2 picked for Alpha.
    QCOMPARE(box->property("currentIndex").toInt(), 0);
    QCOMPARE(primaryText(w), u"Update"_qs);
    QVERIFY(clickRow(w, 61));
    // The pick is read back for Alpha, which shows that it was stored for the game and not only
    // left in the box.
    QCOMPARE(box->property("currentIndex").toInt(), 2);
    QCOMPARE(primaryText(w), u"Play"_qs);
}

// The dialog must act on the game it was opened for, even if the page shows another one by the
// time the user confirms.
void TestLibraryPage::uninstallCapturesGame()
{
    auto &app = QmlFakes::instance().app;
    QmlWindow w;
    QQuickItem *page = load(
        w,
        { game(71, u"Alpha"_qs, { u"installed"_qs }), game(72, u"Beta"_qs, { u"installed"_qs }) });
    QVERIFY(page);
    QVERIFY(clickRow(w, 71));
    w.click(w.item(u"uninstallButton"_qs));
    QObject *dialog = w.find(u"uninstallDialog"_qs);
    // Waits for the end of the opening animation, so the later clicks meet a dialog that is ready.
    QTRY_VERIFY(dialog->property("opened").toBool());
    QCOMPARE(w.item(u"uninstallTitle"_qs)->property("text").toString(), u"Uninstall Alpha?"_qs);

    // While the dialog is open the selection moves: a new list puts another game on top and
    // the chosen one is gone from the choice.
    page->setProperty("selectedId", 0);
    // Aardvark sorts before Alpha, and with no chosen id the page now shows game 70 behind the
    // dialog. Alpha stays in the list, since its removal would close the dialog.
    app.setLibrary({ game(70, u"Aardvark"_qs, { u"installed"_qs }),
                     game(71, u"Alpha"_qs, { u"installed"_qs }),
                     game(72, u"Beta"_qs, { u"installed"_qs }) });
    QCOMPARE(page->property("selected").toMap().value(u"id"_qs).toLongLong(), 70);
    QVERIFY(dialog->property("visible").toBool());
    QCOMPARE(w.item(u"uninstallTitle"_qs)->property("text").toString(), u"Uninstall Alpha?"_qs);

    QQuickItem *ok = dialogButton(w, "Ok");
    QVERIFY(ok);
    w.click(ok);
    // The id is 71, taken when the dialog opened, and not the 70 that is selected now.
    QCOMPARE(app.log.lines(), QStringList { u"uninstall(71)"_qs });
    // Closing may be animated too, so the dialog is given time to disappear.
    QTRY_VERIFY(!dialog->property("visible").toBool());
}

void TestLibraryPage::uninstallClosesWhenGameLeaves()
{
    auto &app = QmlFakes::instance().app;
    QmlWindow w;
    QVERIFY(load(
        w,
        { game(81, u"Alpha"_qs, { u"installed"_qs }), game(82, u"Beta"_qs, { u"installed"_qs }) }));
    // Alpha is the top row and already shown, so no row has to be clicked first.
    w.click(w.item(u"uninstallButton"_qs));
    QObject *dialog = w.find(u"uninstallDialog"_qs);
    QTRY_VERIFY(dialog->property("opened").toBool());
    // Another game's change keeps it open; the game leaving the library closes it.
    app.setLibrary({ game(81, u"Alpha"_qs, { u"installed"_qs }), game(82, u"Beta"_qs) });
    QVERIFY(dialog->property("visible").toBool());
    // Only now is game 81 gone; the dialog would otherwise offer to uninstall something the
    // library no longer holds.
    app.setLibrary({ game(82, u"Beta"_qs) });
    QTRY_VERIFY(!dialog->property("visible").toBool());
    // Closing this way must not count as confirming.
    QVERIFY(app.log.calls().isEmpty());
}

void TestLibraryPage::uninstallCancelDoesNothing()
{
    auto &app = QmlFakes::instance().app;
    QmlWindow w;
    // A game with an unfinished update offers uninstall as well, so the dialog opens from that
    // state too.
    QVERIFY(load(w, { game(91, u"Alpha"_qs, { u"needsRepair"_qs }) }));
    w.click(w.item(u"uninstallButton"_qs));
    QObject *dialog = w.find(u"uninstallDialog"_qs);
    QTRY_VERIFY(dialog->property("opened").toBool());
    QQuickItem *cancel = dialogButton(w, "Cancel");
    QVERIFY(cancel);
    w.click(cancel);
    QTRY_VERIFY(!dialog->property("visible").toBool());
    // The log covers the whole test: neither opening the dialog nor cancelling it may reach the
    // app.
    QVERIFY(app.log.calls().isEmpty());
}

void TestLibraryPage::textsArePlain()
{
    // Titles come from the service: markup, remote images included, shows as text.
    const QString title = u"<b>Bold</b> <img src=\"https://tracker.test/p.png\">"_qs;
    QmlWindow w;
    // The version carries markup as well, because the facts line shows it for an installed game.
    QVERIFY(
        load(w, { game(95, title, { u"installed"_qs }, { { u"version"_qs, u"<i>1</i>"_qs } }) }));
    QQuickItem *row = nullptr;
    QTRY_VERIFY((row = w.item(u"gameRow_95"_qs)) != nullptr);
    // All the places that show the title, the version or the status. The dialog's title is
    // included and can be read without opening the dialog.
    const QList<QQuickItem *> texts {
        w.item(u"detailTitle"_qs),
        w.item(u"factsLine"_qs),
        row->findChild<QQuickItem *>(u"rowTitle"_qs),
        row->findChild<QQuickItem *>(u"rowStatus"_qs),
        w.item(u"uninstallTitle"_qs),
    };
    for (QQuickItem *text : texts) {
        // The lookups above are not checked one by one, so a null is caught here before it is
        // used.
        QVERIFY(text);
        QCOMPARE(text->property("textFormat").toInt(), int(Qt::PlainText));
    }
    // The title must arrive character for character, with its tags neither stripped nor escaped.
    QCOMPARE(w.item(u"detailTitle"_qs)->property("text").toString(), title);
    // A screen reader is given the same raw title.
    QCOMPARE(ql::test::accessibleName(row), title);
}

QL_QML_TEST_MAIN(TestLibraryPage)
#include "tst_librarypage.moc"
