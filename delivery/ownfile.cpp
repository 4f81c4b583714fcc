#include "delivery/ownfile.h"

#include <QDir>
#include <QFileInfo>
#include <QStorageInfo>
#include <cerrno>
#include <cstring>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ql {

namespace {

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

#ifdef Q_OS_UNIX
QString systemText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}
#endif

} // namespace

bool isOwnFile(const QString &path)
{
#ifdef Q_OS_UNIX
    struct stat info = {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISREG(info.st_mode);
#else
    const QFileInfo info(path);
    return info.isFile() && !info.isSymLink() && !info.isJunction();
#endif
}

bool openOwnFile(QFile &file, const QString &path, QIODevice::OpenMode mode, QString *error)
{
    const bool writes = mode & QIODevice::WriteOnly;
    const QFileInfo info(path);
    // QFileInfo::exists follows links; a dangling link is there all the same.
    if ((info.exists() || info.isSymLink()) && !isOwnFile(path)) {
        if (!writes) {
            setError(error, QStringLiteral("%1 is not a regular file").arg(path));
            return false;
        }
        // Only the name is ours: removing a link removes the link. A folder there is left
        // alone, and the open fails.
        if (info.isDir() && !info.isSymLink()) {
            setError(error, QStringLiteral("%1 is a folder").arg(path));
            return false;
        }
        if (!QFile::remove(path)) {
            setError(error, QStringLiteral("%1 is not a regular file").arg(path));
            return false;
        }
    }
#ifdef Q_OS_UNIX
    int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    if ((mode & QIODevice::ReadWrite) == QIODevice::ReadWrite)
        flags |= O_RDWR;
    else if (writes)
        flags |= O_WRONLY;
    else
        flags |= O_RDONLY;
    if (writes)
        flags |= O_CREAT;
    if (mode & QIODevice::Truncate)
        flags |= O_TRUNC;
    // O_NOFOLLOW closes the gap between the check above and the open: a link put there in
    // between makes the open fail instead of leading outside. O_NONBLOCK keeps a planted fifo
    // from hanging the open; the descriptor is set back to blocking below.
    const int fd = ::open(QFile::encodeName(path).constData(), flags, 0644);
    if (fd < 0) {
        setError(error, QStringLiteral("cannot open %1: %2").arg(path, systemText(errno)));
        return false;
    }
    struct stat st = {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        setError(error, QStringLiteral("%1 is not a regular file").arg(path));
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    file.setFileName(path);
    if (!file.open(fd, mode & ~QIODevice::Truncate, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        setError(error, QStringLiteral("cannot open %1: %2").arg(path, file.errorString()));
        return false;
    }
    return true;
#else
    file.setFileName(path);
    if (!file.open(mode)) {
        setError(error, QStringLiteral("cannot open %1: %2").arg(path, file.errorString()));
        return false;
    }
    return true;
#endif
}

bool writeAll(QIODevice &device, QByteArrayView data, QString *error, const QString &path)
{
    qint64 done = 0;
    while (done < data.size()) {
        const qint64 n = device.write(data.data() + done, data.size() - done);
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
        const QStorageInfo volume(
            QFileInfo(path.isEmpty() ? file->fileName() : path).absolutePath());
        text = volume.isValid() && volume.bytesAvailable() == 0
            ? QStringLiteral("No space left on device")
            : QStringLiteral("short write");
    }
    setError(error, text);
    return false;
}

} // namespace ql
