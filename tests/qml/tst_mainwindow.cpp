/*
 * Drives the application's main window against shared fake back ends and checks what the user
 * would see. A test usually prepares the fakes, loads a QmlWindow, then changes a fake, sets a
 * window property or sends input. It then compares the window's "page" and "engineView"
 * properties, items looked up by name, or the calls recorded in the app fake's log. The fakes are
 * one shared instance, so they are reset before each run. Much of the state is set before loading,
 * so that the window's first evaluation already sees it.
 */
#include "tests/support/qmlharness.h"

#include <QApplication>
#include <QQmlProperty>
#include <QSignalSpy>
#include <QTest>

using ql::test::QmlFakes;
using ql::test::QmlWindow;

namespace {

// Sample active download handed to setActive(). No test here compares its values: having an active
// job is what matters, because the download strip depends on it.
QVariantMap job()
{
    return { { u"appId"_qs, 5 },
             { u"title"_qs, u"Night Harbor"_qs },
             { u"state"_qs, u"Downloading"_qs },
             { u"speed"_qs, 100 },
             { u"eta"_qs, 10 } };
}

// Builds n entries with appId 1 to n and state 0 to n - 1, so queueOf(4) covers states 0, 1, 2 and
// 3, and queueOf(0) gives an empty list.
QVariantList queueOf(int n)
{
    QVariantList queue;
    for (int i = 0; i < n; ++i)
        queue.append(QVariantMap { { u"appId"_qs, i + 1 }, { u"state"_qs, i } });
    return queue;
}

} // namespace

// The application window: which bars and pages show in which state, navigation by tabs,
// shortcuts, page signals and back-end requests, the engine view, the palette and closing.
class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before every test function and every data row. Without it, a notice or
    // job set by one run would leak into the next. Tests that never call setAuth(), such as
    // badge(), count on the reset state being signed in.
    void init() { QmlFakes::instance().reset(); }

    void windowSettings();
    // Qt Test pairs a slot with its _data slot by name and runs the test once for each row, so the
    // two must be renamed together.
    void visibility_data();
    void visibility();
    void badge_data();
    void badge();
    void shortcuts();
    void shortcutWhileSignedOut();
    void tabsByClickAndKeyboard();
    void pageSignals();
    void engineView();
    void requestsFromOutside();
    void noticeBar();
    void updateBar();
    void accountAndOffline();
    void palette_data();
    void palette();
    void closeHidesWithTray();
    void closeQuitsWithoutTray();
    void pagesKeepTheirState();

private:
    // Reports failure as a bool because QVERIFY only leaves the function it stands in. Callers
    // wrap the call in QVERIFY, which stops the test before it touches items that were never
    // created.
    bool loadMain(QmlWindow &w)
    {
        QString error;
        if (!w.loadMain(&error)) {
            qWarning("%s", qUtf8Printable(error));
            return false;
        }
        return w.show();
    }
    // Index into the window's "pages" list, from 0 for Library to 4 for Settings.
    int page(QmlWindow &w) { return w.window()->property("page").toInt(); }
    QString view(QmlWindow &w) { return w.window()->property("engineView").toString(); }
    // A missing item counts as not shown. The height is checked as well because an item can be
    // visible and still be collapsed to nothing.
    bool shows(QmlWindow &w, const char *name)
    {
        QQuickItem *item = w.item(QString::fromLatin1(name));
        return item && item->isVisible() && item->height() > 0;
    }
};

void TestMainWindow::windowSettings()
{
    QmlWindow w;
    // Uses the harness directly instead of the loadMain() helper, which would also show the window
    // and defeat the next check, that loading alone leaves it hidden.
    QVERIFY(w.loadMain());
    QQuickWindow *window = w.window();
    QVERIFY(!window->isVisible());
    QCOMPARE(window->title(), u"QuorLaunch"_qs);
    QCOMPARE(window->size(), QSize(1240, 780));
    QCOMPARE(window->minimumSize(), QSize(900, 560));
    // QColor::name() returns lower-case hex, so the expected string has to be lower case too.
    QCOMPARE(window->color().name(), u"#211a26"_qs);
    QCOMPARE(page(w), 0);
    QCOMPARE(window->property("pages").toStringList(),
             (QStringList { u"Library"_qs, u"Store"_qs, u"QuorEngine"_qs, u"Downloads"_qs,
                            u"Settings"_qs }));
    QVERIFY2(w.warnings().isEmpty(), qPrintable(w.warnings().join(u'\n')));
}

void TestMainWindow::visibility_data()
{
    // As the row names tell, 0 is signed out, 1 is signing in and 2 is signed in.
    QTest::addColumn<int>("auth");
    QTest::addColumn<bool>("notice");
    QTest::addColumn<bool>("update");
    QTest::addColumn<bool>("running");
    QTest::addColumn<int>("page");
    // Expected: tab bar, notice bar, update bar, sign-in area, page stack, strip.
    QTest::addColumn<QList<bool>>("shown");

    using L = QList<bool>;
    // The six flags follow the order of the names array in visibility(), so a change to one order
    // must be made in both places.
    QTest::addRow("signed out") << 0 << false << false << false << 0
                                << L { false, false, false, true, false, false };
    // With everything pending but nobody signed in, only the notice bar joins the sign-in area;
    // the update bar and the strip stay away.
    QTest::addRow("signed out, everything pending")
        << 0 << true << true << true << 0 << L { false, true, false, true, false, false };
    QTest::addRow("signing in with a notice")
        << 1 << true << false << false << 0 << L { false, true, false, true, false, false };
    QTest::addRow("signing in, update and job")
        << 1 << false << true << true << 2 << L { false, false, false, true, false, false };
    QTest::addRow("signed in") << 2 << false << false << false << 0
                               << L { true, false, false, false, true, false };
    QTest::addRow("signed in, everything on library")
        << 2 << true << true << true << 0 << L { true, true, true, false, true, true };
    QTest::addRow("signed in, job on store")
        << 2 << false << false << true << 1 << L { true, false, false, false, true, true };
    QTest::addRow("signed in, job on engine")
        << 2 << false << false << true << 2 << L { true, false, false, false, true, true };
    // The strip needs a signed-in user, an active job and a page other than 3. This row differs
    // from the neighbouring strip rows in the page, which alone turns the last flag off.
    QTest::addRow("signed in, job on downloads hides the strip")
        << 2 << false << false << true << 3 << L { true, false, false, false, true, false };
    QTest::addRow("signed in, job on settings")
        << 2 << false << true << true << 4 << L { true, false, true, false, true, true };
}

void TestMainWindow::visibility()
{
    QFETCH(int, auth);
    QFETCH(bool, notice);
    QFETCH(bool, update);
    QFETCH(bool, running);
    QFETCH(int, page);
    QFETCH(QList<bool>, shown);

    auto &app = QmlFakes::instance().app;
    app.setAuth(auth, u"Player One"_qs);
    if (notice)
        app.setNoticeText(u"Sign-in failed: the browser closed."_qs);
    if (update)
        app.setUpdateVersion(u"0.5.0"_qs);
    if (running)
        app.setActive(job(), QByteArray(20, 1));
    QmlWindow w;
    QVERIFY(loadMain(w));
    w.window()->setProperty("page", page);

    const char *names[]
        = { "tabBar", "noticeBar", "updateBar", "signInArea", "pageStack", "downloadStrip" };
    // The bound must match both the names array and the length of each row's list. The item name
    // is the failure message, so the log tells which of the six was wrong.
    for (int i = 0; i < 6; ++i)
        QVERIFY2(shows(w, names[i]) == shown[i], names[i]);
    // The sign-in page exists only while it is shown.
    QCOMPARE(w.item(u"signInPage"_qs) != nullptr, auth != 2);
    // Every page is created with the window, signed in or not.
    for (const char *name :
         { "libraryPage", "storePage", "enginePage", "downloadsPage", "settingsPage" })
        QVERIFY2(w.find(QString::fromLatin1(name)), name);
    // While the page stack is hidden, its pages are not effectively visible either, so comparing
    // them with the current index makes sense only when signed in.
    if (auth == 2) {
        const char *current[]
            = { "libraryPage", "storePage", "enginePage", "downloadsPage", "settingsPage" };
        for (int i = 0; i < 5; ++i)
            QCOMPARE(w.item(QString::fromLatin1(current[i]))->isVisible(), i == page);
    }
    QVERIFY2(w.warnings().isEmpty(), qPrintable(w.warnings().join(u'\n')));
}

void TestMainWindow::badge_data()
{
    QTest::addColumn<int>("entries");
    QTest::addRow("empty queue, no badge") << 0;
    QTest::addRow("one entry") << 1;
    QTest::addRow("paused and failed count too") << 4;
}

void TestMainWindow::badge()
{
    QFETCH(int, entries);

    QmlFakes::instance().app.setQueue(queueOf(entries));
    QmlWindow w;
    QVERIFY(loadMain(w));
    QQuickItem *badge = w.item(u"tab_3"_qs)->findChild<QQuickItem *>(u"downloadsBadge"_qs);
    QVERIFY(badge);
    QCOMPARE(badge->isVisible(), entries > 0);
    // Text, colour and position are compared only when the badge is displayed. A label at x 12
    // with width 60 puts the badge at x 75.
    if (entries > 0) {
        QCOMPARE(badge->property("text").toString(), QString::number(entries));
        QCOMPARE(badge->property("color").value<QColor>().name(), u"#22b8a7"_qs);
        // Beside the Downloads title, 3 px to its right, tops aligned.
        QQuickItem *tab = w.item(u"tab_3"_qs);
        QQuickItem *label = tab->findChild<QQuickItem *>(u"tabLabel"_qs);
        QCOMPARE(badge->x(), label->x() + label->width() + 3);
        QCOMPARE(badge->y(), label->y());
    }
    // Only the Downloads tab has one.
    int badges = 0;
    // Goes through all five tabs, counting a missing badge and a hidden one alike as none, so it
    // holds whether or not the other tabs create one.
    for (int i = 0; i < 5; ++i) {
        QQuickItem *tab = w.item(u"tab_"_qs + QString::number(i));
        QQuickItem *b = tab->findChild<QQuickItem *>(u"downloadsBadge"_qs);
        badges += b && b->isVisible() ? 1 : 0;
    }
    QCOMPARE(badges, entries > 0 ? 1 : 0);
}

void TestMainWindow::shortcuts()
{
    QmlWindow w;
    QVERIFY(loadMain(w));
    // The window starts on page 0, so beginning with 1 would pass even if the shortcut did
    // nothing. In this order every press changes the page: 4, 1, 3, 0, 2.
    for (int key : { 5, 2, 4, 1, 3 }) {
        // Qt's digit key codes are consecutive, so Key_0 + 5 is Key_5.
        QTest::keyClick(w.window(), Qt::Key(Qt::Key_0 + key), Qt::ControlModifier);
        QCOMPARE(page(w), key - 1);
    }
}

void TestMainWindow::shortcutWhileSignedOut()
{
    auto &app = QmlFakes::instance().app;
    app.setAuth(0, QString());
    QmlWindow w;
    QVERIFY(loadMain(w));
    // The shortcut records the page even though the tabs and the page stack are hidden; signing in
    // then reveals that page.
    QTest::keyClick(w.window(), Qt::Key_3, Qt::ControlModifier);
    QCOMPARE(page(w), 2);
    QVERIFY(shows(w, "signInArea"));
    app.setAuth(2, u"Player One"_qs);
    QVERIFY(w.item(u"enginePage"_qs)->isVisible());
    QTRY_VERIFY(w.item(u"signInPage"_qs) == nullptr);
}

void TestMainWindow::tabsByClickAndKeyboard()
{
    QmlWindow w;
    QVERIFY(loadMain(w));
    w.click(w.item(u"tab_1"_qs));
    QCOMPARE(page(w), 1);
    QQuickItem *store = w.item(u"tab_1"_qs);
    // The current tab's title is ExtraBold and another tab's is Medium, so both weights are
    // checked after one click.
    QCOMPARE(
        store->findChild<QQuickItem *>(u"tabLabel"_qs)->property("font").value<QFont>().weight(),
        int(QFont::ExtraBold));
    QCOMPARE(w.item(u"tab_0"_qs)
                 ->findChild<QQuickItem *>(u"tabLabel"_qs)
                 ->property("font")
                 .value<QFont>()
                 .weight(),
             int(QFont::Medium));

    // Tab moves through the five tabs; the focused one shows its ring; Space opens its page.
    w.item(u"tab_0"_qs)->forceActiveFocus(Qt::TabFocusReason);
    // tab_0 already has focus, so four presses of Tab visit tabs 1 to 4 and leave focus on tab_4,
    // which the Space key below then activates.
    for (int i = 1; i < 5; ++i) {
        QTest::keyClick(w.window(), Qt::Key_Tab);
        QQuickItem *tab = w.item(u"tab_"_qs + QString::number(i));
        QTRY_VERIFY(tab->hasActiveFocus());
        QVERIFY(tab->findChild<QQuickItem *>(u"tabFocusRing"_qs)->isVisible());
        // The accessible name must equal the page's entry in "pages", so a screen reader announces
        // the right tab.
        QCOMPARE(ql::test::accessibleName(tab), w.window()->property("pages").toStringList()[i]);
    }
    QTest::keyClick(w.window(), Qt::Key_Space);
    QCOMPARE(page(w), 4);
    QVERIFY(!w.item(u"tab_0"_qs)->findChild<QQuickItem *>(u"tabFocusRing"_qs)->isVisible());
}

void TestMainWindow::pageSignals()
{
    QmlFakes::instance().app.setActive(job(), QByteArray(20, 1));
    QmlWindow w;
    QVERIFY(loadMain(w));
    // Invoking a signal by name emits it. invokeMethod() returns false when no such signal exists,
    // so QVERIFY also catches a renamed one.
    QVERIFY(QMetaObject::invokeMethod(w.find(u"libraryPage"_qs), "browseStore"));
    QCOMPARE(page(w), 1);
    QVERIFY(QMetaObject::invokeMethod(w.find(u"storePage"_qs), "goToLibrary"));
    QCOMPARE(page(w), 0);
    QVERIFY(QMetaObject::invokeMethod(w.find(u"storePage"_qs), "goToSubscription"));
    QCOMPARE(page(w), 4);
    // The strip can be clicked only with the job set at the start and on a page other than 3.
    w.window()->setProperty("page", 0);
    // A click on the strip opens Downloads, which hides the strip.
    w.click(w.item(u"downloadStrip"_qs));
    QCOMPARE(page(w), 3);
    QVERIFY(!w.item(u"downloadStrip"_qs)->isVisible());
}

void TestMainWindow::engineView()
{
    auto &engine = QmlFakes::instance().engine;
    QmlWindow w;
    QVERIFY(loadMain(w));
    QQuickItem *enginePage = w.item(u"enginePage"_qs);
    // No editor installed: versions; a default line appears: projects, until the user picks.
    QCOMPARE(view(w), u"versions"_qs);
    QCOMPARE(enginePage->property("view").toString(), u"versions"_qs);
    // Until a view is chosen, it follows the default line both ways: a line gives projects, an
    // empty one gives versions.
    engine.setDefaultLine(u"1.4"_qs);
    QCOMPARE(view(w), u"projects"_qs);
    engine.setDefaultLine(QString());
    QCOMPARE(view(w), u"versions"_qs);

    // The pills belong to the engine page, so that page has to be current before they can be
    // clicked.
    w.window()->setProperty("page", 2);
    w.click(w.item(u"pill_learn"_qs));
    QCOMPARE(view(w), u"learn"_qs);
    QCOMPARE(enginePage->property("view").toString(), u"learn"_qs);
    // The click replaced the automatic choice, so a new default line must no longer move the view
    // to projects.
    engine.setDefaultLine(u"1.5"_qs);
    QCOMPARE(view(w), u"learn"_qs);
    // The pill already current asks again; nothing changes.
    w.click(w.item(u"pill_learn"_qs));
    QCOMPARE(view(w), u"learn"_qs);
    w.click(w.item(u"pill_samples"_qs));
    QCOMPARE(enginePage->property("view").toString(), u"samples"_qs);
}

void TestMainWindow::requestsFromOutside()
{
    auto &fakes = QmlFakes::instance();
    QmlWindow w;
    QVERIFY(loadMain(w));
    // Starts away from page 2, so that reaching it proves the request switched pages.
    w.window()->setProperty("page", 4);
    emit fakes.packs.showRequested(u"textures"_qs);
    QCOMPARE(page(w), 2);
    QCOMPARE(view(w), u"assets"_qs);
    // Leaves page 2 again; otherwise the next request could do nothing and the page check would
    // still pass.
    w.window()->setProperty("page", 1);
    emit fakes.projects.showRequested();
    QCOMPARE(page(w), 2);
    QCOMPARE(view(w), u"projects"_qs);
    // Once assigned, the view no longer follows the default line.
    fakes.engine.setDefaultLine(QString());
    QCOMPARE(view(w), u"projects"_qs);
    // Also while signed out: the chosen page shows after sign-in.
    fakes.app.setAuth(0, QString());
    // The page is still 2 from the request before, so it is moved first to make the check
    // meaningful. An empty argument still opens the assets view.
    w.window()->setProperty("page", 0);
    emit fakes.packs.showRequested(QString());
    QCOMPARE(page(w), 2);
    QCOMPARE(view(w), u"assets"_qs);
}

void TestMainWindow::noticeBar()
{
    auto &app = QmlFakes::instance().app;
    app.setAuth(0, QString());
    // The text carries markup on purpose. It must appear literally; as rich text the tags would be
    // interpreted and the image requested.
    app.setNoticeText(u"<b>Sign-in</b> failed <img src=\"https://x.test/a.png\">"_qs);
    QmlWindow w;
    QVERIFY(loadMain(w));
    QQuickItem *bar = w.item(u"noticeBar"_qs);
    QQuickItem *text = w.item(u"noticeText"_qs);
    QVERIFY(shows(w, "noticeBar"));
    QCOMPARE(text->property("textFormat").toInt(), int(Qt::PlainText));
    // The bar is as tall as the content around its text plus 16, so content of 32 gives 48.
    QCOMPARE(bar->height(), text->parentItem()->implicitHeight() + 16);
    // Above the sign-in page.
    QVERIFY(bar->mapToScene({ 0, 0 }).y() < w.item(u"signInArea"_qs)->mapToScene({ 0, 0 }).y());
    w.click(w.item(u"dismissButton"_qs));
    // The whole log is compared, so an extra back-end call fails as well as a missing one.
    QCOMPARE(app.log.lines(), QStringList { u"dismissNotice()"_qs });
    QVERIFY(!bar->isVisible());
    // The bar takes no room: the sign-in page starts at the top.
    QTRY_COMPARE(w.item(u"signInArea"_qs)->mapToScene({ 0, 0 }).y(), 0);
}

void TestMainWindow::updateBar()
{
    auto &app = QmlFakes::instance().app;
    app.setAuth(0, QString());
    app.setUpdateVersion(u"0.5.0"_qs);
    QmlWindow w;
    QVERIFY(loadMain(w));
    // A pending version alone is not enough: the bar waits for sign-in and then appears without
    // the version being set again.
    QVERIFY(!shows(w, "updateBar"));
    app.setAuth(2, u"Player One"_qs);
    QTRY_VERIFY(shows(w, "updateBar"));
    QCOMPARE(w.item(u"updateBar"_qs)->height(), 48);
    QCOMPARE(w.item(u"updateText"_qs)->property("text").toString(),
             u"QuorLaunch 0.5.0 is ready."_qs);
    QQuickItem *button = w.item(u"updateButton"_qs);
    QCOMPARE(button->property("primary").toBool(), false);
    QCOMPARE(button->property("quiet").toBool(), false);
    w.click(button);
    QCOMPARE(app.log.lines(), QStringList { u"applyUpdate()"_qs });
    // An empty version means no update, which takes the bar away.
    app.setUpdateVersion(QString());
    QTRY_VERIFY(!shows(w, "updateBar"));
}

void TestMainWindow::accountAndOffline()
{
    auto &app = QmlFakes::instance().app;
    app.setAuth(2,
                u"A display name far too long to fit into two hundred and forty pixels "
                "<b>of the tab bar</b>"_qs);
    QmlWindow w;
    QVERIFY(loadMain(w));
    QQuickItem *account = w.item(u"accountText"_qs);
    QQuickItem *offline = w.item(u"offlineText"_qs);
    // The width is capped at 240 however long the name is; the rest is cut off, and the tags in
    // the name stay plain text.
    QCOMPARE(account->width(), 240);
    QVERIFY(account->property("truncated").toBool());
    QCOMPARE(account->property("textFormat").toInt(), int(Qt::PlainText));
    QVERIFY(!offline->isVisible());
    app.setOnline(false);
    QVERIFY(offline->isVisible());
    QCOMPARE(offline->property("text").toString(), u"Offline. Installed games still play."_qs);
    // Its 16 px margin, then the row's spacing of 4.
    QTRY_COMPARE(offline->x() + offline->width() + 16 + 4, account->x());
    app.setOnline(true);
    QVERIFY(!offline->isVisible());
}

void TestMainWindow::palette_data()
{
    QTest::addColumn<QString>("role");
    QTest::addColumn<QString>("darkColour");
    QTest::addColumn<QString>("lightColour");

    const struct
    {
        const char *role, *dark, *light;
    } table[] = {
        { "window", "#211A26", "#ECEBF3" },
        { "windowText", "#F4EEF6", "#231C2B" },
        { "base", "#2D2533", "#FAF9FD" },
        { "alternateBase", "#3A3142", "#E0DEEA" },
        { "text", "#F4EEF6", "#231C2B" },
        { "button", "#3A3142", "#E0DEEA" },
        { "buttonText", "#F4EEF6", "#231C2B" },
        { "light", "#3A3142", "#E0DEEA" },
        { "midlight", "#3A3142", "#E0DEEA" },
        { "mid", "#4A4053", "#CFCCDC" },
        { "dark", "#B3A8BC", "#615770" },
        { "shadow", "#211A26", "#ECEBF3" },
        { "highlight", "#F2B01E", "#F2B01E" },
        { "highlightedText", "#2A1E05", "#2A1E05" },
        { "placeholderText", "#B3A8BC", "#615770" },
        { "toolTipBase", "#2D2533", "#FAF9FD" },
        { "toolTipText", "#F4EEF6", "#231C2B" },
    };
    // The role doubles as the row name, so a failure names the palette entry.
    for (const auto &row : table) {
        QTest::addRow("%s", row.role)
            << QString::fromLatin1(row.role) << QString::fromLatin1(row.dark)
            << QString::fromLatin1(row.light);
    }
}

void TestMainWindow::palette()
{
    QFETCH(QString, role);
    QFETCH(QString, darkColour);
    QFETCH(QString, lightColour);

    QmlWindow w;
    QVERIFY(w.loadMain());
    // Reads a nested property by its dotted path, such as "palette.window". An unreadable role
    // yields an invalid colour, whose name is "#000000"; no row expects that, so it fails.
    const auto colour = [&] {
        return QQmlProperty::read(w.window(), u"palette."_qs + role).value<QColor>().name();
    };
    // Passing the expected value through QColor turns "#211A26" into "#211a26", the form colour()
    // returns. Dark is the scheme in force after a reset.
    QCOMPARE(colour(), QColor(darkColour).name());
    // Switched while the window is alive, so its palette has to follow without a reload.
    QmlFakes::instance().setSystemScheme(SystemColorScheme::Scheme::Light);
    QCOMPARE(colour(), QColor(lightColour).name());
}

void TestMainWindow::closeHidesWithTray()
{
    auto &app = QmlFakes::instance().app;
    app.m_minimizeToTray = true;
    QmlWindow w;
    QVERIFY(loadMain(w));
    // Values other than the starting ones, so the checks after reopening can tell kept state from
    // reset state.
    w.window()->setProperty("page", 2);
    w.window()->setProperty("engineView", u"samples"_qs);
    w.window()->close();
    QTRY_VERIFY(!w.window()->isVisible());
    // Hiding must make no back-end call at all, and in particular must not quit.
    QVERIFY(app.log.calls().isEmpty());
    // Shown again, it is as it was.
    QVERIFY(w.show());
    QCOMPARE(page(w), 2);
    QCOMPARE(view(w), u"samples"_qs);
}

void TestMainWindow::closeQuitsWithoutTray()
{
    auto &app = QmlFakes::instance().app;
    app.m_minimizeToTray = false;
    QmlWindow w;
    QVERIFY(loadMain(w));
    w.window()->close();
    // Compared without polling, so the quit request has to be made while close() is still running.
    QCOMPARE(app.log.lines(), QStringList { u"quitApp()"_qs });
}

void TestMainWindow::pagesKeepTheirState()
{
    auto &app = QmlFakes::instance().app;
    app.setLibrary({ QVariantMap { { u"id"_qs, 1 }, { u"title"_qs, u"One"_qs } },
                     QVariantMap { { u"id"_qs, 2 }, { u"title"_qs, u"Two"_qs } } });
    QmlWindow w;
    QVERIFY(loadMain(w));
    QObject *library = w.find(u"libraryPage"_qs);
    library->setProperty("selectedId", 2);
    library->setProperty("filterText", u"tw"_qs);
    // The library page is left in both ways, by switching pages and by signing out and in, before
    // coming back to it.
    w.window()->setProperty("page", 1);
    app.setAuth(0, QString());
    app.setAuth(2, u"Player One"_qs);
    w.window()->setProperty("page", 0);
    // The same pointer proves that the page was kept, not rebuilt. It comes first because a failed
    // QCOMPARE leaves the test, so the properties below are not read from a destroyed object.
    QCOMPARE(w.find(u"libraryPage"_qs), library);
    QCOMPARE(library->property("selectedId").toInt(), 2);
    QCOMPARE(library->property("filterText").toString(), u"tw"_qs);
}

// The moc include that follows is needed because a Q_OBJECT class is defined in a .cpp file, and
// it must come after the class definition.
QL_QML_TEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
