#include "delivery/decompress.h"

#include <QIODevice>
#include <memory>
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

bool zstdDecompressExact(QIODevice &compressed, qint64 expectedSize, QByteArray &out)
{
    if (expectedSize < 0 || expectedSize > MaxExpectedSize) {
        out.clear();
        return false;
    }
    const std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(),
                                                                       &ZSTD_freeDCtx);
    out.resize(qsizetype(expectedSize) + 1);
    ZSTD_outBuffer output { out.data(), size_t(out.size()), 0 };
    QByteArray piece(qsizetype(ZSTD_DStreamInSize()), Qt::Uninitialized);
    // What the last call reported: 0 exactly when a frame has just ended. No data at all is no
    // frame and nothing pending, as for the one-shot call.
    size_t pending = 0;
    bool ok = context != nullptr;
    while (ok) {
        const qint64 got = compressed.read(piece.data(), piece.size());
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        ZSTD_inBuffer input { piece.constData(), size_t(got), 0 };
        while (ok && input.pos < input.size) {
            pending = ZSTD_decompressStream(context.get(), &output, &input);
            // Filling the extra byte means the data is longer than expected.
            ok = !ZSTD_isError(pending) && output.pos < output.size;
        }
    }
    if (!ok || pending != 0 || output.pos != size_t(expectedSize)) {
        out.clear();
        return false;
    }
    out.truncate(qsizetype(expectedSize));
    return true;
}

qint64 zstdCompressBound(qint64 size)
{
    return size < 0 || size > MaxExpectedSize ? 0 : qint64(ZSTD_compressBound(size_t(size)));
}

} // namespace ql
