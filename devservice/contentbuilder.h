#pragma once

#include "devservice/signingkey.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

namespace ql::dev {

// One chunk of a built file.
struct BuiltChunk
{
    QString hash; // SHA-256 of the uncompressed bytes, lower-case hex
    qint64 offset = 0;
    qint64 size = 0;
    qint64 csize = 0; // length of its zstd frame
};

// One file of a build: where its bytes come from and, once built, its digest and chunks.
struct BuiltFile
{
    QString path; // manifest path ('/'-separated)
    QString mode;
    qint64 size = 0;
    QString sha256;
    QList<BuiltChunk> chunks;

    // Exactly one source: bytes held here, a file on disk, or generated content.
    QByteArray content;
    QString sourcePath;
    bool generated = false;
    double compressibility = 0.0; // generated: share of bytes zstd can squeeze away, 0..1
    quint64 seed = 0; // generated: same seed and size, same bytes
};

// The service side of content delivery, for tests, benchmarks and the local service: files to
// chunks, one zstd frame per chunk, the manifest JSON, its Ed25519 signature and the
// signed-manifest response, and the built tree or chunk store laid out on disk. Chunks are kept
// in memory unless a chunk folder is set, where they are written as they are made.
class ContentBuilder
{
public:
    static constexpr qint64 MaxChunkSize = 4194304;
    static constexpr qint64 DefaultChunkSize = 1048576;

    ContentBuilder(qint64 appId = 1, qint64 buildId = 1);

    void setAppId(qint64 appId) { m_appId = appId; }
    void setBuildId(qint64 buildId) { m_buildId = buildId; }
    void setPlatform(const QString &platform, const QString &arch);
    void setDepot(const QString &depot) { m_depot = depot; }
    // 1 to 4 MiB; larger values are clamped.
    void setChunkSize(qint64 bytes);
    void setCompressionLevel(int level) { m_level = level; }
    // Write chunks to this folder (as <hash>) while building instead of keeping them in memory.
    void setChunkFolder(const QString &folder) { m_chunkFolder = folder; }
    // Off: no frames are made or kept and every csize equals the size (for manifests of trees
    // that are only laid out or verified, never assembled).
    void setMakeChunks(bool make) { m_makeChunks = make; }

    void addFile(const QString &path, const QByteArray &content, const QString &mode = {});
    void addFileFrom(const QString &path, const QString &sourcePath, const QString &mode = {});
    void addGeneratedFile(const QString &path, qint64 size, double compressibility, quint64 seed);
    void addLaunch(const QString &name, const QString &exe, const QString &args = {});
    void setPrerequisites(const QStringList &ids) { m_prerequisites = ids; }

    // Chunks, compresses and hashes every file. Fails when a source file cannot be read or a
    // chunk cannot be written.
    bool build(QString *error = nullptr);

    const QList<BuiltFile> &files() const { return m_files; }
    qint64 totalSize() const;
    // Distinct chunks held in memory (hash to zstd frame); empty when a chunk folder is used.
    const QHash<QString, QByteArray> &chunks() const { return m_chunks; }
    // Distinct chunks over the whole build, in first-seen order.
    QList<BuiltChunk> distinctChunks() const;

    // The manifest as a JSON object (to alter in tests) and as the bytes that get signed.
    QJsonObject manifestObject() const;
    QByteArray manifestJson() const;

    // The signed-manifest response of this build.
    QByteArray signedResponse(const SigningKey &key, const QString &keyId = QStringLiteral("ql1"),
                              const QString &versionLabel = QStringLiteral("1.0"),
                              const QStringList &baseUrls = {}) const;
    // A signed-manifest response for any manifest bytes.
    static QJsonObject signedResponseObject(const QByteArray &manifestBytes, const SigningKey &key,
                                            const QString &keyId, qint64 buildId,
                                            const QString &versionLabel,
                                            const QStringList &baseUrls = {});

    // The bytes of one built file, from its source.
    bool fileContent(const BuiltFile &file, QByteArray &out, QString *error = nullptr) const;
    // Lays every file of the build under folder as an install would leave it.
    bool writeTree(const QString &folder, QString *error = nullptr) const;
    // Writes every distinct chunk as folder/<hash> (the layout of a slot's chunk store). Fails
    // when a chunk has no frame (chunks off, or gone from the chunk folder).
    bool writeChunkStore(const QString &folder, QString *error = nullptr) const;
    // Writes every distinct chunk as folder/chunks/<hh>/<hash> (the layout of a content mirror).
    bool writeMirror(const QString &folder, QString *error = nullptr) const;
    // The zstd frame of one chunk, from memory or the chunk folder.
    QByteArray chunkBytes(const QString &hash) const;

    // Deterministic content: the same seed, offset and compressibility give the same bytes.
    static void generate(quint64 seed, qint64 offset, double compressibility, char *out,
                         qint64 size);
    // One zstd frame of the bytes at the given level.
    static QByteArray compress(const QByteArray &bytes, int level = 3);

private:
    bool readPiece(const BuiltFile &file, qint64 offset, qint64 size, QByteArray &out,
                   QString *error) const;
    bool chunkFrame(const QString &hash, QByteArray &out, QString *error) const;

    qint64 m_appId;
    qint64 m_buildId;
    QString m_platform = QStringLiteral("windows");
    QString m_arch = QStringLiteral("x64");
    QString m_depot = QStringLiteral("main");
    qint64 m_chunkSize = DefaultChunkSize;
    int m_level = 3;
    bool m_makeChunks = true;
    QString m_chunkFolder;
    QList<BuiltFile> m_files;
    QList<QJsonObject> m_launch;
    QStringList m_prerequisites;
    QHash<QString, QByteArray> m_chunks;
    QHash<QString, qint64> m_chunkSizes; // every distinct chunk: hash to compressed size
};

} // namespace ql::dev
