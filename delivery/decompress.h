#pragma once

#include <QByteArray>
#include <QByteArrayView>

class QIODevice;

namespace ql {

// Decompresses one complete zstd frame to exactly expectedSize bytes. A frame that is longer or
// shorter than that, or any zstd error, gives false and an empty out. Safe on any thread.
bool zstdDecompressExact(QByteArrayView compressed, qint64 expectedSize, QByteArray &out);

// The same check for compressed data read from a device in pieces, so that memory stays bounded
// by the expected size however long the compressed data is. Safe on any thread.
bool zstdDecompressExact(QIODevice &compressed, qint64 expectedSize, QByteArray &out);

// The largest compressed size zstd produces for this many bytes; data that is longer is still
// valid but better streamed than read whole.
qint64 zstdCompressBound(qint64 size);

} // namespace ql
