/*
 * Turns a list of files into content-addressed chunks and a signed manifest. The add calls only
 * record where bytes come from; build() then reads each file piece by piece through readPiece(),
 * hashes and compresses the pieces, and fills in digests, chunk lists and the table of distinct
 * chunk sizes. The manifest, the signed response, the chunk store and the mirror all draw on those
 * results, so they belong after a successful build(). writeTree() goes back to the sources instead
 * and needs no compressed frames. Frames sit in memory or in the chunk folder, and chunkBytes()
 * hides which.
 */
#include "devservice/contentbuilder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QSet>
#include <algorithm>
#include <cstring>
#include <openssl/evp.h>
#include <zstd.h>

namespace ql::dev {

namespace {

constexpr qint64 BlockSize = 256; // generated content is random or filler in blocks this long

// Callers may pass a null error when they only want the true or false result.
void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

// A stateless 64-bit mixer: the result depends on x alone, so generate() can compute the value for
// any position without producing the ones before it. The unsigned arithmetic wraps on overflow by
// design.
quint64 splitMix(quint64 x)
{
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

QString hexOf(const unsigned char *digest, unsigned int length)
{
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), length).toHex());
}

// An incremental SHA-256 for files too large to hold at once. It owns its OpenSSL context, hence
// no copies, which would free the context twice. hex() finalizes the digest, so call it once,
// after the last add().
class Sha256
{
public:
    Sha256()
        : m_context(EVP_MD_CTX_new())
    {
        EVP_DigestInit_ex(m_context, EVP_sha256(), nullptr);
    }
    ~Sha256() { EVP_MD_CTX_free(m_context); }
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;
    void add(const QByteArray &bytes)
    {
        EVP_DigestUpdate(m_context, bytes.constData(), size_t(bytes.size()));
    }
    QString hex()
    {
        // The buffer has room for the longest digest OpenSSL supports; the call sets length to 32
        // for SHA-256, which hexOf() turns into 64 characters.
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(m_context, digest, &length);
        return hexOf(digest, length);
    }

private:
    EVP_MD_CTX *m_context;
};

QString sha256Of(const QByteArray &bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.constData(), size_t(bytes.size()), digest, &length, EVP_sha256(), nullptr);
    return hexOf(digest, length);
}

// QSaveFile writes to a temporary file and renames it on commit(), so a failed write leaves an
// earlier file at path as it was. A folder that could not be made shows up as a failed open.
bool writeWhole(const QString &path, const QByteArray &bytes, QString *error)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        setError(error, QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
        return false;
    }
    return true;
}

} // namespace

ContentBuilder::ContentBuilder(qint64 appId, qint64 buildId)
    : m_appId(appId)
    , m_buildId(buildId)
{
}

void ContentBuilder::setPlatform(const QString &platform, const QString &arch)
{
    m_platform = platform;
    m_arch = arch;
}

void ContentBuilder::setChunkSize(qint64 bytes)
{
    // The lower bound matters as much as the upper one: build() advances by this amount, so a size
    // of 0 would keep its loop at the same offset forever.
    m_chunkSize = std::clamp<qint64>(bytes, 1, MaxChunkSize);
}

void ContentBuilder::addFile(const QString &path, const QByteArray &content, const QString &mode)
{
    BuiltFile file;
    file.path = path;
    file.mode = mode;
    file.size = content.size();
    file.content = content;
    m_files.append(file);
}

void ContentBuilder::addFileFrom(const QString &path, const QString &sourcePath,
                                 const QString &mode)
{
    BuiltFile file;
    file.path = path;
    file.mode = mode;
    file.sourcePath = sourcePath;
    // Only a first figure, so that totalSize() has something to add up before the build; build()
    // asks for the size again.
    file.size = QFileInfo(sourcePath).size();
    m_files.append(file);
}

void ContentBuilder::addGeneratedFile(const QString &path, qint64 size, double compressibility,
                                      quint64 seed)
{
    BuiltFile file;
    file.path = path;
    // A negative size becomes an empty file, since generate() and the chunk loop count on sizes of
    // 0 or more.
    file.size = std::max<qint64>(size, 0);
    file.generated = true;
    file.compressibility = std::clamp(compressibility, 0.0, 1.0);
    file.seed = seed;
    m_files.append(file);
}

void ContentBuilder::addLaunch(const QString &name, const QString &exe, const QString &args)
{
    QJsonObject entry;
    entry.insert(QLatin1StringView("name"), name);
    entry.insert(QLatin1StringView("exe"), exe);
    entry.insert(QLatin1StringView("args"), args);
    m_launch.append(entry);
}

// Each byte depends only on the seed, the compressibility and its absolute position, so pieces
// made separately join into the same content as one large call. With offset 250 and size 10, the
// loop handles bytes 250 to 255 in block 0, then 256 to 259 in block 1. The caller provides room
// for size bytes at out.
void ContentBuilder::generate(quint64 seed, qint64 offset, double compressibility, char *out,
                              qint64 size)
{
    // Scales the share to the 64-bit range: 0.25 gives 2^62, which about a quarter of the block
    // hashes fall under. 1.0 is handled apart because the constant rounds to 2^64 as a double,
    // which does not fit a quint64.
    const quint64 threshold
        = compressibility >= 1.0 ? ~quint64(0) : quint64(compressibility * 18446744073709551615.0);
    const quint64 seedMix = splitMix(seed);
    qint64 pos = offset;
    const qint64 end = offset + size;
    while (pos < end) {
        const qint64 block = pos / BlockSize;
        const qint64 blockEnd = std::min(end, (block + 1) * BlockSize);
        // The choice is made from the block number, so a piece that starts in the middle of a
        // block decides the same way as one that covers it whole. The test for 0.0 keeps a hash of
        // exactly 0 from counting as filler when the threshold is 0.
        const bool filler = compressibility > 0.0
            && splitMix(seedMix ^ quint64(block) * 0x2545f4914f6cdd1dull) <= threshold;
        if (filler) {
            // Text-like filler that zstd reduces to almost nothing.
            for (; pos < blockEnd; ++pos)
                *out++ = char('a' + (pos % 26));
            continue;
        }
        while (pos < blockEnd) {
            // Words are numbered by absolute position and taken lowest byte first by shifting, so
            // neither the starting offset nor the machine's byte order changes the content. At pos
            // 13 this is word 1 with skip 5, and take is 3 unless the block or the request ends
            // sooner.
            const quint64 word = splitMix(seedMix + quint64(pos / 8));
            const int skip = int(pos % 8);
            const int take = int(std::min<qint64>(8 - skip, blockEnd - pos));
            for (int i = 0; i < take; ++i)
                *out++ = char((word >> (8 * (skip + i))) & 0xff);
            pos += take;
        }
    }
}

// Returns empty bytes on failure. That is unambiguous because even empty input compresses to a
// frame with a header.
QByteArray ContentBuilder::compress(const QByteArray &bytes, int level)
{
    // compressBound is the worst case for this input length, so incompressible bytes still fit;
    // the excess is cut off below.
    QByteArray out(qsizetype(ZSTD_compressBound(size_t(bytes.size()))), Qt::Uninitialized);
    const size_t written = ZSTD_compress(out.data(), size_t(out.size()), bytes.constData(),
                                         size_t(bytes.size()), level);
    if (ZSTD_isError(written))
        return {};
    out.truncate(qsizetype(written));
    return out;
}

// Reads one range from whichever source the file has: generated first, then the bytes held in
// memory when there is no source path, else the disk. The caller keeps offset and size within
// file.size, as the memory copy does not check them. On failure the contents of out are not
// usable.
bool ContentBuilder::readPiece(const BuiltFile &file, qint64 offset, qint64 size, QByteArray &out,
                               QString *error) const
{
    out.resize(qsizetype(size));
    if (file.generated) {
        generate(file.seed, offset, file.compressibility, out.data(), size);
        return true;
    }
    if (file.sourcePath.isEmpty()) {
        std::memcpy(out.data(), file.content.constData() + offset, size_t(size));
        return true;
    }
    QFile source(file.sourcePath);
    // A short read counts as a failure, so a source that shrank after its size was taken cannot
    // leave uninitialized bytes in a chunk.
    if (!source.open(QIODevice::ReadOnly) || !source.seek(offset)
        || source.read(out.data(), size) != size) {
        setError(error,
                 QStringLiteral("cannot read %1: %2").arg(file.sourcePath, source.errorString()));
        return false;
    }
    return true;
}

// Starts over on each call, so a builder can be changed and built again. A false return leaves a
// partial result: files before the failing one are done, later ones still hold what they had
// before.
bool ContentBuilder::build(QString *error)
{
    m_chunks.clear();
    m_chunkSizes.clear();
    if (!m_chunkFolder.isEmpty() && !QDir().mkpath(m_chunkFolder)) {
        setError(error, QStringLiteral("cannot create %1").arg(m_chunkFolder));
        return false;
    }
    QByteArray piece;
    for (BuiltFile &file : m_files) {
        // The file on disk may have changed since it was added; the offsets and the manifest size
        // must follow its present length.
        if (!file.sourcePath.isEmpty())
            file.size = QFileInfo(file.sourcePath).size();
        file.chunks.clear();
        // Fed with the same pieces in order, this gives the digest of the whole file without a
        // second read. An empty file gets no chunks but still gets the digest of zero bytes.
        Sha256 whole;
        for (qint64 offset = 0; offset < file.size; offset += m_chunkSize) {
            // The last piece may be shorter: 2621440 bytes with the default chunk size make pieces
            // of 1048576, 1048576 and 524288.
            const qint64 size = std::min(m_chunkSize, file.size - offset);
            if (!readPiece(file, offset, size, piece, error))
                return false;
            whole.add(piece);
            BuiltChunk chunk;
            chunk.hash = sha256Of(piece);
            chunk.offset = offset;
            chunk.size = size;
            // Identical pieces, in one file or across several, share a hash and are compressed and
            // stored once. The chunk entry is still appended below, since its offset belongs to
            // this file.
            const auto known = m_chunkSizes.constFind(chunk.hash);
            if (known != m_chunkSizes.cend()) {
                chunk.csize = *known;
            } else if (!m_makeChunks) {
                chunk.csize = size;
                // Recorded although no frame exists, so writeChunkStore() and writeMirror() fail
                // on this hash instead of silently leaving it out.
                m_chunkSizes.insert(chunk.hash, size);
            } else {
                const QByteArray frame = compress(piece, m_level);
                if (frame.isEmpty()) {
                    setError(error, QStringLiteral("cannot compress a chunk of %1").arg(file.path));
                    return false;
                }
                chunk.csize = frame.size();
                // Filled whether frames go to memory or to disk, which makes this table, not
                // m_chunks, the list that the store and mirror writers walk.
                m_chunkSizes.insert(chunk.hash, chunk.csize);
                if (m_chunkFolder.isEmpty())
                    m_chunks.insert(chunk.hash, frame);
                else if (!writeWhole(QDir(m_chunkFolder).filePath(chunk.hash), frame, error))
                    return false;
            }
            file.chunks.append(chunk);
        }
        file.sha256 = whole.hex();
    }
    return true;
}

// Counts installed bytes, not stored ones: two identical files of 10 bytes add up to 20 though
// they share their chunks.
qint64 ContentBuilder::totalSize() const
{
    qint64 total = 0;
    for (const BuiltFile &file : m_files)
        total += file.size;
    return total;
}

// Walks the files because the hash table of sizes has no useful order. The offset of a returned
// chunk is the one of its first appearance.
QList<BuiltChunk> ContentBuilder::distinctChunks() const
{
    QList<BuiltChunk> out;
    QSet<QString> seen;
    for (const BuiltFile &file : m_files) {
        for (const BuiltChunk &chunk : file.chunks) {
            if (!seen.contains(chunk.hash)) {
                seen.insert(chunk.hash);
                out.append(chunk);
            }
        }
    }
    return out;
}

// Reads the state as it stands: before build() the digests are empty and the chunk lists have no
// entries. Files and launch entries keep the order in which they were added.
QJsonObject ContentBuilder::manifestObject() const
{
    QJsonArray files;
    for (const BuiltFile &file : m_files) {
        QJsonArray chunks;
        for (const BuiltChunk &chunk : file.chunks) {
            QJsonObject c;
            c.insert(QLatin1StringView("hash"), chunk.hash);
            c.insert(QLatin1StringView("offset"), chunk.offset);
            c.insert(QLatin1StringView("size"), chunk.size);
            c.insert(QLatin1StringView("csize"), chunk.csize);
            chunks.append(c);
        }
        QJsonObject f;
        f.insert(QLatin1StringView("path"), file.path);
        f.insert(QLatin1StringView("size"), file.size);
        f.insert(QLatin1StringView("mode"), file.mode);
        f.insert(QLatin1StringView("sha256"), file.sha256);
        f.insert(QLatin1StringView("chunks"), chunks);
        files.append(f);
    }
    QJsonArray launch;
    for (const QJsonObject &entry : m_launch)
        launch.append(entry);
    QJsonObject manifest;
    manifest.insert(QLatin1StringView("manifestVersion"), 1);
    manifest.insert(QLatin1StringView("chunkHashAlgo"), QStringLiteral("sha256"));
    manifest.insert(QLatin1StringView("compression"), QStringLiteral("zstd"));
    manifest.insert(QLatin1StringView("appId"), m_appId);
    manifest.insert(QLatin1StringView("buildId"), m_buildId);
    manifest.insert(QLatin1StringView("depot"), m_depot);
    manifest.insert(QLatin1StringView("platform"), m_platform);
    manifest.insert(QLatin1StringView("arch"), m_arch);
    manifest.insert(QLatin1StringView("totalSize"), totalSize());
    manifest.insert(QLatin1StringView("files"), files);
    manifest.insert(QLatin1StringView("launch"), launch);
    manifest.insert(QLatin1StringView("prerequisites"),
                    QJsonArray::fromStringList(m_prerequisites));
    return manifest;
}

QByteArray ContentBuilder::manifestJson() const
{
    return QJsonDocument(manifestObject()).toJson(QJsonDocument::Compact);
}

// The signature covers the raw manifest bytes, not their base64 text. They travel encoded because
// parsing and writing the JSON again could change a byte and break the signature. buildId is
// passed separately and is not compared with the one inside the manifest.
QJsonObject ContentBuilder::signedResponseObject(const QByteArray &manifestBytes,
                                                 const SigningKey &key, const QString &keyId,
                                                 qint64 buildId, const QString &versionLabel,
                                                 const QStringList &baseUrls)
{
    QJsonObject response;
    response.insert(QLatin1StringView("manifest"), QString::fromLatin1(manifestBytes.toBase64()));
    response.insert(QLatin1StringView("signature"),
                    QString::fromLatin1(key.sign(manifestBytes).toBase64()));
    response.insert(QLatin1StringView("keyId"), keyId);
    response.insert(QLatin1StringView("buildId"), buildId);
    response.insert(QLatin1StringView("versionLabel"), versionLabel);
    response.insert(QLatin1StringView("baseUrls"), QJsonArray::fromStringList(baseUrls));
    return response;
}

QByteArray ContentBuilder::signedResponse(const SigningKey &key, const QString &keyId,
                                          const QString &versionLabel,
                                          const QStringList &baseUrls) const
{
    return QJsonDocument(
               signedResponseObject(manifestJson(), key, keyId, m_buildId, versionLabel, baseUrls))
        .toJson(QJsonDocument::Compact);
}

// Loads the whole file into memory in one piece, using the size in the given record.
bool ContentBuilder::fileContent(const BuiltFile &file, QByteArray &out, QString *error) const
{
    return readPiece(file, 0, file.size, out, error);
}

// Reads from the sources, so it works with chunks turned off. Files are committed one by one, and
// a failure leaves those already written in place.
bool ContentBuilder::writeTree(const QString &folder, QString *error) const
{
    const QDir root(folder);
    QByteArray piece;
    for (const BuiltFile &file : m_files) {
        const QString target = root.filePath(file.path);
        QDir().mkpath(QFileInfo(target).absolutePath());
        QSaveFile out(target);
        if (!out.open(QIODevice::WriteOnly)) {
            setError(error, QStringLiteral("cannot write %1: %2").arg(target, out.errorString()));
            return false;
        }
        // Pieces only bound the memory in use here and have nothing to do with the chunk size of
        // the build. An empty file skips the loop and is still created by commit().
        for (qint64 offset = 0; offset < file.size; offset += MaxChunkSize) {
            const qint64 size = std::min(MaxChunkSize, file.size - offset);
            // Returning before commit() drops the temporary file, so an existing target stays
            // untouched.
            if (!readPiece(file, offset, size, piece, error))
                return false;
            if (out.write(piece) != piece.size()) {
                setError(error,
                         QStringLiteral("cannot write %1: %2").arg(target, out.errorString()));
                return false;
            }
        }
        if (!out.commit()) {
            setError(error, QStringLiteral("cannot write %1: %2").arg(target, out.errorString()));
            return false;
        }
    }
    return true;
}

// An unknown hash gives empty bytes from either place; chunkFrame() is the variant that reports
// it. The folder set now is the one searched, so it must still be the one the build wrote to.
QByteArray ContentBuilder::chunkBytes(const QString &hash) const
{
    if (m_chunkFolder.isEmpty())
        return m_chunks.value(hash);
    QFile file(QDir(m_chunkFolder).filePath(hash));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool ContentBuilder::chunkFrame(const QString &hash, QByteArray &out, QString *error) const
{
    // A zstd frame is never empty: no bytes means the build kept no frames (chunks off) or the
    // chunk folder lost the file, and an empty file would only pass as a chunk until checked.
    out = chunkBytes(hash);
    if (out.isEmpty()) {
        setError(error, QStringLiteral("no compressed chunk %1").arg(hash));
        return false;
    }
    return true;
}

bool ContentBuilder::writeChunkStore(const QString &folder, QString *error) const
{
    // Made up front so that a build without chunks still leaves an empty store folder.
    if (!QDir().mkpath(folder)) {
        setError(error, QStringLiteral("cannot create %1").arg(folder));
        return false;
    }
    for (auto it = m_chunkSizes.cbegin(); it != m_chunkSizes.cend(); ++it) {
        QByteArray frame;
        if (!chunkFrame(it.key(), frame, error)
            || !writeWhole(QDir(folder).filePath(it.key()), frame, error))
            return false;
    }
    return true;
}

bool ContentBuilder::writeMirror(const QString &folder, QString *error) const
{
    for (auto it = m_chunkSizes.cbegin(); it != m_chunkSizes.cend(); ++it) {
        // The first two hex digits name a subfolder: a hash starting "ab12" goes to chunks/ab/
        // under its full name. writeWhole() creates the folders as needed.
        const QString path
            = QDir(folder).filePath(QStringLiteral("chunks/%1/%2").arg(it.key().left(2), it.key()));
        QByteArray frame;
        if (!chunkFrame(it.key(), frame, error) || !writeWhole(path, frame, error))
            return false;
    }
    return true;
}

} // namespace ql::dev
