/*
 * Builds the demo game's content, installs it into a temporary folder, runs the installed
 * executable and checks the report it leaves behind. The builder yields both the manifest and the
 * chunk store; the manifest drives the plan, and the two together drive assembling and committing.
 * The order is fixed: files must be committed before the launch, and the game must have ended
 * before its report is read and its files are removed. Test and game meet only through the launch
 * arguments, the inherited environment, the ended signal and the report file.
 */
#include "delivery/installfiles.h"
#include "delivery/manifest.h"
#include "delivery/updateplan.h"
#include "devservice/contentbuilder.h"
#include "devservice/demogame.h"
#include "launcher/gamerunner.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace ql;

// The demo catalogue's game for this machine goes through the real install pipeline and the
// game runner, as Play does: it must start, see its arguments and end on its own.
class TestDemoGame : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void installsAndPlays()
    {
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        dev::ContentBuilder builder(77, 1);
        dev::demogame::addTo(builder, QStringLiteral("Lantern Drift"));
        QString error;
        QVERIFY2(builder.build(&error), qPrintable(error));
        Manifest manifest;
        QVERIFY2(parseManifest(builder.manifestJson(), manifest, &error), qPrintable(error));
        QCOMPARE(manifest.launch.size(), 1);
        QCOMPARE(manifest.launch.first().exe, dev::demogame::Executable);

        InstallPaths paths;
        paths.installDir = temp.filePath("Lantern Drift");
        paths.stagingDir = temp.filePath("staging");
        paths.chunksDir = temp.filePath("chunks");
        QVERIFY(builder.writeChunkStore(paths.chunksDir));
        // Nothing is installed in the temporary folder yet, so there is no earlier manifest to
        // pass.
        const UpdatePlan plan = planUpdate(manifest, std::nullopt, paths.installDir);
        QVERIFY(assembleFiles(manifest, plan, paths, nullptr, {}).ok);
        QVERIFY2(commitStagedFiles(manifest, plan, paths, &error), qPrintable(error));

        const QString executable = QDir(paths.installDir).filePath(manifest.launch.first().exe);
        QVERIFY(QFileInfo(executable).isExecutable());

        // The game writes its report under the state folder it inherits.
        const QString stateHome = temp.filePath("state");
        // The variable is changed for the launch alone. A null value means it was not set at all,
        // which differs from set but empty, so the restore below either removes it or puts the old
        // bytes back.
        const QByteArray previous = qgetenv("XDG_STATE_HOME");
        qputenv("XDG_STATE_HOME", QFile::encodeName(stateHome));
        GameRunner runner;
        QSignalSpy ended(&runner, &GameRunner::ended);
        const bool launched = runner.launch(77, executable, manifest.launch.first().args, &error);
        if (previous.isNull())
            qunsetenv("XDG_STATE_HOME");
        else
            qputenv("XDG_STATE_HOME", previous);
        // Checked only after the environment is restored: a failing QVERIFY2 returns at once and
        // would leave the changed variable to the rest of the process.
        QVERIFY2(launched, qPrintable(error));
        QVERIFY(runner.isRunning(77));
        QVERIFY(ended.wait(20000));
        QCOMPARE(ended.first().at(0).toLongLong(), 77);
        // The game is asked for 3 seconds. Whole seconds are reported, so a run measured at 2.9 s
        // counts as 2 and still passes.
        QVERIFY(ended.first().at(1).toLongLong() >= 2);

        QFile report(dev::demogame::reportPath(stateHome));
        QVERIFY(report.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(report.readAll()).split(QLatin1Char('\n'));
        QCOMPARE(lines.value(0), QStringLiteral("folder=") + QFileInfo(executable).absolutePath());
        // The last of these four lines shows that the game reached its own end. Whatever follows
        // it, such as the empty piece after a final line break, is not compared.
        QCOMPARE(
            lines.mid(1, 4),
            QStringList({ "argument=--windowed", "argument=--seconds", "argument=3", "ended" }));

        // Nothing of the game's own lies in its install folder: an uninstall empties it.
        QVERIFY2(manifest.removeManifestFiles(paths.installDir, &error), qPrintable(error));
        QVERIFY(!QFileInfo::exists(paths.installDir));
    }
};

QTEST_GUILESS_MAIN(TestDemoGame)
#include "tst_demogame.moc"
