/*
 * Drives the store page against fake app objects and checks its shelf, search, game view and
 * purchase controls. Data goes in through the shared fake app's setters, as a store list, library,
 * detail, purchase or offer, and comes back as item texts, visibility, page signals and lines in
 * the app's log. The tests play App's side by hand: after a click they set the detail, failure or
 * purchase state that would follow. init() resets the fakes before each test and data row, so
 * state set in one does not reach the next.
 */
#include "tests/support/itemtree.h"
#include "tests/support/qmlharness.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>

using ql::test::itemNamed;
using ql::test::QmlFakes;
using ql::test::QmlWindow;
using ql::test::shown;
using ql::test::textOf;
using ql::test::visibleItemsNamed;

namespace {

// An invalid priceCents leaves the key out, while 0 is kept: shelfBoxes() expects "Free" for 0 and
// an empty price text for the missing key.
QVariantMap game(qlonglong id, const QString &title, const QVariant &priceCents)
{
    QVariantMap map { { u"id"_qs, id }, { u"title"_qs, title } };
    if (priceCents.isValid())
        map.insert(u"priceCents"_qs, priceCents);
    return map;
}

// Builds the fuller form the game view takes, titled from the id, so 21 becomes "Game 21". The
// platform list matters in detailTexts(), where this map must not bring up the noBuild text.
QVariantMap summary(qlonglong id, qlonglong priceCents, bool inSubscription = false)
{
    QVariantMap map = game(id, u"Game %1"_qs.arg(id), priceCents);
    map.insert(u"inSubscription"_qs, inSubscription);
    map.insert(u"platforms"_qs, QVariantList { u"windows"_qs, u"linux"_qs });
    return map;
}

// The page matches library entries to games by id, not by title: all entries here are titled
// "Game", yet shelfBoxes() expects id 13 to mark "Mine" as owned. The source decides the wording
// of the subscription row in includedRow().
QVariantMap owned(qlonglong id, const QString &source = u"purchase"_qs)
{
    return { { u"id"_qs, id }, { u"title"_qs, u"Game"_qs }, { u"source"_qs, source } };
}

// The row text quotes monthlyCents, so 999 turns into "from $9.99 a month"; the yearly price
// appears in none of the expected texts.
const QVariantMap Offer { { u"enabled"_qs, true },
                          { u"name"_qs, u"Games Pass"_qs },
                          { u"monthlyCents"_qs, 999 },
                          { u"yearlyCents"_qs, 9999 } };

} // namespace

// The store page: the shelf's geometry, search timing and empty texts, the game view's states,
// its claim, buy, wait and cancel paths and the subscription row.
class TestStorePage : public QObject
{
    Q_OBJECT

private slots:
    void init() { QmlFakes::instance().reset(); }

    void gridGeometry_data();
    void gridGeometry();
    void searchWaitsForAPause();
    void enterSearchesAtOnce();
    void emptyShelf_data();
    void emptyShelf();
    void shelfBoxes();
    void boxByKeyboard();
    void detailLoading();
    void detailFailure();
    void lateDetailAfterFailure();
    void byline_data();
    void byline();
    void detailTexts();
    void controls_data();
    void controls();
    void clicks();
    void openInLibrary();
    void includedRow_data();
    void includedRow();
    void textsArePlain();

private:
    // QVERIFY returns from the function it stands in, so a failure here is recorded but ends only
    // the helper, not the calling test.
    static void load(QmlWindow &w, QSize size = { 1240, 780 })
    {
        QVERIFY(w.loadItem(u"StorePage"_qs, size));
    }
    // Takes the user's path: one game on the shelf, a click on its box, then the detail arriving
    // as App's answer. The order matters, as the page must turn to its detail view on the click,
    // before the new detail is set. Callers show the window first. The click leaves an openApp()
    // line in the log, so clicks() and includedRow() clear the log before they compare it.
    static void openDetail(QmlWindow &w, const QVariantMap &gameSummary,
                           const QString &description = {})
    {
        QmlFakes::instance().app.setStore({ gameSummary });
        // The box may not exist the moment the store is set, so this waits for it; first() below
        // needs a list that is not empty.
        QTRY_VERIFY(!visibleItemsNamed(w.subject(), u"shelfBox"_qs).isEmpty());
        QVERIFY(ql::test::clickPlaced(w, visibleItemsNamed(w.subject(), u"shelfBox"_qs).first()));
        QVERIFY(w.subject()->property("showingDetail").toBool());
        QVariantMap detail { { u"summary"_qs, gameSummary } };
        if (!description.isEmpty())
            detail.insert(u"description"_qs, description);
        QmlFakes::instance().app.setAppDetail(detail);
    }
};

void TestStorePage::gridGeometry_data()
{
    QTest::addColumn<int>("windowWidth");
    QTest::addColumn<int>("columns");
    QTest::addColumn<double>("cellWidth");
    // The shelf is 56 pixels narrower than the window, and its columns share that width evenly
    // without rounding: (1240 - 56) / 5 = 236.8. At 640 the two columns get 584 / 2 = 292 each.
    QTest::addRow("default window") << 1240 << 5 << 236.8;
    QTest::addRow("minimum window") << 900 << 3 << 844.0 / 3;
    QTest::addRow("narrow") << 600 << 2 << (600.0 - 56) / 2;
    QTest::addRow("below 660 keeps two") << 640 << 2 << (640.0 - 56) / 2;
}

void TestStorePage::gridGeometry()
{
    QFETCH(int, windowWidth);
    QFETCH(int, columns);
    QFETCH(double, cellWidth);
    QmlFakes::instance().app.setStore({ game(1, u"A"_qs, 0), game(2, u"B"_qs, 1999) });
    QmlWindow w;
    load(w, { windowWidth, 780 });
    QQuickItem *shelf = w.item(u"shelf"_qs);
    QCOMPARE(shelf->width(), double(windowWidth - 56));
    QCOMPARE(shelf->property("columns").toInt(), columns);
    QCOMPARE(shelf->property("cellWidth").toDouble(), cellWidth);
    // Height follows from width: 236.8 * 1.33 + 72 = 386.944 in the default window. The box is 20
    // smaller than its cell both ways, here 216.8 by 366.944. QCOMPARE on doubles is fuzzy, so a
    // width such as 844 / 3 needs no tolerance of its own.
    QCOMPARE(shelf->property("cellHeight").toDouble(), cellWidth * 1.33 + 72);
    QQuickItem *box = visibleItemsNamed(w.subject(), u"shelfBox"_qs).first();
    QCOMPARE(box->width(), cellWidth - 20);
    QCOMPARE(box->height(), cellWidth * 1.33 + 72 - 20);
}

void TestStorePage::searchWaitsForAPause()
{
    QmlFakes &fakes = QmlFakes::instance();
    QmlWindow w;
    load(w);
    QObject *timer = w.find(u"searchDelay"_qs);
    QVERIFY(timer);
    QCOMPARE(timer->property("interval").toInt(), 250);
    QCOMPARE(timer->property("repeat").toBool(), false);
    // The page sends nothing of its own at start.
    QVERIFY(!timer->property("running").toBool());
    QQuickItem *search = w.item(u"search"_qs);
    search->setProperty("text", u"lan"_qs);
    search->setProperty("text", u"lant"_qs);
    QVERIFY(timer->property("running").toBool());
    QCOMPARE(fakes.app.log.count(u"searchStore"_qs), 0);
    // The pause ends: one search with the text as it stands, untrimmed.
    search->setProperty("text", u"  lantern "_qs);
    // Emits the timer's signal by name in place of sitting out the 250 ms, so the handler runs
    // here and the check does not wait on the clock.
    QVERIFY(QMetaObject::invokeMethod(timer, "triggered"));
    QCOMPARE(fakes.app.log.lines(), QStringList { u"searchStore(  lantern )"_qs });
}

void TestStorePage::enterSearchesAtOnce()
{
    QmlFakes &fakes = QmlFakes::instance();
    QmlWindow w;
    load(w);
    QVERIFY(w.show());
    QQuickItem *search = w.item(u"search"_qs);
    // Key events go to the item with active focus, so the field takes it before the letters are
    // typed.
    search->forceActiveFocus();
    for (const char c : { 't', 'i', 'd', 'e' })
        QTest::keyClick(w.window(), c);
    QTest::keyClick(w.window(), Qt::Key_Return);
    QCOMPARE(fakes.app.log.lines(), QStringList { u"searchStore(tide)"_qs });
    // The timer still runs, so the same search goes out once more when it fires.
    QObject *timer = w.find(u"searchDelay"_qs);
    QVERIFY(timer->property("running").toBool());
    QVERIFY(QMetaObject::invokeMethod(timer, "triggered"));
    QCOMPARE(fakes.app.log.count(u"searchStore"_qs), 2);
}

void TestStorePage::emptyShelf_data()
{
    QTest::addColumn<bool>("online");
    QTest::addColumn<bool>("loading");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("text"); // empty: no text shown
    QTest::addRow("empty store") << true << false << ""
                                 << "No games are in the store yet.";
    QTest::addRow("no match") << true << false << "zzz"
                              << "No games match \"zzz\".";
    // Two spaces count as typed text: the page quotes them and does not fall back to the wording
    // for an empty store.
    QTest::addRow("spaces quoted as typed") << true << false << "  "
                                            << "No games match \"  \".";
    // Being offline wins over the typed text, and loading hides the text altogether, though "zzz"
    // is in the field in both rows.
    QTest::addRow("offline") << false << false << "zzz"
                             << "The store needs a connection. Your installed games still play.";
    QTest::addRow("loading") << true << true << "zzz"
                             << "";
}

void TestStorePage::emptyShelf()
{
    QFETCH(bool, online);
    QFETCH(bool, loading);
    QFETCH(QString, typed);
    QFETCH(QString, text);
    QmlFakes &fakes = QmlFakes::instance();
    fakes.app.setOnline(online);
    fakes.app.setStore({}, loading);
    QmlWindow w;
    load(w);
    w.item(u"search"_qs)->setProperty("text", typed);
    QQuickItem *empty = w.item(u"shelfEmpty"_qs);
    // isVisible() reflects the item and its parents, not the window, so this test gets by without
    // show().
    QCOMPARE(empty->isVisible(), !text.isEmpty());
    if (!text.isEmpty())
        QCOMPARE(textOf(empty), text);
}

void TestStorePage::shelfBoxes()
{
    QmlFakes &fakes = QmlFakes::instance();
    fakes.app.setStore({ game(11, u"Free One"_qs, 0), game(12, u"Paid"_qs, 1999),
                         game(13, u"Mine"_qs, 250000), game(14, u"Unpriced"_qs, QVariant()) });
    fakes.app.setLibrary({ owned(13) });
    QmlWindow w;
    load(w);
    // The boxes come in store order; the expected list and the lookups at 0 and 2 further down
    // rely on that.
    QTRY_COMPARE(visibleItemsNamed(w.subject(), u"shelfBox"_qs).size(), 4);
    QStringList prices;
    for (QQuickItem *box : visibleItemsNamed(w.subject(), u"shelfBox"_qs))
        prices += ql::test::accessibleName(box) + u": "_qs + textOf(itemNamed(box, u"boxPrice"_qs));
    QCOMPARE(prices,
             QStringList({ u"Free One: Free"_qs, u"Paid: $19.99"_qs, u"Mine: In your library"_qs,
                           u"Unpriced: "_qs }));
    QQuickItem *mine
        = itemNamed(visibleItemsNamed(w.subject(), u"shelfBox"_qs).at(2), u"boxPrice"_qs);
    QCOMPARE(mine->property("color").value<QColor>(), QColor(u"#F2B01E"_qs));
    // A claim that lands in the library changes the box at once.
    fakes.app.setLibrary({ owned(13), owned(11, u"claim"_qs) });
    // Looks the box up anew, so the check holds whether the shelf updates the box or replaces it.
    // There is no retry: the text must be right as soon as setLibrary() returns.
    QCOMPARE(
        textOf(itemNamed(visibleItemsNamed(w.subject(), u"shelfBox"_qs).at(0), u"boxPrice"_qs)),
        u"In your library"_qs);
}

void TestStorePage::boxByKeyboard()
{
    QmlFakes &fakes = QmlFakes::instance();
    fakes.app.setStore({ game(11, u"Free One"_qs, 0) });
    QmlWindow w;
    load(w);
    QVERIFY(w.show());
    QQuickItem *box = visibleItemsNamed(w.subject(), u"shelfBox"_qs).first();
    QQuickItem *frame = itemNamed(box, u"boxFocus"_qs);
    QVERIFY(!frame->isVisible());
    // Focus is given as if by the Tab key, the case in which the frame has to show.
    box->forceActiveFocus(Qt::TabFocusReason);
    QVERIFY(frame->isVisible());
    QCOMPARE(frame->property("border").value<QObject *>()->property("width").toInt(), 2);
    QTest::keyClick(w.window(), Qt::Key_Space);
    QCOMPARE(fakes.app.log.lines(), QStringList { u"openApp(11)"_qs });
    // No detail has been set, so the page must switch on the key press itself and not wait for
    // App.
    QVERIFY(w.subject()->property("showingDetail").toBool());
}

void TestStorePage::detailLoading()
{
    QmlFakes &fakes = QmlFakes::instance();
    QmlWindow w;
    load(w);
    QVERIFY(w.show());
    openDetail(w, summary(21, 0));
    QVERIFY(shown(w, "gameRow"));
    // Another game: its page shows "Loading" until its detail arrives, never the first one's.
    QVERIFY(ql::test::clickPlaced(w, w.item(u"backToStore"_qs)));
    QVERIFY(!w.subject()->property("showingDetail").toBool());
    fakes.app.setStore({ summary(22, 500) });
    QTRY_VERIFY(!visibleItemsNamed(w.subject(), u"shelfBox"_qs).isEmpty());
    QVERIFY(ql::test::clickPlaced(w, visibleItemsNamed(w.subject(), u"shelfBox"_qs).first()));
    fakes.app.setAppDetail({}); // App empties the detail as it asks for the next one
    QVERIFY(shown(w, "detailLoading"));
    QVERIFY(!shown(w, "gameRow"));
    QVERIFY(!shown(w, "detailFailed"));
    // One call for each box pressed, 21 and then 22; going back adds none.
    QCOMPARE(fakes.app.log.count(u"openApp"_qs), 2);
}

void TestStorePage::detailFailure()
{
    QmlFakes &fakes = QmlFakes::instance();
    fakes.app.setStore({ summary(21, 0) });
    QmlWindow w;
    load(w);
    QVERIFY(w.show());
    QTRY_VERIFY(!visibleItemsNamed(w.subject(), u"shelfBox"_qs).isEmpty());
    // Clicks directly instead of through openDetail(), which would also set a detail and so end
    // the loading state under test.
    QVERIFY(ql::test::clickPlaced(w, visibleItemsNamed(w.subject(), u"shelfBox"_qs).first()));
    // Notices while the page loads are not a failure, not even one in the failure's words.
    fakes.app.setNoticeText(u"Lantern Drift is ready to play."_qs);
    QVERIFY(shown(w, "detailLoading"));
    fakes.app.setNoticeText(u"This game's page could not be loaded."_qs);
    QVERIFY(shown(w, "detailLoading"));
    QVERIFY(!shown(w, "detailFailed"));
    // App reports the failure and keeps the detail empty.
    fakes.app.setAppDetailFailed(true);
    QVERIFY(!shown(w, "detailLoading"));
    QVERIFY(shown(w, "detailFailed"));
    // Another try asks again (App clears the failure as it asks) and shows "Loading" meanwhile.
    fakes.app.log.clear();
    QVERIFY(ql::test::clickPlaced(w, w.item(u"detailRetry"_qs)));
    QCOMPARE(fakes.app.log.lines(), QStringList { u"openApp(21)"_qs });
    // Plays App's side of the retry, lowering the flag and raising it again, to show that the page
    // follows it both ways.
    fakes.app.setAppDetailFailed(false);
    QVERIFY(shown(w, "detailLoading"));
    fakes.app.setAppDetailFailed(true);
    QVERIFY(shown(w, "detailFailed"));
    // The way back works.
    QVERIFY(ql::test::clickPlaced(w, w.item(u"backToStore"_qs)));
    QVERIFY(!w.subject()->property("showingDetail").toBool());
    QVERIFY(shown(w, "shelf"));
}

void TestStorePage::lateDetailAfterFailure()
{
    QmlFakes &fakes = QmlFakes::instance();
    fakes.app.setStore({ summary(21, 0) });
    QmlWindow w;
    load(w);
    QVERIFY(w.show());
    QTRY_VERIFY(!visibleItemsNamed(w.subject(), u"shelfBox"_qs).isEmpty());
    QVERIFY(ql::test::clickPlaced(w, visibleItemsNamed(w.subject(), u"shelfBox"_qs).first()));
    fakes.app.setAppDetailFailed(true);
    QVERIFY(shown(w, "detailFailed"));
    // The failure flag is still set at this point, so a detail that has arrived must take
    // precedence over it.
    fakes.app.setAppDetail({ { u"summary"_qs, summary(21, 0) } });
    QVERIFY(!shown(w, "detailFailed"));
    QVERIFY(shown(w, "gameRow"));
}

void TestStorePage::byline_data()
{
    QTest::addColumn<QVariant>("developer");
    QTest::addColumn<QVariant>("publisher");
    QTest::addColumn<QString>("byline");
    QTest::addRow("both") << QVariant(u"Fernlight"_qs) << QVariant(u"Quorware"_qs)
                          << "Fernlight, published by Quorware";
    QTest::addRow("equal names once")
        << QVariant(u"Quorware"_qs) << QVariant(u"Quorware"_qs) << "Quorware";
    QTest::addRow("publisher only") << QVariant() << QVariant(u"Quorware"_qs) << "Quorware";
    // An empty string counts as no name. It still goes into the summary as a key, unlike
    // QVariant(), which byline() leaves out, so both forms of a missing name are covered.
    QTest::addRow("developer only") << QVariant(u"Fernlight"_qs) << QVariant(u""_qs) << "Fernlight";
    QTest::addRow("neither") << QVariant() << QVariant() << "";
}

void TestStorePage::byline()
{
    QFETCH(QVariant, developer);
    QFETCH(QVariant, publisher);
    QFETCH(QString, byline);
    QVariantMap s = summary(21, 0);
    if (developer.isValid())
        s.insert(u"developer"_qs, developer);
    if (publisher.isValid())
        s.insert(u"publisher"_qs, publisher);
    QmlWindow w;
    load(w);
    QVERIFY(w.show());
    openDetail(w, s);
    QCOMPARE(shown(w, "gameByline"), !byline.isEmpty());
    QCOMPARE(textOf(w.item(u"gameByline"_qs)), byline);
}

void TestStorePage::detailTexts()
{
    QVariantMap s = summary(21, 1999);
    s.insert(u"shortDescription"_qs, u"Guide a lantern."_qs);
    // Replaces the list from summary(). The last check expects no noBuild text for windows and
    // linux, so the test as a whole needs a page that sees one of those two as its system.
    s.insert(u"platforms"_qs, QVariantList { u"macos"_qs });
    QmlWindow w;
    load(w);
    QVERIFY(w.show());
    openDetail(w, s, u"A long description."_qs);
    QCOMPARE(textOf(w.item(u"gameTitle"_qs)), u"Game 21"_qs);
    QCOMPARE(textOf(w.item(u"gameLead"_qs)), u"Guide a lantern."_qs);
    QCOMPARE(textOf(w.item(u"gamePrice"_qs)), u"$19.99"_qs);
    QCOMPARE(textOf(w.item(u"gameDescription"_qs)), u"A long description."_qs);
    // No build for this system: said so, and the game is still offered.
    QVERIFY(shown(w, "noBuild"));
    QVERIFY(shown(w, "getButton"));
    // A summary without platforms says the same; one that lists this system does not.
    s.remove(u"platforms"_qs);
    // This detail carries no description, so the long text goes away while the lead, still in s,
    // stays.
    QmlFakes::instance().app.setAppDetail({ { u"summary"_qs, s } });
    QVERIFY(shown(w, "noBuild"));
    QVERIFY(!shown(w, "gameDescription"));
    QVERIFY(shown(w, "gameLead"));
    QmlFakes::instance().app.setAppDetail({ { u"summary"_qs, summary(21, 1999) } });
    QVERIFY(!shown(w, "noBuild"));
}

void TestStorePage::controls_data()
{
    QTest::addColumn<qlonglong>("price");
    QTest::addColumn<QString>("source"); // "" not owned
    QTest::addColumn<qlonglong>("purchaseAppId");
    QTest::addColumn<QString>("purchaseState");
    // Shown controls as "name:text" (with "!" for a disabled one).
    QTest::addColumn<QStringList>("expected");
    // An id of 0 with an empty state stands for no checkout. At price 0 the button adds the game
    // to the library; otherwise it quotes the price, 1999 as $19.99.
    QTest::addRow("free") << 0LL << "" << 0LL << ""
                          << QStringList { u"getButton:Add to library"_qs };
    QTest::addRow("priced") << 1999LL << "" << 0LL << ""
                            << QStringList { u"getButton:Buy for $19.99"_qs };
    QTest::addRow("owned") << 1999LL << "purchase" << 0LL << ""
                           << QStringList { u"openInLibrary:Open in library"_qs };
    // While this game's own checkout runs, the button is disabled and says so. The cancel button
    // and the note join it only once the state is "waiting".
    QTest::addRow("starting") << 1999LL << "" << 21LL << "starting"
                              << QStringList { u"getButton!:Waiting for payment..."_qs };
    QTest::addRow("waiting") << 1999LL << "" << 21LL << "waiting"
                             << QStringList { u"getButton!:Waiting for payment..."_qs,
                                              u"cancelPayment:Cancel"_qs, u"paymentNote"_qs };
    // The paid state alone does not count as owning: until the library lists the game, the page
    // shows the buy button.
    QTest::addRow("paid, library not yet reloaded")
        << 1999LL << "" << 21LL << "paid" << QStringList { u"getButton:Buy for $19.99"_qs };
    // Id 99 is not the game on view, so the button keeps its own text but is disabled while that
    // checkout runs. The next row shows that this holds for a free game too.
    QTest::addRow("another game's checkout")
        << 1999LL << "" << 99LL << "waiting" << QStringList { u"getButton!:Buy for $19.99"_qs };
    QTest::addRow("free while another game's checkout starts")
        << 0LL << "" << 99LL << "starting" << QStringList { u"getButton!:Add to library"_qs };
}

void TestStorePage::controls()
{
    QFETCH(qlonglong, price);
    QFETCH(QString, source);
    QFETCH(qlonglong, purchaseAppId);
    QFETCH(QString, purchaseState);
    QFETCH(QStringList, expected);
    QmlFakes &fakes = QmlFakes::instance();
    if (!source.isEmpty())
        fakes.app.setLibrary({ owned(21, source) });
    QmlWindow w;
    load(w);
    QVERIFY(w.show());
    openDetail(w, summary(21, price));
    fakes.app.setPurchase(purchaseAppId, purchaseState);
    QStringList seen;
    // The expected lists are written in the order of these names, so a new name or row must keep
    // to it. The note adds its name alone, without text or an enabled mark.
    for (const char *name : { "getButton", "cancelPayment", "openInLibrary", "paymentNote" }) {
        QQuickItem *item = w.item(QString::fromLatin1(name));
        if (!item->isVisible())
            continue;
        if (qstrcmp(name, "paymentNote") == 0) {
            seen += QString::fromLatin1(name);
            continue;
        }
        seen += QString::fromLatin1(name) + (item->isEnabled() ? u""_qs : u"!"_qs) + u":"_qs
            + textOf(item);
    }
    QCOMPARE(seen, expected);
}

void TestStorePage::clicks()
{
    QmlFakes &fakes = QmlFakes::instance();
    QmlWindow w;
    load(w);
    QVERIFY(w.show());
    openDetail(w, summary(21, 0));
    fakes.app.log.clear();
    // A claim shows no progress of its own: the button stays as it was.
    QVERIFY(ql::test::clickPlaced(w, w.item(u"getButton"_qs)));
    QVERIFY(w.item(u"getButton"_qs)->isEnabled());
    // Swaps the detail under the open page. The next call must be buy(22), so the page has to take
    // the id from the detail's summary, not from the box that was clicked, and the price of 1999
    // makes it a purchase instead of a claim.
    fakes.app.setAppDetail({ { u"summary"_qs, summary(22, 1999) } });
    QVERIFY(ql::test::clickPlaced(w, w.item(u"getButton"_qs)));
    fakes.app.setPurchase(22, u"waiting"_qs);
    QVERIFY(ql::test::clickPlaced(w, w.item(u"cancelPayment"_qs)));
    QCOMPARE(fakes.app.log.lines(),
             QStringList({ u"claim(21)"_qs, u"buy(22)"_qs, u"stopWaitingForPurchase()"_qs }));
}

void TestStorePage::openInLibrary()
{
    QmlFakes &fakes = QmlFakes::instance();
    fakes.app.setLibrary({ owned(21) });
    QmlWindow w;
    load(w);
    QVERIFY(w.show());
    openDetail(w, summary(21, 0));
    // The spy finds the page's signal by its text signature, as a signal declared in QML has no
    // C++ member pointer. It must exist before the click, or it would miss the emission.
    QSignalSpy library(w.subject(), SIGNAL(goToLibrary()));
    QVERIFY(ql::test::clickPlaced(w, w.item(u"openInLibrary"_qs)));
    QCOMPARE(library.size(), 1);
    // The page also leaves its detail view as it hands over to the library.
    QVERIFY(!w.subject()->property("showingDetail").toBool());
}

void TestStorePage::includedRow_data()
{
    QTest::addColumn<qlonglong>("price");
    QTest::addColumn<bool>("inSubscription");
    QTest::addColumn<QVariantMap>("offer");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("purchaseState"); // of this game's checkout
    // "" for no row, else the row text and its shown buttons.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("buttons");
    // For a game not owned the row advertises the subscription, and the game's own price plays no
    // part: 1499 and 0 give the same text and button.
    QTest::addRow("not owned") << 1499LL << true << Offer << ""
                               << ""
                               << "Included with Games Pass, from $9.99 a month."
                               << QStringList { u"includedSubscribe"_qs };
    QTest::addRow("free, not owned") << 0LL << true << Offer << ""
                                     << ""
                                     << "Included with Games Pass, from $9.99 a month."
                                     << QStringList { u"includedSubscribe"_qs };
    QTest::addRow("via subscription")
        << 1499LL << true << Offer << "subscription"
        << ""
        << "In your library with Games Pass. Buy it to keep it for good."
        << QStringList { u"includedBuy"_qs };
    // A free game has nothing to buy, so the row keeps its text but has no button.
    QTest::addRow("via subscription, free")
        << 0LL << true << Offer << "subscription"
        << ""
        << "In your library with Games Pass. Buy it to keep it for good." << QStringList();
    // This game's own checkout hides the row's buy button; another game's checkout only disables
    // it, as the end of includedRow() checks.
    QTest::addRow("via subscription, buying")
        << 1499LL << true << Offer << "subscription"
        << "starting"
        << "In your library with Games Pass. Buy it to keep it for good." << QStringList();
    QTest::addRow("bought") << 1499LL << true << Offer << "purchase"
                            << ""
                            << "Also included with Games Pass." << QStringList();
    // The row needs both an enabled offer and a game marked as in the subscription; an empty offer
    // map counts as not enabled.
    QTest::addRow("offer disabled")
        << 1499LL << true << QVariantMap { { u"enabled"_qs, false } } << ""
        << ""
        << "" << QStringList();
    QTest::addRow("no offer") << 1499LL << true << QVariantMap() << ""
                              << ""
                              << "" << QStringList();
    QTest::addRow("not in the subscription") << 1499LL << false << Offer << ""
                                             << ""
                                             << "" << QStringList();
}

void TestStorePage::includedRow()
{
    QFETCH(qlonglong, price);
    QFETCH(bool, inSubscription);
    QFETCH(QVariantMap, offer);
    QFETCH(QString, source);
    QFETCH(QString, purchaseState);
    QFETCH(QString, text);
    QFETCH(QStringList, buttons);
    QmlFakes &fakes = QmlFakes::instance();
    fakes.app.setSubscriptionOffer(offer);
    if (!source.isEmpty())
        fakes.app.setLibrary({ owned(21, source) });
    QmlWindow w;
    load(w);
    QVERIFY(w.show());
    openDetail(w, summary(21, price, inSubscription));
    if (!purchaseState.isEmpty())
        fakes.app.setPurchase(21, purchaseState);
    QCOMPARE(shown(w, "includedRow"), !text.isEmpty());
    if (text.isEmpty())
        return;
    QCOMPARE(textOf(w.item(u"includedText"_qs)), text);
    QStringList seen;
    for (const char *name : { "includedSubscribe", "includedBuy" }) {
        if (shown(w, name))
            seen += QString::fromLatin1(name);
    }
    QCOMPARE(seen, buttons);
    fakes.app.log.clear();
    QSignalSpy subscription(w.subject(), SIGNAL(goToSubscription()));
    if (seen.contains(u"includedSubscribe"_qs)) {
        QVERIFY(ql::test::clickPlaced(w, w.item(u"includedSubscribe"_qs)));
        QCOMPARE(subscription.size(), 1);
    }
    if (seen.contains(u"includedBuy"_qs)) {
        QCOMPARE(textOf(w.item(u"includedBuy"_qs)), u"Buy for $14.99"_qs);
        QVERIFY(ql::test::clickPlaced(w, w.item(u"includedBuy"_qs)));
        QCOMPARE(fakes.app.log.lines(), QStringList { u"buy(21)"_qs });
        // Another game's checkout keeps it in sight but disabled.
        fakes.app.setPurchase(99, u"waiting"_qs);
        QVERIFY(shown(w, "includedBuy"));
        QVERIFY(!w.item(u"includedBuy"_qs)->isEnabled());
    }
}

void TestStorePage::textsArePlain()
{
    QmlFakes &fakes = QmlFakes::instance();
    // Markup stands in the offer's name and in the game's title, developer, short description and
    // description, so each of these reaches the page as a string that could be taken for rich
    // text. The offer has no monthlyCents, and the page must manage without it, as the last check
    // allows no warnings.
    fakes.app.setSubscriptionOffer({ { u"enabled"_qs, true }, { u"name"_qs, u"<b>Pass</b>"_qs } });
    fakes.app.setOnline(false);
    QVariantMap s = summary(21, 0, true);
    s.insert(u"title"_qs, u"<img src=x>"_qs);
    s.insert(u"developer"_qs, u"<i>D</i>"_qs);
    s.insert(u"shortDescription"_qs, u"<a href=\"https://x\">x</a>"_qs);
    QmlWindow w;
    load(w);
    QVERIFY(w.show());
    openDetail(w, s, u"<h1>big</h1>"_qs);
    const QStringList rich = ql::test::richTexts(w.window()->contentItem());
    QVERIFY2(rich.isEmpty(), qPrintable(rich.join(u'\n')));
    QCOMPARE(w.warnings(), QStringList());
}

QL_QML_TEST_MAIN(TestStorePage)
#include "tst_storepage.moc"
