/*
 * Loads the learn page on top of a fake feed and checks what it shows, when it refreshes and which
 * links its rows open. Each test fills the fake first, through setFeed() and sometimes the release
 * list, then loads the view and looks up its parts by object name. Calls the page makes land in
 * the fake's log, which the tests count or compare line by line. The fake is shared by all tests,
 * so init() resets it before each one.
 */
#include "tests/support/qmlharness.h"
#include "tests/support/viewprobe.h"

#include <QApplication>
#include <QRegularExpression>
#include <QTest>

using namespace ql::test;

namespace {

// Each row carries markup in its summary, so every test that shows news also feeds the page an
// image tag. Without an image argument the row has no picture address.
QVariantMap news(const QString &title, const QString &url, const QString &image = {})
{
    return { { u"title"_qs, title },
             { u"summary"_qs, u"<img src=x>"_qs },
             { u"date"_qs, QString() },
             { u"url"_qs, url },
             { u"image"_qs, image } };
}

// Sets all four values before the single signal, so the view never sees a half changed feed, such
// as new rows with the old offline flag. Releases are not touched; a test that needs them sets
// them itself.
void setFeed(const QVariantList &newsRows, const QVariantList &docs, bool loading, bool offline)
{
    auto &learn = QmlFakes::instance().learn;
    learn.m_news = newsRows;
    learn.m_docs = docs;
    learn.m_loading = loading;
    learn.m_offline = offline;
    emit learn.changed();
}

} // namespace

class TestLearnView : public QObject
{
    Q_OBJECT

private slots:
    // Runs before each data row as well, which is why the tests can count log entries from zero.
    void init()
    {
        QmlFakes::instance().reset();
        // A row whose height follows its own content item loops; the view must lay out at once.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("Binding loop detected")));
    }

    void states_data();
    void states();
    void tryAgainAndRefreshOnShow();
    void rowsOpenTheirLinks();
};

// The first four columns are what the feed holds, the last three what the page must show for it.
void TestLearnView::states_data()
{
    QTest::addColumn<QVariantList>("newsRows");
    QTest::addColumn<QVariantList>("docs");
    QTest::addColumn<bool>("loading");
    QTest::addColumn<bool>("offline");
    QTest::addColumn<bool>("banner");
    QTest::addColumn<QString>("empty"); // the empty state's title, "" when it is hidden
    QTest::addColumn<bool>("body");

    const QVariantList someNews { news(u"One"_qs, u"https://quorengine.test/1"_qs) };
    const QVariantList someDocs { QVariantMap { { u"title"_qs, u"Guide"_qs },
                                                { u"summary"_qs, QString() },
                                                { u"url"_qs, u"https://quorengine.test/g"_qs } } };
    QTest::addRow("nothing, loading")
        << QVariantList {} << QVariantList {} << true << false << false << "Loading" << false;
    // Without any content the failure is told by the empty state, so no banner is expected
    // although offline is true.
    QTest::addRow("nothing, failed") << QVariantList {} << QVariantList {} << false << true << false
                                     << "Nothing to show yet" << false;
    QTest::addRow("news") << someNews << QVariantList {} << false << false << false << "" << true;
    QTest::addRow("news, offline")
        << someNews << QVariantList {} << false << true << true << "" << true;
    // Documents alone are enough for the body to show, yet the offline banner is expected only
    // when there is news.
    QTest::addRow("docs only, offline")
        << QVariantList {} << someDocs << false << true << false << "" << true;
}

void TestLearnView::states()
{
    QFETCH(QVariantList, newsRows);
    QFETCH(QVariantList, docs);
    QFETCH(bool, loading);
    QFETCH(bool, offline);
    QFETCH(bool, banner);
    QFETCH(QString, empty);
    QFETCH(bool, body);
    // Set before loading, so the page's first evaluation already sees this state.
    setFeed(newsRows, docs, loading, offline);
    QmlWindow w;
    QVERIFY(w.loadItem(u"LearnView"_qs, { 1200, 800 }));
    QQuickItem *view = w.subject();
    QCOMPARE(findShown(view, u"offlineBanner"_qs) != nullptr, banner);
    QQuickItem *title = findShown(view, u"emptyTitle"_qs);
    // A hidden title is not found and counts as an empty string, so one comparison checks both
    // that the title is hidden and what it says.
    QCOMPARE(title ? title->property("text").toString() : QString(), empty);
    // The button's visibility is derived, not listed: it belongs to an empty page that is not
    // loading. "Loading" gives false, "Nothing to show yet" gives true, and rows with content give
    // false.
    QCOMPARE(findShown(view, u"emptyButton"_qs) != nullptr, !empty.isEmpty() && !loading);
    QCOMPARE(findShown(view, u"learnBody"_qs) != nullptr, body);
}

void TestLearnView::tryAgainAndRefreshOnShow()
{
    auto &learn = QmlFakes::instance().learn;
    setFeed({}, {}, false, true);
    QmlWindow w;
    // Loaded hidden, so that creating the page can be told apart from showing it.
    QVERIFY(w.loadItem(u"LearnView"_qs, { 1200, 800 }, u"  visible: false"_qs));
    QQuickItem *view = w.subject();
    QCOMPARE(learn.log.count(u"refresh"_qs), 0);
    // Two changes to visible with one hide between them must give exactly two refreshes: hiding
    // asks for none. Item visibility works without a shown window, so this can be counted before
    // show().
    view->setVisible(true);
    view->setVisible(false);
    view->setVisible(true);
    QCOMPARE(learn.log.count(u"refresh"_qs), 2);
    QVERIFY(w.show());
    // The click needs a laid out window, hence the show() above. The feed is empty and not
    // loading, which is the state that offers the button.
    w.click(findShown(view, u"emptyButton"_qs));
    QCOMPARE(learn.log.count(u"refresh"_qs), 3);
}

void TestLearnView::rowsOpenTheirLinks()
{
    auto &learn = QmlFakes::instance().learn;
    // One row has a link and a plain http picture, the other has neither.
    setFeed({ news(u"Linked"_qs, u"https://quorengine.test/a"_qs, u"http://img.test/x.png"_qs),
              news(u"Unlinked"_qs, QString()) },
            {}, false, false);
    learn.m_releases = { QVariantMap { { u"version"_qs, u"1.5.1"_qs },
                                       { u"title"_qs, u"Fixes"_qs },
                                       { u"date"_qs, QString() },
                                       { u"url"_qs, QString() } } };
    emit learn.changed();
    QmlWindow w;
    QVERIFY(w.loadItem(u"LearnView"_qs, { 1200, 800 }));
    QQuickItem *view = w.subject();
    QVERIFY(w.show());
    // Drops what loading and showing the page logged, so that the comparison below holds clicks
    // only.
    learn.log.clear();
    QTRY_COMPARE(findAll(view, u"newsRow"_qs).size(), 2);
    const QList<QQuickItem *> rows = findAll(view, u"newsRow"_qs);
    QVERIFY(rows.at(0)->isEnabled());
    QVERIFY(!rows.at(1)->isEnabled());
    w.click(rows.at(0));
    // This click lands on a disabled row and must leave no trace. Had it gone through, the log
    // would hold a third entry.
    w.click(rows.at(1));
    QQuickItem *release = findShown(view, u"releaseRow"_qs);
    QCOMPARE(accessibleName(release), u"QuorEngine 1.5.1 release notes"_qs);
    w.click(release);
    // The second entry comes from the release row, which opens even though its address is empty,
    // unlike a news row.
    QCOMPARE(learn.log.lines(),
             (QStringList { u"open(https://quorengine.test/a)"_qs, u"open()"_qs }));
    // A picture outside https never loads: the tile keeps its fallback.
    bool httpLoaded = false;
    // Looks at the source each image was given and not at a finished download, so neither network
    // nor waiting is needed.
    for (QQuickItem *item : findAll(rows.at(0), QString()))
        if (item->metaObject()->className() == QByteArrayLiteral("QQuickImage")
            && !item->property("source").toUrl().isEmpty())
            httpLoaded = true;
    QVERIFY(!httpLoaded);
}

QL_QML_TEST_MAIN(TestLearnView)
#include "tst_learnview.moc"
