// GUI-thread stalls during a large install through the real window and controller. The local
// service (sign-in, library, manifests, chunk mirror) runs on a thread of its own so that its
// work does not count as the window's; the program's window is loaded from the module with the
// real AppController and engine hub objects as singletons, signs in from a stored session, and
// the library page's Install button starts the install. A 10 ms timer on the GUI thread measures
// how late it fires while the install runs, next to the same while the window sits idle.

#include "app/interfaceresources.h"
#include "app/interfacesingletons.h"
#include "app/systemcolorscheme.h"
#include "launcher/appcontroller.h"
#include "tests/support/itemtree.h"
#include "tests/support/libraryrig.h"
#include "tests/support/realsingletons.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Lateness of a 10 ms timer, in milliseconds, collected while `done` is false.
struct StallProbe
{
    std::vector<double> lateness;
    QElapsedTimer clock;
    // Time of the previous tick in nanoseconds; 0 means there was none yet.
    qint64 last = 0;

    // Lateness is the gap between two ticks less the 10 ms interval, which must match the one set
    // on the timer in main. Ticks at 20 ms and 43 ms give 13; a gap shorter than 10 ms counts as
    // 0. The first tick has no predecessor and only sets `last`.
    void tick()
    {
        const qint64 now = clock.nsecsElapsed();
        if (last != 0)
            lateness.push_back(std::max(0.0, double(now - last) / 1e6 - 10.0));
        last = now;
    }
    double longest() const
    {
        return lateness.empty() ? 0 : *std::max_element(lateness.cbegin(), lateness.cend());
    }
    // Where the longest stall fell, as a share of the ticks (0 first, 1 last).
    double longestAt() const
    {
        if (lateness.empty())
            return 0;
        const auto it = std::max_element(lateness.cbegin(), lateness.cend());
        // Counts ticks, not time, and stays just below 1: the last of 200 entries gives 0.995.
        return double(it - lateness.cbegin()) / double(lateness.size());
    }
    double percentile(double p) const
    {
        if (lateness.empty())
            return 0;
        std::vector<double> sorted = lateness;
        std::sort(sorted.begin(), sorted.end());
        // With 300 values, 0.99 picks index 297 of the sorted copy. The upper bound matters for a
        // share of 1, which would otherwise point one past the end.
        return sorted[std::min(sorted.size() - 1, size_t(p * double(sorted.size())))];
    }
};

// A game missing from the library counts as not installed, so a wait on this simply goes on.
bool installed(const AppController &controller, qint64 appId)
{
    for (const QVariant &game : controller.library()) {
        const QVariantMap map = game.toMap();
        if (map.value(QStringLiteral("id")).toLongLong() == appId)
            return map.value(QStringLiteral("installed")).toBool();
    }
    return false;
}

} // namespace

int main(int argc, char *argv[])
{
    // Has to be set before QApplication is created, which is when the platform plugin is chosen. A
    // value already in the environment wins, so the run can be shown on a real screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QApplication app(argc, argv);
    // Settings and standard paths are derived from these names, so they are set before the
    // controller exists, which keeps the bench apart from an installed program.
    QCoreApplication::setOrganizationName(QStringLiteral("Quorware"));
    QCoreApplication::setApplicationName(QStringLiteral("QuorLaunchBench"));

    QCommandLineParser parser;
    parser.addHelpOption();
    QCommandLineOption mib(QStringLiteral("mib"), QStringLiteral("Build size in MiB (1024)."),
                           QStringLiteral("N"), QStringLiteral("1024"));
    parser.addOption(mib);
    parser.process(app);
    // The build is made of 64 MiB files, so anything smaller would produce none of them. Text that
    // is not a number gives 0 and is raised to 64 as well.
    const qint64 buildMiB = std::max<qint64>(64, parser.value(mib).toLongLong());

    setUpInterfaceResources();

    // The local service on its own thread.
    QThread serviceThread;
    serviceThread.start();
    QObject serviceContext;
    // Calls invoked on this object run on the thread it lives on, which is how main gets work done
    // over there.
    serviceContext.moveToThread(&serviceThread);
    std::unique_ptr<ql::test::LibraryRig> rig;
    const qint64 appId = 4242;
    QString publishError;
    QElapsedTimer prepare;
    prepare.start();
    // The rig is created inside the call so that its objects belong to the service thread. The
    // call blocks until the lambda returns, which makes it sound to capture locals by reference;
    // the thread must already be running, or the wait would never end.
    QMetaObject::invokeMethod(
        &serviceContext,
        [&] {
            rig = std::make_unique<ql::test::LibraryRig>();
            rig->seedSession();
            rig->library->addGame(appId, QStringLiteral("Long Voyage"));
            ql::dev::ContentBuilder builder(appId, 1);
            builder.setChunkSize(1 << 20);
            builder.setCompressionLevel(1);
            const qint64 fileMiB = 64;
            for (qint64 i = 0; i < buildMiB / fileMiB; ++i) {
                builder.addGeneratedFile(QStringLiteral("data/pack%1.bin").arg(i), fileMiB << 20,
                                         0.5, quint64(i + 1));
            }
            builder.addGeneratedFile(QStringLiteral("bin/game.exe"), 4 << 20, 0.3, 99);
            builder.addLaunch(QStringLiteral("Play"), QStringLiteral("bin/game.exe"));
            rig->library->publish(builder, QStringLiteral("1.0"), &publishError);
        },
        Qt::BlockingQueuedConnection);
    if (!publishError.isEmpty()) {
        std::fprintf(stderr, "cannot publish the build: %s\n", qUtf8Printable(publishError));
        return 1;
    }
    std::printf("build of %lld MiB generated and served in %.1f s\n",
                static_cast<long long>(buildMiB + 4), double(prepare.elapsed()) / 1000);

    // Stays 1 unless the install completes. The block below ends the engine and the controller
    // before the rig they talk to is taken down.
    int result = 1;
    {
        AppController controller(rig->env);
        SystemColorScheme scheme([] { return SystemColorScheme::Scheme::Dark; });
        registerInterfaceSingletons(controller, scheme);
        // Declared after the controller and the colour scheme, so it is destroyed before the
        // singletons its QML uses.
        QQmlApplicationEngine engine;
        QQuickWindow *window = ql::test::showMainWindow(engine);
        if (!window) {
            std::fprintf(stderr, "the window did not load\n");
            return 1;
        }
        controller.start();
        if (!QTest::qWaitFor(
                [&] { return controller.authState() == 2 && !controller.library().isEmpty(); },
                30000)) {
            std::fprintf(stderr, "no library after sign-in\n");
            return 1;
        }

        StallProbe idle;
        StallProbe busy;
        // The timer's handler reads this pointer at each tick, so changing it moves the
        // measurement from idle to busy without touching the timer.
        StallProbe *probe = &idle;
        QTimer timer;
        // A coarse timer may shift its ticks by a few percent of the interval, which would show up
        // as lateness.
        timer.setTimerType(Qt::PreciseTimer);
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, &app, [&] { probe->tick(); });
        idle.clock.start();
        busy.clock.start();
        timer.start();
        QTest::qWait(3000); // the idle reference: the same window, nothing running

        QQuickItem *button = ql::test::findItem(window, QStringLiteral("primaryAction"));
        // The label is checked because the click runs whatever action the button offers at that
        // moment.
        if (!button || button->property("text").toString() != QStringLiteral("Install")) {
            std::fprintf(stderr, "no Install button on the library page\n");
            return 1;
        }
        probe = &busy;
        // The first tick after the switch only sets the start, so the gap that spans the switch
        // counts for neither probe.
        busy.last = 0;
        QElapsedTimer install;
        install.start();
        ql::test::clickCentre(window, button);
        // Waiting this way keeps the event loop running, so window, install and timer all go on.
        // The limit is thirty minutes.
        const bool done
            = QTest::qWaitFor([&] { return installed(controller, appId); }, 30 * 60 * 1000);
        const double seconds = double(install.nsecsElapsed()) / 1e9;
        timer.stop();
        if (!done) {
            std::fprintf(stderr, "the install did not finish: %s\n",
                         qUtf8Printable(controller.notice()));
        } else {
            const double mib = double(buildMiB + 4);
            std::printf("install through the window: %.1f s, %.0f MiB/s\n", seconds, mib / seconds);
            std::printf("GUI thread, 10 ms timer lateness during the install: longest %.1f ms, "
                        "99th percentile %.1f ms, median %.1f ms (%zu ticks)\n",
                        busy.longest(), busy.percentile(0.99), busy.percentile(0.5),
                        busy.lateness.size());
            std::printf("the longest stall fell at %.0f %% of the install\n",
                        100 * busy.longestAt());
            std::printf("reference, idle window for 3 s: longest %.1f ms, 99th percentile %.1f "
                        "ms\n",
                        idle.longest(), idle.percentile(0.99));
            // The stall is in milliseconds and the duration in seconds: 50 ms in a 20 s install
            // prints 0.00250.
            std::printf("ratio longest stall / install duration: %.5f\n",
                        busy.longest() / 1000 / seconds);
            result = 0;
        }
    }
    // The rig's objects live on the service thread, so they are destroyed there, while its event
    // loop still runs. Only then is the thread told to quit and waited for, as a QThread must not
    // be destroyed while running.
    QMetaObject::invokeMethod(
        &serviceContext, [&] { rig.reset(); }, Qt::BlockingQueuedConnection);
    serviceThread.quit();
    serviceThread.wait();
    return result;
}
