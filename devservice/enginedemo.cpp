/*
 * Publishes four editor lines for the demo, each as a real build made around one given editor
 * program. The program is checked first; then every offer gets its own ContentBuilder, which is
 * filled and handed to the catalogue together with the manifest routes, the mirror and the key.
 */
#include "devservice/enginedemo.h"

#include "devservice/contentbuilder.h"
#include "devservice/enginecatalogue.h"

#include <QFileInfo>

namespace ql::dev {

bool publishEngineDemo(EngineCatalogue &catalogue, ManifestRoutes &manifests, ContentMirror &mirror,
                       const SigningKey &key, const QString &keyId, const QString &editorProgram,
                       QString *error)
{
    // Checked before the catalogue is touched, so a missing program or a directory in its place
    // changes nothing.
    if (!QFileInfo(editorProgram).isFile()) {
        if (error)
            *error = QStringLiteral("the editor program %1 is missing").arg(editorProgram);
        return false;
    }
    const QStringList stable { QStringLiteral("stable") };
    const QStringList beta { QStringLiteral("beta") };
    const QStringList both { QStringLiteral("stable"), QStringLiteral("beta") };
    const QList<EngineLineOffer> offers {
        { QStringLiteral("2.0"), beta, QStringLiteral("2.0.1"), 2001, 0 },
        { QStringLiteral("1.5"), beta, QStringLiteral("1.5.0"), 1500, 0 },
        { QStringLiteral("1.4"), both, QStringLiteral("1.4.3"), 1403, 0 },
        { QStringLiteral("1.2"), stable, QStringLiteral("1.2.7"), 1207, 0 },
    };
    catalogue.setAppId(DemoEngineAppId);
    // Counts up per offer, giving line.pak the seeds 1 to 4 in list order. Reordering the offers
    // therefore changes the generated content of the lines.
    quint64 seed = 1;
    for (const EngineLineOffer &offer : offers) {
        ContentBuilder builder;
        builder.addFileFrom(QStringLiteral("QuorEngine.exe"), editorProgram);
        builder.addFile(QStringLiteral("Engine/version.txt"), offer.version.toUtf8() + '\n');
        // Engine content: the same seed in every line, so that lines share most chunks as
        // patches of one engine do.
        builder.addGeneratedFile(QStringLiteral("Engine/Content/core.pak"), 3 * 1024 * 1024, 0.5,
                                 7);
        builder.addGeneratedFile(QStringLiteral("Engine/Content/line.pak"), 512 * 1024, 0.3,
                                 seed++);
        builder.addLaunch(QStringLiteral("QuorEngine"), QStringLiteral("QuorEngine.exe"),
                          QStringLiteral("--log-level info"));
        // Stops at the first failure; lines published before it are not withdrawn.
        if (!catalogue.publish(offer, builder, manifests, mirror, key, keyId, error))
            return false;
    }
    return true;
}

} // namespace ql::dev
