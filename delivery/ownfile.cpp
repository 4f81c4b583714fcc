/*
 * Opens, writes and copies regular files by name, and treats whatever else occupies a name as an
 * obstacle rather than something to read or write through. The kind of the path is looked up first
 * to decide between refusing, clearing the name and opening; the open then yields a descriptor
 * that is handed to the QFile. Copying builds on the same open for its source and on the
 * short-write loop for its output. Failures return false, with text stored only if the caller
 * passed an error string.
 */
#include "delivery/ownfile.h"

#include "delivery/digest.h"
#include "platform/filesystem.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStorageInfo>

namespace ql {

namespace {

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

std::string systemPath(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdString();
}

} // namespace

// A missing path counts as false too, since Missing is a kind of its own.
bool isOwnFile(const QString &path)
{
    return platform::pathKind(systemPath(path)) == platform::PathKind::File;
}

bool openOwnFile(QFile &file, const QString &path, QIODevice::OpenMode mode, QString *error)
{
    // ReadWrite contains the WriteOnly bit, so it takes the write branch as well.
    const bool writes = mode & QIODevice::WriteOnly;
    const std::string name = systemPath(path);
    const platform::PathKind kind = platform::pathKind(name);
    if (kind != platform::PathKind::File && kind != platform::PathKind::Missing) {
        if (!writes) {
            setError(error, QStringLiteral("%1 is not a regular file").arg(path));
            return false;
        }
        // Only the name is ours: removing a link removes the link. A folder there is left
        // alone, and the open fails.
        if (kind == platform::PathKind::Folder) {
            setError(error, QStringLiteral("%1 is a folder").arg(path));
            return false;
        }
        const bool removed
            = kind == platform::PathKind::Link ? platform::removeLink(name) : QFile::remove(path);
        if (!removed) {
            setError(error, QStringLiteral("%1 is not a regular file").arg(path));
            return false;
        }
    }
    platform::FileOpenMode how;
    how.read = mode & QIODevice::ReadOnly;
    how.write = writes;
    how.create = writes;
    // Truncation is requested only when the caller names it; WriteOnly alone does not imply it
    // here, unlike opening a QFile by name.
    how.truncate = writes && (mode & QIODevice::Truncate);
    // The open itself refuses a link or another thing put at the name after the look above, so
    // nothing planted in between leads outside.
    std::string systemText;
    const int fd = platform::openRegularFile(name, how, &systemText);
    if (fd < 0) {
        // Looks again because the name may have changed since the first check; the kind found now
        // picks the message.
        const platform::PathKind now = platform::pathKind(name);
        if (now != platform::PathKind::File && now != platform::PathKind::Missing)
            setError(error, QStringLiteral("%1 is not a regular file").arg(path));
        else
            setError(
                error,
                QStringLiteral("cannot open %1: %2").arg(path, QString::fromStdString(systemText)));
        return false;
    }
    file.setFileName(path);
    // Truncate is masked out because the descriptor's own open has already dealt with it. On
    // success file owns the descriptor and closes it.
    if (!file.open(fd, mode & ~QIODevice::Truncate, QFileDevice::AutoCloseHandle)) {
        platform::closeFileDescriptor(fd);
        setError(error, QStringLiteral("cannot open %1: %2").arg(path, file.errorString()));
        return false;
    }
    return true;
}

bool writeAll(QIODevice &device, QByteArrayView data, QString *error, const QString &path)
{
    qint64 done = 0;
    // If 6 of 10 bytes are accepted, the next pass offers the remaining 4 from offset 6. Empty
    // data skips the loop and succeeds.
    while (done < data.size()) {
        const qint64 n = device.write(data.data() + done, data.size() - done);
        // Zero must end the loop as well, or a device that accepts nothing would keep it spinning.
        if (n <= 0)
            break;
        done += n;
    }
    if (done == data.size())
        return true;
    // The write that follows a short one fails with the reason; when even that says nothing, a
    // volume without room is still named for what it is.
    QString text = device.errorString();
    auto *file = qobject_cast<QFileDevice *>(&device);
    if (file && file->error() == QFileDevice::NoError) {
        // The volume is looked up through the containing folder, using the device's own name when
        // path is empty.
        const QStorageInfo volume(
            QFileInfo(path.isEmpty() ? file->fileName() : path).absolutePath());
        text = volume.isValid() && volume.bytesAvailable() == 0
            ? QStringLiteral("No space left on device")
            : QStringLiteral("short write");
    }
    setError(error, text);
    return false;
}

bool copyOwnFile(const QString &source, const QString &destination, QString *sha256, QString *error)
{
    QFile in;
    if (!openOwnFile(in, source, QIODevice::ReadOnly, error))
        return false;
    QSaveFile out(destination);
    if (!out.open(QIODevice::WriteOnly)) {
        if (error)
            *error = QStringLiteral("cannot write %1: %2").arg(destination, out.errorString());
        return false;
    }
    Sha256 hash;
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 n = in.read(buffer.data(), buffer.size());
        if (n < 0) {
            if (error)
                *error = QStringLiteral("cannot read %1: %2").arg(source, in.errorString());
            out.cancelWriting();
            return false;
        }
        // End of input; an empty source gets here on the first read and still commits an empty
        // destination.
        if (n == 0)
            break;
        const QByteArrayView piece(buffer.constData(), n);
        if (sha256)
            hash.addData(piece);
        QString writeError;
        if (!writeAll(out, piece, &writeError, destination)) {
            if (error)
                *error = QStringLiteral("cannot write %1: %2").arg(destination, writeError);
            out.cancelWriting();
            return false;
        }
    }
    // Until this succeeds, nothing written is visible under the destination name.
    if (!out.commit()) {
        if (error)
            *error = QStringLiteral("cannot write %1: %2").arg(destination, out.errorString());
        return false;
    }
    // Has to follow the commit, which is what puts the new file at this name.
    QFile::setPermissions(destination, in.permissions());
    // Set last, so a failed copy leaves the caller's string untouched.
    if (sha256)
        *sha256 = hash.finalHex();
    return true;
}

} // namespace ql
