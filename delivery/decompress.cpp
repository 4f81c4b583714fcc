#include "delivery/decompress.h"

#include <zstd.h>

namespace ql {

namespace {

// A chunk is at most 4 MiB; anything claiming more than this is refused before allocating.
constexpr qint64 MaxExpectedSize = qint64(1) << 30;

} // namespace

bool zstdDecompressExact(QByteArrayView compressed, qint64 expectedSize, QByteArray &out)
{
    if (expectedSize < 0 || expectedSize > MaxExpectedSize) {
        out.clear();
        return false;
    }
    // One byte of room more than expected, so that a frame that is too long shows up as a wrong
    // length (or as "destination too small") instead of being cut off.
    out.resize(qsizetype(expectedSize) + 1);
    const size_t result = ZSTD_decompress(out.data(), size_t(out.size()), compressed.data(),
                                          size_t(compressed.size()));
    if (ZSTD_isError(result) || result != size_t(expectedSize)) {
        out.clear();
        return false;
    }
    out.truncate(qsizetype(expectedSize));
    return true;
}

} // namespace ql
