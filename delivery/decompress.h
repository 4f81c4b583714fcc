#pragma once

#include <QByteArray>
#include <QByteArrayView>

namespace ql {

// Decompresses one complete zstd frame to exactly expectedSize bytes. A frame that is longer or
// shorter than that, or any zstd error, gives false and an empty out. Safe on any thread.
bool zstdDecompressExact(QByteArrayView compressed, qint64 expectedSize, QByteArray &out);

} // namespace ql
