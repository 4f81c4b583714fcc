#pragma once

// The controller's library rig with the engine hub of the local service in place of its empty
// catalogues: the demo's editor lines (real builds with the editor built for this platform), the
// demo's samples and asset packs with real builds, and the engine web site's learn document, all
// on the rig's one server. Editors that the window starts are asked to quit when the rig ends.

#include "devservice/enginecatalogue.h"
#include "devservice/enginecatalogues.h"
#include "devservice/enginedemo.h"
#include "devservice/learnroutes.h"
#include "engine/enginelibrary.h"
#include "tests/support/enginerig.h"
#include "tests/support/libraryrig.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QTest>

namespace ql::test {

struct HubWindowRig
{
    HubWindowRig()
        : lines(&base.server)
        , hub(&base.server, base.routes.get(), base.mirror.get(), base.key)
        , learn(&base.server)
    {
        QString error;
        published
            = dev::publishEngineDemo(lines, *base.routes, *base.mirror, base.key,
                                     QStringLiteral("ql1"), enginetest::editorProgram(), &error)
            && hub.publishDemo(&error);
        if (!published)
            qWarning("engine hub not published: %s", qPrintable(error));
        base.env.learnSource = base.server.url(dev::LearnRoutes::path());
    }

    ~HubWindowRig()
    {
        quitEditors();
        base.controller.reset();
    }

    // The editors started in any install folder of the rig's libraries are asked to quit (the
    // editor ends when "QuorEngine.quit" appears in its working folder), and waited for: the
    // folder goes with the rig.
    bool quitEditors() const
    {
        bool ended = true;
        for (const QString &runs : editorRuns()) {
            const QDir folder = QFileInfo(runs).dir();
            QFile quit(folder.filePath(QStringLiteral("QuorEngine.quit")));
            if (quit.open(QIODevice::WriteOnly))
                quit.close();
            const QString exe = folder.filePath(QStringLiteral("QuorEngine.exe"));
            ended = QTest::qWaitFor([&] { return !isExeLocked(exe); }, 10000) && ended;
        }
        return ended;
    }

    // Every "QuorEngine.runs" below the rig's folder.
    QStringList editorRuns() const
    {
        QStringList found;
        QDirIterator it(base.dir.path(), { QStringLiteral("QuorEngine.runs") }, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            found.append(it.next());
        return found;
    }

    // The projects the editors of the rig were started with ("project" of every start), with
    // the folder of the editor that was started.
    QStringList editorStarts() const
    {
        QStringList starts;
        for (const QString &runs : editorRuns()) {
            QFile file(runs);
            if (!file.open(QIODevice::ReadOnly))
                continue;
            const QList<QByteArray> lines = file.readAll().split('\n');
            for (const QByteArray &line : lines) {
                if (line.trimmed().isEmpty())
                    continue;
                starts.append(QFileInfo(runs).absolutePath() + QLatin1Char('|')
                              + QJsonDocument::fromJson(line)
                                    .object()
                                    .value(QLatin1String("project"))
                                    .toString());
            }
        }
        return starts;
    }

    LibraryRig base;
    dev::EngineCatalogue lines;
    dev::EngineCatalogues hub;
    dev::LearnRoutes learn;
    bool published = false;
};

} // namespace ql::test
