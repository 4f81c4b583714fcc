/*
 * Loads the sign-in page in a window against fake app objects and checks what it draws and which
 * app calls it makes. A test prepares the shared QmlFakes instance, loads the page through
 * QmlWindow and then reads items by name. The fakes are one instance for the whole run, so init()
 * resets them before each test and each data row, and no auth state or log line carries over.
 * Clicks are judged by the lines they leave in the fake app's log.
 */
#include "tests/support/itemtree.h"
#include "tests/support/qmlharness.h"

#include <QApplication>
#include <QTest>
#include <QTranslator>

using ql::test::itemNamed;
using ql::test::QmlFakes;
using ql::test::QmlWindow;
using ql::test::textOf;

namespace {

// Upper-cases every text of the sign-in page's context, so a test sees what follows translation.
class ShoutingTranslator : public QTranslator
{
public:
    // The null string for other contexts makes Qt fall back to the next translator or the source
    // text, so only this page's texts change.
    QString translate(const char *context, const char *sourceText, const char *, int) const override
    {
        if (qstrcmp(context, "SignInPage") != 0)
            return {};
        return QString::fromUtf8(sourceText).toUpper();
    }
    // The base class reports empty while no translation data is loaded; installTranslator() would
    // then return false and fail the check in nameIsNotTranslated().
    bool isEmpty() const override { return false; }
};

// Counts only bytes equal to 1; a cell with a different value is not lit.
int litCount(const QByteArray &states)
{
    return int(std::count(states.cbegin(), states.cend(), '\1'));
}

// Stops at the smaller of below and the array size, so a short array is not overrun. Indices come
// out in rising order, which the list comparison in backdropFollowsResize() relies on.
QList<int> litIndices(const QByteArray &states, int below)
{
    QList<int> out;
    for (int i = 0; i < std::min<int>(below, int(states.size())); ++i) {
        if (states.at(i) == 1)
            out.append(i);
    }
    return out;
}

} // namespace

// The sign-in page: its backdrop of chunk cells, its card by sign-in state, and its calls.
class TestSignInPage : public QObject
{
    Q_OBJECT

private slots:
    void init() { QmlFakes::instance().reset(); }

    void backdropSize_data();
    void backdropSize();
    void backdropFollowsResize();
    void backdropColours();
    void cardByState_data();
    void cardByState();
    void stateChangesSwitchAtOnce();
    void nameIsNotTranslated();
    void textsArePlain();

private:
    static QByteArray states(QmlWindow &w)
    {
        return w.item(u"signInBackdrop"_qs)->property("states").toByteArray();
    }
};

void TestSignInPage::backdropSize_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("cells");
    QTest::addColumn<int>("lit");
    // A cell takes 18 pixels and a gap of 6 stands between cells, so the column count is (width +
    // 6) / 24 rounded down: 1246 / 24 gives 51 columns, and 786 / 24 gives 32 rows.
    QTest::addRow("default window") << QSize(1240, 780) << 51 * 32 << 52;
    QTest::addRow("one cell") << QSize(18, 18) << 1 << 1;
    // At 41 pixels, 47 / 24 still gives one column; the next row's 42 pixels make 48 / 24, exactly
    // two.
    QTest::addRow("just short of two columns") << QSize(41, 18) << 1 << 1;
    QTest::addRow("two columns") << QSize(42, 18) << 2 << 1;
    QTest::addRow("too narrow") << QSize(17, 780) << 0 << 0;
    QTest::addRow("too low") << QSize(1240, 17) << 0 << 0;
}

void TestSignInPage::backdropSize()
{
    QFETCH(QSize, size);
    QFETCH(int, cells);
    QFETCH(int, lit);
    QmlWindow w;
    QVERIFY(w.loadItem(u"SignInPage"_qs, size));
    const QByteArray bytes = states(w);
    QCOMPARE(bytes.size(), cells);
    QCOMPARE(litCount(bytes), lit);
    // The first cell is lit at every tested size that has cells. The guard keeps at(0) off the
    // empty array of the last two rows.
    if (cells > 0)
        QCOMPARE(int(bytes.at(0)), 1);
    // Every cell the map draws shows exactly one byte: cell size 18, gap 6, no fill.
    QQuickItem *map = w.item(u"signInBackdrop"_qs);
    QCOMPARE(map->property("cellSize").toInt(), 18);
    QCOMPARE(map->property("gap").toInt(), 6);
    QCOMPARE(map->property("fill").toBool(), false);
    // The card shows whatever the backdrop holds.
    QVERIFY(w.item(u"signInCard"_qs)->isVisible());
}

void TestSignInPage::backdropFollowsResize()
{
    QmlWindow w;
    QVERIFY(w.loadItem(u"SignInPage"_qs, { 1240, 780 }));
    // Both window sizes have more than 400 cells, 1632 and 800, so the bound cuts both lists at
    // the same index and one expected list fits both.
    const QList<int> expected { 0, 34, 68, 89, 123, 178, 212, 233, 267, 301, 322, 356 };
    QCOMPARE(litIndices(states(w), 400), expected);
    w.window()->resize(600, 780);
    // 25 columns now: the same indices are lit, so the cells sit elsewhere.
    QTRY_COMPARE(states(w).size(), 25 * 32);
    QCOMPARE(litIndices(states(w), 400), expected);
}

void TestSignInPage::backdropColours()
{
    QmlWindow w;
    QVERIFY(w.loadItem(u"SignInPage"_qs, { 800, 600 }));
    QQuickItem *map = w.item(u"signInBackdrop"_qs);
    QCOMPARE(map->property("pendingColor").value<QColor>(), QColor(u"#2D2533"_qs));
    QCOMPARE(map->property("reusedColor").value<QColor>(), QColor(u"#F2B01E"_qs));
    QCOMPARE(map->property("fetchedColor").value<QColor>(), QColor(u"#F2B01E"_qs));
    QQuickItem *card = w.item(u"signInCard"_qs);
    QCOMPARE(card->width(), 420.0);
    QCOMPARE(card->property("color").value<QColor>(), QColor(u"#211A26"_qs));
}

void TestSignInPage::cardByState_data()
{
    QTest::addColumn<int>("authState");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("primary");
    QTest::addColumn<QString>("call");
    QTest::addRow("signed out") << 0 << "Sign in with your Quorware Account to see your games."
                                << "Sign in" << true << "signIn";
    QTest::addRow("signing in")
        << 1 << "Finish signing in in your browser. This window updates by itself."
        << "Cancel" << false << "cancelSignIn";
    QTest::addRow("an unknown state reads as signed out")
        << 7 << "Sign in with your Quorware Account to see your games."
        << "Sign in" << true << "signIn";
}

void TestSignInPage::cardByState()
{
    QFETCH(int, authState);
    QFETCH(QString, text);
    QFETCH(QString, button);
    QFETCH(bool, primary);
    QFETCH(QString, call);
    QmlFakes &fakes = QmlFakes::instance();
    fakes.app.setAuth(authState, {});
    QmlWindow w;
    QVERIFY(w.loadItem(u"SignInPage"_qs, { 1240, 780 }));
    QVERIFY(w.show());
    QCOMPARE(textOf(w.item(u"signInName"_qs)), u"QuorLaunch"_qs);
    QCOMPARE(textOf(w.item(u"signInText"_qs)), text);
    QQuickItem *btn = w.item(u"signInButton"_qs);
    QCOMPARE(textOf(btn), button);
    QCOMPARE(btn->property("primary").toBool(), primary);
    // Drops whatever loading has logged, so the exact list below holds just the click's own call,
    // such as signIn().
    fakes.app.log.clear();
    QVERIFY(ql::test::clickPlaced(w, btn));
    QCOMPARE(fakes.app.log.lines(), QStringList { call + u"()"_qs });
    // The page reports nothing itself: no notice from a cancel.
    QCOMPARE(fakes.app.notice(), QString());
}

void TestSignInPage::stateChangesSwitchAtOnce()
{
    QmlFakes &fakes = QmlFakes::instance();
    fakes.app.setAuth(0, {});
    QmlWindow w;
    QVERIFY(w.loadItem(u"SignInPage"_qs, { 1240, 780 }));
    QQuickItem *btn = w.item(u"signInButton"_qs);
    fakes.app.setAuth(1, {});
    // A plain compare without a retry: the button must have changed by the time setAuth() returns.
    QCOMPARE(textOf(btn), u"Cancel"_qs);
    fakes.app.setAuth(0, {});
    QCOMPARE(textOf(btn), u"Sign in"_qs);
    QVERIFY(btn->property("primary").toBool());
}

void TestSignInPage::nameIsNotTranslated()
{
    ShoutingTranslator translator;
    // Installed before the page loads, so its texts already pass through the translator when first
    // evaluated.
    QVERIFY(QCoreApplication::installTranslator(&translator));
    QmlWindow w;
    QVERIFY(w.loadItem(u"SignInPage"_qs, { 1240, 780 }));
    QCOMPARE(textOf(w.item(u"signInName"_qs)), u"QuorLaunch"_qs);
    QCOMPARE(textOf(w.item(u"signInText"_qs)),
             u"SIGN IN WITH YOUR QUORWARE ACCOUNT TO SEE YOUR GAMES."_qs);
    QCOMPARE(textOf(w.item(u"signInButton"_qs)), u"SIGN IN"_qs);
    QCoreApplication::removeTranslator(&translator);
}

void TestSignInPage::textsArePlain()
{
    QmlWindow w;
    QVERIFY(w.loadItem(u"SignInPage"_qs, { 1240, 780 }));
    const QStringList rich = ql::test::richTexts(w.window()->contentItem());
    QVERIFY2(rich.isEmpty(), qPrintable(rich.join(u'\n')));
    QCOMPARE(w.warnings(), QStringList());
}

QL_QML_TEST_MAIN(TestSignInPage)
#include "tst_signinpage.moc"
