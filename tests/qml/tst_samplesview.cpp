/*
 * Checks the samples page and its create dialog against the fake samples object in QmlFakes, which
 * is shared by the whole process and so is reset before each run. A case writes the fake's fields,
 * emits the matching change signal by hand, loads the page, and reads texts, colours and enabled
 * states by object name. Calls the page makes travel the other way, into the fake's log, where the
 * cases count them and compare their arguments. Dialog cases keep a fixed order: load, show the
 * window, open the dialog, wait until it is open, then look at its fields or edit them.
 */
#include "tests/support/qmlharness.h"
#include "tests/support/viewprobe.h"

#include <QApplication>
#include <QTest>

using namespace ql::test;

namespace {

QVariantMap sample(qlonglong appId, std::initializer_list<std::pair<QString, QVariant>> set = {})
{
    // The lines are listed with 1.5 first but 1.4 suggested, so a check can tell the suggested
    // line from the first eligible one.
    QVariantMap row { { u"appId"_qs, appId },
                      { u"title"_qs, u"Sample %1"_qs.arg(appId) },
                      { u"summary"_qs, u"A <b>sample</b>"_qs },
                      { u"minEngine"_qs, QString() },
                      { u"cover"_qs, QString() },
                      { u"version"_qs, u"2.0"_qs },
                      { u"size"_qs, 4096 },
                      { u"downloaded"_qs, false },
                      { u"downloadedVersion"_qs, QString() },
                      { u"updateAvailable"_qs, false },
                      { u"queued"_qs, false },
                      { u"creating"_qs, false },
                      { u"eligibleLines"_qs, QStringList { u"1.5"_qs, u"1.4"_qs } },
                      { u"suggestedLine"_qs, u"1.4"_qs },
                      { u"installLine"_qs, QString() },
                      { u"defaultName"_qs, u"Sample"_qs } };
    // Runs after the defaults, and insert replaces the value of an existing key, so the caller's
    // value wins. A misspelt key would add a new entry and leave the default in force without an
    // error.
    for (const auto &[key, value] : set)
        row.insert(key, value);
    return row;
}

// Replaces the whole list and then announces it. The order matters: handlers of samplesChanged
// read the rows during the emit, so they must already be the new ones. It works before the page is
// loaded and also while one is showing, as selectionFallsBack needs.
void setSamples(const QVariantList &rows)
{
    auto &samples = QmlFakes::instance().samples;
    samples.m_samples = rows;
    emit samples.samplesChanged();
}

} // namespace

// Cases share nothing through members; each keeps its QmlWindow as a local, so the page is gone
// before the next init touches the fakes.
class TestSamplesView : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each data row as well as before each plain case, so a flag such as
    // m_busy or an old log entry cannot leak into the next row.
    void init() { QmlFakes::instance().reset(); }

    void emptyCatalogue_data();
    void emptyCatalogue();
    void statusAndButtons_data();
    void statusAndButtons();
    void selectionFallsBack();
    void openCreateFillsTheDialog();
    void createMessages_data();
    void createMessages();
    void createWaitsForABusyBackEnd();
    void openCreateForUnknownId();
};

// Returns null when loading fails, so callers verify the result before using it. The item is
// reached through w and is used only while w is in scope.
static QQuickItem *loadView(QmlWindow &w)
{
    if (!w.loadItem(u"SamplesView"_qs, { 1200, 800 }))
        return nullptr;
    return w.subject();
}

void TestSamplesView::emptyCatalogue_data()
{
    QTest::addColumn<bool>("loading");
    QTest::addColumn<QString>("title");
    QTest::addRow("loading") << true << "Looking for samples";
    QTest::addRow("loaded") << false << "No samples yet";
}

void TestSamplesView::emptyCatalogue()
{
    QFETCH(bool, loading);
    QFETCH(QString, title);
    // The loading flag is set before the page exists, so the first evaluation of its bindings
    // already sees it.
    auto &samples = QmlFakes::instance().samples;
    samples.m_loading = loading;
    emit samples.samplesChanged();
    QmlWindow w;
    QQuickItem *view = loadView(w);
    QVERIFY(view);
    // Loading the page asks for the catalogue exactly once, also when a load is already running.
    QCOMPARE(samples.log.count(u"refresh"_qs), 1);
    QCOMPARE(textOf(view, u"samplesCount"_qs), u"0 samples"_qs);
    QCOMPARE(findShown(view, u"emptyTitle"_qs)->property("text").toString(), title);
    // The hint belongs to a catalogue known to be empty; while loading is true it must be absent.
    QCOMPARE(findShown(view, u"emptyHint"_qs) != nullptr, !loading);
    QVERIFY(!findShown(view, u"sampleGrid"_qs));
    QVERIFY(!findShown(view, u"sampleDetail"_qs));
    QVERIFY(findShown(view, u"samplesNote"_qs));
}

// Each row gives the expected status line, whether it is teal, the facts line and the buttons.
// Buttons are listed in the order the test looks them up, and "-off" after a text means shown but
// disabled.
void TestSamplesView::statusAndButtons_data()
{
    QTest::addColumn<QVariantMap>("row");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("teal");
    QTest::addColumn<QString>("facts");
    QTest::addColumn<QStringList>("buttons");

    QTest::addRow("not downloaded")
        << sample(1) << "4096 B" << false << "Version 2.0   4096 B   Opens in any QuorEngine"
        << QStringList { u"Create project"_qs, u"Download"_qs };
    QTest::addRow("downloaded") << sample(
        1, { { u"downloaded"_qs, true }, { u"downloadedVersion"_qs, u"2.0"_qs } })
                                << "Downloaded" << false
                                << "Version 2.0   4096 B   Opens in any QuorEngine   Downloaded"
                                << QStringList { u"Create project"_qs, u"Remove download"_qs };
    QTest::addRow("update out") << sample(1,
                                          { { u"downloaded"_qs, true },
                                            { u"downloadedVersion"_qs, u"1.0"_qs },
                                            { u"updateAvailable"_qs, true } })
                                << "Downloaded 1.0, 2.0 is out" << true
                                << "Version 2.0   4096 B   Opens in any QuorEngine   Downloaded 1.0"
                                << QStringList { u"Create project"_qs, u"Update download"_qs,
                                                 u"Remove download"_qs };
    // Being queued replaces the size in the status and takes the download button away, while a
    // project can still be asked for.
    QTest::addRow("queued") << sample(1, { { u"queued"_qs, true } }) << "In downloads" << true
                            << "Version 2.0   4096 B   Opens in any QuorEngine"
                            << QStringList { u"Create project"_qs };
    // With creating set as well, the create button stays visible but is disabled, so the same
    // project cannot be asked for twice.
    QTest::addRow("waiting to create")
        << sample(1, { { u"queued"_qs, true }, { u"creating"_qs, true } })
        << "Downloading, then creating your project" << true
        << "Version 2.0   4096 B   Opens in any QuorEngine"
        << QStringList { u"Create project-off"_qs };
    // The engine requirement outranks the download state in the status line, though the row is
    // both downloaded and out of date. The downloaded version is left at its empty default, which
    // is why the expected facts end in "Downloaded " with a trailing space.
    QTest::addRow("needs a newer line, one offered")
        << sample(1,
                  { { u"minEngine"_qs, u"2.0"_qs },
                    { u"eligibleLines"_qs, QStringList {} },
                    { u"installLine"_qs, u"2.1"_qs },
                    { u"updateAvailable"_qs, true },
                    { u"downloaded"_qs, true } })
        << "Needs QuorEngine 2.0 or newer" << true
        << "Version 2.0   4096 B   Opens in QuorEngine 2.0 or newer   Downloaded "
        << QStringList { u"Install QuorEngine 2.1"_qs, u"Update download"_qs,
                         u"Remove download"_qs };
    // Without an installLine there is nothing to offer, so the status loses its teal and no
    // install button appears; the download stays possible.
    QTest::addRow("needs a newer line, none offered")
        << sample(1, { { u"minEngine"_qs, u"2.0"_qs }, { u"eligibleLines"_qs, QStringList {} } })
        << "Needs QuorEngine 2.0 or newer" << false
        << "Version 2.0   4096 B   Opens in QuorEngine 2.0 or newer"
        << QStringList { u"Download"_qs };
}

void TestSamplesView::statusAndButtons()
{
    QFETCH(QVariantMap, row);
    QFETCH(QString, status);
    QFETCH(bool, teal);
    QFETCH(QString, facts);
    QFETCH(QStringList, buttons);
    setSamples({ row });
    QmlWindow w;
    QQuickItem *view = loadView(w);
    QVERIFY(view);
    QCOMPARE(textOf(view, u"samplesCount"_qs), u"1 sample"_qs);
    QTRY_VERIFY(findShown(view, u"sampleStatus"_qs));
    QQuickItem *line = findShown(view, u"sampleStatus"_qs);
    QCOMPARE(line->property("text").toString(), status);
    // Comparing two booleans checks both directions: teal when expected, and some other colour
    // when not.
    QCOMPARE(line->property("color").value<QColor>() == QColor(u"#22B8A7"_qs), teal);
    QCOMPARE(textOf(view, u"sampleFacts"_qs), facts);
    QStringList shown;
    // The order of this list, not the place on screen, decides the order in shown. For the row
    // waiting to create, only createProject is found and it is disabled, giving "Create
    // project-off".
    for (const char *name : { "createProject", "installLine", "downloadSample", "removeSample" }) {
        if (QQuickItem *b = findShown(view, QString::fromLatin1(name)))
            shown << b->property("text").toString() + (b->isEnabled() ? QString() : u"-off"_qs);
    }
    QCOMPARE(shown, buttons);
}

// With no choice made the first row is selected, and the same happens when the chosen row leaves
// the list: id 2 is selected, the list shrinks to id 1, and the selection is 1 again.
void TestSamplesView::selectionFallsBack()
{
    setSamples({ sample(1), sample(2) });
    QmlWindow w;
    QQuickItem *view = loadView(w);
    QVERIFY(view);
    QCOMPARE(view->property("selected").toMap().value(u"appId"_qs).toLongLong(), 1);
    view->setProperty("selectedId", 2);
    QCOMPARE(view->property("selected").toMap().value(u"appId"_qs).toLongLong(), 2);
    setSamples({ sample(1) });
    QCOMPARE(view->property("selected").toMap().value(u"appId"_qs).toLongLong(), 1);
}

void TestSamplesView::openCreateFillsTheDialog()
{
    const QVariantMap row = sample(7, { { u"suggestedLine"_qs, u"9.9"_qs } });
    setSamples({ sample(1), row });
    QmlWindow w;
    QQuickItem *view = loadView(w);
    QVERIFY(view);
    QVERIFY(w.show());
    callQml(view, "openCreate", { row });
    QObject *dialog = w.find(u"createDialog"_qs);
    // A Qt Quick popup reports opened once its enter transition has finished, so this has to be
    // waited for.
    QTRY_VERIFY(dialog->property("opened").toBool());
    // Opening the dialog for a row also selects it: without this the page would still be on sample
    // 1.
    QCOMPARE(view->property("selectedId").toLongLong(), 7);
    QCOMPARE(dialog->property("title").toString(), u"New project from Sample 7"_qs);
    QObject *name = w.find(u"nameField"_qs);
    QCOMPARE(name->property("text").toString(), u"Sample"_qs);
    // The proposed name is fully selected, so typing replaces it.
    QCOMPARE(name->property("selectedText").toString(), u"Sample"_qs);
    QCOMPARE(w.find(u"folderField"_qs)->property("text").toString(),
             QmlFakes::instance().samples.defaultLocation());
    // A suggested line the sample cannot open in gives way to the first eligible one.
    QCOMPARE(w.find(u"versionBox"_qs)->property("currentText").toString(), u"1.5"_qs);
}

void TestSamplesView::createMessages_data()
{
    QTest::addColumn<QVariantMap>("row");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("danger");
    QTest::addColumn<bool>("canCreate");

    const QVariantMap ready = sample(3, { { u"downloaded"_qs, true } });
    QTest::addRow("goes in the folder") << ready << "Game"
                                        << "/home/p"
                                        << "The project goes in /home/p/Game." << false << true;
    QTest::addRow("one separator when the folder ends in one")
        << ready << "Game"
        << "/home/p/"
        << "The project goes in /home/p/Game." << false << true;
    // A sample that is not on disk changes the message from the destination to the coming
    // download, without blocking creation.
    QTest::addRow("downloads first")
        << sample(3) << "Game"
        << "/home/p"
        << "QuorLaunch downloads the sample (4096 B) first." << false << true;
    // An outdated copy counts as not ready: downloaded is true, yet the download message appears.
    QTest::addRow("update out downloads first")
        << sample(3, { { u"downloaded"_qs, true }, { u"updateAvailable"_qs, true } }) << "Game"
        << "/home/p"
        << "QuorLaunch downloads the sample (4096 B) first." << false << true;
    QTest::addRow("no name") << ready << ""
                             << "/home/p"
                             << "Name the project." << true << false;
    // Blanks alone count as no folder.
    QTest::addRow("no folder") << ready << "Game"
                               << "   "
                               << "Choose where to put it." << true << false;
    QTest::addRow("relative folder") << ready << "Game"
                                     << "projects"
                                     << "Choose where to put it." << true << false;
    // Device names match whatever their case, as "Con" and "lpt0" show, and the message repeats
    // the name as typed.
    QTest::addRow("device name") << ready << "Con"
                                 << "/home/p"
                                 << "Con is a name Windows keeps for devices. Choose another name."
                                 << true << false;
    QTest::addRow("COM0") << ready << "COM0"
                          << "/home/p"
                          << "COM0 is a name Windows keeps for devices. Choose another name."
                          << true << false;
    QTest::addRow("lpt0") << ready << "lpt0"
                          << "/home/p"
                          << "lpt0 is a name Windows keeps for devices. Choose another name."
                          << true << false;
    // A dot is no part of a project name, so a device name with an extension fails before.
    QTest::addRow("device name with an extension")
        << ready << "lpt1.x"
        << "/home/p"
        << "Use letters, digits, _ and -, starting with a letter." << true << false;
    // The whole text must fit the naming rule; a valid name followed by a line feed is refused.
    QTest::addRow("trailing line feed")
        << ready << "Game\n"
        << "/home/p"
        << "Use letters, digits, _ and -, starting with a letter." << true << false;
    // The device check compares the full name, not its beginning, so "Console" passes although it
    // starts with "Con".
    QTest::addRow("a name that only starts like a device")
        << ready << "Console"
        << "/home/p"
        << "The project goes in /home/p/Console." << false << true;
}

void TestSamplesView::createMessages()
{
    QFETCH(QVariantMap, row);
    QFETCH(QString, name);
    QFETCH(QString, folder);
    QFETCH(QString, message);
    QFETCH(bool, danger);
    QFETCH(bool, canCreate);
    auto &samples = QmlFakes::instance().samples;
    setSamples({ row });
    QmlWindow w;
    QQuickItem *view = loadView(w);
    QVERIFY(view);
    QVERIFY(w.show());
    callQml(view, "openCreate", { row });
    QObject *dialog = w.find(u"createDialog"_qs);
    QTRY_VERIFY(dialog->property("opened").toBool());
    // Set after opening, because opening fills both fields with defaults that would overwrite
    // these values.
    w.find(u"nameField"_qs)->setProperty("text", name);
    w.find(u"folderField"_qs)->setProperty("text", folder);
    QObject *line = w.find(u"createMessage"_qs);
    QCOMPARE(line->property("text").toString(), message);
    QCOMPARE(line->property("color").value<QColor>() == QColor(u"#FF8A7A"_qs), danger);
    auto *create = qobject_cast<QQuickItem *>(w.find(u"create"_qs));
    QCOMPARE(create->isEnabled(), canCreate);
    // Enter in the name field acts as "Create" exactly when it may.
    samples.log.clear();
    // Emits the field's accepted signal directly, so the result does not depend on keyboard focus.
    QVERIFY(QMetaObject::invokeMethod(w.find(u"nameField"_qs), "accepted"));
    QCOMPARE(samples.log.count(u"create"_qs), canCreate ? 1 : 0);
    if (canCreate) {
        // The call carries the id, the name and folder as entered, and the line. A folder of
        // "/home/p/" keeps its final separator here, although the message shows a single one. The
        // line is 1.4, the suggested one, not 1.5, the first eligible.
        QCOMPARE(samples.log.last(u"create"_qs), (QVariantList { 3, name, folder, u"1.4"_qs }));
        QTRY_VERIFY(!dialog->property("opened").toBool());
    }
}

// While the back end is busy its text takes the place of the sample count and creation is blocked
// on the page and in the dialog. The row itself is ready, so being busy is the sole reason for the
// block.
void TestSamplesView::createWaitsForABusyBackEnd()
{
    auto &samples = QmlFakes::instance().samples;
    const QVariantMap row = sample(3, { { u"downloaded"_qs, true } });
    setSamples({ row });
    samples.m_busy = true;
    samples.m_busyText = u"Creating Other"_qs;
    emit samples.busyChanged();
    QmlWindow w;
    QQuickItem *view = loadView(w);
    QVERIFY(view);
    QCOMPARE(textOf(view, u"samplesCount"_qs), u"Creating Other"_qs);
    QVERIFY(!findShown(view, u"createProject"_qs)->isEnabled());
    QVERIFY(w.show());
    callQml(view, "openCreate", { row });
    QObject *dialog = w.find(u"createDialog"_qs);
    QTRY_VERIFY(dialog->property("opened").toBool());
    auto *create = qobject_cast<QQuickItem *>(w.find(u"create"_qs));
    QVERIFY(!create->isEnabled());
    samples.log.clear();
    QVERIFY(QMetaObject::invokeMethod(w.find(u"nameField"_qs), "accepted"));
    QCOMPARE(samples.log.count(u"create"_qs), 0);
    // A refused Enter leaves the dialog open, so what was entered is not lost.
    QVERIFY(dialog->property("opened").toBool());
    samples.m_busy = false;
    emit samples.busyChanged();
    // Checked without waiting: the button must follow busyChanged within the emit.
    QVERIFY(create->isEnabled());
}

// The id arrives as text. "99" is a number without a row and "abc" is no number; both return false
// and leave the dialog closed, while "3" finds the row whose appId is the number 3.
void TestSamplesView::openCreateForUnknownId()
{
    setSamples({ sample(3) });
    QmlWindow w;
    QQuickItem *view = loadView(w);
    QVERIFY(view);
    QCOMPARE(callQml(view, "openCreateFor", { u"99"_qs }).toBool(), false);
    QCOMPARE(callQml(view, "openCreateFor", { u"abc"_qs }).toBool(), false);
    // Checked before the successful call, which would open the dialog.
    QCOMPARE(w.find(u"createDialog"_qs)->property("opened").toBool(), false);
    QCOMPARE(callQml(view, "openCreateFor", { u"3"_qs }).toBool(), true);
}

QL_QML_TEST_MAIN(TestSamplesView)
#include "tst_samplesview.moc"
