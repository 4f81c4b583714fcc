// The window at its smallest and at its first size, in both schemes: nothing of the tab bar, the
// store's game view or the settings page passes the window's right edge, long texts elide or
// wrap instead, the empty library's spacing, and the focus frames that show after Tab and not
// after a mouse click.

#include "tests/support/itemtree.h"
#include "tests/support/qmlharness.h"

#include <QApplication>
#include <QColor>
#include <QQuickItem>
#include <QTest>
#include <QTextOption>
#include <QtQuickTest/quicktest.h>

using ql::test::QmlFakes;
using ql::test::QmlWindow;

namespace {

const QVariantMap Offer { { u"enabled"_qs, true },
                          { u"name"_qs, u"Quorware Games Pass"_qs },
                          { u"monthlyCents"_qs, 999 },
                          { u"yearlyCents"_qs, 9999 } };

const QString LongAccount
    = u"Maximiliana Featherstonehaugh-Cholmondeley of Llanfairpwllgwyngyll"_qs;

QVariantMap libraryGame(qlonglong id, const QString &title, const QString &source = {})
{
    QVariantMap game { { u"id"_qs, id },
                       { u"title"_qs, title },
                       { u"installed"_qs, true },
                       { u"available"_qs, true },
                       { u"version"_qs, u"1.0"_qs },
                       { u"size"_qs, 1000 },
                       { u"playtimeSeconds"_qs, 60 } };
    if (!source.isEmpty())
        game.insert(u"source"_qs, source);
    return game;
}

QVariantMap storeGame(qlonglong id, const QString &title, qlonglong priceCents)
{
    return { { u"id"_qs, id }, { u"title"_qs, title }, { u"priceCents"_qs, priceCents } };
}

bool effectivelyVisible(const QQuickItem *item)
{
    for (const QQuickItem *at = item; at; at = at->parentItem()) {
        if (!at->isVisible() || at->opacity() == 0)
            return false;
    }
    return true;
}

// The rightmost point an item paints, in window coordinates: a text whose lines are wider than
// its box paints past the box.
qreal paintedRight(const QQuickItem *item)
{
    qreal width = item->width();
    if (item->inherits("QQuickText"))
        width = qMax(width, item->property("contentWidth").toReal());
    return item->mapToScene(QPointF(width, 0)).x();
}

// Every shown text and control under root that paints past `limit`, as "name: right edge"
// lines, for a readable failure.
QStringList pastTheEdge(QQuickItem *root, qreal limit)
{
    QStringList out;
    const std::function<void(QQuickItem *)> walk = [&](QQuickItem *item) {
        if (!effectivelyVisible(item))
            return;
        const bool counted = item->inherits("QQuickText") || item->inherits("QQuickControl");
        if (counted && item->width() > 0 && paintedRight(item) > limit + 0.5) {
            const QString name = item->objectName().isEmpty()
                ? QString::fromLatin1(item->metaObject()->className())
                : item->objectName();
            const QString text = item->property("text").toString();
            out += u"%1 \"%2\": %3"_qs.arg(name, text.left(40)).arg(paintedRight(item));
        }
        for (QQuickItem *child : item->childItems())
            walk(child);
    };
    walk(root);
    return out;
}

// The first text item under root that shows `text`.
QQuickItem *textItem(QQuickItem *root, const QString &text)
{
    if (root->inherits("QQuickText") && root->property("text").toString() == text)
        return root;
    for (QQuickItem *child : root->childItems()) {
        if (QQuickItem *found = textItem(child, text))
            return found;
    }
    return nullptr;
}

// Waits until every layout of the window has placed what changed.
bool settled(QmlWindow &w)
{
    return QQuickTest::qWaitForPolish(w.window());
}

bool shownWithWidth(const QQuickItem *item)
{
    return item && effectivelyVisible(item) && item->width() > 0;
}

} // namespace

class TestWindowFit : public QObject
{
    Q_OBJECT

private slots:
    void init() { QmlFakes::instance().reset(); }

    void tabBar_data() { sizesAndSchemes(); }
    void tabBar();
    void gameView_data() { sizesAndSchemes(); }
    void gameView();
    void settingsPage_data() { sizesAndSchemes(); }
    void settingsPage();
    void emptyLibrary_data() { sizesAndSchemes(); }
    void emptyLibrary();
    void shelfBoxesHaveRoom_data() { sizesAndSchemes(); }
    void shelfBoxesHaveRoom();
    void focusFrames_data();
    void focusFrames();
    void cardFocusFrame_data();
    void cardFocusFrame();

private:
    static void sizesAndSchemes();
    // The window at the row's size and scheme, shown, on `page`.
    bool open(QmlWindow &w, int page);
    qreal width(QmlWindow &w) { return w.window()->width(); }
};

void TestWindowFit::sizesAndSchemes()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("dark");
    for (const QSize size : { QSize(900, 560), QSize(1240, 780) }) {
        for (const bool dark : { true, false }) {
            QTest::addRow("%dx%d %s", size.width(), size.height(), dark ? "dark" : "light")
                << size << dark;
        }
    }
}

bool TestWindowFit::open(QmlWindow &w, int page)
{
    QFETCH(QSize, size);
    QFETCH(bool, dark);
    QmlFakes::instance().app.setTheme(dark ? u"dark"_qs : u"light"_qs);
    QString error;
    if (!w.loadMain(&error)) {
        qWarning("%s", qUtf8Printable(error));
        return false;
    }
    w.window()->setProperty("page", page);
    w.window()->resize(size);
    if (!w.show())
        return false;
    // The layouts settle on the next polish.
    return QTest::qWaitFor([&] { return w.window()->size() == size; }, 5000) && settled(w);
}

void TestWindowFit::tabBar()
{
    auto &app = QmlFakes::instance().app;
    app.setOnline(false);
    app.setAuth(2, LongAccount);
    QmlWindow w;
    QVERIFY(open(w, 0));

    QQuickItem *bar = w.item(u"tabBar"_qs);
    QQuickItem *account = w.item(u"accountText"_qs);
    QQuickItem *offline = w.item(u"offlineText"_qs);
    QVERIFY(shownWithWidth(account));
    QVERIFY(shownWithWidth(offline));
    // Everything stays inside the right gutter.
    QVERIFY(settled(w));
    QVERIFY2(pastTheEdge(bar, width(w) - 28).isEmpty(),
             qPrintable(pastTheEdge(bar, width(w) - 28).join(u"; "_qs)));
    // The account name takes at most 240 px and elides at the right; the offline text stands
    // to its left.
    QVERIFY(account->width() <= 240);
    QVERIFY(account->property("truncated").toBool());
    QCOMPARE(account->property("elide").toInt(), int(Qt::ElideRight));
    QVERIFY(paintedRight(offline) <= account->mapToScene(QPointF(0, 0)).x());
    // No tab is squeezed under its label.
    for (int i = 0; i < 5; ++i) {
        QQuickItem *tab = w.item(u"tab_"_qs + QString::number(i));
        QVERIFY(tab->width() >= tab->implicitWidth());
    }

    // Online, a long name takes its 240 px where the window has them, and elides.
    app.setOnline(true);
    QVERIFY(settled(w));
    QVERIFY(account->property("truncated").toBool());
    QVERIFY(account->width() <= 240);
    if (width(w) >= 1240)
        QCOMPARE(account->width(), 240.0);
    QVERIFY(qAbs(account->mapToScene(QPointF(account->width(), 0)).x() - (width(w) - 28)) < 1);
    // A short name shows whole, at the right gutter.
    app.setAuth(2, u"Player One"_qs);
    QVERIFY(settled(w));
    QVERIFY(!account->property("truncated").toBool());
    QVERIFY(qAbs(paintedRight(account) - (width(w) - 28)) < 1);
    QVERIFY2(pastTheEdge(bar, width(w) - 28).isEmpty(),
             qPrintable(pastTheEdge(bar, width(w) - 28).join(u"; "_qs)));
    // Offline where there is room for both, both show whole.
    app.setOnline(false);
    QVERIFY(settled(w));
    QVERIFY(pastTheEdge(bar, width(w) - 28).isEmpty());
    if (width(w) >= 1240) {
        QVERIFY(!account->property("truncated").toBool());
        QVERIFY(!offline->property("truncated").toBool());
    }
}

void TestWindowFit::gameView()
{
    auto &app = QmlFakes::instance().app;
    app.setSubscriptionOffer(Offer);
    app.setStore({ storeGame(31, u"Lantern Drift"_qs, 1999) });
    QmlWindow w;
    QVERIFY(open(w, 1));
    QQuickItem *store = w.item(u"storePage"_qs);
    QVERIFY(QMetaObject::invokeMethod(store, "showApp", Q_ARG(QVariant, QVariant(31))));

    QVariantMap summary = storeGame(31, u"Lantern Drift"_qs, 1999);
    summary.insert(u"inSubscription"_qs, true);
    summary.insert(u"developer"_qs, u"Fernlight"_qs);
    summary.insert(u"shortDescription"_qs,
                   u"A slow boat, a long river and the lights that keep it company."_qs);
    summary.insert(u"platforms"_qs, QVariantList { u"windows"_qs, u"linux"_qs });
    app.setAppDetail(
        { { u"summary"_qs, summary }, { u"description"_qs, u"Drift downstream at night."_qs } });

    // Not owned: the get button and "Subscribe"; held through the subscription: "Open in
    // library" and the row's own buy button; waiting for that payment: "Cancel" and the note.
    struct Step
    {
        const char *name;
        QVariantList library;
        QString purchaseState;
        QStringList buttons;
    };
    const QList<Step> steps {
        { "not owned", {}, {}, { u"getButton"_qs, u"includedSubscribe"_qs } },
        { "held through the subscription",
          { libraryGame(31, u"Lantern Drift"_qs, u"subscription"_qs) },
          {},
          { u"openInLibrary"_qs, u"includedBuy"_qs } },
        { "waiting for its payment",
          { libraryGame(31, u"Lantern Drift"_qs, u"subscription"_qs) },
          u"waiting"_qs,
          { u"openInLibrary"_qs, u"cancelPayment"_qs } },
    };
    QQuickItem *view = w.item(u"detailView"_qs);
    QQuickItem *row = w.item(u"includedRow"_qs);
    QQuickItem *text = w.item(u"includedText"_qs);
    for (const Step &step : steps) {
        app.setLibrary(step.library);
        app.setPurchase(step.purchaseState.isEmpty() ? 0 : 31, step.purchaseState);
        for (const QString &name : step.buttons)
            QVERIFY2(shownWithWidth(w.item(name)), qPrintable(name));
        QVERIFY(settled(w));
        QVERIFY2(pastTheEdge(view, width(w) - 28).isEmpty(),
                 qPrintable(QString::fromLatin1(step.name) + u": "_qs
                            + pastTheEdge(view, width(w) - 28).join(u"; "_qs)));
        // Buttons keep their natural width; the row's text takes what is left and wraps.
        for (const QString &name : step.buttons) {
            QQuickItem *button = w.item(name);
            // Layouts place on whole pixels.
            QVERIFY2(qAbs(button->width() - button->implicitWidth()) < 1, qPrintable(name));
        }
        QVERIFY(row->mapToScene(QPointF(row->width(), 0)).x() <= width(w) - 28 + 0.5);
        QVERIFY2(paintedRight(text) <= row->mapToScene(QPointF(row->width(), 0)).x() + 0.5,
                 qPrintable(u"%1: text to %2, row to %3"_qs.arg(QString::fromLatin1(step.name))
                                .arg(paintedRight(text))
                                .arg(row->mapToScene(QPointF(row->width(), 0)).x())));
    }
    QCOMPARE(text->property("wrapMode").toInt(), int(QTextOption::WordWrap));
}

void TestWindowFit::settingsPage()
{
    auto &app = QmlFakes::instance().app;
    app.setAuth(2, LongAccount);
    app.setSubscriptionOffer(Offer);
    app.setSubscription({ { u"status"_qs, u"past_due"_qs },
                          { u"plan"_qs, u"monthly"_qs },
                          { u"priceCents"_qs, 999 },
                          { u"currentPeriodEnd"_qs, u"2027-03-04T10:00:00Z"_qs } });
    app.m_libraries = { u"/home/player/Games/A folder with a rather long name/that goes on "
                        "and on/and further still/QuorLaunch Library"_qs };
    app.setOrders({ QVariantMap {
        { u"id"_qs, 5 },
        { u"status"_qs, u"paid"_qs },
        { u"currency"_qs, u"USD"_qs },
        { u"totalCents"_qs, 1999 },
        { u"refundable"_qs, true },
        { u"createdAt"_qs, u"2026-05-01T10:00:00Z"_qs },
        { u"items"_qs,
          QVariantList { QVariantMap { { u"title"_qs, u"Lantern Drift: The Long River"_qs } },
                         QVariantMap { { u"title"_qs, u"Knots + Crosses Deluxe"_qs } } } } } });
    QmlWindow w;
    QVERIFY(open(w, 4));
    QQuickItem *page = w.item(u"settingsPage"_qs);
    QVERIFY(shownWithWidth(page));
    QVERIFY(settled(w));
    QVERIFY2(pastTheEdge(page, width(w) - 28).isEmpty(),
             qPrintable(pastTheEdge(page, width(w) - 28).join(u"; "_qs)));
}

void TestWindowFit::emptyLibrary()
{
    QmlWindow w;
    QVERIFY(open(w, 0));
    QQuickItem *note = textItem(w.subject(), u"Games you add from the store show up here."_qs);
    QQuickItem *button = w.item(u"browseStoreButton"_qs);
    QQuickItem *heading = textItem(w.subject(), u"Your library is empty"_qs);
    QVERIFY(shownWithWidth(note));
    QVERIFY(shownWithWidth(button));
    QVERIFY(shownWithWidth(heading));
    const qreal noteTop = note->mapToScene(QPointF(0, 0)).y();
    const qreal noteBottom = note->mapToScene(QPointF(0, note->height())).y();
    const qreal headingBottom = heading->mapToScene(QPointF(0, heading->height())).y();
    // The two lines 12 apart, the button 8 below the second.
    QCOMPARE(noteTop - headingBottom, 12.0);
    QCOMPARE(button->mapToScene(QPointF(0, 0)).y() - noteBottom, 8.0);
    // All three centred on the page.
    QQuickItem *libraryPage = w.item(u"libraryPage"_qs);
    const qreal centre = libraryPage->mapToScene(QPointF(libraryPage->width() / 2, 0)).x();
    for (QQuickItem *item : { heading, note, button })
        QVERIFY(qAbs(item->mapToScene(QPointF(item->width() / 2, 0)).x() - centre) <= 1);
}

void TestWindowFit::shelfBoxesHaveRoom()
{
    auto &app = QmlFakes::instance().app;
    QVariantList games;
    for (int i = 1; i <= 8; ++i)
        games.append(storeGame(i, u"Game %1"_qs.arg(i), 999));
    app.setStore(games);
    QmlWindow w;
    QVERIFY(open(w, 1));
    QQuickItem *shelf = w.item(u"shelf"_qs);
    QTRY_VERIFY(!ql::test::visibleItemsNamed(shelf, u"shelfBox"_qs).isEmpty());
    QVERIFY(settled(w));
    QQuickItem *first = ql::test::visibleItemsNamed(shelf, u"shelfBox"_qs).first();

    // What the window paints of the first box is cut by the nearest clipping ancestor: its
    // frame, 3 px outside the box, and its cover, 4 px above the box on hover, fit inside it.
    QQuickItem *clipper = first->parentItem();
    while (clipper && !clipper->clip())
        clipper = clipper->parentItem();
    QVERIFY(clipper);
    const QRectF room = clipper->mapRectToScene(QRectF(0, 0, clipper->width(), clipper->height()));
    const QRectF frame
        = first->mapRectToScene(QRectF(-3, -3, first->width() + 6, first->height() + 6));
    QVERIFY2(room.contains(frame),
             qPrintable(u"frame %1,%2 outside %3,%4"_qs.arg(frame.left())
                            .arg(frame.top())
                            .arg(room.left())
                            .arg(room.top())));
    const QRectF risen = first->mapRectToScene(QRectF(0, -4, first->width(), first->height()));
    QVERIFY(room.contains(risen));
    // The grid keeps its width and the boxes their place under the search field.
    QCOMPARE(shelf->width(), width(w) - 56);
    QCOMPARE(first->mapToScene(QPointF(0, 0)).x(), 28.0);
}

void TestWindowFit::focusFrames_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("page");
    QTest::addColumn<bool>("dark");
    struct Kind
    {
        const char *name;
        int page;
    };
    for (const Kind kind : { Kind { "tab", 0 }, Kind { "button", 0 }, Kind { "library row", 0 },
                             Kind { "shelf box", 1 } }) {
        for (const bool dark : { true, false }) {
            QTest::addRow("%s, %s", kind.name, dark ? "dark" : "light")
                << QString::fromLatin1(kind.name) << kind.page << dark;
        }
    }
}

namespace {

// Whether the keyboard focus frame of a control of this kind shows, in `ink`.
bool frameShown(const QString &kind, QQuickItem *item, const QColor &ink)
{
    QQuickItem *frame = nullptr;
    if (kind == u"tab")
        frame = ql::test::itemNamed(item, u"tabFocusRing"_qs);
    else if (kind == u"library row")
        frame = ql::test::itemNamed(item, u"rowFocus"_qs);
    else if (kind == u"shelf box")
        frame = ql::test::itemNamed(item, u"boxFocus"_qs);
    else
        frame = item->property("background").value<QQuickItem *>();
    if (!frame || !effectivelyVisible(frame))
        return false;
    QObject *border = frame->property("border").value<QObject *>();
    return border->property("width").toInt() == 2
        && border->property("color").value<QColor>() == ink;
}

} // namespace

void TestWindowFit::focusFrames()
{
    QFETCH(QString, kind);
    QFETCH(int, page);
    QFETCH(bool, dark);
    auto &app = QmlFakes::instance().app;
    app.setTheme(dark ? u"dark"_qs : u"light"_qs);
    app.setLibrary(
        { libraryGame(1, u"Alpha"_qs), libraryGame(2, u"Beta"_qs), libraryGame(3, u"Gamma"_qs) });
    app.setStore({ storeGame(11, u"One"_qs, 0), storeGame(12, u"Two"_qs, 999),
                   storeGame(13, u"Three"_qs, 1999) });
    QmlWindow w;
    QVERIFY(w.loadMain());
    w.window()->setProperty("page", page);
    QVERIFY(w.show());
    const QColor ink = dark ? QColor(u"#F4EEF6"_qs) : QColor(u"#231C2B"_qs);

    QList<QQuickItem *> members;
    if (kind == u"tab") {
        for (int i = 0; i < 5; ++i)
            members += w.item(u"tab_"_qs + QString::number(i));
    } else if (kind == u"library row") {
        for (int i = 1; i <= 3; ++i)
            members += w.item(u"gameRow_"_qs + QString::number(i));
    } else if (kind == u"shelf box") {
        QTRY_VERIFY(!ql::test::visibleItemsNamed(w.subject(), u"shelfBox"_qs).isEmpty());
        members = ql::test::visibleItemsNamed(w.subject(), u"shelfBox"_qs);
    } else {
        for (const QString &name : { u"primaryAction"_qs, u"verifyButton"_qs,
                                     u"openFolderButton"_qs, u"uninstallButton"_qs })
            members += w.item(name);
    }
    for (QQuickItem *member : members)
        QVERIFY(shownWithWidth(member));

    // A mouse press gives the control its focus but no frame. A shelf box opens its game on a
    // click, so its press is let go outside it.
    QQuickItem *pressed = members.first();
    if (kind == u"shelf box") {
        QTest::mousePress(w.window(), Qt::LeftButton, Qt::NoModifier, QmlWindow::centreOf(pressed));
        QTest::mouseRelease(w.window(), Qt::LeftButton, Qt::NoModifier,
                            QPoint(w.window()->width() - 2, w.window()->height() - 2));
    } else {
        QVERIFY(ql::test::clickPlaced(w, pressed));
    }
    QTRY_VERIFY(pressed->hasActiveFocus());
    QVERIFY2(!frameShown(kind, pressed, ink), "a frame after a mouse click");

    // Tab moves on to the next control of the kind, which shows the frame; the pressed one
    // has none.
    QQuickItem *reached = nullptr;
    for (int i = 0; i < 60 && !reached; ++i) {
        QTest::keyClick(w.window(), Qt::Key_Tab);
        for (QQuickItem *member : members) {
            if (member->hasActiveFocus())
                reached = member;
        }
    }
    QVERIFY(reached);
    QVERIFY2(frameShown(kind, reached, ink), "no frame after Tab");
    for (QQuickItem *member : members) {
        if (member != reached)
            QVERIFY(!frameShown(kind, member, ink));
    }
}

void TestWindowFit::cardFocusFrame_data()
{
    QTest::addColumn<bool>("dark");
    QTest::addRow("dark") << true;
    QTest::addRow("light") << false;
}

void TestWindowFit::cardFocusFrame()
{
    QFETCH(bool, dark);
    QmlFakes::instance().app.setTheme(dark ? u"dark"_qs : u"light"_qs);
    QmlWindow w;
    QVERIFY(w.load(R"(
        import QtQuick
        import QuorLaunch
        Window {
            width: 600; height: 300
            Row {
                CardButton { objectName: "cardA"; width: 280; height: 200; fallback: "A" }
                CardButton { objectName: "cardB"; width: 280; height: 200; fallback: "B" }
            }
        })"));
    QVERIFY(w.show());
    const QColor ink = dark ? QColor(u"#F4EEF6"_qs) : QColor(u"#231C2B"_qs);
    QQuickItem *a = w.item(u"cardA"_qs);
    QQuickItem *b = w.item(u"cardB"_qs);
    const auto tileBorder = [](QQuickItem *card) {
        // The tile is the first child of the card's content column.
        QQuickItem *tile
            = card->property("contentItem").value<QQuickItem *>()->childItems().value(0);
        return tile->property("border").value<QObject *>()->property("color").value<QColor>();
    };
    w.click(a);
    QTRY_VERIFY(a->hasActiveFocus());
    QVERIFY(tileBorder(a) != ink);
    QTest::keyClick(w.window(), Qt::Key_Tab);
    QTRY_VERIFY(b->hasActiveFocus());
    QCOMPARE(tileBorder(b), ink);
    QVERIFY(tileBorder(a) != ink);
}

QL_QML_TEST_MAIN(TestWindowFit)

#include "tst_windowfit.moc"
