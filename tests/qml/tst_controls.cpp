/*
 * Tests the shared button and the cover by building small QML snippets, loading them through
 * QmlWindow, and comparing item properties and grabbed pixels with expected values. Most tests
 * come in pairs: a data function lists rows of input and expected output, and the test of the same
 * name runs once for each row. Pointer, focus and colour checks need the window shown first, while
 * pure measurements read the items without showing it. Cover art is served by a fake network stack
 * inside this program, which must be installed on the engine before the cover is loaded. The fakes
 * behind the QML are shared by the whole process, so they are reset before each run.
 */
#include "tests/support/qmlharness.h"

#include <QApplication>
#include <QBuffer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QQmlEngine>
#include <QQmlNetworkAccessManagerFactory>
#include <QQmlProperty>
#include <QTest>
#include <QTimer>

using ql::test::QmlFakes;
using ql::test::QmlWindow;

namespace {

const QColor marigold(u"#F2B01E"_qs);
const QColor inkOnMarigold(u"#2A1E05"_qs);
// Dark scheme, the fakes' default.
const QColor raised(u"#3A3142"_qs);
const QColor line(u"#4A4053"_qs);
const QColor ink(u"#F4EEF6"_qs);
const QColor muted(u"#B3A8BC"_qs);

// Colours are compared as #AARRGGBB text, which cuts them to 8 bits a channel. QColor's own
// equality also compares the colour model and 16-bit channels, so a result of darker() or
// lighter() could differ from the same colour read back from QML. Alpha stays in the text, so
// transparent never equals opaque black.
QString argb(const QColor &colour)
{
    return colour.name(QColor::HexArgb);
}

// Spells a bool as a QML literal, ready to be pasted into a snippet with arg().
QString tf(bool value)
{
    return value ? u"true"_qs : u"false"_qs;
}

// Serves a 4 x 4 PNG for every https address under "https://covers.test/" and fails every other
// request at once: cover art arrives as from the network, without one.
class CoverReply : public QNetworkReply
{
public:
    // The whole answer is prepared here, before anyone can listen; only the signals wait for the
    // timer below.
    CoverReply(const QNetworkRequest &request, QObject *parent)
        : QNetworkReply(parent)
    {
        setRequest(request);
        setUrl(request.url());
        setOperation(QNetworkAccessManager::GetOperation);
        // QIODevice refuses reads on a device that isn't open, so the reply opens itself.
        open(QIODevice::ReadOnly);
        // Only the host is compared, not the scheme. A plain http address on this host would be
        // served too, so the http row of the link rule can't pass just because the network refused
        // it.
        const bool served = request.url().host() == u"covers.test";
        if (served) {
            // PNG is lossless, so the pixels grabbed later can be compared with Qt::red exactly.
            QImage image(4, 4, QImage::Format_RGB32);
            image.fill(QColor(Qt::red));
            QBuffer buffer(&m_data);
            buffer.open(QIODevice::WriteOnly);
            image.save(&buffer, "PNG");
            setAttribute(QNetworkRequest::HttpStatusCodeAttribute, 200);
            setHeader(QNetworkRequest::ContentTypeHeader, u"image/png"_qs);
            // Must follow image.save(), which fills m_data through the buffer; earlier the length
            // would be 0.
            setHeader(QNetworkRequest::ContentLengthHeader, m_data.size());
        } else {
            // setError() only stores the error. The signal for it is emitted from the timer.
            setError(QNetworkReply::HostNotFoundError, u"no such host"_qs);
        }
        // A zero timer fires on the next pass of the event loop, after the constructor has
        // returned and the caller has connected to the reply. Signals emitted directly here would
        // reach nobody. With this as context, a reply deleted earlier emits nothing.
        QTimer::singleShot(0, this, [this, served] {
            if (served) {
                emit metaDataChanged();
                emit readyRead();
            } else {
                emit errorOccurred(error());
            }
            emit finished();
        });
    }
    // Pure virtual in the base class, so it needs a body. It doesn't cancel the timer: the queued
    // signals still arrive after an abort.
    void abort() override { }
    // Adds the unread rest of m_data to what QIODevice has already buffered; counting only one of
    // them would under-report what a reader can still take.
    qint64 bytesAvailable() const override
    {
        return m_data.size() - m_pos + QNetworkReply::bytesAvailable();
    }
    bool isSequential() const override { return true; }

protected:
    // Hands out at most max bytes from m_pos on and moves m_pos forward. Once all is read, or for
    // a failed request whose m_data is empty, it returns -1, which on a sequential device means
    // that no more will come.
    qint64 readData(char *data, qint64 max) override
    {
        const qint64 n = qMin(max, qint64(m_data.size()) - m_pos);
        if (n <= 0)
            return -1;
        memcpy(data, m_data.constData() + m_pos, size_t(n));
        m_pos += n;
        return n;
    }

private:
    QByteArray m_data;
    qint64 m_pos = 0;
};

class CoverNetwork : public QNetworkAccessManager
{
public:
    using QNetworkAccessManager::QNetworkAccessManager;
    // Every address asked for, in order, including those that fail; createRequest() adds to it
    // before the reply exists.
    QStringList requested;

protected:
    // The operation and the upload body are ignored, since each request is answered as a GET. The
    // manager is the reply's parent, so replies left over die with it.
    QNetworkReply *createRequest(Operation, const QNetworkRequest &request, QIODevice *) override
    {
        requested += request.url().toString();
        return new CoverReply(request, this);
    }
};

// Gives the QML engine a CoverNetwork in place of its real manager and reports the requested
// addresses to the test through log.
class CoverNetworkFactory : public QQmlNetworkAccessManagerFactory
{
public:
    // Has to point at a live list before the engine calls create(), which copies the pointer;
    // setting it afterwards has no effect on a manager already made.
    QStringList *log = nullptr;
    QNetworkAccessManager *create(QObject *parent) override
    {
        auto *network = new CoverNetwork(parent);
        auto *sink = log;
        // Runs when a reply finishes and replaces the test's list with the manager's full list
        // instead of appending. The test therefore sees an address only after its reply has ended,
        // and has to wait for it.
        QObject::connect(network, &QNetworkAccessManager::finished, network,
                         [sink, network] { *sink = network->requested; });
        return network;
    }
};

} // namespace

// The shared button's sizes and colours by state, and the cover's colour pairs, title geometry
// and link rule.
class TestControls : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls init() before every data row too, so the light theme that coverPairs()
    // switches to doesn't carry over into the next row.
    void init() { QmlFakes::instance().reset(); }

    void buttonStates_data();
    void buttonStates();
    void buttonGeometry_data();
    void buttonGeometry();
    void buttonFocusBorder_data();
    void buttonFocusBorder();
    void buttonElides();
    void buttonClicks();

    void coverPairs_data();
    void coverPairs();
    void coverTitleGeometry_data();
    void coverTitleGeometry();
    void coverLinkRule_data();
    void coverLinkRule();
    void coverArtReplacesTitle();
    void coverTitleIsPlainAndClipped();

private:
    QQuickItem *button(QmlWindow &w) { return w.item(u"button"_qs); }
};

// The rows fix an order of precedence: disabled beats everything, then primary beats quiet, then
// the pointer picks the shade. Pointer states are produced with real mouse events, not by setting
// properties.
void TestControls::buttonStates_data()
{
    QTest::addColumn<bool>("primary");
    QTest::addColumn<bool>("quiet");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("pointer"); // "", "hover" or "press"
    QTest::addColumn<QColor>("background");
    QTest::addColumn<QColor>("label");

    const QColor transparent(Qt::transparent);
    // The pointer is moved onto the disabled button on purpose: hovering must not bring back the
    // marigold.
    QTest::addRow("primary disabled") << true << false << false << "hover" << raised << muted;
    QTest::addRow("quiet disabled has a background")
        << false << true << false << "" << raised << muted;
    QTest::addRow("plain disabled") << false << false << false << "" << raised << muted;
    // darker(115) divides the HSV value by 1.15, so the strongest channel of marigold, 242, falls
    // to about 210.
    QTest::addRow("primary pressed")
        << true << false << true << "press" << marigold.darker(115) << inkOnMarigold;
    // lighter(108) would raise the value from 242 to 261, past 255. Qt then holds the value at its
    // maximum and takes the excess off the saturation, so the result is slightly paler, not just
    // brighter.
    QTest::addRow("primary hovered")
        << true << false << true << "hover" << marigold.lighter(108) << inkOnMarigold;
    QTest::addRow("primary") << true << false << true << "" << marigold << inkOnMarigold;
    QTest::addRow("quiet hovered") << false << true << true << "hover" << raised << ink;
    QTest::addRow("quiet pressed keeps the hover colour")
        << false << true << true << "press" << raised << ink;
    QTest::addRow("quiet") << false << true << true << "" << transparent << ink;
    QTest::addRow("plain hovered") << false << false << true << "hover" << line << ink;
    QTest::addRow("plain") << false << false << true << "" << raised << ink;
    QTest::addRow("primary wins over quiet")
        << true << true << true << "" << marigold << inkOnMarigold;
}

void TestControls::buttonStates()
{
    QFETCH(bool, primary);
    QFETCH(bool, quiet);
    QFETCH(bool, enabled);
    QFETCH(QString, pointer);
    QFETCH(QColor, background);
    QFETCH(QColor, label);

    QmlWindow w;
    QVERIFY(
        w.loadItem(u"Item"_qs, { 300, 120 },
                   QStringLiteral("  Btn { objectName: \"button\"; x: 20; y: 20; text: \"Install\";"
                                  " primary: %1; quiet: %2; enabled: %3 }")
                       .arg(tf(primary), tf(quiet), tf(enabled))));
    QVERIFY(w.show());
    QQuickItem *btn = button(w);
    QVERIFY(btn);
    const QPoint centre = QmlWindow::centreOf(btn);
    if (pointer == u"hover" || pointer == u"press") {
        // Two moves: hover follows a change of the pointer's position.
        QTest::mouseMove(w.window(), QPoint(1, 1));
        QTest::mouseMove(w.window(), centre);
        // Hover arrives through the event loop, so it is waited for. A disabled button isn't
        // expected to report it, and waiting would only run into the timeout.
        if (enabled)
            QTRY_VERIFY(btn->property("hovered").toBool());
    }
    if (pointer == u"press") {
        // The button stays held down while the colours are read and the window is grabbed; the
        // release comes at the very end of the test.
        QTest::mousePress(w.window(), Qt::LeftButton, Qt::NoModifier, centre);
        QTRY_VERIFY(btn->property("down").toBool());
    }
    auto *bg = btn->property("background").value<QQuickItem *>();
    auto *text = btn->property("contentItem").value<QQuickItem *>();
    QCOMPARE(argb(bg->property("color").value<QColor>()), argb(background));
    QCOMPARE(argb(text->property("color").value<QColor>()), argb(label));
    // A transparent background is left out here, because the grab would show whatever lies behind
    // the button.
    if (background.alpha() == 255) {
        // What the window shows, at a point of the background beside the label.
        const QPoint edge = btn->mapToScene(QPointF(4, btn->height() / 2)).toPoint();
        QCOMPARE(argb(w.grab().pixelColor(edge)), argb(background));
    }
    if (pointer == u"press")
        QTest::mouseRelease(w.window(), Qt::LeftButton, Qt::NoModifier, centre);
}

void TestControls::buttonGeometry_data()
{
    QTest::addColumn<bool>("primary");
    QTest::addColumn<bool>("quiet");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("padding");
    QTest::addColumn<int>("pixelSize");
    QTest::addColumn<bool>("bold");
    QTest::addColumn<int>("radius");

    QTest::addRow("primary") << true << false << 44 << 28 << 16 << true << 4;
    QTest::addRow("plain") << false << false << 36 << 16 << 14 << false << 3;
    QTest::addRow("quiet") << false << true << 36 << 16 << 14 << false << 3;
    // With both flags set, primary decides the measurements just as it decides the colours.
    QTest::addRow("primary and quiet measure as primary")
        << true << true << 44 << 28 << 16 << true << 4;
}

void TestControls::buttonGeometry()
{
    QFETCH(bool, primary);
    QFETCH(bool, quiet);
    QFETCH(int, height);
    QFETCH(int, padding);
    QFETCH(int, pixelSize);
    QFETCH(bool, bold);
    QFETCH(int, radius);

    QmlWindow w;
    QVERIFY(w.loadItem(u"Item"_qs, { 400, 120 },
                       QStringLiteral("  Btn { objectName: \"button\"; text: \"Verify files\";"
                                      " primary: %1; quiet: %2 }")
                           .arg(tf(primary), tf(quiet))));
    QQuickItem *btn = button(w);
    QCOMPARE(btn->implicitHeight(), height);
    QCOMPARE(btn->height(), height);
    QCOMPARE(btn->property("leftPadding").toInt(), padding);
    QCOMPARE(btn->property("rightPadding").toInt(), padding);
    const QFont font = btn->property("font").value<QFont>();
    QCOMPARE(font.family(), u"Atkinson Hyperlegible"_qs);
    QCOMPARE(font.pixelSize(), pixelSize);
    QCOMPARE(font.bold(), bold);
    auto *text = btn->property("contentItem").value<QQuickItem *>();
    // The label and the two paddings make the width; the background adds nothing.
    QCOMPARE(btn->implicitWidth(), text->implicitWidth() + 2 * padding);
    // Guards the width check above: with an empty label that sum would still hold, with the
    // paddings alone.
    QVERIFY(text->implicitWidth() > 20);
    auto *bg = btn->property("background").value<QQuickItem *>();
    QCOMPARE(bg->property("radius").toInt(), radius);
    QCOMPARE(ql::test::accessibleName(btn), u"Verify files"_qs);
    QCOMPARE(text->property("horizontalAlignment").toInt(), int(Qt::AlignHCenter));
    QCOMPARE(text->property("verticalAlignment").toInt(), int(Qt::AlignVCenter));
}

void TestControls::buttonFocusBorder_data()
{
    QTest::addColumn<bool>("primary");
    QTest::addColumn<bool>("quiet");
    QTest::addRow("primary") << true << false;
    QTest::addRow("quiet") << false << true;
    QTest::addRow("plain") << false << false;
}

void TestControls::buttonFocusBorder()
{
    QFETCH(bool, primary);
    QFETCH(bool, quiet);

    QmlWindow w;
    QVERIFY(
        w.loadItem(u"Item"_qs, { 300, 120 },
                   QStringLiteral("  Btn { objectName: \"button\"; x: 10; y: 10; text: \"Play\";"
                                  " primary: %1; quiet: %2 }")
                       .arg(tf(primary), tf(quiet))));
    QVERIFY(w.show());
    QQuickItem *btn = button(w);
    auto *bg = btn->property("background").value<QQuickItem *>();
    QObject *border = bg->property("border").value<QObject *>();
    QCOMPARE(border->property("width").toInt(), 0);
    // The reason matters: Qt Quick Controls report visual focus for keyboard reasons such as Tab,
    // but not for a mouse click.
    btn->forceActiveFocus(Qt::TabFocusReason);
    QTRY_VERIFY(btn->hasActiveFocus());
    QCOMPARE(border->property("width").toInt(), 2);
    QCOMPARE(border->property("color").value<QColor>(), ink);
    // The ring is drawn: the button's top-left pixel row is ink.
    const QPoint corner = btn->mapToScene(QPointF(btn->width() / 2, 0.5)).toPoint();
    // The half pixel rounds up to the second row from the top, which still lies within the 2 pixel
    // ring.
    QCOMPARE(w.grab().pixelColor(corner), ink);
}

void TestControls::buttonElides()
{
    QmlWindow w;
    // A primary button has 28 pixels of padding on each side, so a width of 90 leaves 34 for the
    // label, far too little for this text.
    QVERIFY(w.loadItem(u"Item"_qs, { 300, 120 },
                       u"  Btn { objectName: \"button\"; width: 90;"
                       " text: \"Not available for your system\"; primary: true }"_qs));
    auto *text = button(w)->property("contentItem").value<QQuickItem *>();
    QCOMPARE(text->property("elide").toInt(), int(Qt::ElideRight));
    QVERIFY(text->property("truncated").toBool());
    QCOMPARE(text->property("textFormat").toInt(), int(Qt::PlainText));
}

void TestControls::buttonClicks()
{
    QmlWindow w;
    // The two handlers add different amounts so that the sum tells which one ran: 1 is right, 0
    // means that no click arrived, and 100 or more means that the disabled button reacted.
    QVERIFY(
        w.loadItem(u"Item"_qs, { 300, 120 },
                   u"  property int clicks: 0\n"
                   "  Btn { objectName: \"button\"; text: \"Play\"; onClicked: parent.clicks++ }\n"
                   "  Btn { objectName: \"off\"; y: 50; text: \"Play\"; enabled: false;"
                   " onClicked: parent.clicks += 100 }"_qs));
    QVERIFY(w.show());
    w.click(button(w));
    w.click(w.item(u"off"_qs));
    QCOMPARE(w.subject()->property("clicks").toInt(), 1);
}

// Six colour pairs repeat by id. A negative id counts by its distance from zero, so -1 takes pair
// 1 and not pair 5.
void TestControls::coverPairs_data()
{
    QTest::addColumn<int>("appId");
    QTest::addColumn<QColor>("background");
    QTest::addColumn<QColor>("text");

    QTest::addRow("id 0") << 0 << QColor(u"#3F2A6B"_qs) << QColor(u"#C9B6F2"_qs);
    QTest::addRow("id 6 as 0") << 6 << QColor(u"#3F2A6B"_qs) << QColor(u"#C9B6F2"_qs);
    QTest::addRow("id 12 as 0") << 12 << QColor(u"#3F2A6B"_qs) << QColor(u"#C9B6F2"_qs);
    QTest::addRow("id 1") << 1 << QColor(u"#14505A"_qs) << QColor(u"#9FE3DC"_qs);
    QTest::addRow("id -1 as 1") << -1 << QColor(u"#14505A"_qs) << QColor(u"#9FE3DC"_qs);
    QTest::addRow("id 2") << 2 << QColor(u"#6B2A3C"_qs) << QColor(u"#F2B6C2"_qs);
    QTest::addRow("id 3") << 3 << QColor(u"#2F4F2A"_qs) << QColor(u"#C4E8A8"_qs);
    QTest::addRow("id 4") << 4 << QColor(u"#5A3A14"_qs) << QColor(u"#F2CE9B"_qs);
    QTest::addRow("id 5") << 5 << QColor(u"#22365F"_qs) << QColor(u"#ABC3F2"_qs);
    // 2147483647 is 6 x 357913941 + 1, hence pair 1.
    QTest::addRow("largest id") << 2147483647 << QColor(u"#14505A"_qs) << QColor(u"#9FE3DC"_qs);
    // The distance from zero is 2147483648, which leaves 2 when divided by 6, hence pair 2. That
    // distance doesn't fit an int, so this row catches a sign change done in 32 bits. The value is
    // written as a subtraction because the literal 2147483648 doesn't fit an int either.
    QTest::addRow("smallest id") << int(-2147483647 - 1) << QColor(u"#6B2A3C"_qs)
                                 << QColor(u"#F2B6C2"_qs);
}

void TestControls::coverPairs()
{
    QFETCH(int, appId);
    QFETCH(QColor, background);
    QFETCH(QColor, text);

    QmlWindow w;
    QVERIFY(w.loadItem(u"Cover"_qs, { 120, 160 },
                       QStringLiteral("  appId: %1; title: \"Night Harbor\"").arg(appId)));
    QVERIFY(w.show());
    QCOMPARE(w.subject()->property("color").value<QColor>(), background);
    auto *title = w.item(u"coverTitle"_qs);
    QCOMPARE(title->property("color").value<QColor>(), text);
    QVERIFY(title->isVisible());
    // Both schemes give the same pair.
    QmlFakes::instance().app.setTheme(u"light"_qs);
    QCOMPARE(w.subject()->property("color").value<QColor>(), background);
    // Point (2, 2) lies in the margin around the title, so it shows bare background and no letter.
    QCOMPARE(w.grab().pixelColor(2, 2), background);
}

void TestControls::coverTitleGeometry_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<qreal>("margin");
    QTest::addColumn<int>("pixelSize");

    // The margins agree with 8 % of the width but at least 8: 300 gives 24 and 400 gives 32, while
    // 42 would give 3.36 and is raised to 8. Height plays no part in them, as the last two rows
    // show.
    QTest::addRow("list cover 42 x 56") << QSize(42, 56) << 8.0 << 11;
    QTest::addRow("large cover 300 x 400") << QSize(300, 400) << 24.0 << 39;
    QTest::addRow("wide and low 400 x 60") << QSize(400, 60) << 32.0 << 12;
    QTest::addRow("narrow and tall 60 x 300") << QSize(60, 300) << 8.0 << 13;
}

void TestControls::coverTitleGeometry()
{
    QFETCH(QSize, size);
    QFETCH(qreal, margin);
    QFETCH(int, pixelSize);

    QmlWindow w;
    QVERIFY(w.loadItem(u"Item"_qs, { 500, 500 },
                       QStringLiteral("  Cover { objectName: \"cover\"; width: %1; height: %2;"
                                      " title: \"Night Harbor\"; appId: 3 }")
                           .arg(size.width())
                           .arg(size.height())));
    auto *title = w.item(u"coverTitle"_qs);
    QCOMPARE(title->x(), margin);
    QCOMPARE(title->y(), margin);
    // The margin is taken off on both sides: 300 - 2 x 24 leaves 252, and 42 - 2 x 8 leaves 26.
    QCOMPARE(title->width(), size.width() - 2 * margin);
    const QFont font = title->property("font").value<QFont>();
    QCOMPARE(font.pixelSize(), pixelSize);
    QCOMPARE(font.family(), u"Bricolage Grotesque"_qs);
    QCOMPARE(font.weight(), int(QFont::ExtraBold));
    QCOMPARE(title->property("wrapMode").toInt(), 1); // Text.WordWrap
    QCOMPARE(title->property("verticalAlignment").toInt(), int(Qt::AlignBottom));
    QCOMPARE(title->property("lineHeight").toReal(), 0.95);
}

// Only an address that starts with lower-case https may load; anything else leaves the image
// source empty and the title showing.
void TestControls::coverLinkRule_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("loads");

    QTest::addRow("none") << QString() << false;
    QTest::addRow("https") << u"https://covers.test/a.png"_qs << true;
    QTest::addRow("http") << u"http://covers.test/a.png"_qs << false;
    // On Windows a file address with a host names a network share, so loading it would contact
    // that machine.
    QTest::addRow("network share") << u"file://fileserver/share/a.png"_qs << false;
    QTest::addRow("local file") << u"file:///etc/a.png"_qs << false;
    // QUrl turns schemes into lower case, so a check made on the parsed address would accept this
    // one. The row holds the rule to the text as it was given.
    QTest::addRow("scheme in capitals") << u"HTTPS://covers.test/a.png"_qs << false;
    QTest::addRow("resource") << u"qrc:/qt/qml/QuorLaunch/icons/app.svg"_qs << false;
    QTest::addRow("windows path") << u"\\\\fileserver\\share\\a.png"_qs << false;
}

void TestControls::coverLinkRule()
{
    QFETCH(QString, url);
    QFETCH(bool, loads);

    QmlWindow w;
    CoverNetworkFactory factory;
    QStringList requested;
    factory.log = &requested;
    // Comes before loadItem(), because the engine creates its manager on first need and the cover
    // may start loading as soon as it exists.
    w.engine().setNetworkAccessManagerFactory(&factory);
    // The address becomes part of a QML string literal, where a backslash starts an escape.
    // Doubling each one makes the QML parser give back the original path.
    QVERIFY(w.loadItem(u"Cover"_qs, { 120, 160 },
                       QStringLiteral("  title: \"Night Harbor\"; imageUrl: \"%1\"")
                           .arg(QString(url).replace(u"\\"_qs, u"\\\\"_qs))));
    auto *art = w.item(u"coverArt"_qs);
    QCOMPARE(art->property("source").toUrl().isEmpty(), !loads);
    // Comparing the whole list also proves that the art was requested exactly once. For a refused
    // address there is nothing to wait for: the source is empty, so the image stays in its null
    // state.
    if (loads)
        QTRY_COMPARE(requested, QStringList { url });
    else
        QCOMPARE(art->property("status").toInt(), 0); // Image.Null
    QTRY_COMPARE(w.item(u"coverTitle"_qs)->isVisible(), !loads);
    // The engine doesn't own the factory, and w, declared first, outlives it. Detaching keeps the
    // engine from holding a dangling pointer.
    w.engine().setNetworkAccessManagerFactory(nullptr);
}

void TestControls::coverArtReplacesTitle()
{
    QmlWindow w;
    CoverNetworkFactory factory;
    QStringList requested;
    factory.log = &requested;
    w.engine().setNetworkAccessManagerFactory(&factory);
    QVERIFY(w.loadItem(
        u"Cover"_qs, { 120, 160 },
        u"  title: \"Night Harbor\"; appId: 1; imageUrl: \"https://nowhere.test/a.png\""_qs));
    QVERIFY(w.show());
    auto *art = w.item(u"coverArt"_qs);
    auto *title = w.item(u"coverTitle"_qs);
    // Art that fails leaves the typographic cover.
    QTRY_COMPARE(art->property("status").toInt(), 3); // Image.Error
    // A failed load must not leave an empty rectangle, so visibility has to depend on the image
    // being ready, not merely on an address being set.
    QVERIFY(title->isVisible());
    QVERIFY(!art->isVisible());
    // Art that arrives replaces it, scaled to cover the whole rectangle.
    w.subject()->setProperty("imageUrl", u"https://covers.test/b.png"_qs);
    QTRY_COMPARE(art->property("status").toInt(), 1); // Image.Ready
    QVERIFY(!title->isVisible());
    QVERIFY(art->isVisible());
    // Crop scales the 4 x 4 picture by the larger ratio, 160 / 4 = 40, to 160 x 160 and cuts 20
    // pixels off the left and right.
    QCOMPARE(art->property("fillMode").toInt(), 2); // Image.PreserveAspectCrop
    QTRY_COMPARE(w.grab().pixelColor(60, 80), QColor(Qt::red));
    // The corner tells crop from fit: a fitted picture would be 120 x 120, with bands of 20 pixels
    // above and below it, and this point would show the background.
    QTRY_COMPARE(w.grab().pixelColor(1, 1), QColor(Qt::red));
    // Back to no art: the title again.
    w.subject()->setProperty("imageUrl", QString());
    QTRY_VERIFY(title->isVisible());
    w.engine().setNetworkAccessManagerFactory(nullptr);
}

void TestControls::coverTitleIsPlainAndClipped()
{
    QmlWindow w;
    // The cover is placed away from the window's edges so that text spilling out of it would be
    // seen. The tags in the title must appear as plain characters; read as rich text, the img tag
    // could trigger a download.
    QVERIFY(
        w.loadItem(u"Item"_qs, { 400, 400 },
                   u"  Cover { objectName: \"cover\"; x: 100; y: 100; width: 42; height: 56;"
                   " appId: 0; title: \"<b>A very long title</b> <img src='https://x.test/t.png'>"
                   " that never ends in a small cover\" }"_qs));
    QVERIFY(w.show());
    auto *cover = w.item(u"cover"_qs);
    auto *title = w.item(u"coverTitle"_qs);
    QCOMPARE(title->property("textFormat").toInt(), int(Qt::PlainText));
    QVERIFY(cover->clip());
    // Nothing of the title is drawn outside the cover: the window around it stays the base.
    const QImage shot = w.grab();
    const QColor base(u"#211A26"_qs);
    // The cover spans x 100 to 142 and y 100 to 156. The samples run two pixels above and about
    // two below it, and past both sides, where a title too tall for the cover would spill out.
    for (int x = 90; x < 160; x += 3) {
        QCOMPARE(shot.pixelColor(x, 98), base);
        QCOMPARE(shot.pixelColor(x, 158), base);
    }
}

QL_QML_TEST_MAIN(TestControls)
#include "tst_controls.moc"
