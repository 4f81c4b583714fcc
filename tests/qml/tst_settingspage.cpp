/*
 * Loads the settings page into a test window and checks it from both sides against a fake
 * application controller. Tests set state on the fake and read what the page shows, or click and
 * type in the page and compare the calls the fake has logged. The fakes are one shared instance,
 * so each test starts from a reset and then sets its own state. Values written straight into the
 * fake's fields reach an already loaded page only once settingsChanged is emitted, while state set
 * before loading needs no signal. Tests that click or type show the window first.
 */
#include "tests/support/itemtree.h"
#include "tests/support/qmlharness.h"

#include <QApplication>
#include <QDate>
#include <QLocale>
#include <QTest>
#include <QtQuickTest/quicktest.h>

using ql::test::itemNamed;
using ql::test::itemsNamed;
using ql::test::QmlFakes;
using ql::test::QmlWindow;
using ql::test::shown;
using ql::test::textOf;
using ql::test::visibleItemsNamed;

namespace {

// Prices are whole cents: the subscription rows expect 999 to read as $9.99 and 9999 as $99.99.
// The name becomes the section's heading.
const QVariantMap Offer { { u"enabled"_qs, true },
                          { u"name"_qs, u"Games Pass"_qs },
                          { u"monthlyCents"_qs, 999 },
                          { u"yearlyCents"_qs, 9999 } };

// Uses the default locale, so the expected text follows the machine the test runs on instead of
// fixing one date format. The date is taken from the parsed UTC time with no change of zone, so
// 2027-03-04T10:00:00Z gives 4 March.
QString longDay(const QString &iso)
{
    return QLocale().toString(QDateTime::fromString(iso, Qt::ISODate).date(), QLocale::LongFormat);
}

// Fills a number box as a user would: select what it shows, type, confirm.
void typeInto(QmlWindow &w, QQuickItem *box, const QString &text)
{
    // The editable text is an inner item of the box. It is the one that needs the focus, or the
    // keys would not go into the text.
    QQuickItem *field = box->property("contentItem").value<QQuickItem *>();
    field->forceActiveFocus();
    // Selecting everything makes the first typed character replace the old value. Without it,
    // typing 123 into a box showing 50 would mix the two numbers.
    QTest::keyClick(w.window(), Qt::Key_A, Qt::ControlModifier);
    for (const QChar c : text)
        QTest::keyClick(w.window(), c.toLatin1());
    // Return ends the edit. The tests look for the controller call only after this key.
    QTest::keyClick(w.window(), Qt::Key_Return);
}

} // namespace

// The settings page: its sections, the number boxes with their steps and clamps, folders,
// appearance, the subscription section in every state, purchases with refunds, About, and the
// scroll to the subscription.
class TestSettingsPage : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and again before each data row. Most tests
    // compare the whole call log, so a call left over from the previous row would fail the next
    // one.
    void init() { QmlFakes::instance().reset(); }

    // Qt Test pairs a _data slot with the slot of the same name without the suffix, and runs that
    // slot once per row. Renaming one of the two means renaming the other.
    void sections_data();
    void sections();
    void folders();
    void addFolder();
    void numberBoxes_data();
    void numberBoxes();
    void arrowsStepByTen();
    void valuesFromAppDoNotWriteBack();
    void schedule();
    void toggles();
    void appearance_data();
    void appearance();
    void account();
    void subscription_data();
    void subscription();
    void subscriptionClicks();
    void orders();
    void noOrders();
    void about();
    void showSubscription_data();
    void showSubscription();
    void showSubscriptionAsThePageAppears();
    void textsArePlain();

private:
    // The height decides how much of the page lies inside the window. Tests that click far down
    // the column pass 3000 instead of the default, so that the target is in view without
    // scrolling.
    static void load(QmlWindow &w, QSize size = { 1240, 780 })
    {
        QVERIFY(w.loadItem(u"SettingsPage"_qs, size));
    }
    // Hidden headings are skipped, so a hidden section is simply absent from the list. Only direct
    // children of the column are looked at; a heading wrapped in a row or another container would
    // not be found.
    static QStringList headings(QmlWindow &w)
    {
        // Headings are the page's bold 26 px texts, in column order.
        QStringList out;
        // The page's contentItem is the surface that scrolls, and its first child is taken to be
        // the column. Another item placed ahead of the column in the page would break this lookup.
        QQuickItem *column
            = w.subject()->property("contentItem").value<QQuickItem *>()->childItems().value(0);
        for (QQuickItem *child : column->childItems()) {
            // The class is matched by name because QQuickText is private to Qt Quick. Size alone
            // picks out a heading and weight is not looked at, so any other visible 26 px text
            // directly in the column would be listed too.
            if (child->isVisible() && child->inherits("QQuickText")
                && child->property("font").value<QFont>().pixelSize() == 26)
                out += textOf(child);
        }
        return out;
    }
};

// Each row gives an offer, a subscription and the heading they should lead to. The section shows
// when the offer is enabled or the subscription has a status the page knows.
void TestSettingsPage::sections_data()
{
    QTest::addColumn<QVariantMap>("offer");
    QTest::addColumn<QVariantMap>("subscription");
    QTest::addColumn<QString>("heading"); // "" none
    QTest::addRow("offer") << Offer << QVariantMap() << "Games Pass";
    // Being enabled is enough for the section to show; a missing name falls back to the general
    // heading.
    QTest::addRow("offer without a name")
        << QVariantMap { { u"enabled"_qs, true } } << QVariantMap() << "Subscription";
    QTest::addRow("no offer") << QVariantMap() << QVariantMap() << "";
    // An offer that is present but not enabled counts the same as no offer at all.
    QTest::addRow("offer not enabled")
        << QVariantMap { { u"enabled"_qs, false } } << QVariantMap() << "";
    // A subscriber always finds the section, with or without a current offer.
    QTest::addRow("active without an offer")
        << QVariantMap() << QVariantMap { { u"status"_qs, u"active"_qs } } << "Subscription";
    QTest::addRow("ended without an offer")
        << QVariantMap() << QVariantMap { { u"status"_qs, u"ended"_qs } } << "Subscription";
    // A status the page does not know does not make the user a subscriber, so with no offer either
    // the section stays hidden.
    QTest::addRow("unknown status without an offer")
        << QVariantMap() << QVariantMap { { u"status"_qs, u"weird"_qs } } << "";
}

// Checks the full list of headings in order, so a section that goes missing, moves or appears
// twice fails here as well as a wrong subscription heading.
void TestSettingsPage::sections()
{
    QFETCH(QVariantMap, offer);
    QFETCH(QVariantMap, subscription);
    QFETCH(QString, heading);
    QmlFakes &fakes = QmlFakes::instance();
    fakes.app.setSubscriptionOffer(offer);
    fakes.app.setSubscription(subscription);
    QmlWindow w;
    load(w);
    QStringList expected { u"Library folders"_qs, u"Downloads"_qs, u"Appearance"_qs,
                           u"Behaviour"_qs, u"Account"_qs };
    // The subscription section sits between Account and Purchases, so its heading has to be added
    // before the last two.
    if (!heading.isEmpty())
        expected += heading;
    expected += { u"Purchases"_qs, u"About"_qs };
    QCOMPARE(headings(w), expected);
    // The section's own item is checked apart from its heading, so that one cannot stay visible
    // while the other is hidden.
    QCOMPARE(shown(w, "subscriptionSection"), !heading.isEmpty());
}

void TestSettingsPage::folders()
{
    QmlFakes &fakes = QmlFakes::instance();
    QmlWindow w;
    load(w);
    QVERIFY(w.show());
    // The test relies on the reset fake starting with exactly one library folder.
    QList<QQuickItem *> rows = visibleItemsNamed(w.subject(), u"folderRow"_qs);
    QCOMPARE(rows.size(), 1);
    // The only folder cannot go.
    QVERIFY(!itemNamed(rows.at(0), u"folderRemove"_qs)->isEnabled());
    // The field is written directly, which notifies nobody, so the signal has to follow before the
    // page shows the second folder. The markup in the path must come out as literal text, both in
    // the row and in the call to the controller.
    fakes.app.m_libraries = QStringList { u"/games/A"_qs, u"/games/<b>B</b>"_qs };
    emit fakes.app.settingsChanged();
    // The rows are looked up again because a changed model may destroy and recreate its row items,
    // which would leave the pointers from the first lookup dangling.
    rows = visibleItemsNamed(w.subject(), u"folderRow"_qs);
    QCOMPARE(rows.size(), 2);
    QCOMPARE(textOf(itemNamed(rows.at(1), u"folderPath"_qs)), u"/games/<b>B</b>"_qs);
    QVERIFY(itemNamed(rows.at(0), u"folderRemove"_qs)->isEnabled());
    QVERIFY(itemNamed(rows.at(1), u"folderRemove"_qs)->isEnabled());
    QVERIFY(ql::test::clickPlaced(w, itemNamed(rows.at(1), u"folderRemove"_qs)));
    // The fake records the call and leaves its folder list as it was. That lets the next check
    // prove that the page does not drop the row on its own.
    QCOMPARE(fakes.app.log.lines(), QStringList { u"removeLibrary(/games/<b>B</b>)"_qs });
    // The controller refuses (installs left): the row stays, the notice says why.
    QCOMPARE(visibleItemsNamed(w.subject(), u"folderRow"_qs).size(), 2);
}

// Drives the dialog through its properties and by invoking reject and accept by name, so no native
// file chooser has to be operated. It goes through the cancelled case first and the accepted one
// second, on the same dialog.
void TestSettingsPage::addFolder()
{
    QmlFakes &fakes = QmlFakes::instance();
    QmlWindow w;
    load(w);
    QVERIFY(w.show());
    QObject *dialog = w.find(u"folderDialog"_qs);
    QVERIFY(dialog);
    QCOMPARE(dialog->property("title").toString(), u"Choose a library folder"_qs);
    QVERIFY(ql::test::clickPlaced(w, w.item(u"addFolder"_qs)));
    // Opening may take a few turns of the event loop, so this polls instead of checking once.
    QTRY_VERIFY(dialog->property("visible").toBool());
    // A cancelled dialog changes nothing.
    QVERIFY(QMetaObject::invokeMethod(dialog, "reject"));
    QCOMPARE(fakes.app.log.count(u"addLibrary"_qs), 0);
    QVERIFY(ql::test::clickPlaced(w, w.item(u"addFolder"_qs)));
    QTRY_VERIFY(dialog->property("visible").toBool());
    // The folder has to be set before accept, since accepting is what makes the page pass it on.
    QVERIFY(dialog->setProperty("selectedFolder", QUrl::fromLocalFile(u"/games/New"_qs)));
    QVERIFY(QMetaObject::invokeMethod(dialog, "accept"));
    // The controller gets the folder as a file URL here, whereas removeLibrary gets the plain path
    // shown in the row. The single line also proves that the cancelled round logged nothing.
    QCOMPARE(fakes.app.log.lines(), QStringList { u"addLibrary(file:///games/New)"_qs });
}

// Each row types a text into one box and names the one call it should cause. Values outside a
// box's range are pulled to the nearest bound, not rejected: 250000 becomes 100000, 40 connections
// become 32 and 0 connections become 1.
void TestSettingsPage::numberBoxes_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("call");
    QTest::addRow("limit") << "limitBox"
                           << "123"
                           << "setLimitMbps(123)";
    // Zero is within the range of the limit box and must reach the controller unchanged, unlike
    // zero in the connections box.
    QTest::addRow("no limit") << "limitBox"
                              << "0"
                              << "setLimitMbps(0)";
    // The step of ten applies to the arrows only. A typed 37 must not be rounded to 40.
    QTest::addRow("limit not a multiple of ten") << "limitBox"
                                                 << "37"
                                                 << "setLimitMbps(37)";
    QTest::addRow("limit above the range") << "limitBox"
                                           << "250000"
                                           << "setLimitMbps(100000)";
    QTest::addRow("connections") << "connectionsBox"
                                 << "12"
                                 << "setConnections(12)";
    QTest::addRow("connections above the range") << "connectionsBox"
                                                 << "40"
                                                 << "setConnections(32)";
    QTest::addRow("connections below the range") << "connectionsBox"
                                                 << "0"
                                                 << "setConnections(1)";
}

void TestSettingsPage::numberBoxes()
{
    QFETCH(QString, box);
    QFETCH(QString, typed);
    QFETCH(QString, call);
    QmlFakes &fakes = QmlFakes::instance();
    // The starting values differ from every value the rows expect, so each row has to change its
    // box. Starting at 32 connections, for instance, a typed 40 would clamp to the value already
    // there.
    fakes.app.m_limitMbps = 50;
    fakes.app.m_connections = 8;
    QmlWindow w;
    load(w);
    QVERIFY(w.show());
    typeInto(w, w.item(box), typed);
    // Comparing the whole log proves there was one call in total. Typing 123 must not send 1 and
    // 12 on the way.
    QCOMPARE(fakes.app.log.lines(), QStringList { call });
}

// The arrows add the step to the current value and do not snap to a multiple of it: 37 goes to 47,
// not to 40.
void TestSettingsPage::arrowsStepByTen()
{
    QmlFakes &fakes = QmlFakes::instance();
    fakes.app.m_limitMbps = 37;
    emit fakes.app.settingsChanged();
    QmlWindow w;
    load(w);
    QVERIFY(w.show());
    QQuickItem *limit = w.item(u"limitBox"_qs);
    QCOMPARE(limit->property("value").toInt(), 37);
    QCOMPARE(limit->property("stepSize").toInt(), 10);
    limit->forceActiveFocus();
    QTest::keyClick(w.window(), Qt::Key_Up);
    QCOMPARE(fakes.app.log.lines(), QStringList { u"setLimitMbps(47)"_qs });
    QQuickItem *connections = w.item(u"connectionsBox"_qs);
    connections->forceActiveFocus();
    QTest::keyClick(w.window(), Qt::Key_Down);
    // Only the last setConnections call is compared, because the log still holds the limit call
    // from above. Going down to 7 relies on the fake starting at 8 and on this box having a step
    // of one.
    QCOMPARE(fakes.app.log.last(u"setConnections"_qs), QVariantList { 7 });
    // The boxes show the stored value the controller reports back.
    QCOMPARE(limit->property("value").toInt(), 47);
}

// Guards against a loop: the page must send a value only when the user changes it, not whenever a
// box or toggle takes a new value from the controller. The page is loaded first, so the new values
// arrive as a change to a live page.
void TestSettingsPage::valuesFromAppDoNotWriteBack()
{
    QmlFakes &fakes = QmlFakes::instance();
    QmlWindow w;
    load(w);
    fakes.app.m_limitMbps = 500;
    fakes.app.m_connections = 4;
    fakes.app.m_scheduleEnabled = true;
    // The start hour is later than the end hour, as in a span over midnight. Both must show as
    // given, with neither box correcting the other.
    fakes.app.m_scheduleStart = 22;
    fakes.app.m_scheduleEnd = 6;
    fakes.app.m_notifications = false;
    // One signal covers all the fields set above, so it is emitted once, after the last of them.
    emit fakes.app.settingsChanged();
    QCOMPARE(w.item(u"limitBox"_qs)->property("value").toInt(), 500);
    QCOMPARE(w.item(u"connectionsBox"_qs)->property("value").toInt(), 4);
    QCOMPARE(w.item(u"scheduleStartBox"_qs)->property("value").toInt(), 22);
    QCOMPARE(w.item(u"scheduleEndBox"_qs)->property("value").toInt(), 6);
    QCOMPARE(w.item(u"notifyToggle"_qs)->property("checked").toBool(), false);
    QCOMPARE(fakes.app.log.lines(), QStringList());
}

// Follows the hours row from switched off to switched on within one page. No signal is emitted by
// the test after the click, so the toggle alone has to bring the row to life.
void TestSettingsPage::schedule()
{
    QmlFakes &fakes = QmlFakes::instance();
    fakes.app.m_scheduleStart = 22;
    fakes.app.m_scheduleEnd = 6;
    QmlWindow w;
    load(w);
    QVERIFY(w.show());
    QQuickItem *row = w.item(u"scheduleRow"_qs);
    // Off: the hours keep showing, dimmed and out of reach.
    QVERIFY(!row->isEnabled());
    QCOMPARE(row->opacity(), 0.5);
    QCOMPARE(w.item(u"scheduleStartBox"_qs)->property("value").toInt(), 22);
    QVERIFY(ql::test::clickPlaced(w, w.item(u"scheduleToggle"_qs)));
    QCOMPARE(fakes.app.log.lines(), QStringList { u"setScheduleEnabled(true)"_qs });
    QVERIFY(row->isEnabled());
    QCOMPARE(row->opacity(), 1.0);
    QQuickItem *end = w.item(u"scheduleEndBox"_qs);
    // Hours end at 23, so the 30 typed next is clamped to 23 before it reaches the controller.
    QCOMPARE(end->property("to").toInt(), 23);
    typeInto(w, end, u"30"_qs);
    QCOMPARE(fakes.app.log.last(u"setScheduleEnd"_qs), QVariantList { 23 });
}

void TestSettingsPage::toggles()
{
    QmlFakes &fakes = QmlFakes::instance();
    QmlWindow w;
    load(w);
    QVERIFY(w.show());
    QVERIFY(ql::test::clickPlaced(w, w.item(u"trayToggle"_qs)));
    QVERIFY(ql::test::clickPlaced(w, w.item(u"loginToggle"_qs)));
    QVERIFY(ql::test::clickPlaced(w, w.item(u"notifyToggle"_qs)));
    // Each click sends the opposite of the fake's starting value, so the expected arguments depend
    // on the tray and notification settings starting on and start at login starting off.
    QCOMPARE(fakes.app.log.lines(),
             QStringList({ u"setMinimizeToTray(false)"_qs, u"setStartAtLogin(true)"_qs,
                           u"setNotifications(false)"_qs }));
}

void TestSettingsPage::appearance_data()
{
    QTest::addColumn<QString>("theme");
    QTest::addColumn<QString>("marked"); // "" none
    QTest::addRow("system") << "system"
                            << "system";
    QTest::addRow("dark") << "dark"
                          << "dark";
    QTest::addRow("light") << "light"
                           << "light";
    // A theme that matches no button must leave all three unmarked instead of falling back to one
    // of them.
    QTest::addRow("anything else") << "sepia"
                                   << "";
}

void TestSettingsPage::appearance()
{
    QFETCH(QString, theme);
    QFETCH(QString, marked);
    QmlFakes &fakes = QmlFakes::instance();
    fakes.app.m_theme = theme;
    emit fakes.app.settingsChanged();
    QmlWindow w;
    load(w);
    QVERIFY(w.show());
    QStringList labels;
    for (const QString &key : { u"system"_qs, u"dark"_qs, u"light"_qs }) {
        QQuickItem *button = itemNamed(w.subject(), u"appearance_"_qs + key);
        labels += textOf(button);
        // The current theme's button is marked in two ways at once, by not being quiet and by a
        // bold label; the other two must have neither. An empty marked text equals no key, so all
        // three are then expected unmarked.
        const bool isMarked = key == marked;
        QCOMPARE(button->property("quiet").toBool(), !isMarked);
        QCOMPARE(button->property("font").value<QFont>().bold(), isMarked);
    }
    QCOMPARE(labels, QStringList({ u"Match system"_qs, u"Dark"_qs, u"Light"_qs }));
    // This click is made in every row, so the light row also shows that choosing the theme already
    // in use still calls the controller.
    QVERIFY(ql::test::clickPlaced(w, itemNamed(w.subject(), u"appearance_light"_qs)));
    QCOMPARE(fakes.app.log.lines(), QStringList { u"setTheme(light)"_qs });
}

void TestSettingsPage::account()
{
    QmlFakes &fakes = QmlFakes::instance();
    QmlWindow w;
    load(w, { 1240, 3000 });
    QVERIFY(w.show());
    QCOMPARE(textOf(w.item(u"accountNote"_qs)), u"Signed in as Player One"_qs);
    // With no name to show, the note must be empty and not end in a bare "Signed in as". The sign
    // out button has to keep working all the same.
    fakes.app.setAuth(2, QString());
    QCOMPARE(textOf(w.item(u"accountNote"_qs)), QString());
    QVERIFY(ql::test::clickPlaced(w, w.item(u"signOut"_qs)));
    QCOMPARE(fakes.app.log.lines(), QStringList { u"signOut()"_qs });
}

// Each row sets an offer, a subscription and whether this app is waiting for a payment, then gives
// the status text, the past due notice and the visible buttons. Buttons must be listed in the
// order in which subscription() looks them up.
void TestSettingsPage::subscription_data()
{
    QTest::addColumn<QVariantMap>("offer");
    QTest::addColumn<QVariantMap>("sub");
    QTest::addColumn<bool>("subscribing");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("pastDue");
    // Shown buttons by object name; "*" marks a primary one.
    QTest::addColumn<QStringList>("buttons");

    const QString end = u"2027-03-04T10:00:00Z"_qs;
    // The two places are filled with formatted prices, monthly first. The wording is kept here
    // once because several rows share it.
    const QString offerText = u"Every included Quorware game for one price: %1 a month or %2 a "
                              "year. Renews automatically until you cancel; cancel any time and "
                              "keep playing to the end of the period you paid for."_qs;
    const QString finishPaying = u"Finish paying on the page that opened in your browser. Your "
                                 "games appear as soon as the payment goes through."_qs;
    const QStringList subscribeButtons { u"subscribeMonthly*"_qs, u"subscribeYearly"_qs };
    const QVariantMap active { { u"status"_qs, u"active"_qs },
                               { u"plan"_qs, u"monthly"_qs },
                               { u"priceCents"_qs, 999 },
                               { u"currentPeriodEnd"_qs, end } };
    // Each variant is a copy of another map with a few keys changed. Inserting into a copy leaves
    // the source map alone, so active stays valid for the rows that use it directly.
    QVariantMap ending = active;
    ending.insert(u"cancelAtPeriodEnd"_qs, true);
    QVariantMap yearlyMember = active;
    yearlyMember.insert(u"plan"_qs, u"yearly"_qs);
    // The price paid comes from the subscription and not from the offer, so this member's row
    // reads $79.99 although the offer says 9999 cents.
    yearlyMember.insert(u"priceCents"_qs, 7999);
    yearlyMember.insert(u"memberPrice"_qs, true);
    QVariantMap pastDue = active;
    pastDue.insert(u"status"_qs, u"past_due"_qs);
    QVariantMap pastDueEnding = pastDue;
    pastDueEnding.insert(u"cancelAtPeriodEnd"_qs, true);

    QTest::addRow("not subscribed")
        << Offer << QVariantMap() << false << offerText.arg(u"$9.99"_qs, u"$99.99"_qs) << false
        << subscribeButtons;
    // Missing prices count as zero and show as $0.00; the subscribe buttons stay.
    QTest::addRow("offer without prices")
        << QVariantMap { { u"enabled"_qs, true } } << QVariantMap() << false
        << offerText.arg(u"$0.00"_qs, u"$0.00"_qs) << false << subscribeButtons;
    // Prices inside the subscription's own offer map win over the general offer: 799 cents replace
    // 999 and the text says $7.99. The member flag adds one sentence before the offer text and one
    // after it. There is no status, so the user still counts as not subscribed.
    QTest::addRow("own prices, member")
        << Offer
        << QVariantMap { { u"offer"_qs,
                           QVariantMap { { u"monthlyCents"_qs, 799 },
                                         { u"yearlyCents"_qs, 7999 },
                                         { u"member"_qs, true } } } }
        << false
        << u"Member price with your Quorware plan. "_qs + offerText.arg(u"$7.99"_qs, u"$79.99"_qs)
            + u" If the plan ends, renewals move to the standard price."_qs
        << false << subscribeButtons;
    QTest::addRow("waiting for payment") << Offer << QVariantMap() << true << finishPaying << false
                                         << QStringList { u"subscriptionStopWaiting"_qs };
    // The note is the same as while waiting, but there is no button to stop, because this app is
    // not the one waiting for the checkout.
    QTest::addRow("pending elsewhere") << Offer << QVariantMap { { u"status"_qs, u"pending"_qs } }
                                       << false << finishPaying << false << QStringList();
    QTest::addRow("active") << Offer << active << false
                            << u"Subscribed ($9.99 a month). It renews on %1."_qs.arg(longDay(end))
                            << false
                            << QStringList { u"subscriptionChange"_qs, u"billingPortal"_qs };
    QTest::addRow("yearly member price")
        << Offer << yearlyMember << false
        << u"Subscribed ($79.99 a year, member price). It renews on %1."_qs.arg(longDay(end))
        << false << QStringList { u"subscriptionChange"_qs, u"billingPortal"_qs };
    // Once the subscription is set to end, the text gives the end date instead of a renewal date,
    // and the change button, which then resumes the subscription, becomes the primary one.
    QTest::addRow("ending")
        << Offer << ending << false
        << u"Subscribed ($9.99 a month). It ends on %1; you can play the included games until "
           "then."_qs.arg(longDay(end))
        << false << QStringList { u"subscriptionChange*"_qs, u"billingPortal"_qs };
    // A late payment leaves the status text as for an active subscription. It shows the separate
    // notice and makes the billing button primary.
    QTest::addRow("past due") << Offer << pastDue << false
                              << u"Subscribed ($9.99 a month). It renews on %1."_qs.arg(
                                     longDay(end))
                              << true
                              << QStringList { u"subscriptionChange"_qs, u"billingPortal*"_qs };
    // The two conditions are independent, so both buttons are primary together.
    QTest::addRow("past due and ending")
        << Offer << pastDueEnding << false
        << u"Subscribed ($9.99 a month). It ends on %1; you can play the included games until "
           "then."_qs.arg(longDay(end))
        << true << QStringList { u"subscriptionChange*"_qs, u"billingPortal*"_qs };
    QTest::addRow("ended") << Offer << QVariantMap { { u"status"_qs, u"ended"_qs } } << false
                           << u"Your subscription has ended. Subscribe again any time."_qs << false
                           << QStringList { u"subscribeMonthly*"_qs, u"subscribeYearly"_qs,
                                            u"billingPortal"_qs };
    // Without an offer a subscriber still manages the subscription; only subscribing needs one.
    QTest::addRow("active, offer withdrawn")
        << QVariantMap() << active << false
        << u"Subscribed ($9.99 a month). It renews on %1."_qs.arg(longDay(end)) << false
        << QStringList { u"subscriptionChange"_qs, u"billingPortal"_qs };
    QTest::addRow("past due, offer withdrawn")
        << QVariantMap { { u"enabled"_qs, false } } << pastDue << false
        << u"Subscribed ($9.99 a month). It renews on %1."_qs.arg(longDay(end)) << true
        << QStringList { u"subscriptionChange"_qs, u"billingPortal*"_qs };
    // The subscribe buttons need an offer and disappear, while the billing button stays. The text
    // does not change with the offer.
    QTest::addRow("ended, offer withdrawn")
        << QVariantMap() << QVariantMap { { u"status"_qs, u"ended"_qs } } << false
        << u"Your subscription has ended. Subscribe again any time."_qs << false
        << QStringList { u"billingPortal"_qs };
    QTest::addRow("pending, offer withdrawn")
        << QVariantMap() << QVariantMap { { u"status"_qs, u"pending"_qs } } << false << finishPaying
        << false << QStringList();
    // A checkout already awaited keeps its note and its way out when the offer goes meanwhile.
    QTest::addRow("waiting for payment, offer withdrawn")
        << QVariantMap() << QVariantMap() << true << finishPaying << false
        << QStringList { u"subscriptionStopWaiting"_qs };
}

// Only reads what the page shows for one row of state, so the window is never put on screen.
void TestSettingsPage::subscription()
{
    QFETCH(QVariantMap, offer);
    QFETCH(QVariantMap, sub);
    QFETCH(bool, subscribing);
    QFETCH(QString, status);
    QFETCH(bool, pastDue);
    QFETCH(QStringList, buttons);
    QmlFakes &fakes = QmlFakes::instance();
    fakes.app.setSubscriptionOffer(offer);
    fakes.app.setSubscription(sub, subscribing);
    QmlWindow w;
    load(w);
    QVERIFY(shown(w, "subscriptionSection"));
    QCOMPARE(textOf(w.item(u"subscriptionStatus"_qs)), status);
    QCOMPARE(shown(w, "subscriptionPastDue"), pastDue);
    QStringList seen;
    // This order decides the order of the names in seen, and the rows must match it. Hidden
    // buttons still exist as items, so visibility has to be asked for each one.
    for (const char *name : { "subscribeMonthly", "subscribeYearly", "subscriptionStopWaiting",
                              "subscriptionChange", "billingPortal" }) {
        QQuickItem *button = w.item(QString::fromLatin1(name));
        if (button->isVisible())
            seen += QString::fromLatin1(name)
                + (button->property("primary").toBool() ? u"*"_qs : u""_qs);
    }
    QCOMPARE(seen, buttons);
}

// Takes one loaded page through the subscription states, with the buttons changing under it, and
// checks all the resulting calls in order at the end.
void TestSettingsPage::subscriptionClicks()
{
    QmlFakes &fakes = QmlFakes::instance();
    fakes.app.setSubscriptionOffer(Offer);
    QmlWindow w;
    load(w, { 1240, 3000 });
    QVERIFY(w.show());
    QVERIFY(ql::test::clickPlaced(w, w.item(u"subscribeMonthly"_qs)));
    // The fake only records the first subscribe call and does not start waiting, so the yearly
    // button is still there to click.
    QVERIFY(ql::test::clickPlaced(w, w.item(u"subscribeYearly"_qs)));
    // The test itself moves the state on. The page has to swap its buttons in place, without being
    // loaded again.
    fakes.app.setSubscription({}, true);
    QVERIFY(ql::test::clickPlaced(w, w.item(u"subscriptionStopWaiting"_qs)));
    QVariantMap active { { u"status"_qs, u"active"_qs } };
    fakes.app.setSubscription(active);
    QCOMPARE(textOf(w.item(u"subscriptionChange"_qs)), u"Cancel subscription"_qs);
    QVERIFY(ql::test::clickPlaced(w, w.item(u"subscriptionChange"_qs)));
    // The same button cancels or resumes depending on this flag, so both its label and the call
    // behind it must change together.
    active.insert(u"cancelAtPeriodEnd"_qs, true);
    fakes.app.setSubscription(active);
    QCOMPARE(textOf(w.item(u"subscriptionChange"_qs)), u"Resume subscription"_qs);
    QVERIFY(ql::test::clickPlaced(w, w.item(u"subscriptionChange"_qs)));
    QVERIFY(ql::test::clickPlaced(w, w.item(u"billingPortal"_qs)));
    QCOMPARE(fakes.app.log.lines(),
             QStringList({ u"subscribe(monthly)"_qs, u"subscribe(yearly)"_qs,
                           u"stopWaitingForSubscription()"_qs, u"cancelSubscription()"_qs,
                           u"resumeSubscription()"_qs, u"openBillingPortal()"_qs }));
}

// Three orders cover the differences between rows: several titles joined by commas, dollars
// against another currency, grouped thousands, the three status words and whether a refund is
// offered.
void TestSettingsPage::orders()
{
    QmlFakes &fakes = QmlFakes::instance();
    const QString created = u"2026-12-20T09:30:00Z"_qs;
    // Order rows use the short date format, unlike the subscription text with its long one.
    const QString day = QLocale().toString(QDateTime::fromString(created, Qt::ISODate).date(),
                                           QLocale::ShortFormat);
    // Totals are in cents: 1999 USD shows as $19.99, 250000 USD as $2,500.00 and 1250 EUR as EUR
    // 12.50, with the code in place of a symbol. The third order has no refundable key, which must
    // count as false.
    fakes.app.setOrders(
        { QVariantMap { { u"id"_qs, 41 },
                        { u"items"_qs,
                          QVariantList { QVariantMap { { u"title"_qs, u"A"_qs } },
                                         QVariantMap { { u"title"_qs, u"B"_qs } } } },
                        { u"totalCents"_qs, 1999 },
                        { u"currency"_qs, u"USD"_qs },
                        { u"createdAt"_qs, created },
                        { u"status"_qs, u"paid"_qs },
                        { u"refundable"_qs, true } },
          QVariantMap { { u"id"_qs, 42 },
                        { u"items"_qs, QVariantList { QVariantMap { { u"title"_qs, u"C"_qs } } } },
                        { u"totalCents"_qs, 1250 },
                        { u"currency"_qs, u"EUR"_qs },
                        { u"createdAt"_qs, created },
                        { u"status"_qs, u"refunded"_qs },
                        { u"refundable"_qs, false } },
          QVariantMap { { u"id"_qs, 43 },
                        { u"items"_qs, QVariantList { QVariantMap { { u"title"_qs, u"D"_qs } } } },
                        { u"totalCents"_qs, 250000 },
                        { u"currency"_qs, u"USD"_qs },
                        { u"createdAt"_qs, created },
                        { u"status"_qs, u"open"_qs } } });
    QmlWindow w;
    load(w, { 1240, 3000 });
    QVERIFY(w.show());
    const QString sep = u"  -  "_qs;
    QStringList lines;
    QList<bool> refundable;
    // Text and refund button are read in the same pass, so entry n of both lists belongs to the
    // same order.
    for (QQuickItem *row : visibleItemsNamed(w.subject(), u"orderRow"_qs)) {
        lines += textOf(itemNamed(row, u"orderLine"_qs));
        refundable += itemNamed(row, u"orderRefund"_qs)->isVisible();
    }
    QCOMPARE(lines,
             QStringList({ u"A, B"_qs + sep + u"$19.99"_qs + sep + day + sep + u"Paid"_qs,
                           u"C"_qs + sep + u"EUR 12.50"_qs + sep + day + sep + u"Refunded"_qs,
                           u"D"_qs + sep + u"$2,500.00"_qs + sep + day + sep + u"Pending"_qs }));
    QCOMPARE(refundable, QList<bool>({ true, false, false }));
    QVERIFY(!shown(w, "noPurchases"));
    QVERIFY(ql::test::clickPlaced(
        w, itemNamed(visibleItemsNamed(w.subject(), u"orderRow"_qs).first(), u"orderRefund"_qs)));
    QVERIFY(ql::test::clickPlaced(w, w.item(u"refreshPurchases"_qs)));
    // The refund call carries the order's id, 41, and not its row number. As the log holds nothing
    // else, loading and showing the page must not fetch the orders by itself.
    QCOMPARE(fakes.app.log.lines(), QStringList({ u"refund(41)"_qs, u"loadOrders()"_qs }));
    // The contact address comes from a compile-time definition, so the expected text follows the
    // build's setting.
    QCOMPARE(textOf(w.item(u"refundRule"_qs)),
             u"Refunds: within 14 days of purchase, with less than 2 hours played. Otherwise "
             "contact "_qs
                 + QString::fromUtf8(QL_TEST_SUPPORT_EMAIL) + u"."_qs);
}

// The reset fake has no orders. The refresh button must stay available even so, since it is how
// the user asks for the list again.
void TestSettingsPage::noOrders()
{
    QmlWindow w;
    load(w);
    QVERIFY(shown(w, "noPurchases"));
    QCOMPARE(textOf(w.item(u"noPurchases"_qs)), u"No purchases yet."_qs);
    QVERIFY(visibleItemsNamed(w.subject(), u"orderRow"_qs).isEmpty());
    QVERIFY(shown(w, "refreshPurchases"));
}

void TestSettingsPage::about()
{
    QmlFakes &fakes = QmlFakes::instance();
    // The first half runs with updates disabled, which is how the reset fake starts: the status
    // text shows, but neither button does.
    fakes.app.m_updateStatus = u"Updates apply to installed copies of QuorLaunch."_qs;
    {
        // The inner scope closes the first window before the setting changes, so the second one
        // starts from the new state.
        QmlWindow w;
        load(w);
        QCOMPARE(textOf(w.item(u"aboutVersion"_qs)), u"QuorLaunch 0.4.0"_qs);
        QCOMPARE(textOf(w.item(u"updateStatus"_qs)), fakes.app.m_updateStatus);
        QVERIFY(!shown(w, "checkForUpdates"));
        QVERIFY(!shown(w, "restartToUpdate"));
    }
    // Set without a signal, which works only because a new page is loaded afterwards.
    fakes.app.m_updatesEnabled = true;
    QmlWindow w;
    load(w, { 1240, 3000 });
    QVERIFY(w.show());
    QVERIFY(shown(w, "checkForUpdates"));
    QVERIFY(!shown(w, "restartToUpdate"));
    QVERIFY(ql::test::clickPlaced(w, w.item(u"checkForUpdates"_qs)));
    // This change reaches the open page. A version ready to install replaces the check button with
    // the restart button, so the two never show together here.
    fakes.app.setUpdateVersion(u"0.5.0"_qs);
    QVERIFY(!shown(w, "checkForUpdates"));
    QVERIFY(shown(w, "restartToUpdate"));
    QVERIFY(ql::test::clickPlaced(w, w.item(u"restartToUpdate"_qs)));
    QCOMPARE(fakes.app.log.lines(), QStringList({ u"checkForUpdates()"_qs, u"applyUpdate()"_qs }));
}

// The height of the page decides which limit of the scroll applies, so the rows depend on how long
// the page's content is. If sections grow or shrink, these heights may need adjusting.
void TestSettingsPage::showSubscription_data()
{
    QTest::addColumn<int>("height");
    QTest::addColumn<QString>("where"); // "top", "heading" or "end"
    QTest::addRow("content shorter than the page") << 4000 << "top";
    QTest::addRow("heading within the range") << 400 << "heading";
    QTest::addRow("heading near the end") << 1300 << "end";
}

// The target is 20 px above the heading, kept between 0 and the end of the range. As an example,
// take content of 1900 px and a heading at 1200. A 400 px page has a range of 1500 and scrolls to
// 1180, while a 1300 px page has a range of 600 and stops there.
void TestSettingsPage::showSubscription()
{
    QFETCH(int, height);
    QFETCH(QString, where);
    QmlFakes::instance().app.setSubscriptionOffer(Offer);
    QmlWindow w;
    load(w, { 1240, height });
    QQuickItem *page = w.subject();
    QQuickItem *heading = w.item(u"subscriptionHeading"_qs);
    const double contentHeight = page->property("contentHeight").toDouble();
    // Negative when the content is shorter than the page, in which case there is nothing to
    // scroll.
    const double range = contentHeight - page->height();
    QVERIFY(QMetaObject::invokeMethod(page, "showSubscription"));
    const double y = page->property("contentY").toDouble();
    if (where == u"top") {
        // Each branch first checks that its row still meets the condition it is named for. A
        // layout change that moves a row into another case then fails here instead of testing the
        // wrong thing.
        QVERIFY(range < 0);
        QCOMPARE(y, 0.0);
    } else if (where == u"heading") {
        QVERIFY(heading->y() - 20 < range);
        QCOMPARE(y, heading->y() - 20);
    } else {
        QVERIFY(heading->y() - 20 > range);
        QCOMPARE(y, range);
    }
    // The purchases heading has its own scroll target.
    QVERIFY(QMetaObject::invokeMethod(page, "showPurchases"));
    // The upper bound is applied before the lower one, so a negative range ends at 0 and not at a
    // negative position.
    QCOMPARE(page->property("contentY").toDouble(),
             std::max(0.0, std::min(w.item(u"purchasesHeading"_qs)->y() - 20, range)));
}

void TestSettingsPage::showSubscriptionAsThePageAppears()
{
    // As the window does it: the page was hidden in a stack until now, and the scroll comes in
    // the same turn as the switch.
    QmlFakes::instance().app.setSubscriptionOffer(Offer);
    QmlWindow w;
    // The empty item comes first and is the one shown, so the settings page at index 1 begins
    // hidden and has not been laid out at its final size.
    QVERIFY(w.load("import QtQuick\nimport QtQuick.Layouts\nimport QuorLaunch\n"
                   "Window { width: 1240; height: 400; visible: true\n"
                   "  StackLayout { objectName: \"stack\"; anchors.fill: parent\n"
                   "    Item {}\n    SettingsPage { objectName: \"settings\" } } }\n"));
    QVERIFY(w.show());
    QQuickItem *page = w.item(u"settings"_qs);
    QVERIFY(!page->isVisible());
    w.item(u"stack"_qs)->setProperty("currentIndex", 1);
    // The scroll is asked for before the layout has run, when the heading's position is not yet
    // final. The page has to remember the request and settle it once the layout is done.
    QVERIFY(QMetaObject::invokeMethod(page, "showSubscription"));
    // Layouts are worked out in the polish step, so the positions below mean something only after
    // it.
    QVERIFY(QQuickTest::qWaitForPolish(w.window()));
    QQuickItem *heading = w.item(u"subscriptionHeading"_qs);
    // The heading must lie below the 400 px window, or the check after this could pass without a
    // real scroll.
    QVERIFY(heading->y() > 400);
    QCOMPARE(page->property("contentY").toDouble(), heading->y() - 20);
    // Once the user scrolls, the page leaves the position to them.
    QVERIFY(QMetaObject::invokeMethod(page, "movementStarted"));
    page->setProperty("contentY", 100);
    // New orders change the content and cause another layout. A page still holding on to the
    // subscription heading would jump back to it here, so the position must stay at 100.
    QmlFakes::instance().app.setOrders(
        { QVariantMap { { u"id"_qs, 1 }, { u"status"_qs, u"paid"_qs } } });
    QVERIFY(QQuickTest::qWaitForPolish(w.window()));
    QCOMPARE(page->property("contentY").toDouble(), 100.0);
}

// Puts markup into the offer name, the user name and an order title, then searches the whole
// window for texts that would render it. The failure message lists the ones found.
void TestSettingsPage::textsArePlain()
{
    QmlFakes &fakes = QmlFakes::instance();
    fakes.app.setSubscriptionOffer({ { u"enabled"_qs, true }, { u"name"_qs, u"<b>Pass</b>"_qs } });
    fakes.app.setAuth(2, u"<i>me</i>"_qs);
    fakes.app.setOrders({ QVariantMap {
        { u"id"_qs, 1 },
        { u"items"_qs, QVariantList { QVariantMap { { u"title"_qs, u"<img src=x>"_qs } } } },
        { u"status"_qs, u"paid"_qs } } });
    QmlWindow w;
    load(w);
    const QStringList rich = ql::test::richTexts(w.window()->contentItem());
    QVERIFY2(rich.isEmpty(), qPrintable(rich.join(u'\n')));
    // The order above has no total, currency or date, so this also checks that incomplete data
    // loads without QML warnings.
    QCOMPARE(w.warnings(), QStringList());
}

// The class with Q_OBJECT is defined in a .cpp file, so its moc output has to be included here,
// after the class, for the slots to be found and linked.
QL_QML_TEST_MAIN(TestSettingsPage)
#include "tst_settingspage.moc"
