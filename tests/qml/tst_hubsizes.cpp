// The sizes the engine hub draws at, read from items laid out in a real offscreen window: widths,
// font sizes and the spaces between a card's parts, the uninstall dialog and the version panel.

#include "tests/support/qmlharness.h"
#include "tests/support/viewprobe.h"

#include <QApplication>
#include <QTest>
#include <cmath>

using namespace ql::test;

namespace {

void fillVersions()
{
    auto &fakes = QmlFakes::instance();
    fakes.engine.setLines({ engineLineRow(u"1.4"_qs,
                                          { { u"available"_qs, true },
                                            { u"installed"_qs, true },
                                            { u"installedVersion"_qs, u"1.4.2"_qs },
                                            { u"size"_qs, 4096 } }) });
    fakes.learn.m_releases = { rowOf({ { u"line"_qs, u"1.4"_qs },
                                       { u"version"_qs, u"1.4.2"_qs },
                                       { u"title"_qs, u"Lighting"_qs },
                                       { u"date"_qs, u"2026-11-02"_qs },
                                       { u"summary"_qs, u"Faster bakes"_qs },
                                       { u"highlights"_qs, QStringList { u"Baking"_qs } },
                                       { u"url"_qs, QString() } }) };
    // The release list is assigned straight to a field, which tells nobody, so the signal has to
    // be emitted by hand after it. The other fillers below follow the same order: assign first,
    // emit last.
    emit fakes.learn.changed();
}

// Feeds the SamplesView probes. The cover is left empty because the fallback probes read the title
// drawn in place of a picture.
void fillSamples()
{
    auto &samples = QmlFakes::instance().samples;
    // Builds a full row in which only the id and the title vary; the title doubles as the default
    // project name.
    const auto sample = [](qlonglong appId, const QString &title) {
        return QVariantMap { { u"appId"_qs, appId },
                             { u"title"_qs, title },
                             { u"summary"_qs, u"A sample to learn from"_qs },
                             { u"minEngine"_qs, u"1.4"_qs },
                             { u"cover"_qs, QString() },
                             { u"version"_qs, u"2.0"_qs },
                             { u"size"_qs, 4096 },
                             { u"downloaded"_qs, false },
                             { u"downloadedVersion"_qs, QString() },
                             { u"updateAvailable"_qs, false },
                             { u"queued"_qs, false },
                             { u"creating"_qs, false },
                             { u"eligibleLines"_qs, QStringList { u"1.4"_qs } },
                             { u"suggestedLine"_qs, u"1.4"_qs },
                             { u"installLine"_qs, QString() },
                             { u"defaultName"_qs, title } };
    };
    // The shooter comes first and has the longer title, 16 characters against 13. The probe that
    // checks whether the title fits its tile compares the text with this one, so renaming or
    // reordering the samples affects it.
    samples.m_samples = { sample(10, u"Top-Down Shooter"_qs), sample(11, u"3D Platformer"_qs) };
    emit samples.samplesChanged();
}

// Feeds the AssetsView probes with one pack. Its title is compared word for word by the probe for
// the fallback font.
void fillPacks()
{
    auto &packs = QmlFakes::instance().packs;
    packs.m_packs = { rowOf({ { u"appId"_qs, 20 },
                              { u"title"_qs, u"Forest Kit"_qs },
                              { u"summary"_qs, u"Trees and rocks"_qs },
                              { u"developer"_qs, u"Quor Studio"_qs },
                              { u"category"_qs, u"Models"_qs },
                              { u"cover"_qs, QString() },
                              { u"screenshots"_qs, QStringList {} },
                              { u"version"_qs, u"1.1.0"_qs },
                              { u"size"_qs, 512 },
                              { u"license"_qs, u"cc0-1.0"_qs },
                              { u"minEngine"_qs, QString() },
                              { u"projects"_qs, QVariantList {} } }) };
    // The same category the pack above carries, so the two lists agree.
    packs.m_categories = { u"Models"_qs };
    emit packs.packsChanged();
}

// Feeds the ProjectsView probes. The name matters: with no thumbnail the card falls back to
// letters, and the font probe expects "HA" for "Harbor".
void fillProjects()
{
    auto &projects = QmlFakes::instance().projects;
    projects.m_projects = { rowOf({ { u"path"_qs, u"/p/Harbor/Harbor.quorproj"_qs },
                                    { u"dir"_qs, u"/p/Harbor"_qs },
                                    { u"name"_qs, u"Harbor"_qs },
                                    { u"engineVersion"_qs, u"1.4.0"_qs },
                                    { u"line"_qs, u"1.4"_qs },
                                    { u"thumbnail"_qs, QString() },
                                    { u"modified"_qs, u"today"_qs },
                                    { u"valid"_qs, true },
                                    { u"status"_qs, u"ready"_qs },
                                    { u"openLine"_qs, u"1.4"_qs },
                                    { u"upgradeTo"_qs, QStringList {} } }) };
    emit projects.projectsChanged();
}

// Puts an item's rectangle into scene coordinates, so that items with different parents can be
// subtracted from each other. A null item gives an empty rectangle at the origin, which lets
// callers pass a parentItem() that may be null.
QRectF sceneRect(const QQuickItem *item)
{
    if (!item)
        return {};
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}

// The vertical spaces of the first card of a grid: from the tile down to its first text, then
// between each pair of texts that follow (the texts are the visible children of the column
// that holds the status line). The layout puts each item on a whole pixel, so below a tile of a
// fractional height a space grows by less than a pixel: the spaces are read in whole pixels.
QList<qreal> cardGaps(QQuickItem *grid, const QString &statusName)
{
    // The status line is the way into the card: its siblings are the texts, and one of its
    // ancestors is the card itself. An empty list is returned whenever a part is not found, and it
    // then fails against the expected sizes.
    QQuickItem *status = findShown(grid, statusName);
    if (!status)
        return {};
    // Climbs to the nearest ancestor that has an imageItem property, which is how a card is
    // recognised. Reading a property an item lacks gives an invalid QVariant. If no ancestor has
    // it, the loop ends with card at null and the image list below stays empty.
    QQuickItem *card = status;
    while (card && !card->property("imageItem").isValid())
        card = card->parentItem();
    const QList<QQuickItem *> images
        = card ? findAll(card, u"cardImage"_qs) : QList<QQuickItem *> {};
    if (images.isEmpty())
        return {};
    // The gap is measured from the tile that holds the picture, not from the picture, whose own
    // size may differ from the tile's.
    QQuickItem *tile = images.first()->parentItem();
    QList<QQuickItem *> texts;
    // Child order is taken as the order from top to bottom. Hidden children are left out, since a
    // column gives them no room and a gap measured to one would mean nothing.
    for (QQuickItem *child : status->parentItem()->childItems()) {
        if (child->isVisible())
            texts.append(child);
    }
    if (texts.isEmpty())
        return {};
    // Rounds down to whole pixels after adding 0.01 against floating point noise. A tile ending at
    // 168.75 with a text at 174 leaves 5.25, read as 5; a gap of 4.995 becomes 5.005 and is read
    // as 5 too, while 4.9 stays 4.
    const auto space = [](const QQuickItem *above, const QQuickItem *below) {
        return std::floor(sceneRect(below).top() - sceneRect(above).bottom() + 0.01);
    };
    // The first entry is tile to text and the rest are text to text, so n visible texts give n
    // gaps. The length of the list therefore also checks how many texts the card shows.
    QList<qreal> gaps { space(tile, texts.first()) };
    for (qsizetype i = 1; i < texts.size(); ++i)
        gaps.append(space(texts.at(i - 1), texts.at(i)));
    return gaps;
}

} // namespace

// One data driven test: each row of sizes_data() loads a component afresh and takes a single
// measurement in sizes(), so a failure names one size.
class TestHubSizes : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each data row. The fakes are one shared instance, so a row must
    // not start with what the row before it left there.
    void init() { QmlFakes::instance().reset(); }

    void sizes_data();
    void sizes();
};

// The probe name picks the branch in sizes(), and a name starting with "uninstall" also opens the
// dialog first. A new probe needs a branch there: without one nothing is measured, and the empty
// list fails against the expected sizes.
void TestHubSizes::sizes_data()
{
    // The component loaded, how wide, what is measured, and the sizes expected (one per space
    // for a card's spaces).
    QTest::addColumn<QString>("component");
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("probe");
    QTest::addColumn<QList<qreal>>("expected");

    using L = QList<qreal>;
    QTest::addRow("uninstall body is 380 wide")
        << "EnginePage" << 1240 << "uninstallBodyWidth" << L { 380 };
    // Yes or no answers use the same list of numbers as the sizes: 1 for true, 0 for false.
    QTest::addRow("uninstall body wraps onto more than one line")
        << "EnginePage" << 1240 << "uninstallBodyWraps" << L { 1 };
    // The paddings are subtracted before the comparison, so the number is that of the body, 380,
    // and not the outer width of the dialog.
    QTest::addRow("uninstall dialog is as wide as its body and paddings")
        << "EnginePage" << 1240 << "uninstallDialogWidth" << L { 380 };
    QTest::addRow("uninstall body in 15 px")
        << "EnginePage" << 1240 << "uninstallBodyFont" << L { 15 };
    QTest::addRow("uninstall title in 22 px")
        << "EnginePage" << 1240 << "uninstallTitleFont" << L { 22 };
    QTest::addRow("panel heading in 44 px")
        << "EnginePage" << 1240 << "panelHeadingFont" << L { 44 };
    QTest::addRow("panel facts in 15 px") << "EnginePage" << 1240 << "panelFactsFont" << L { 15 };
    QTest::addRow("panel heading and facts 6 px apart")
        << "EnginePage" << 1240 << "headingToFacts" << L { 6 };
    // 18 is the 12 px margin plus the same 6 px spacing that separates heading and facts in the
    // row above.
    QTest::addRow("actions 12 px margin plus spacing below the facts")
        << "EnginePage" << 1240 << "factsToActions" << L { 18 };
    QTest::addRow("panel 28 px right of the list column")
        << "EnginePage" << 1240 << "panelLeftMargin" << L { 28 };
    // The exact limit is expected, so the window has to be wide enough for the limit to be
    // reached. The same holds for the 720 px of the release notes.
    QTest::addRow("patch note at most 640 wide")
        << "EnginePage" << 1240 << "patchNoteWidth" << L { 640 };
    QTest::addRow("release notes at most 720 wide")
        << "EnginePage" << 1240 << "notesWidth" << L { 720 };
    // 26 is the 20 px margin plus the 6 px spacing of the column.
    QTest::addRow("release notes 20 px margin plus spacing below the patch note")
        << "EnginePage" << 1240 << "notesBelowPatchNote" << L { 26 };
    QTest::addRow("notes title at the top of the release notes")
        << "EnginePage" << 1240 << "notesTitleAtTop" << L { 0 };
    QTest::addRow("sample fallback title in 26 px")
        << "SamplesView" << 1240 << "sampleFallbackFont" << L { 26 };
    // Three columns of cells a little over 300 wide, near the narrowest tiles the grid draws.
    QTest::addRow("sample fallback title fits its tile")
        << "SamplesView" << 1000 << "sampleFallbackFits" << L { 1 };
    // Three gaps stand for three visible texts: tile to first, first to second, second to third.
    // The project cards further down have two.
    QTest::addRow("sample card texts 5 px apart")
        << "SamplesView" << 1240 << "sampleGaps" << L { 5, 5, 5 };
    QTest::addRow("pack fallback title in 22 px")
        << "AssetsView" << 1240 << "packFallbackFont" << L { 22 };
    // The 20 px are the tile's width less the title's, so they cover both sides together.
    QTest::addRow("pack fallback title 20 px narrower than its tile")
        << "AssetsView" << 1240 << "packFallbackInset" << L { 20 };
    QTest::addRow("pack card texts 4 px apart")
        << "AssetsView" << 1240 << "packGaps" << L { 4, 4, 4 };
    QTest::addRow("project fallback letters in 36 px")
        << "ProjectsView" << 1240 << "projectFallbackFont" << L { 36 };
    QTest::addRow("project card texts 6 px apart")
        << "ProjectsView" << 1240 << "projectGaps" << L { 6, 6 };
}

void TestHubSizes::sizes()
{
    QFETCH(QString, component);
    QFETCH(int, width);
    QFETCH(QString, probe);
    QFETCH(QList<qreal>, expected);

    // Every fake is filled whichever component the row loads, and before loading, so that the view
    // finds its data when it is created.
    fillVersions();
    fillSamples();
    fillPacks();
    fillProjects();
    QmlWindow w;
    QVERIFY(w.loadItem(component, { width, 720 }));
    QVERIFY(w.show());
    QQuickItem *root = w.subject();
    // What the window shows has been laid out.
    w.grab();

    // Every item a probe reads; one that is not shown is reported by name, and a stand-in keeps
    // the probe from reading through a null.
    QStringList missing;
    // It lives in this function rather than in the lambda, so the pointer need() returns stays
    // valid until the last comparison. It has no size, parent or children, and reading a property
    // it lacks gives an invalid QVariant instead of a crash.
    QQuickItem standIn;
    const auto need = [&](QQuickItem *under, const QString &name) -> QQuickItem * {
        if (QQuickItem *found = findShown(under, name))
            return found;
        missing.append(name);
        return &standIn;
    };
    QList<qreal> measured;
    if (probe.startsWith(u"uninstall"_qs)) {
        // The dialog parts can be measured only once it is open, so the uninstall probes share
        // this opening sequence.
        w.click(need(root, u"uninstallAction"_qs));
        QObject *dialog = w.find(u"confirmUninstall"_qs);
        QVERIFY(dialog);
        // A popup reports opened only when its enter transition has finished; measuring earlier
        // could catch it in the middle of the animation.
        QTRY_VERIFY(dialog->property("opened").toBool());
        // The first grab came before the dialog was open, so its contents need a layout pass of
        // their own.
        w.grab();
        // The body is an item and can be measured directly. The dialog is a popup, which is not a
        // QQuickItem, so its width, paddings and header are read as properties.
        auto *body = qobject_cast<QQuickItem *>(w.find(u"confirmUninstallBody"_qs));
        QVERIFY(body);
        if (probe == u"uninstallBodyWidth")
            measured = { body->width() };
        else if (probe == u"uninstallBodyWraps")
            measured = { body->property("lineCount").toInt() > 1 ? 1.0 : 0.0 };
        else if (probe == u"uninstallDialogWidth")
            measured
                = { dialog->property("width").toReal() - dialog->property("leftPadding").toReal()
                    - dialog->property("rightPadding").toReal() };
        else if (probe == u"uninstallBodyFont")
            measured = { qreal(body->property("font").value<QFont>().pixelSize()) };
        else if (probe == u"uninstallTitleFont")
            measured = { qreal(qvariant_cast<QQuickItem *>(dialog->property("header"))
                                   ->property("font")
                                   .value<QFont>()
                                   .pixelSize()) };
    } else if (probe == u"panelHeadingFont") {
        measured = { qreal(
            need(root, u"panelHeading"_qs)->property("font").value<QFont>().pixelSize()) };
    } else if (probe == u"panelFactsFont") {
        measured
            = { qreal(need(root, u"panelFacts"_qs)->property("font").value<QFont>().pixelSize()) };
    } else if (probe == u"headingToFacts") {
        // Vertical distances are the top of the lower item less the bottom of the upper one, so an
        // overlap would come out negative.
        measured = { sceneRect(need(root, u"panelFacts"_qs)).top()
                     - sceneRect(need(root, u"panelHeading"_qs)).bottom() };
    } else if (probe == u"factsToActions") {
        measured = { sceneRect(need(root, u"actions"_qs)).top()
                     - sceneRect(need(root, u"panelFacts"_qs)).bottom() };
    } else if (probe == u"panelLeftMargin") {
        const QQuickItem *list = need(root, u"lineList"_qs);
        // The horizontal counterpart: left edge of the panel less right edge of the list.
        measured = { sceneRect(need(root, u"versionPanel"_qs)).left() - sceneRect(list).right() };
    } else if (probe == u"patchNoteWidth") {
        measured = { need(root, u"patchNote"_qs)->width() };
    } else if (probe == u"notesWidth") {
        measured = { need(root, u"versionNotes"_qs)->width() };
    } else if (probe == u"notesBelowPatchNote") {
        measured = { sceneRect(need(root, u"versionNotes"_qs)).top()
                     - sceneRect(need(root, u"patchNote"_qs)).bottom() };
    } else if (probe == u"notesTitleAtTop") {
        // Both operands are top edges here, so the result is the offset of the title inside the
        // notes, expected to be 0.
        measured = { sceneRect(need(root, u"notesTitle"_qs)).top()
                     - sceneRect(need(root, u"versionNotes"_qs)).top() };
    } else if (probe == u"sampleFallbackFont") {
        measured = { qreal(need(need(root, u"sampleGrid"_qs), u"cardFallback"_qs)
                               ->property("font")
                               .value<QFont>()
                               .pixelSize()) };
    } else if (probe == u"sampleFallbackFits") {
        QQuickItem *fallback = need(need(root, u"sampleGrid"_qs), u"cardFallback"_qs);
        // Makes sure the card found is the one with the long title, since a shorter title would
        // prove less about the fit.
        QCOMPARE(fallback->property("text").toString(), u"Top-Down Shooter"_qs);
        const QRectF tile = sceneRect(fallback->parentItem());
        // Uses the implicit size, the room the text asks for, instead of the size it was given; an
        // item squeezed to the tile's width would otherwise always seem to fit. A text starting 10
        // px into a 300 px tile and asking for 295 ends at 305, and the probe gives 0.
        const QRectF text = fallback->mapRectToScene(
            QRectF(0, 0, fallback->implicitWidth(), fallback->implicitHeight()));
        measured = { tile.contains(text) ? 1.0 : 0.0 };
    } else if (probe == u"sampleGaps") {
        measured = cardGaps(need(root, u"sampleGrid"_qs), u"sampleStatus"_qs);
    } else if (probe == u"packFallbackFont") {
        // The pack card draws its own fallback over the tile.
        QQuickItem *title = need(need(root, u"packGrid"_qs), u"packFallback"_qs);
        QCOMPARE(title->property("text").toString(), u"Forest Kit"_qs);
        measured = { qreal(title->property("font").value<QFont>().pixelSize()) };
    } else if (probe == u"packFallbackInset") {
        QQuickItem *title = need(need(root, u"packGrid"_qs), u"packFallback"_qs);
        // If the title was not found, its parent is null and sceneRect() answers with an empty
        // rectangle, so the function gets as far as the check that names the missing item.
        measured = { sceneRect(title->parentItem()).width() - title->width() };
    } else if (probe == u"packGaps") {
        measured = cardGaps(need(root, u"packGrid"_qs), u"packStatus"_qs);
    } else if (probe == u"projectFallbackFont") {
        QQuickItem *fallback = need(need(root, u"projectGrid"_qs), u"cardFallback"_qs);
        // The first two letters of the project's name "Harbor", in capitals.
        QCOMPARE(fallback->property("text").toString(), u"HA"_qs);
        measured = { qreal(fallback->property("font").value<QFont>().pixelSize()) };
    } else if (probe == u"projectGaps") {
        measured = cardGaps(need(root, u"projectGrid"_qs), u"cardStatus"_qs);
    }
    // Comes before the size comparison so that a missing item is reported by name and not as a
    // puzzling wrong number.
    QVERIFY2(missing.isEmpty(), qPrintable(u"not shown: "_qs + missing.join(u", "_qs)));
    QCOMPARE(measured, expected);
}

QL_QML_TEST_MAIN(TestHubSizes)
#include "tst_hubsizes.moc"
