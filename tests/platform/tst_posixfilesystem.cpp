/*
 * Runs the posix file system functions on real files and checks what is left on disk, not only
 * what they return. A new temporary folder and a new FileSystem are made before each test and each
 * data row, so tests can reuse plain names such as "source" and "target". Most tests go through
 * the FileSystem interface. The copying replacement and the opening of regular files are called
 * directly, which reaches the copy path without needing a second volume. Failure tests set up
 * their files, expect the system's own error text and then check that nothing was lost or left
 * over.
 */
#include "platform/filesystem.h"
#include "platform/posix/posixfilesystem.h"
#include "tests/support/files.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

using ql::test::readFile;
using ql::test::writeFile;

namespace {

// Gives dev_t(-1) when the path cannot be examined, so two failed lookups compare as the same
// device and the test for two volumes is skipped.
dev_t deviceOf(const QString &path)
{
    struct stat info = {};
    return stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_dev : dev_t(-1);
}

std::string path(const QString &text)
{
    return QFile::encodeName(text).toStdString();
}

QByteArray bigContent()
{
    // Larger than the copy buffer, with every byte value.
    QByteArray bytes(3 * 1024 * 1024 + 17, '\0');
    // The factor 31 is odd, so each run of 256 bytes holds every value once, starting 7, 38, 69.
    // The total length is odd as well, so a copy in blocks of an even size ends with a partial
    // block.
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 31 + 7) & 0xFF);
    return bytes;
}

// Names in `folder` apart from the given ones (e.g. a temporary file left behind).
QStringList strayEntries(const QString &folder, const QStringList &expected)
{
    // Hidden entries are included, because a temporary file may have a name that starts with a
    // dot.
    QStringList entries
        = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    // An expected name that is absent is not reported; callers check for those files themselves.
    for (const QString &name : expected)
        entries.removeAll(name);
    return entries;
}

} // namespace

class TestPosixFileSystem : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void replaceFailuresGiveSystemText_data();
    void replaceFailuresGiveSystemText();
    void replaceKeepsTheInode();
    void acrossVolumes_data();
    void acrossVolumes();
    void copyReplaceKeepsModeAndTime();
    void copyReplaceFailureLeavesBothFiles_data();
    void copyReplaceFailureLeavesBothFiles();
    void copyReplaceOfLinkRefused();
    void copyReplaceUnremovableSourceStillSucceeds();
    void freeSpace();
    void freeSpaceFailures_data();
    void freeSpaceFailures();
    void setExecuteBits_data();
    void setExecuteBits();
    void setExecuteBitsOfMissingFile();
    void openRegularFileRefusesOthers_data();
    void openRegularFileRefusesOthers();

private:
    // Held by pointer so that init() can replace it; the old folder is deleted with its content at
    // that moment.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<ql::platform::FileSystem> m_files;
};

void TestPosixFileSystem::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_files = ql::platform::createSystemFileSystem();
}

void TestPosixFileSystem::replaceFailuresGiveSystemText_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    // The errno value whose system text is expected; the test turns it into that text with
    // strerror().
    QTest::addColumn<int>("code");
    QTest::addRow("missing source")
        << QStringLiteral("absent") << QStringLiteral("target") << ENOENT;
    QTest::addRow("missing target folder")
        << QStringLiteral("source") << QStringLiteral("no/such/target") << ENOENT;
    QTest::addRow("target is a folder")
        << QStringLiteral("source") << QStringLiteral("folder") << EISDIR;
    // "source" is a regular file, so a path below it fails because one of its parts is no folder.
    QTest::addRow("target below a file")
        << QStringLiteral("source") << QStringLiteral("source/x") << ENOTDIR;
    QTest::addRow("empty source path") << QString() << QStringLiteral("target") << ENOENT;
}

void TestPosixFileSystem::replaceFailuresGiveSystemText()
{
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(int, code);
    QVERIFY(writeFile(m_dir->filePath(QStringLiteral("source")), "source"));
    QVERIFY(writeFile(m_dir->filePath(QStringLiteral("target")), "target"));
    QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("folder")));
    std::string error;
    // An empty source is passed on as an empty string. Through filePath() it would become the
    // temporary folder's own path and test something else.
    QVERIFY(!m_files->replaceFile(from.isEmpty() ? std::string() : path(m_dir->filePath(from)),
                                  path(m_dir->filePath(to)), &error));
    // The text must be exactly the system's, with no path or prefix added.
    QCOMPARE(error, std::string(std::strerror(code)));
    // A failed replacement must leave both the source and the old target with their content.
    QCOMPARE(readFile(m_dir->filePath(QStringLiteral("source"))), QByteArray("source"));
    QCOMPARE(readFile(m_dir->filePath(QStringLiteral("target"))), QByteArray("target"));
}

void TestPosixFileSystem::replaceKeepsTheInode()
{
    // On one volume the move is a rename: the file itself moves, nothing is copied.
    const QString from = m_dir->filePath(QStringLiteral("a"));
    const QString to = m_dir->filePath(QStringLiteral("b"));
    QVERIFY(writeFile(from, "a"));
    QVERIFY(writeFile(to, "b"));
    // Taken before the move, as the source path no longer exists afterwards.
    struct stat before = {};
    QCOMPARE(stat(QFile::encodeName(from).constData(), &before), 0);
    std::string error;
    QVERIFY(m_files->replaceFile(path(from), path(to), &error));
    QVERIFY(error.empty());
    struct stat after = {};
    QCOMPARE(stat(QFile::encodeName(to).constData(), &after), 0);
    // A copy would have given the target a new inode, so equal numbers show that the file was
    // moved by name alone.
    QCOMPARE(after.st_ino, before.st_ino);
}

void TestPosixFileSystem::acrossVolumes_data()
{
    QTest::addColumn<bool>("targetExists");
    QTest::addRow("onto an existing file") << true;
    QTest::addRow("onto an absent file") << false;
}

void TestPosixFileSystem::acrossVolumes()
{
    QFETCH(bool, targetExists);
    // /dev/shm is usually a memory file system of its own. A rename between two volumes fails with
    // EXDEV, so replaceFile() can succeed here only by copying.
    QTemporaryDir shm(QStringLiteral("/dev/shm/ql-replace-XXXXXX"));
    // On a single volume the rename would work and the test would pass without reaching the copy.
    if (!shm.isValid() || deviceOf(shm.path()) == deviceOf(m_dir->path()))
        QSKIP("no second volume (/dev/shm) beside the temporary folder");
    const QString from = shm.filePath(QStringLiteral("staged"));
    const QString to = m_dir->filePath(QStringLiteral("data.bin"));
    const QByteArray content = bigContent();
    QVERIFY(writeFile(from, content));
    if (targetExists)
        QVERIFY(writeFile(to, "old content"));
    std::string error;
    QVERIFY2(m_files->replaceFile(path(from), path(to), &error), error.c_str());
    QCOMPARE(readFile(to), content);
    QVERIFY(!QFile::exists(from));
    // Whatever the copy used beside the target on its way must be gone once it has succeeded.
    QCOMPARE(strayEntries(m_dir->path(), { QStringLiteral("data.bin") }), QStringList());
}

void TestPosixFileSystem::copyReplaceKeepsModeAndTime()
{
    const QString from = m_dir->filePath(QStringLiteral("tool.staged"));
    const QString to = m_dir->filePath(QStringLiteral("tool"));
    QVERIFY(writeFile(from, "#!/bin/sh\n"));
    QVERIFY(writeFile(to, "old"));
    // Set explicitly, because the mode of a new file depends on the process's umask.
    QCOMPARE(chmod(QFile::encodeName(from).constData(), 0750), 0);
    // The first entry is the access time, the second the modification time. Only the second is
    // checked later, since reading the source may change the first. Its odd nanoseconds would
    // expose a copy that keeps whole seconds only.
    const struct timespec times[2] = { { 1000000000, 0 }, { 1234567890, 123456789 } };
    // Comes after the content was written, because a write would set the modification time again.
    QCOMPARE(utimensat(AT_FDCWD, QFile::encodeName(from).constData(), times, 0), 0);
    std::string error;
    QVERIFY2(ql::platform::copyReplaceFile(path(from), path(to), &error), error.c_str());
    QCOMPARE(readFile(to), QByteArray("#!/bin/sh\n"));
    QVERIFY(!QFile::exists(from));
    struct stat info = {};
    QCOMPARE(stat(QFile::encodeName(to).constData(), &info), 0);
    // The mask drops the file type, which st_mode holds beside the permission bits.
    QCOMPARE(info.st_mode & 07777, mode_t(0750));
    QCOMPARE(info.st_mtim.tv_sec, time_t(1234567890));
    QCOMPARE(info.st_mtim.tv_nsec, long(123456789));
    QCOMPARE(strayEntries(m_dir->path(), { QStringLiteral("tool") }), QStringList());
}

void TestPosixFileSystem::copyReplaceFailureLeavesBothFiles_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<int>("code");
    QTest::addRow("missing source")
        << QStringLiteral("absent") << QStringLiteral("target") << ENOENT;
    // Only a regular file is copied. For a folder the caller gets the text of EXDEV, the error a
    // plain rename between volumes would have given.
    QTest::addRow("source is a folder")
        << QStringLiteral("folder") << QStringLiteral("target") << EXDEV;
    // The target's kind is refused even though the source is a valid file, and the source must
    // survive that.
    QTest::addRow("target is a folder")
        << QStringLiteral("source") << QStringLiteral("folder") << EISDIR;
    QTest::addRow("missing target folder")
        << QStringLiteral("source") << QStringLiteral("none/target") << ENOENT;
}

void TestPosixFileSystem::copyReplaceFailureLeavesBothFiles()
{
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(int, code);
    QVERIFY(writeFile(m_dir->filePath(QStringLiteral("source")), "source"));
    QVERIFY(writeFile(m_dir->filePath(QStringLiteral("target")), "target"));
    QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("folder")));
    std::string error;
    QVERIFY(!ql::platform::copyReplaceFile(path(m_dir->filePath(from)), path(m_dir->filePath(to)),
                                           &error));
    QCOMPARE(error, std::string(std::strerror(code)));
    QCOMPARE(readFile(m_dir->filePath(QStringLiteral("source"))), QByteArray("source"));
    QCOMPARE(readFile(m_dir->filePath(QStringLiteral("target"))), QByteArray("target"));
    // Apart from the three prepared entries nothing may remain, so a copy that was started and
    // given up has to be cleaned away.
    QCOMPARE(strayEntries(
                 m_dir->path(),
                 { QStringLiteral("source"), QStringLiteral("target"), QStringLiteral("folder") }),
             QStringList());
    // Looks inside the folder as well: with a folder as target, the file must not end up in it
    // under some name.
    QVERIFY(QDir(m_dir->filePath(QStringLiteral("folder"))).isEmpty());
}

void TestPosixFileSystem::copyReplaceOfLinkRefused()
{
    // A link is not carried between volumes (as it would not be on Windows); its file stays.
    const QString real = m_dir->filePath(QStringLiteral("real"));
    const QString link = m_dir->filePath(QStringLiteral("link"));
    QVERIFY(writeFile(real, "real"));
    QVERIFY(QFile::link(real, link));
    std::string error;
    // The path names the link itself. Following it would copy the content of "real" and could then
    // remove the link or its file.
    QVERIFY(!ql::platform::copyReplaceFile(path(link), path(m_dir->filePath(QStringLiteral("to"))),
                                           &error));
    QCOMPARE(error, std::string(std::strerror(EXDEV)));
    QCOMPARE(readFile(real), QByteArray("real"));
    // The link must still be a link, not a file that took its place.
    QVERIFY(QFileInfo(link).isSymLink());
}

void TestPosixFileSystem::copyReplaceUnremovableSourceStillSucceeds()
{
    // Root is not bound by the folder's permissions, so the removal would succeed and the expected
    // warning would never come.
    if (geteuid() == 0)
        QSKIP("root may remove files from a read-only folder");
    const QString locked = m_dir->filePath(QStringLiteral("locked"));
    QVERIFY(QDir().mkdir(locked));
    const QString from = locked + QStringLiteral("/staged");
    const QString to = m_dir->filePath(QStringLiteral("target"));
    QVERIFY(writeFile(from, "new"));
    // Without write permission on the folder its entries cannot be removed, while the file in it
    // can still be opened and read.
    QCOMPARE(chmod(QFile::encodeName(locked).constData(), 0500), 0);
    std::string error;
    // The warning is required, not just tolerated: Qt Test fails the test if it does not appear.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("cannot remove it")));
    const bool done = ql::platform::copyReplaceFile(path(from), path(to), &error);
    // Restored before the first check that may leave the function, or the temporary folder could
    // not be deleted.
    chmod(QFile::encodeName(locked).constData(), 0700);
    // As on Windows, the move counts as done once the target holds the file.
    QVERIFY(done);
    QCOMPARE(readFile(to), QByteArray("new"));
    // The source stays behind, so callers cannot take success to mean that it is gone.
    QVERIFY(QFile::exists(from));
}

void TestPosixFileSystem::freeSpace()
{
    const std::optional<std::uint64_t> space = m_files->freeSpace(path(m_dir->path()));
    QVERIFY(space);
    struct statvfs info = {};
    QCOMPARE(statvfs(QFile::encodeName(m_dir->path()).constData(), &info), 0);
    // f_bavail counts the blocks open to ordinary users, without those reserved for root, in units
    // of f_frsize. With 1000 blocks of 4096 bytes that is 4096000 bytes.
    const std::uint64_t expected = std::uint64_t(info.f_bavail) * info.f_frsize;
    // Other writers share the volume: allow a little drift.
    const std::uint64_t drift = 64ull * 1024 * 1024;
    // The drift is added on both sides instead of subtracted, because an unsigned difference would
    // wrap round on a volume with less than 64 MiB free.
    QVERIFY2(*space + drift >= expected && *space <= expected + drift,
             qPrintable(QStringLiteral("%1 vs %2").arg(*space).arg(expected)));
    QVERIFY(*space > 0);
}

void TestPosixFileSystem::freeSpaceFailures_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addRow("missing folder") << QStringLiteral("no/such/folder");
    QTest::addRow("empty path") << QString();
}

void TestPosixFileSystem::freeSpaceFailures()
{
    QFETCH(QString, folder);
    // As in the replace test, the empty row must reach the function as an empty path, not as the
    // temporary folder, which would succeed.
    QVERIFY(!m_files->freeSpace(folder.isEmpty() ? std::string() : path(m_dir->filePath(folder))));
}

void TestPosixFileSystem::setExecuteBits_data()
{
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("bits");
    QTest::addColumn<int>("after");
    // The old execute bits are replaced by the requested ones, limited to the classes that may
    // read. In 0644 all three may read, so 0111 gives 0755.
    QTest::addRow("all three") << 0644 << 0111 << 0755;
    QTest::addRow("owner only") << 0644 << 0100 << 0744;
    // The bits are set, not added: a request of 0 takes all execute bits away.
    QTest::addRow("cleared") << 0755 << 0 << 0644;
    QTest::addRow("unchanged") << 0755 << 0111 << 0755;
    // A private file (a mask of 077) stays private: no execute bit without its read bit.
    QTest::addRow("private file") << 0600 << 0111 << 0700;
    // Only the three execute bits of the request count. With 07777 the write bits and the set-id
    // and sticky bits stay as they were, so the result is again 0755.
    QTest::addRow("other bits ignored") << 0644 << 07777 << 0755;
}

void TestPosixFileSystem::setExecuteBits()
{
    QFETCH(int, before);
    QFETCH(int, bits);
    QFETCH(int, after);
    const QString file = m_dir->filePath("run.sh");
    QVERIFY(writeFile(file, "#!/bin/sh\n"));
    // The starting mode is forced, so the row does not depend on the umask under which the file
    // was written.
    QCOMPARE(::chmod(QFile::encodeName(file).constData(), mode_t(before)), 0);
    std::string error;
    QVERIFY2(m_files->setExecuteBits(path(file), unsigned(bits), &error), error.c_str());
    struct stat info = {};
    QCOMPARE(::stat(QFile::encodeName(file).constData(), &info), 0);
    QCOMPARE(int(info.st_mode & 07777), after);
}

void TestPosixFileSystem::setExecuteBitsOfMissingFile()
{
    std::string error;
    QVERIFY(!m_files->setExecuteBits(path(m_dir->filePath("missing")), 0111, &error));
    QCOMPARE(QString::fromStdString(error), QString::fromLocal8Bit(std::strerror(ENOENT)));
    // Covers two edges at once: an empty path fails, and a caller that wants no error text may
    // pass null.
    QVERIFY(!m_files->setExecuteBits(std::string(), 0111, nullptr));
}

void TestPosixFileSystem::openRegularFileRefusesOthers_data()
{
    QTest::addColumn<QString>("kind");
    // Also decides whether the open may create the file, so the write row shows that creation does
    // not replace what is there.
    QTest::addColumn<bool>("write");
    QTest::addRow("fifo, read") << "fifo" << false;
    QTest::addRow("fifo, write") << "fifo" << true;
    QTest::addRow("socket") << "socket" << false;
}

// A fifo planted under a working file's name must not hang the open (no writer or reader will
// ever come), and neither it nor a socket is a regular file.
void TestPosixFileSystem::openRegularFileRefusesOthers()
{
    QFETCH(QString, kind);
    QFETCH(bool, write);
    const std::string name = path(m_dir->filePath(QStringLiteral("chunk.part")));
    if (kind == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(name.c_str(), 0600), 0);
    } else {
        // Binding a local socket to a path creates an entry in the folder, and that entry stays
        // after the descriptor is closed, so no listener is needed.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        QVERIFY(fd >= 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        // Strictly less leaves room for the closing null, which the copy below takes along as its
        // extra byte.
        QVERIFY(name.size() < sizeof address.sun_path);
        std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
        // The result is kept so that the descriptor is closed before the check, which leaves the
        // function on failure.
        const int bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::close(fd);
        QCOMPARE(bound, 0);
    }
    // Makes sure that the entry is of the intended kind before the open; otherwise a refusal could
    // have another cause.
    QCOMPARE(ql::platform::pathKind(name), ql::platform::PathKind::Other);
    ql::platform::FileOpenMode mode;
    mode.write = write;
    mode.create = write;
    std::string error;
    const int fd = ql::platform::openRegularFile(name, mode, &error);
    // Called before the checks so that a descriptor opened against expectation is not leaked. In
    // the expected case it receives a negative value.
    ql::platform::closeFileDescriptor(fd);
    QVERIFY(fd < 0);
    QVERIFY(!error.empty());
    // The refused entry must still be there and still be no regular file, so the open has neither
    // removed nor replaced it.
    QCOMPARE(ql::platform::pathKind(name), ql::platform::PathKind::Other);
}

QTEST_GUILESS_MAIN(TestPosixFileSystem)
#include "tst_posixfilesystem.moc"
