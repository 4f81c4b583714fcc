/*
 * Checks how an argument list becomes a start-up request, and how that request becomes the message
 * for the running instance. Both tests are table-driven: a data function pairs argument lists with
 * expected results, and the test function of the same name runs once per row. handOver passes its
 * arguments through parseCommandLine first, so a change in parsing can fail its rows too.
 */
#include "app/startuprequest.h"

#include <QStandardPaths>
#include <QTest>

// Reading the start-up request from the argument list, and the message a second start hands over.
class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void parse_data();
    void parse();
    void handOver_data();
    void handOver();
};

namespace {

const QString program = u"/opt/quorlaunch/quorlaunch"_qs;
// Expected category when no --show-assets was given.
const QString nullText;
// Empty but not null: --show-assets was given without naming a category.
const QString emptyText = QStringLiteral("");

} // namespace

// Rows stream their values in the order of the columns. quit and unregister are neighbours of the
// same type, as are minimized and healthCheck, so a swapped pair still compiles and shows up only
// as a failed comparison.
void TestCommandLine::parse_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("quit");
    QTest::addColumn<bool>("unregister");
    QTest::addColumn<QString>("projectPath");
    QTest::addColumn<QString>("assetCategory");
    QTest::addColumn<bool>("minimized");
    QTest::addColumn<bool>("healthCheck");

    const QString p = program;
    QTest::addRow("program only") << QStringList { p } << false << false << QString() << nullText
                                  << false << false;
    // Even the program name is missing here, so the parser may not assume a first element.
    QTest::addRow("empty list") << QStringList {} << false << false << QString() << nullText
                                << false << false;
    QTest::addRow("quit") << QStringList { p, u"--quit"_qs } << true << false << QString()
                          << nullText << false << false;
    // Quit does not clear the other flag: minimized is still reported as true.
    QTest::addRow("quit after other options")
        << QStringList { p, u"--minimized"_qs, u"--quit"_qs } << true << false << QString()
        << nullText << true << false;
    QTest::addRow("unregister") << QStringList { p, u"--unregister-file-types"_qs } << false << true
                                << QString() << nullText << false << false;
    // Unregister comes first in the list and is still reported as false, so the order of the two
    // does not matter.
    QTest::addRow("quit wins over unregister")
        << QStringList { p, u"--unregister-file-types"_qs, u"--quit"_qs } << true << false
        << QString() << nullText << false << false;
    QTest::addRow("options are case-sensitive")
        << QStringList { p,
                         u"--Quit"_qs,
                         u"--UNREGISTER-FILE-TYPES"_qs,
                         u"--Open-Project"_qs,
                         u"x"_qs,
                         u"--Show-Assets"_qs,
                         u"--MINIMIZED"_qs }
        << false << false << QString() << nullText << false << false;
    // The first element is skipped whatever it says. The path after it is then a plain unknown
    // argument, not the value of an option.
    QTest::addRow("program name is not an option")
        << QStringList { u"--open-project"_qs, u"x.quorproj"_qs } << false << false << QString()
        << nullText << false << false;
    QTest::addRow("program name is not quit") << QStringList { u"--quit"_qs } << false << false
                                              << QString() << nullText << false << false;

    QTest::addRow("open project, next argument")
        << QStringList { p, u"--open-project"_qs, u"C:/Games/My Game/game.quorproj"_qs } << false
        << false << u"C:/Games/My Game/game.quorproj"_qs << nullText << false << false;
    QTest::addRow("open project with =")
        << QStringList { p, u"--open-project=proj/a.quorproj"_qs } << false << false
        << u"proj/a.quorproj"_qs << nullText << false << false;
    // The value starts after the first "=", so the rest, "a=b.quorproj", is kept whole.
    QTest::addRow("open project with = keeps later =")
        << QStringList { p, u"--open-project=a=b.quorproj"_qs } << false << false
        << u"a=b.quorproj"_qs << nullText << false << false;
    QTest::addRow("open project as last argument is none")
        << QStringList { p, u"--open-project"_qs } << false << false << QString() << nullText
        << false << false;
    // The expected QString() would match an empty path as well as a null one, since parse checks
    // nullness for the category alone.
    QTest::addRow("open project = with nothing is none")
        << QStringList { p, u"--open-project="_qs } << false << false << QString() << nullText
        << false << false;
    // The argument after --open-project is taken as the path whatever it looks like, yet it is
    // still read as an option too: "--minimized" gives both the path and the flag.
    QTest::addRow("open project takes an option as its path")
        << QStringList { p, u"--open-project"_qs, u"--minimized"_qs } << false << false
        << u"--minimized"_qs << nullText << true << false;
    QTest::addRow("open project takes quit as its path, quit still found")
        << QStringList { p, u"--open-project"_qs, u"--quit"_qs } << true << false << u"--quit"_qs
        << nullText << false << false;
    QTest::addRow("first open project wins")
        << QStringList { p, u"--open-project=first"_qs, u"--open-project"_qs, u"second"_qs }
        << false << false << u"first"_qs << nullText << false << false;
    // The first occurrence settles the path even though it yields none; "second" is not used as a
    // substitute.
    QTest::addRow("first open project wins even when empty")
        << QStringList { p, u"--open-project="_qs, u"--open-project=second"_qs } << false << false
        << QString() << nullText << false << false;
    // Sharing a prefix is not enough: the name must end there or be followed directly by "=". The
    // "x" is therefore not taken as a path either.
    QTest::addRow("open project with other suffix is ignored")
        << QStringList { p, u"--open-projects"_qs, u"x"_qs, u"--open-projectx=y"_qs } << false
        << false << QString() << nullText << false << false;
    QTest::addRow("open project, non-ASCII path")
        << QStringList { p, u"--open-project"_qs, u"/home/zoë/Spiele/日本.quorproj"_qs } << false
        << false << u"/home/zoë/Spiele/日本.quorproj"_qs << nullText << false << false;

    QTest::addRow("show assets bare") << QStringList { p, u"--show-assets"_qs } << false << false
                                      << QString() << emptyText << false << false;
    // Unlike --open-project, the bare form does not take the next argument; a category has to be
    // joined with "=". Here "textures" is left over and ignored.
    QTest::addRow("show assets bare takes no value")
        << QStringList { p, u"--show-assets"_qs, u"textures"_qs } << false << false << QString()
        << emptyText << false << false;
    QTest::addRow("show assets = with nothing")
        << QStringList { p, u"--show-assets="_qs } << false << false << QString() << emptyText
        << false << false;
    QTest::addRow("show assets with category")
        << QStringList { p, u"--show-assets=textures"_qs } << false << false << QString()
        << u"textures"_qs << false << false;
    // The bare first occurrence already means an empty category, which must not be overwritten by
    // "audio".
    QTest::addRow("first show assets wins")
        << QStringList { p, u"--show-assets"_qs, u"--show-assets=audio"_qs } << false << false
        << QString() << emptyText << false << false;
    QTest::addRow("first show assets with category wins")
        << QStringList { p, u"--show-assets=audio"_qs, u"--show-assets=textures"_qs } << false
        << false << QString() << u"audio"_qs << false << false;
    // Parsing keeps both values; choosing between them is left to handOverMessage, as the row
    // "project wins over category" shows.
    QTest::addRow("project and category both kept")
        << QStringList { p, u"--show-assets=audio"_qs, u"--open-project=a.quorproj"_qs } << false
        << false << u"a.quorproj"_qs << u"audio"_qs << false << false;
    // One argument counts twice: whole as the path, and as an option that sets the category to
    // "audio".
    QTest::addRow("open project takes show assets as its path")
        << QStringList { p, u"--open-project"_qs, u"--show-assets=audio"_qs } << false << false
        << u"--show-assets=audio"_qs << u"audio"_qs << false << false;

    QTest::addRow("minimized") << QStringList { p, u"--minimized"_qs } << false << false
                               << QString() << nullText << true << false;
    QTest::addRow("health check") << QStringList { p, u"--health-check"_qs } << false << false
                                  << QString() << nullText << false << true;
    // A bare file name does not open a project, and "-quit" with a single dash is not the quit
    // option.
    QTest::addRow("unknown arguments ignored")
        << QStringList { p, u"--verbose"_qs, u"file.quorproj"_qs, u"-quit"_qs } << false << false
        << QString() << nullText << false << false;
}

void TestCommandLine::parse()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, quit);
    QFETCH(bool, unregister);
    QFETCH(QString, projectPath);
    QFETCH(QString, assetCategory);
    QFETCH(bool, minimized);
    QFETCH(bool, healthCheck);

    const StartupRequest request = parseCommandLine(arguments);
    QCOMPARE(request.quit, quit);
    QCOMPARE(request.unregisterFileTypes, unregister);
    QCOMPARE(request.projectPath, projectPath);
    QCOMPARE(request.assetCategory, assetCategory);
    // Null and empty categories mean different things; QString's == does not tell them apart.
    QCOMPARE(request.assetCategory.isNull(), assetCategory.isNull());
    QCOMPARE(request.minimized, minimized);
    QCOMPARE(request.healthCheck, healthCheck);
}

// Together the rows fix an order of precedence: a project path that is not empty, then a category
// that is not null, then "none" for a minimized start, and "show" when nothing else applies.
void TestCommandLine::handOver_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("workingFolder");
    QTest::addColumn<QByteArray>("message");

    const QString p = program;
    // Folder that relative project paths are resolved against. The message carries the absolute
    // path, so its meaning does not depend on the folder the receiving instance runs in.
    const QString work = u"/home/ann/work"_qs;
    QTest::addRow("nothing shows") << QStringList { p } << work << QByteArray("show");
    QTest::addRow("minimized sends none")
        << QStringList { p, u"--minimized"_qs } << work << QByteArray("none");
    QTest::addRow("relative project made absolute")
        << QStringList { p, u"--open-project"_qs, u"games/a.quorproj"_qs } << work
        << QByteArray("open-project:/home/ann/work/games/a.quorproj");
    // Uses a different folder from the other rows, so the result must come from the argument
    // passed in.
    QTest::addRow("relative project with = made absolute")
        << QStringList { p, u"--open-project=a.quorproj"_qs } << u"/tmp/x"_qs
        << QByteArray("open-project:/tmp/x/a.quorproj");
    QTest::addRow("absolute project kept")
        << QStringList { p, u"--open-project"_qs, u"/srv/p/b.quorproj"_qs } << work
        << QByteArray("open-project:/srv/p/b.quorproj");
    QTest::addRow("project path in UTF-8")
        << QStringList { p, u"--open-project=/home/zoë/日本.quorproj"_qs } << work
        << QString(u"open-project:/home/zoë/日本.quorproj"_qs).toUtf8();
    QTest::addRow("project wins over category")
        << QStringList { p, u"--show-assets=audio"_qs, u"--open-project=/a.quorproj"_qs } << work
        << QByteArray("open-project:/a.quorproj");
    QTest::addRow("project with minimized")
        << QStringList { p, u"--minimized"_qs, u"--open-project=/a.quorproj"_qs } << work
        << QByteArray("open-project:/a.quorproj");
    // As a path, "--minimized" is an ordinary relative file name and is joined to the folder. The
    // same argument also sets the minimized flag, but the project outranks it.
    QTest::addRow("project path that is an option")
        << QStringList { p, u"--open-project"_qs, u"--minimized"_qs } << work
        << QByteArray("open-project:/home/ann/work/--minimized");
    // --open-project is the last argument and has no value, so the path is empty and the minimized
    // flag decides.
    QTest::addRow("empty project with minimized sends none")
        << QStringList { p, u"--minimized"_qs, u"--open-project"_qs } << work << QByteArray("none");
    QTest::addRow("empty project shows")
        << QStringList { p, u"--open-project="_qs } << work << QByteArray("show");
    // An empty category still sends the request, with nothing after the colon; a null one would
    // give "show".
    QTest::addRow("show assets bare")
        << QStringList { p, u"--show-assets"_qs } << work << QByteArray("show-assets:");
    QTest::addRow("show assets =")
        << QStringList { p, u"--show-assets="_qs } << work << QByteArray("show-assets:");
    // The category travels as typed: spaces and "&" are not escaped.
    QTest::addRow("show assets category") << QStringList { p, u"--show-assets=Materials & FX"_qs }
                                          << work << QByteArray("show-assets:Materials & FX");
    QTest::addRow("show assets wins over minimized")
        << QStringList { p, u"--minimized"_qs, u"--show-assets=audio"_qs } << work
        << QByteArray("show-assets:audio");
}

void TestCommandLine::handOver()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, workingFolder);
    QFETCH(QByteArray, message);

    QCOMPARE(handOverMessage(parseCommandLine(arguments), workingFolder), message);
}

// Parsing and building messages need no window system, so a plain core application is enough.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
