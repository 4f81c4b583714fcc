/*
 * Runs LearnFeed against a local HTTP server and checks what its lists, its offline flag and its
 * saved copy hold after each kind of reply. A test sets the body or variant that the routes serve,
 * calls refresh() and waits on the event loop until loading() is false. It then compares the
 * lists, and in several tests also the cache file. init() gives each test, and each data row, a
 * new folder, server and routes, while the network manager and the recording desktop live as long
 * as the test object. Feeds made within one test share one cache path, so a later feed starts from
 * what an earlier one saved.
 */
#include "devservice/httpserver.h"
#include "devservice/learnroutes.h"
#include "engine/learnfeed.h"
#include "tests/support/files.h"
#include "tests/support/recordingdesktop.h"

#include <QDate>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using ql::dev::HttpReply;
using ql::dev::LearnRoutes;
using ql::test::readFile;

namespace {

// Builds a compact document from version 1 plus the given keys. The extra keys go in last, so a
// "version" among them would replace the 1.
QByteArray document(const QJsonObject &extra)
{
    QJsonObject object { { QStringLiteral("version"), 1 } };
    for (auto it = extra.begin(); it != extra.end(); ++it)
        object.insert(it.key(), it.value());
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// One list item with a title. Keys in `more` are inserted afterwards and win over the title if
// they repeat it.
QJsonObject news(const QString &title, const QJsonObject &more = {})
{
    QJsonObject item { { QStringLiteral("title"), title } };
    for (auto it = more.begin(); it != more.end(); ++it)
        item.insert(it.key(), it.value());
    return item;
}

// A good document padded with blanks to exactly `size` bytes.
QByteArray paddedDocument(qint64 size)
{
    QByteArray body = document({ { QStringLiteral("news"), QJsonArray { news("Padded") } } });
    // The blanks go right after the opening brace, where JSON allows white space, so the document
    // still parses and only its length changes. The compact text is 41 bytes, so a size of 524288
    // takes 524247 blanks. `size` must not be smaller than the text itself.
    body.insert(1, QByteArray(size - body.size(), ' '));
    return body;
}

} // namespace

class TestLearnFeed : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void items_data();
    void items();
    void limits();
    void links();
    void openLink_data();
    void openLink();
    void dates_data();
    void dates();
    void unusableDocument_data();
    void unusableDocument();
    void bodySize_data();
    void bodySize();
    void streamedOversizedBodyStopsEarly();
    void failures_data();
    void failures();
    void redirect();
    void oneRequestAtATime();
    void savedCopyForOffline();
    void cacheAtStart_data();
    void cacheAtStart();
    void emptyDocumentEmptiesLists();
    void notesFor();
    void destroyedWhileLoading();

private:
    std::unique_ptr<LearnFeed> makeFeed(bool allowHttp = false);
    bool fetch(LearnFeed &feed, const QByteArray &body);

    std::unique_ptr<QTemporaryDir> m_dir;
    // Declared before the routes, which are built with a raw pointer to it, so that on destruction
    // the routes go first.
    std::unique_ptr<ql::dev::HttpServer> m_server;
    std::unique_ptr<LearnRoutes> m_routes;
    // Shared by all tests of the run: replies of an earlier test can still be among its children,
    // which destroyedWhileLoading() has to allow for.
    QNetworkAccessManager m_network;
    ql::test::RecordingDesktop m_desktop;
    // Path handed to each feed as the place of its saved copy; init() names it but does not create
    // the file or its folder.
    QString m_cache;
};

void TestLearnFeed::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    // The "state" folder does not exist yet. A test that finds a saved copy here after a fetch
    // thereby also shows that saving creates the folder.
    m_cache = m_dir->filePath(QStringLiteral("state/learn.json"));
    m_desktop.calls.clear();
    // The routes hold a pointer to the old server, so they must be gone before the next line but
    // one replaces it.
    m_routes.reset();
    m_server = std::make_unique<ql::dev::HttpServer>();
    QVERIFY(m_server->listen());
    m_routes = std::make_unique<LearnRoutes>(m_server.get());
    // Drops connections kept open to the previous test's server, so that no request of this test
    // is sent over one of them.
    m_network.clearConnectionCache();
}

// Takes its addresses from the running server, so init() must have succeeded. The feed reads the
// saved copy at m_cache while it is built, so a test that wants a certain cache has to write it
// before calling this.
std::unique_ptr<LearnFeed> TestLearnFeed::makeFeed(bool allowHttp)
{
    const QString base = m_server->baseUrl().toString();
    const ServiceConfig config(base, base, QString(), allowHttp);
    return std::make_unique<LearnFeed>(config, &m_network, &m_desktop, m_cache,
                                       m_server->url(LearnRoutes::path()));
}

// Serves `body`, refreshes and waits. True means that loading ended in time, not that the body was
// accepted: a refused document gives true as well, so callers check offline() themselves.
bool TestLearnFeed::fetch(LearnFeed &feed, const QByteArray &body)
{
    m_routes->setDocument(body);
    feed.refresh();
    // Works because refresh() sets loading() before it returns; otherwise the wait could end
    // before the request had begun.
    return QTest::qWaitFor([&feed] { return !feed.loading(); }, 20000);
}

// The number columns are the list sizes expected after the document was read. items() compares
// them by column name through QTEST.
void TestLearnFeed::items_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("news");
    QTest::addColumn<int>("docs");
    QTest::addColumn<int>("releases");

    // Ten more than the list keeps: "Item 0" to "Item 49" stay and "Item 50" onwards are cut,
    // which items() checks by the title of the last one.
    QJsonArray sixty;
    for (int i = 0; i < 60; ++i)
        sixty.append(news(QStringLiteral("Item %1").arg(i)));
    QTest::addRow("sixty news") << document({ { "news", sixty } }) << 50 << 0 << 0;
    // An empty title, a number and a blank title are left out and "Kept" stays. With the 49 below
    // that makes 53 entries, of which 50 are usable. A limit that counted entries before leaving
    // any out would stop after 46 of the later ones and give 47.
    QJsonArray gaps { news(""), QJsonValue(3), news("   "), news("Kept") };
    for (int i = 0; i < 49; ++i)
        gaps.append(news(QStringLiteral("More %1").arg(i)));
    QTest::addRow("left out items do not count") << document({ { "news", gaps } }) << 50 << 0 << 0;
    // The entry that is kept has no title, so a doc stands on its link alone; an ftp address
    // counts as no link.
    QTest::addRow("docs need a link")
        << document({ { "docs",
                        QJsonArray { QJsonObject { { "title", "No link" } },
                                     QJsonObject { { "url", "ftp://x" } },
                                     QJsonObject { { "url", "https://engine.example/docs" } } } } })
        << 0 << 1 << 0;
    QTest::addRow("releases need a version")
        << document({ { "releases",
                        QJsonArray { QJsonObject { { "title", "No version" } },
                                     QJsonObject { { "version", "1.4.0" } } } } })
        << 0 << 0 << 1;
    // A list of the wrong type reads as an empty list. It does not make the document unusable,
    // since items() also expects offline() to be false for this row.
    QTest::addRow("arrays of other types")
        << document({ { "news", "x" }, { "docs", 3 }, { "releases", QJsonObject() } }) << 0 << 0
        << 0;
    QTest::addRow("demo document") << LearnRoutes::demoDocument() << 3 << 3 << 3;
}

void TestLearnFeed::items()
{
    QFETCH(QByteArray, body);
    const auto feed = makeFeed();
    QVERIFY(fetch(*feed, body));
    QVERIFY(!feed->offline());
    QTEST(int(feed->news().size()), "news");
    QTEST(int(feed->docs().size()), "docs");
    QTEST(int(feed->releases().size()), "releases");
    // The sizes alone would not show which items were kept, so two rows also check a title at the
    // end or the start of the list.
    if (QByteArray(QTest::currentDataTag()) == "sixty news")
        QCOMPARE(feed->news().last().toMap().value("title").toString(), QStringLiteral("Item 49"));
    if (QByteArray(QTest::currentDataTag()) == "left out items do not count")
        QCOMPARE(feed->news().first().toMap().value("title").toString(), QStringLiteral("Kept"));
}

void TestLearnFeed::limits()
{
    // 25 entries, with blanks at 1, 9 and 17, leave 22 usable texts. The number inserted below
    // brings the array to 26 entries. The feed keeps 20, so the limit is reached even after the
    // unusable ones are left out.
    QJsonArray highlights;
    for (int i = 0; i < 25; ++i)
        highlights.append(i % 8 == 1 ? QStringLiteral("  ") : QStringLiteral("H%1").arg(i));
    highlights.insert(3, 42);
    const QByteArray body = document({
        { "news",
          QJsonArray { news(QString(130, QLatin1Char('t')),
                            { { "summary", "  " + QString(410, QLatin1Char('s')) } }) } },
        { "releases",
          QJsonArray { QJsonObject { { "version", QString(40, QLatin1Char('9')) },
                                     { "line", QString(20, QLatin1Char('l')) },
                                     { "highlights", highlights } } } },
    });
    const auto feed = makeFeed();
    QVERIFY(fetch(*feed, body));
    const QVariantMap item = feed->news().first().toMap();
    // The document gave just a title and a summary, yet the item has all five keys, so a reader of
    // the list finds each of them. QVariantMap sorts its keys, hence the alphabetical order here.
    QCOMPARE(item.keys(), QStringList({ "date", "image", "summary", "title", "url" }));
    QCOMPARE(item.value("title").toString(), QString(120, QLatin1Char('t')));
    QCOMPARE(item.value("summary").toString(), QString(400, QLatin1Char('s')));
    const QVariantMap release = feed->releases().first().toMap();
    QCOMPARE(
        release.keys(),
        QStringList({ "date", "doc", "highlights", "line", "summary", "title", "url", "version" }));
    QCOMPARE(release.value("version").toString(), QString(32, QLatin1Char('9')));
    QCOMPARE(release.value("line").toString(), QString(16, QLatin1Char('l')));
    const QStringList kept = release.value("highlights").toStringList();
    QCOMPARE(kept.size(), 20);
    QVERIFY(!kept.contains(QStringLiteral("")));
    QCOMPARE(kept.first(), QStringLiteral("H0"));
    QCOMPARE(kept.at(1), QStringLiteral("H2")); // the blank and the number are left out
}

// Reads one document under both settings of allowHttp. A link that does not pass becomes an empty
// string and its item stays in the list.
void TestLearnFeed::links()
{
    const QByteArray body = document({
        { "news",
          QJsonArray { news("A",
                            { { "url", "HTTPS://engine.example/a" },
                              { "image", "https://engine.example/a.png" } }),
                       news("B",
                            { { "url", "http://engine.example/b" },
                              { "image", "javascript:alert(1)" } }) } },
    });
    const auto strict = makeFeed(false);
    QVERIFY(fetch(*strict, body));
    QCOMPARE(strict->news().at(0).toMap().value("url").toString(), QString());
    QCOMPARE(strict->news().at(0).toMap().value("image").toString(),
             QStringLiteral("https://engine.example/a.png"));
    QCOMPARE(strict->news().at(1).toMap().value("url").toString(), QString());
    QCOMPARE(strict->news().at(1).toMap().value("image").toString(), QString());
    strict->open(
        QStringLiteral("HTTPS://engine.example/a")); // refused: nothing opens, nothing breaks
    strict->open(QString());

    // This feed starts from the copy that the strict one saved and then fetches the same body.
    // Links are judged by the reading feed's own setting, so the http link is kept here.
    const auto local = makeFeed(true);
    QVERIFY(fetch(*local, body));
    QCOMPARE(local->news().at(1).toMap().value("url").toString(),
             QStringLiteral("http://engine.example/b"));
}

// The last column is what the recording desktop is expected to log, the word "link" and the
// address. The script and local file rows allow http, to show that this setting lets in http and
// no other scheme.
void TestLearnFeed::openLink_data()
{
    QTest::addColumn<bool>("allowHttp");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QStringList>("calls");
    QTest::addRow("https") << false << "https://engine.example/docs/a?b=c"
                           << QStringList { "link https://engine.example/docs/a?b=c" };
    QTest::addRow("http refused") << false << "http://engine.example/b" << QStringList {};
    QTest::addRow("http with the local service")
        << true << "http://engine.example/b" << QStringList { "link http://engine.example/b" };
    QTest::addRow("upper-case scheme") << false << "HTTPS://engine.example/a" << QStringList {};
    QTest::addRow("script") << true << "javascript:alert(1)" << QStringList {};
    QTest::addRow("local file") << true << "file:///etc/passwd" << QStringList {};
    QTest::addRow("empty") << true << "" << QStringList {};
}

// Nothing is fetched first: open() judges the address it is given and does not need it to be in
// one of the lists.
void TestLearnFeed::openLink()
{
    QFETCH(bool, allowHttp);
    QFETCH(QString, url);
    QFETCH(QStringList, calls);
    const auto feed = makeFeed(allowHttp);
    // A link that passes the rule goes to the desktop's browser; anything else opens nothing.
    feed->open(url);
    QCOMPARE(m_desktop.calls, calls);
}

// An invalid QDate stands for an empty text in the list. The timestamp row expects the day as it
// is written, 5 March; converting to local time first would give 6 March in zones ahead of UTC.
void TestLearnFeed::dates_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QDate>("date");
    QTest::addRow("calendar date") << "2024-02-29" << QDate(2024, 2, 29);
    QTest::addRow("no such day") << "2024-02-30" << QDate();
    QTest::addRow("timestamp") << "2024-03-05T23:59:59Z" << QDate(2024, 3, 5);
    QTest::addRow("not a date") << "soon" << QDate();
    QTest::addRow("empty") << "" << QDate();
}

// Checks the same text twice, by calling shortDate() directly and through a fetched news item, so
// that the feed is known to use the same rule.
void TestLearnFeed::dates()
{
    QFETCH(QString, text);
    QFETCH(QDate, date);
    // The expected text is formatted with the default locale instead of being written out, so the
    // test holds whatever locale it runs under.
    const QString expected
        = date.isValid() ? QLocale().toString(date, QLocale::ShortFormat) : QString();
    QCOMPARE(shortDate(text), expected);
    const auto feed = makeFeed();
    QVERIFY(fetch(*feed, document({ { "news", QJsonArray { news("A", { { "date", text } }) } } })));
    QCOMPARE(feed->news().first().toMap().value("date").toString(), expected);
}

// Most bodies here are written out because document() puts a version in and could not leave it
// out. A version given as text is refused like a wrong number: it has to be the JSON number 1.
void TestLearnFeed::unusableDocument_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addRow("version 2") << QByteArray(R"({"version": 2, "news": [{"title": "New"}]})");
    QTest::addRow("no version") << QByteArray(R"({"news": [{"title": "New"}]})");
    QTest::addRow("version as text")
        << QByteArray(R"({"version": "1", "news": [{"title": "New"}]})");
    QTest::addRow("array") << QByteArray("[]");
    QTest::addRow("not JSON") << QByteArray("<html>maintenance</html>");
}

void TestLearnFeed::unusableDocument()
{
    QFETCH(QByteArray, body);
    const auto feed = makeFeed();
    QVERIFY(fetch(*feed, document({ { "news", QJsonArray { news("Old") } } })));
    // Taken after the good fetch and compared at the end: a refused document must not replace the
    // saved copy, or the next start would have nothing to show.
    const QByteArray cached = readFile(m_cache);
    // Returns true for a refused body too; the refusal shows in offline() and in the old title
    // still being there.
    QVERIFY(fetch(*feed, body));
    QVERIFY(feed->offline());
    QCOMPARE(feed->news().size(), 1);
    QCOMPARE(feed->news().first().toMap().value("title").toString(), QStringLiteral("Old"));
    QCOMPARE(readFile(m_cache), cached);
}

// The limit of 524288 bytes is 512 times 1024 and is itself still accepted. cacheAtStart_data()
// uses the same two sizes for the saved file.
void TestLearnFeed::bodySize_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("accepted");
    QTest::addRow("exactly the limit") << qint64(524288) << true;
    QTest::addRow("one byte more") << qint64(524289) << false;
}

void TestLearnFeed::bodySize()
{
    QFETCH(qint64, size);
    QFETCH(bool, accepted);
    const auto feed = makeFeed();
    QVERIFY(fetch(*feed, paddedDocument(size)));
    QCOMPARE(feed->offline(), !accepted);
    QCOMPARE(feed->news().size(), accepted ? 1 : 0);
    // The folder is new for each row, so a file here can only come from this fetch; a refused body
    // leaves none.
    QCOMPARE(QFile::exists(m_cache), accepted);
}

// A body over the limit is refused while it is still arriving. The bound at the end is a quarter
// of the whole body instead of the limit itself, because a server can hand over bytes that the
// client has not read yet.
void TestLearnFeed::streamedOversizedBodyStopsEarly()
{
    const auto feed = makeFeed();
    QVERIFY(fetch(*feed, document({ { "news", QJsonArray { news("Kept") } } })));
    m_routes->setVariant(LearnRoutes::Oversized);
    feed->refresh();
    QVERIFY(QTest::qWaitFor([&] { return !feed->loading(); }, 20000));
    QVERIFY(feed->offline());
    QCOMPARE(feed->news().first().toMap().value("title").toString(), QStringLiteral("Kept"));
    // The transfer ended soon after the limit, not after the whole body had come.
    QVERIFY2(m_routes->oversizedBytesServed() < LearnRoutes::OversizedBytes / 4,
             qPrintable(QString::number(m_routes->oversizedBytesServed())));
}

// The variants travel as int, so no meta type is needed for the enum; failures() casts them back.
void TestLearnFeed::failures_data()
{
    QTest::addColumn<int>("variant");
    QTest::addRow("error status") << int(LearnRoutes::Failing);
    QTest::addRow("stalled body") << int(LearnRoutes::Stalling);
}

void TestLearnFeed::failures()
{
    QFETCH(int, variant);
    const auto feed = makeFeed();
    QVERIFY(fetch(*feed, LearnRoutes::demoDocument()));
    const QByteArray cached = readFile(m_cache);
    // Set after the first good fetch and well below the 20 seconds of the wait, so that the
    // stalled body ends by the feed's own timeout.
    feed->setTransferTimeout(500);
    m_routes->setVariant(LearnRoutes::Variant(variant));
    // Made after the first fetch, so it counts the failing refresh alone. Two signals are
    // expected, for the start and the end. A successful refresh has a third for the new lists, as
    // in oneRequestAtATime().
    QSignalSpy changed(feed.get(), &LearnFeed::changed);
    feed->refresh();
    QVERIFY(QTest::qWaitFor([&] { return !feed->loading(); }, 20000));
    QVERIFY(feed->offline());
    QCOMPARE(feed->news().size(), 3);
    QCOMPARE(changed.count(), 2);
    QCOMPARE(readFile(m_cache), cached);

    // The same feed recovers with its next good refresh: a failure does not stick.
    m_routes->setVariant(LearnRoutes::Good);
    QVERIFY(fetch(*feed, LearnRoutes::demoDocument()));
    QVERIFY(!feed->offline());
}

// A redirect to a usable document counts as a normal success. One that leads to a local file ends
// as a failed refresh.
void TestLearnFeed::redirect()
{
    const auto feed = makeFeed(true);
    m_routes->setVariant(LearnRoutes::Redirect);
    QVERIFY(fetch(*feed, LearnRoutes::demoDocument()));
    QVERIFY(!feed->offline());
    QCOMPARE(feed->docs().size(), 3);

    // A redirect away from the web: not followed.
    m_server->route("GET", QStringLiteral("/api/learn/away"),
                    HttpReply::redirect(QUrl(QStringLiteral("file:///etc/passwd"))));
    // Built by hand because makeFeed() always asks for the address in LearnRoutes::path().
    const QString base = m_server->baseUrl().toString();
    LearnFeed away(ServiceConfig(base, base, QString(), true), &m_network, &m_desktop, m_cache,
                   m_server->url(QStringLiteral("/api/learn/away")));
    away.refresh();
    QVERIFY(QTest::qWaitFor([&] { return !away.loading(); }, 20000));
    // A feed is not offline when it has just been built, so this comes from the redirect that was
    // not followed.
    QVERIFY(away.offline());
}

// A refresh() during a running one is dropped, not queued: the second call adds neither a request
// nor a changed signal.
void TestLearnFeed::oneRequestAtATime()
{
    const auto feed = makeFeed();
    m_routes->setDocument(LearnRoutes::demoDocument());
    QSignalSpy changed(feed.get(), &LearnFeed::changed);
    feed->refresh();
    QVERIFY(feed->loading());
    feed->refresh();
    QVERIFY(QTest::qWaitFor([&] { return !feed->loading(); }, 20000));
    QCOMPARE(m_routes->requestCount(), 1);
    QCOMPARE(changed.count(), 3); // the start, the new lists, the end
}

// The scope ends the first feed before the second is built, so the lists of the second can only
// come from the file. The file holds the body byte for byte as it was received.
void TestLearnFeed::savedCopyForOffline()
{
    {
        const auto feed = makeFeed();
        QVERIFY(fetch(*feed, LearnRoutes::demoDocument()));
        QCOMPARE(readFile(m_cache), LearnRoutes::demoDocument());
    }
    m_server->close();
    const auto offline = makeFeed();
    QCOMPARE(offline->news().size(), 3);
    // Showing a saved copy does not count as offline by itself; the flag waits for a refresh that
    // fails.
    QVERIFY(!offline->offline());
    QVERIFY(!offline->loading());
    offline->refresh();
    QVERIFY(QTest::qWaitFor([&] { return !offline->loading(); }, 20000));
    QVERIFY(offline->offline());
    QCOMPARE(offline->releases().size(), 3);
}

// A saved file gets the same size limit and parsing as a reply; one that fails them gives empty
// lists and no error.
void TestLearnFeed::cacheAtStart_data()
{
    QTest::addColumn<QByteArray>("cache");
    QTest::addColumn<int>("news");
    QTest::addRow("good") << paddedDocument(524288) << 1;
    QTest::addRow("too large") << paddedDocument(524289) << 0;
    QTest::addRow("broken") << QByteArray("{\"version\": 1, \"news\": [") << 0;
    QTest::addRow("empty") << QByteArray() << 0;
}

void TestLearnFeed::cacheAtStart()
{
    QFETCH(QByteArray, cache);
    // init() only names the path, and opening a file for writing does not create its folder.
    QDir().mkpath(QFileInfo(m_cache).absolutePath());
    QFile file(m_cache);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(cache);
    // Closing flushes the bytes to disk before the feed reads the file.
    file.close();
    const auto feed = makeFeed();
    QTEST(int(feed->news().size()), "news");
    // Building a feed sends no request; that waits for refresh().
    QCOMPARE(m_routes->requestCount(), 0);
}

// An empty list in a good document is an answer and clears the old items, while a failure keeps
// them. The failure in between also shows that an empty document ends the offline state.
void TestLearnFeed::emptyDocumentEmptiesLists()
{
    const auto feed = makeFeed();
    QVERIFY(fetch(*feed, LearnRoutes::demoDocument()));
    m_routes->setVariant(LearnRoutes::Failing);
    feed->refresh();
    QVERIFY(QTest::qWaitFor([&] { return !feed->loading(); }, 20000));
    QVERIFY(feed->offline());
    m_routes->setVariant(LearnRoutes::Good);
    QVERIFY(fetch(
        *feed,
        document(
            { { "news", QJsonArray() }, { "docs", QJsonArray() }, { "releases", QJsonArray() } })));
    QVERIFY(!feed->offline());
    QVERIFY(feed->news().isEmpty());
    QVERIFY(feed->docs().isEmpty());
    QVERIFY(feed->releases().isEmpty());
}

// Lines are compared exactly, so "1.4 " with a blank finds nothing, and the matches keep the order
// of the document. An empty line finds the release that names none, here 0.9.0.
void TestLearnFeed::notesFor()
{
    const auto feed = makeFeed();
    QVERIFY(fetch(*feed,
                  document({ { "releases",
                               QJsonArray {
                                   QJsonObject { { "version", "1.4.2" }, { "line", "1.4" } },
                                   QJsonObject { { "version", "1.3.9" }, { "line", "1.3" } },
                                   QJsonObject { { "version", "1.4.0" }, { "line", "1.4" } },
                                   QJsonObject { { "version", "0.9.0" } },
                               } } })));
    const QVariantList notes = feed->notesFor(QStringLiteral("1.4"));
    QCOMPARE(notes.size(), 2);
    QCOMPARE(notes.at(1).toMap().value("version").toString(), QStringLiteral("1.4.0"));
    QCOMPARE(feed->notesFor(QStringLiteral("2.0")).size(), 0);
    QCOMPARE(feed->notesFor(QStringLiteral("1.4 ")).size(), 0);
    QCOMPARE(feed->notesFor(QString()).size(), 1);
}

void TestLearnFeed::destroyedWhileLoading()
{
    m_routes->setVariant(LearnRoutes::Stalling);
    auto feed = makeFeed();
    feed->refresh();
    // Waits until the server has the request, so that a reply is really under way when the feed is
    // destroyed.
    QVERIFY(QTest::qWaitFor([&] { return m_routes->requestCount() == 1; }, 5000));
    // The one reply still under way is the one whose end would write the cache.
    QPointer<QNetworkReply> reply;
    // Replies are children of their manager, and finished ones may remain there until the event
    // loop deletes them, so the unfinished one is picked out.
    for (QNetworkReply *candidate : m_network.findChildren<QNetworkReply *>())
        if (!candidate->isFinished())
            reply = candidate;
    QVERIFY(reply);
    feed.reset();
    // Once the reply is gone, everything its end set off has run.
    QTRY_VERIFY(reply.isNull());
    QVERIFY(!QFile::exists(m_cache));
}

// The class is declared in a source file, so its moc output has to be included below for the
// Q_OBJECT code to be built.
QTEST_MAIN(TestLearnFeed)
#include "tst_learnfeed.moc"
