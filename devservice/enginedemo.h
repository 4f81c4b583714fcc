#pragma once

#include <QString>

namespace ql::dev {

class ContentMirror;
class EngineCatalogue;
class ManifestRoutes;
class SigningKey;

// The engine app of the local service's demo catalogue.
constexpr qint64 DemoEngineAppId = 9000;

// The demo's editor lines: 1.2 (stable), 1.4 (stable and beta), 1.5 (beta only) and 2.0 (beta
// only), each a real build whose "QuorEngine.exe" is `editorProgram` (the editor built for this
// platform) beside some engine content, served through `manifests` and `mirror` and offered in
// `catalogue`. Fails when the editor program cannot be read.
bool publishEngineDemo(EngineCatalogue &catalogue, ManifestRoutes &manifests, ContentMirror &mirror,
                       const SigningKey &key, const QString &keyId, const QString &editorProgram,
                       QString *error = nullptr);

} // namespace ql::dev
