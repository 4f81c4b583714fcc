/*
 * Checks how the single-instance socket path is chosen and which folders may hold it. Before each
 * test a fresh temporary folder is made, and the tests shape folders in it by mode, owner or kind
 * before asking for a name. A usable runtime folder wins. Otherwise a folder of the account's own
 * is taken or created under the fallback base, and when that is unfit too, the call yields no name
 * and an error text. The tests compare the whole path as well as the folder's mode, because a
 * refused or reused folder must not be altered.
 */
#include "platform/identity.h"
#include "platform/posix/posixidentity.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Decimal form of the effective user id, the suffix that ends both the fallback folder's name and
// the socket's name.
std::string uid()
{
    return std::to_string(geteuid());
}

// Uses lstat, so a link is judged itself and not by its target. The mask 07777 keeps the sticky,
// setuid and setgid bits, so a folder set to 1777 compares as 01777 and not as 0777. A failed
// lstat gives 0, which differs from the modes expected here and so fails the comparison.
mode_t modeOf(const QString &path)
{
    struct stat info = {};
    return lstat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

} // namespace

class TestPosixIdentity : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void accountIdIsTheUid();
    void runtimeFolder_data();
    void runtimeFolder();
    void runtimeFolderOfAnotherAccount();
    void fallbackCreatedPrivate();
    void fallbackUnderRestrictiveUmask();
    void fallbackRefused_data();
    void fallbackRefused();
    void fallbackOfAnotherAccountRefused();
    void fallbackOwnReadableFolderAccepted();
    void badPrefix_data();
    void badPrefix();
    void pathTooLong();
    void runtimeFolderTooLongFallsBack();
    void systemNameUsesXdgRuntimeDir();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::string base() const { return m_dir->path().toStdString(); }
};

void TestPosixIdentity::init()
{
    // Replacing the pointer destroys the previous test's folder with its contents, so no test
    // finds folders that another one left.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestPosixIdentity::accountIdIsTheUid()
{
    QCOMPARE(ql::platform::currentAccountId(), uid());
}

void TestPosixIdentity::runtimeFolder_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("used");
    // A kind that starts with 0 is an octal mode for a real folder. The other words select a
    // branch in runtimeFolder().
    QTest::addRow("private folder") << QStringLiteral("0700") << true;
    QTest::addRow("readable by others") << QStringLiteral("0755") << false;
    QTest::addRow("group-writable") << QStringLiteral("0770") << false;
    // Mode 0500 shuts others out as well, but the owner cannot create a socket in it, so being
    // private is not enough.
    QTest::addRow("not even ours to enter") << QStringLiteral("0500") << false;
    QTest::addRow("missing") << QStringLiteral("missing") << false;
    QTest::addRow("unset") << QStringLiteral("unset") << false;
    QTest::addRow("relative path") << QStringLiteral("relative") << false;
    QTest::addRow("link to a private folder") << QStringLiteral("link") << false;
    QTest::addRow("a file") << QStringLiteral("file") << false;
}

void TestPosixIdentity::runtimeFolder()
{
    QFETCH(QString, kind);
    QFETCH(bool, used);
    const QString runtime = m_dir->filePath(QStringLiteral("runtime"));
    // The "missing" kind matches no branch below: this absolute path is passed on while nothing
    // exists there.
    std::string given = runtime.toStdString();
    // The text is read in base 8, so "0755" becomes the mode 0755 and not the decimal number 755.
    // chmod is used because mkdir's mode would depend on the umask.
    if (kind.startsWith(u'0')) {
        QVERIFY(QDir().mkdir(runtime));
        QCOMPARE(chmod(QFile::encodeName(runtime).constData(), mode_t(kind.toUInt(nullptr, 8))), 0);
    } else if (kind == u"unset") {
        given.clear();
    } else if (kind == u"relative") {
        given = "runtime";
    } else if (kind == u"link") {
        const QString real = m_dir->filePath(QStringLiteral("real"));
        QVERIFY(QDir().mkdir(real));
        QCOMPARE(chmod(QFile::encodeName(real).constData(), 0700), 0);
        QVERIFY(QFile::link(real, runtime));
    } else if (kind == u"file") {
        QFile file(runtime);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    // The fallback base is a separate subfolder, so a name built from the runtime folder cannot be
    // mistaken for one built from the fallback.
    const QString fallbackBase = m_dir->filePath(QStringLiteral("tmp"));
    QVERIFY(QDir().mkdir(fallbackBase));
    std::string error;
    const auto name = ql::platform::singleInstanceNameIn("QuorLaunch-", given,
                                                         fallbackBase.toStdString(), &error);
    QVERIFY2(name, error.c_str());
    // For user id 1000 a usable runtime folder gives runtime/QuorLaunch-1000. Otherwise the result
    // is tmp/QuorLaunch-runtime-1000/QuorLaunch-1000: the prefix and the id appear in both the
    // folder and the socket name.
    const std::string expectedFolder = used
        ? runtime.toStdString()
        : fallbackBase.toStdString() + "/QuorLaunch-runtime-" + uid();
    QCOMPARE(*name, expectedFolder + "/QuorLaunch-" + uid());
    if (!used)
        QCOMPARE(modeOf(QString::fromStdString(expectedFolder)), mode_t(0700));
    // Asking again gives the same name and keeps the folder as it is.
    QCOMPARE(ql::platform::singleInstanceNameIn("QuorLaunch-", given, fallbackBase.toStdString()),
             name);
}

void TestPosixIdentity::runtimeFolderOfAnotherAccount()
{
    QString runtime;
    // Only root can give a folder away, so root builds the case itself. Mode 0700 leaves the owner
    // as the one reason to pass the folder over.
    if (geteuid() == 0) {
        runtime = m_dir->filePath(QStringLiteral("runtime"));
        QVERIFY(QDir().mkdir(runtime));
        QCOMPARE(chmod(QFile::encodeName(runtime).constData(), 0700), 0);
        QCOMPARE(chown(QFile::encodeName(runtime).constData(), 65534, 65534), 0);
    } else {
        // Without root, root's own private home is such a folder.
        struct stat info = {};
        if (lstat("/root", &info) != 0 || info.st_uid != 0 || (info.st_mode & 07777) != 0700)
            QSKIP("no private folder of another account at hand");
        runtime = QStringLiteral("/root");
    }
    // No separator is added after the prefix: "Q" gives the folder Qruntime-<uid> and the socket
    // Q<uid>. The dash in other tests comes from their own prefix.
    const auto name = ql::platform::singleInstanceNameIn("Q", runtime.toStdString(), base());
    QVERIFY(name);
    QCOMPARE(*name, base() + "/Qruntime-" + uid() + "/Q" + uid());
}

void TestPosixIdentity::fallbackCreatedPrivate()
{
    // An empty runtime folder stands for an unset one and leads straight to the fallback, which
    // does not exist yet in this test.
    const auto name = ql::platform::singleInstanceNameIn("QuorLaunch-", std::string(), base());
    QVERIFY(name);
    const QString folder = QString::fromStdString(base() + "/QuorLaunch-runtime-" + uid());
    QVERIFY(QFileInfo(folder).isDir());
    QCOMPARE(modeOf(folder), mode_t(0700));
    // The socket itself is not created here; the server does that.
    QVERIFY(!QFile::exists(QString::fromStdString(*name)));
}

void TestPosixIdentity::fallbackUnderRestrictiveUmask()
{
    // This umask strips all permission bits from a new folder, so mkdir alone would leave mode 0.
    // Getting 0700 therefore needs the mode to be set after creation. The umask belongs to the
    // whole process and is restored before the first check, since a failing QVERIFY returns from
    // the test at once.
    const mode_t old = umask(0777);
    const auto name = ql::platform::singleInstanceNameIn("Q", std::string(), base());
    umask(old);
    QVERIFY(name);
    QCOMPARE(modeOf(QString::fromStdString(base() + "/Qruntime-" + uid())), mode_t(0700));
}

void TestPosixIdentity::fallbackRefused_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::addRow("group-writable folder")
        << QStringLiteral("0770") << QStringLiteral("writable by other accounts");
    QTest::addRow("world-writable folder")
        << QStringLiteral("0707") << QStringLiteral("writable by other accounts");
    // The sticky bit stops others from deleting entries but still lets them add some, so it does
    // not make the folder acceptable.
    QTest::addRow("sticky world-writable folder")
        << QStringLiteral("1777") << QStringLiteral("writable by other accounts");
    QTest::addRow("a file in its place")
        << QStringLiteral("file") << QStringLiteral("is not a folder");
    QTest::addRow("a link in its place")
        << QStringLiteral("link") << QStringLiteral("is not a folder");
    // The error shows that a missing base is not created along with the folder; only the last path
    // component is made.
    QTest::addRow("base folder missing")
        << QStringLiteral("nobase") << QStringLiteral("cannot create");
    QTest::addRow("relative base folder")
        << QStringLiteral("relative") << QStringLiteral("no folder");
}

void TestPosixIdentity::fallbackRefused()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    std::string fallbackBase = base();
    const QString folder = QString::fromStdString(base() + "/Qruntime-" + uid());
    // Tests for a digit and not for a leading 0, because "1777" is a mode too.
    if (kind.front().isDigit()) {
        QVERIFY(QDir().mkdir(folder));
        QCOMPARE(chmod(QFile::encodeName(folder).constData(), mode_t(kind.toUInt(nullptr, 8))), 0);
    } else if (kind == u"file") {
        QFile file(folder);
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else if (kind == u"link") {
        const QString real = m_dir->filePath(QStringLiteral("real"));
        QVERIFY(QDir().mkdir(real));
        // The link's target is a private folder of this account, so the refusal can only come from
        // the link itself.
        QCOMPARE(chmod(QFile::encodeName(real).constData(), 0700), 0);
        QVERIFY(QFile::link(real, folder));
    } else if (kind == u"nobase") {
        fallbackBase += "/absent";
    } else if (kind == u"relative") {
        fallbackBase = "tmp";
    }
    std::string error;
    QVERIFY(!ql::platform::singleInstanceNameIn("Q", std::string(), fallbackBase, &error));
    // The text is compared as well, so that a refusal for some other reason does not pass.
    QVERIFY2(QString::fromStdString(error).contains(reason), error.c_str());
    // A refused folder is left as it was.
    if (kind.front().isDigit())
        QCOMPARE(modeOf(folder), mode_t(kind.toUInt(nullptr, 8)));
}

void TestPosixIdentity::fallbackOfAnotherAccountRefused()
{
    if (geteuid() != 0)
        QSKIP("handing a folder to another account needs root");
    const QString folder = QString::fromStdString(base() + "/Qruntime-" + uid());
    QVERIFY(QDir().mkdir(folder));
    // The mode is the accepted one, which leaves the foreign owner as the sole ground for refusal.
    // It is set before chown, while the folder still belongs to this account.
    QCOMPARE(chmod(QFile::encodeName(folder).constData(), 0700), 0);
    QCOMPARE(chown(QFile::encodeName(folder).constData(), 65534, 65534), 0);
    std::string error;
    QVERIFY(!ql::platform::singleInstanceNameIn("Q", std::string(), base(), &error));
    QVERIFY2(QString::fromStdString(error).contains(QStringLiteral("belongs to another account")),
             error.c_str());
}

void TestPosixIdentity::fallbackOwnReadableFolderAccepted()
{
    // Only this account can write into it, which is all the socket needs.
    const QString folder = QString::fromStdString(base() + "/Qruntime-" + uid());
    QVERIFY(QDir().mkdir(folder));
    QCOMPARE(chmod(QFile::encodeName(folder).constData(), 0755), 0);
    const auto name = ql::platform::singleInstanceNameIn("Q", std::string(), base());
    QVERIFY(name);
    QCOMPARE(*name, folder.toStdString() + "/Q" + uid());
    // An existing 0755 folder is used without being tightened to 0700. The rule is looser than for
    // the runtime folder, where runtimeFolder() expects 0755 to be passed over.
    QCOMPARE(modeOf(folder), mode_t(0755));
}

void TestPosixIdentity::badPrefix_data()
{
    QTest::addColumn<QByteArray>("prefix");
    QTest::addRow("empty") << QByteArray();
    QTest::addRow("slash") << QByteArray("../x");
    // The length is given because the constructor would otherwise stop at the null and yield plain
    // "Q", a valid prefix.
    QTest::addRow("null character") << QByteArray("Q\0x", 3);
}

void TestPosixIdentity::badPrefix()
{
    QFETCH(QByteArray, prefix);
    std::string error;
    QVERIFY(
        !ql::platform::singleInstanceNameIn(prefix.toStdString(), std::string(), base(), &error));
    QCOMPARE(error, std::string("invalid single-instance name prefix"));
    // An empty base folder shows that the prefix is checked before anything is created.
    QVERIFY(QDir(m_dir->path()).isEmpty());
}

void TestPosixIdentity::pathTooLong()
{
    // The prefix occurs in both the folder and the socket name, so the path has at least 200
    // characters, well past the 108-byte limit of a socket address.
    const std::string prefix(100, 'p');
    std::string error;
    QVERIFY(!ql::platform::singleInstanceNameIn(prefix, std::string(), base(), &error));
    QVERIFY2(error.find("too long") != std::string::npos, error.c_str());
}

void TestPosixIdentity::runtimeFolderTooLongFallsBack()
{
    // Private, but too deep for a socket name (108 bytes with the terminator).
    const QString runtime = m_dir->filePath(QString(100, QLatin1Char('r')));
    // The 100-character folder name plus "/QuorLaunch-" already makes 112 characters before the
    // temporary path and the id are counted. The fallback adds only about 44 to the temporary
    // path, so it fits.
    QVERIFY(QDir().mkdir(runtime));
    QCOMPARE(chmod(QFile::encodeName(runtime).constData(), 0700), 0);
    const QString fallbackBase = m_dir->filePath(QStringLiteral("tmp"));
    QVERIFY(QDir().mkdir(fallbackBase));
    std::string error;
    const auto name = ql::platform::singleInstanceNameIn("QuorLaunch-", runtime.toStdString(),
                                                         fallbackBase.toStdString(), &error);
    QVERIFY2(name, error.c_str());
    const std::string folder = fallbackBase.toStdString() + "/QuorLaunch-runtime-" + uid();
    QCOMPARE(*name, folder + "/QuorLaunch-" + uid());
    QCOMPARE(modeOf(QString::fromStdString(folder)), mode_t(0700));
}

void TestPosixIdentity::systemNameUsesXdgRuntimeDir()
{
    const QString runtime = m_dir->filePath(QStringLiteral("xdg"));
    QVERIFY(QDir().mkdir(runtime));
    QCOMPARE(chmod(QFile::encodeName(runtime).constData(), 0700), 0);
    // qgetenv returns an empty array for both an unset and an empty variable, so wasSet is needed
    // to put back the right one. The restore comes before the checks because a failing check would
    // leave the test early and the changed value would reach whatever runs next.
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    const bool wasSet = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    const auto name = ql::platform::singleInstanceName("QuorLaunch-");
    if (wasSet)
        qputenv("XDG_RUNTIME_DIR", saved);
    else
        qunsetenv("XDG_RUNTIME_DIR");
    QVERIFY(name);
    QCOMPARE(*name, runtime.toStdString() + "/QuorLaunch-" + uid());
}

QTEST_GUILESS_MAIN(TestPosixIdentity)
#include "tst_posixidentity.moc"
