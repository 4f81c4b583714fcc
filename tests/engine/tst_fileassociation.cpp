/*
 * Tests how the .quorproj file type is registered and unregistered, using a registry stored in a
 * temporary directory rather than the user's own. Before each test and each data row, init() makes
 * a new directory, registry and shell, so no keys carry over between them. The removal tests seed
 * their keys by hand through writeRegistered(), which keeps them independent of the registering
 * code, while registration() runs register, register again and unregister in sequence. Results are
 * read back from the registry, and shell notices are measured as differences of a running counter.
 */
#include "engine/fileassociation.h"
#include "platform/posix/posixregistry.h"
#include "platform/posix/posixshell.h"
#include "platform/registry.h"
#include "platform/shell.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using ql::platform::Registry;
using ql::platform::RegistryRoot;
using ql::platform::RegistryView;

namespace {

constexpr auto hkcu = RegistryRoot::CurrentUser;
constexpr auto view = RegistryView::Default;

// Serves three roles in the keys below: the name of the class key, the default value of the
// extension key, and the name of a value under OpenWithProgids. The comparison on removal is
// exact, so letter case matters.
const QString progId = QStringLiteral("QuorLaunch.QuorEngineProject");

std::u16string u16(const QString &text)
{
    return text.toStdU16String();
}

// What the registration leaves under `root`, with the extension's former handler when given.
void writeRegistered(Registry &registry, RegistryRoot place, const QString &root,
                     const QString &previous)
{
    // Each suffix brings its own leading backslash, so the root must not end in one.
    const auto key = [&root](const char16_t *rest) {
        return u16(root) + rest;
    };
    // An empty value name addresses the default value of the key.
    registry.writeString(place, view, key(u"\\QuorLaunch.QuorEngineProject"), u"",
                         u"QuorEngine Project");
    registry.writeString(place, view, key(u"\\QuorLaunch.QuorEngineProject\\DefaultIcon"), u"",
                         u"\"C:\\QuorLaunch\\QuorLaunch.exe\",0");
    // Both paths are in quotes so that spaces don't split them into several arguments. The shell
    // puts the path of the opened file in place of %1.
    registry.writeString(place, view, key(u"\\QuorLaunch.QuorEngineProject\\shell\\open\\command"),
                         u"", u"\"C:\\QuorLaunch\\QuorLaunch.exe\" --open-project \"%1\"");
    registry.writeString(place, view, key(u"\\.quorproj"), u"", u16(progId));
    // Without a former handler the value is left out altogether, so its absence, not an empty
    // string, means there was none.
    if (!previous.isEmpty())
        registry.writeString(place, view, key(u"\\.quorproj"), u"QuorLaunchPrevious",
                             u16(previous));
    // Here the ProgID is the name of the value and the data stays empty, so other programs can
    // have entries beside ours.
    registry.writeString(place, view, key(u"\\.quorproj\\OpenWithProgids"), u16(progId), u"");
}

// Reads under HKCU only. A missing value gives nullopt and a present but empty one gives an empty
// string, so comparing the result with QString() proves that the value exists.
std::optional<QString> stringAt(Registry &registry, const QString &key, const QString &name)
{
    const auto value = registry.readString(hkcu, view, u16(key), u16(name));
    return value ? std::optional<QString>(QString::fromStdU16String(*value)) : std::nullopt;
}

} // namespace

// Qt Test runs the private slots as tests, and a slot ending in _data supplies the rows for the
// slot of the same name. init() is called again for every row.
class TestFileAssociation : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void classesRoot();
    void removal_data();
    void removal();
    void nothingRegisteredCreatesNothing();
    void notice_data();
    void notice();
    void onlyTheGivenRootAndHkcu();
    void registration_data();
    void registration();
    void registerWritesOnlyChanges();
    void removalWithNothingRegisteredSaysNothing();

private:
    // Differs from the real classes root, so work under it raises no shell notice; tests that
    // count notices use classesRootKey() or a row's own root.
    QString root() const { return QStringLiteral("Software\\QuorLaunchTest\\Classes"); }

    // Declared before the registry so that it is destroyed after it: the directory outlives the
    // object that stores its data there.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<Registry> m_registry;
    std::unique_ptr<ql::platform::Shell> m_shell;
};

void TestFileAssociation::initTestCase()
{
    // Points QStandardPaths at test locations, away from the user's real settings and data.
    QStandardPaths::setTestModeEnabled(true);
}

void TestFileAssociation::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    // A failure here makes Qt Test skip the test function, so no test runs without a usable
    // directory.
    QVERIFY(m_dir->isValid());
    m_registry = ql::platform::createRegistryAt(m_dir->path().toStdString());
    m_shell = ql::platform::createSystemShell();
}

void TestFileAssociation::classesRoot()
{
    // Pins the literal path, because other tests mix this function with the written-out
    // "Software\\Classes" and need both to mean the same key.
    QCOMPARE(classesRootKey(), QStringLiteral("Software\\Classes"));
}

void TestFileAssociation::removal_data()
{
    QTest::addColumn<QString>("previous"); // "QuorLaunchPrevious" at registration, or empty
    QTest::addColumn<QString>("defaultNow"); // the extension's default when removing; null: ours
    QTest::addColumn<QString>(
        "extra"); // something else under .quorproj: "", "value", "subkey", "progid"
    QTest::addColumn<QString>("defaultAfter"); // null: no default value left
    QTest::addColumn<bool>("extensionKept");
    QTest::addColumn<bool>("openWithKept");

    // A null string, not an empty one: the test checks isNull() to tell "leave as is" or "no
    // value" from real text.
    const QString none;
    // The two lengths lie on either side of the longest handler name that can be restored, so a
    // limit off by one in either direction fails a row.
    const QString longName = QString(512, u'h');
    const QString longestName = QString(511, u'h');
    // The default is still ours, so Other.Handler is written back. That value keeps the extension
    // key alive, while OpenWithProgids has lost its only entry and goes.
    QTest::addRow("previous handler restored")
        << QStringLiteral("Other.Handler") << none << QString() << QStringLiteral("Other.Handler")
        << true << false;
    // The extension key counts as empty only once OpenWithProgids below it is gone, so the inner
    // key has to go first.
    QTest::addRow("no previous handler: default deleted, empty keys removed")
        << QString() << none << QString() << none << false << false;
    // A default that is no longer ours must not be overwritten with the saved handler, yet the
    // saved value and our OpenWithProgids entry are still cleared away.
    QTest::addRow("another program took the extension")
        << QStringLiteral("Other.Handler") << QStringLiteral("Thief.Project") << QString()
        << QStringLiteral("Thief.Project") << true << false;
    QTest::addRow("another program took it, no previous")
        << QString() << QStringLiteral("Thief.Project") << QString()
        << QStringLiteral("Thief.Project") << true << false;
    QTest::addRow("our name in other letter case is not ours")
        << QStringLiteral("Other.Handler") << QStringLiteral("quorlaunch.quorengineproject")
        << QString() << QStringLiteral("quorlaunch.quorengineproject") << true << false;
    QTest::addRow("other value keeps the extension key")
        << QString() << none << QStringLiteral("value") << none << true << false;
    QTest::addRow("subkey keeps the extension key")
        << QString() << none << QStringLiteral("subkey") << none << true << false;
    // The foreign entry keeps OpenWithProgids, and that subkey in turn keeps the extension key,
    // though no default value is left.
    QTest::addRow("other program in OpenWithProgids keeps both keys")
        << QString() << none << QStringLiteral("progid") << none << true << true;
    QTest::addRow("previous of 511 characters restored")
        << longestName << none << QString() << longestName << true << false;
    QTest::addRow("previous of 512 characters cannot be read: default deleted")
        << longName << none << QString() << none << false << false;
}

void TestFileAssociation::removal()
{
    QFETCH(QString, previous);
    QFETCH(QString, defaultNow);
    QFETCH(QString, extra);
    QFETCH(QString, defaultAfter);
    QFETCH(bool, extensionKept);
    QFETCH(bool, openWithKept);

    const QString extension = root() + QStringLiteral("\\.quorproj");
    const QString openWith = extension + QStringLiteral("\\OpenWithProgids");
    writeRegistered(*m_registry, hkcu, root(), previous);
    // Replaces the default just seeded, as if another program had claimed the extension after
    // registration.
    if (!defaultNow.isNull())
        QVERIFY(m_registry->writeString(hkcu, view, u16(extension), u"", u16(defaultNow)));
    if (extra == u"value")
        QVERIFY(m_registry->writeString(hkcu, view, u16(extension), u"Content Type",
                                        u"application/x-quorproj"));
    else if (extra == u"subkey")
        QVERIFY(m_registry->writeString(hkcu, view, u16(extension + QStringLiteral("\\ShellNew")),
                                        u"NullFile", u""));
    else if (extra == u"progid")
        QVERIFY(m_registry->writeString(hkcu, view, u16(openWith), u"Other.Handler", u""));
    // A sibling class that is not ours stays whatever happens.
    QVERIFY(m_registry->writeString(
        hkcu, view, u16(root() + QStringLiteral("\\QuorLaunch.QuorEngineProjectOld")), u"", u"x"));

    unregisterFileAssociation(*m_registry, *m_shell, root());

    // The class key was seeded with DefaultIcon and shell below it, so this holds only if the
    // whole tree is deleted.
    QVERIFY(!m_registry->keyExists(hkcu, view, u16(root() + u'\\' + progId)));
    // The sibling's name begins with our ProgID, which catches a removal that matches by prefix.
    QVERIFY(m_registry->keyExists(
        hkcu, view, u16(root() + QStringLiteral("\\QuorLaunch.QuorEngineProjectOld"))));
    // A null expectation demands that the default value is absent; an empty one left behind would
    // fail.
    QCOMPARE(stringAt(*m_registry, extension, QString()),
             defaultAfter.isNull() ? std::nullopt : std::optional<QString>(defaultAfter));
    QVERIFY(!stringAt(*m_registry, extension, QStringLiteral("QuorLaunchPrevious")));
    QVERIFY(!stringAt(*m_registry, openWith, progId));
    QCOMPARE(m_registry->keyExists(hkcu, view, u16(extension)), extensionKept);
    QCOMPARE(m_registry->keyExists(hkcu, view, u16(openWith)), openWithKept);
    if (extra == u"value")
        QCOMPARE(stringAt(*m_registry, extension, QStringLiteral("Content Type")),
                 QStringLiteral("application/x-quorproj"));
    if (extra == u"progid")
        QCOMPARE(stringAt(*m_registry, openWith, QStringLiteral("Other.Handler")), QString());

    // Removing again finds nothing of ours and changes nothing.
    const auto subkeys = m_registry->subkeys(hkcu, view, u16(root()));
    unregisterFileAssociation(*m_registry, *m_shell, root());
    // The sibling class is still there, so this compares a list that isn't empty.
    QVERIFY(m_registry->subkeys(hkcu, view, u16(root())) == subkeys);
    QCOMPARE(stringAt(*m_registry, extension, QString()),
             defaultAfter.isNull() ? std::nullopt : std::optional<QString>(defaultAfter));
}

void TestFileAssociation::nothingRegisteredCreatesNothing()
{
    unregisterFileAssociation(*m_registry, *m_shell, root());
    QVERIFY(!m_registry->keyExists(hkcu, view, u16(root())));
    // Checks the topmost key too, since a stray parent could remain even when the classes root
    // itself is absent.
    QVERIFY(!m_registry->keyExists(hkcu, view, u"Software"));
}

void TestFileAssociation::notice_data()
{
    QTest::addColumn<QString>("classesRoot");
    QTest::addColumn<int>("notices");
    QTest::addRow("the real classes root") << QStringLiteral("Software\\Classes") << 1;
    // The root is compared without regard to case, unlike the ProgID in the removal rows.
    QTest::addRow("the real root in other letter case") << QStringLiteral("SOFTWARE\\classes") << 1;
    QTest::addRow("a test root") << QStringLiteral("Software\\QuorLaunchTest\\Classes") << 0;
    // The whole path has to match, not just its beginning.
    QTest::addRow("a root that only begins like it") << QStringLiteral("Software\\ClassesX") << 0;
}

void TestFileAssociation::notice()
{
    QFETCH(QString, classesRoot);
    QFETCH(int, notices);
    writeRegistered(*m_registry, hkcu, classesRoot, QString());
    // Read after seeding, so the difference covers the removal alone.
    const int before = ql::platform::associationNoticeCount();
    unregisterFileAssociation(*m_registry, *m_shell, classesRoot);
    QCOMPARE(ql::platform::associationNoticeCount() - before, notices);
    // The keys go under any root; only the notice depends on which root it is.
    QVERIFY(!m_registry->keyExists(hkcu, view, u16(classesRoot + QStringLiteral("\\.quorproj"))));
}

void TestFileAssociation::onlyTheGivenRootAndHkcu()
{
    // Seeds three places with the same keys: the real root in HKCU, the same path in HKLM, and the
    // test root. Only the last may change at first.
    writeRegistered(*m_registry, hkcu, QStringLiteral("Software\\Classes"),
                    QStringLiteral("Other.Handler"));
    writeRegistered(*m_registry, RegistryRoot::LocalMachine, QStringLiteral("Software\\Classes"),
                    QString());
    writeRegistered(*m_registry, hkcu, root(), QString());
    unregisterFileAssociation(*m_registry, *m_shell, root());
    QVERIFY(!m_registry->keyExists(hkcu, view, u16(root() + QStringLiteral("\\.quorproj"))));
    QCOMPARE(stringAt(*m_registry, QStringLiteral("Software\\Classes\\.quorproj"), QString()),
             progId);
    QVERIFY(m_registry->keyExists(
        hkcu, view, u"Software\\Classes\\QuorLaunch.QuorEngineProject\\shell\\open\\command"));
    QVERIFY(m_registry->keyExists(RegistryRoot::LocalMachine, view,
                                  u"Software\\Classes\\QuorLaunch.QuorEngineProject"));
    // Removal under the real root works on HKCU only.
    unregisterFileAssociation(*m_registry, *m_shell, classesRootKey());
    QCOMPARE(stringAt(*m_registry, QStringLiteral("Software\\Classes\\.quorproj"), QString()),
             QStringLiteral("Other.Handler"));
    // Read directly because stringAt() looks only in HKCU.
    QVERIFY(m_registry->readString(RegistryRoot::LocalMachine, view,
                                   u"Software\\Classes\\.quorproj", u"")
            == u16(progId));
}

void TestFileAssociation::registration_data()
{
    QTest::addColumn<QString>("before"); // the extension's default before; null: none
    QTest::addColumn<QString>("previous"); // "QuorLaunchPrevious" after; null: none
    QTest::addRow("no handler before") << QString() << QString();
    QTest::addRow("another handler is kept")
        << QStringLiteral("Other.Handler") << QStringLiteral("Other.Handler");
    // The empty string isn't null, so the test does write it, and registration must then save no
    // former handler.
    QTest::addRow("an empty default is no handler") << QStringLiteral("") << QString();
}

void TestFileAssociation::registration()
{
    QFETCH(QString, before);
    QFETCH(QString, previous);
    const QString extension = root() + QStringLiteral("\\.quorproj");
    if (!before.isNull())
        QVERIFY(m_registry->writeString(hkcu, view, u16(extension), u"", u16(before)));
    QString error;
    QVERIFY(registerFileAssociation(*m_registry, *m_shell, root(),
                                    QStringLiteral("C:/QuorLaunch/QuorLaunch.exe"), &error));
    QCOMPARE(error, QString());
    // Gives backslashes on Windows and leaves the path as it is elsewhere, so the expected values
    // follow the platform.
    const QString program
        = QDir::toNativeSeparators(QStringLiteral("C:/QuorLaunch/QuorLaunch.exe"));
    QCOMPARE(stringAt(*m_registry, root() + u'\\' + progId, QString()),
             QStringLiteral("QuorEngine Project"));
    QCOMPARE(
        stringAt(*m_registry, root() + u'\\' + progId + QStringLiteral("\\DefaultIcon"), QString()),
        QStringLiteral("\"%1\",0").arg(program));
    // Both placeholders are filled in a single pass, so the inserted %1 is not replaced again and
    // the expected command ends in "%1".
    QCOMPARE(stringAt(*m_registry,
                      root() + u'\\' + progId + QStringLiteral("\\shell\\open\\command"),
                      QString()),
             QStringLiteral("\"%1\" --open-project \"%2\"").arg(program, QStringLiteral("%1")));
    QCOMPARE(stringAt(*m_registry, extension, QString()), progId);
    QCOMPARE(stringAt(*m_registry, extension + QStringLiteral("\\OpenWithProgids"), progId),
             QString());
    QCOMPARE(stringAt(*m_registry, extension, QStringLiteral("QuorLaunchPrevious")),
             previous.isNull() ? std::nullopt : std::optional<QString>(previous));
    QCOMPARE(associatedProgId(*m_registry, root()), progId);

    // Registering again keeps the earlier handler, not our own ProgID.
    QVERIFY(registerFileAssociation(*m_registry, *m_shell, root(),
                                    QStringLiteral("C:/Moved/QuorLaunch.exe")));
    // Had the second call saved the current default, the value would now hold our own ProgID and
    // Other.Handler would be lost.
    QCOMPARE(stringAt(*m_registry, extension, QStringLiteral("QuorLaunchPrevious")),
             previous.isNull() ? std::nullopt : std::optional<QString>(previous));
    unregisterFileAssociation(*m_registry, *m_shell, root());
    // For the row that began with an empty default, removal leaves no default at all rather than
    // putting the empty one back.
    QCOMPARE(stringAt(*m_registry, extension, QString()),
             previous.isNull() ? std::nullopt : std::optional<QString>(previous));
}

void TestFileAssociation::registerWritesOnlyChanges()
{
    // Only the real root raises notices, so the counts below need it.
    const QString real = classesRootKey();
    const int start = ql::platform::associationNoticeCount();
    QVERIFY(
        registerFileAssociation(*m_registry, *m_shell, real, QStringLiteral("/opt/ql/quorlaunch")));
    // A registration writes several values but is announced once.
    QCOMPARE(ql::platform::associationNoticeCount() - start, 1);
    // Nothing differs: nothing is written and the shell is not told.
    const QByteArray file = [&] {
        QFile f(m_dir->filePath(QStringLiteral("registry.json")));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    const QDateTime written
        = QFileInfo(m_dir->filePath(QStringLiteral("registry.json"))).lastModified();
    QVERIFY(
        registerFileAssociation(*m_registry, *m_shell, real, QStringLiteral("/opt/ql/quorlaunch")));
    QCOMPARE(ql::platform::associationNoticeCount() - start, 1);
    QCOMPARE(QFileInfo(m_dir->filePath(QStringLiteral("registry.json"))).lastModified(), written);
    // Proves that the file name is right. For a missing file both modification times would be
    // invalid and compare equal, and the check above would pass without testing anything.
    QVERIFY(!file.isEmpty());
    // A moved program changes one value: written and announced.
    QVERIFY(registerFileAssociation(*m_registry, *m_shell, real,
                                    QStringLiteral("/opt/other/quorlaunch")));
    QCOMPARE(ql::platform::associationNoticeCount() - start, 2);
    // A missing OpenWithProgids entry alone is put back and announced.
    QVERIFY(m_registry->deleteValue(hkcu, view, u"Software\\Classes\\.quorproj\\OpenWithProgids",
                                    u16(progId)));
    QVERIFY(registerFileAssociation(*m_registry, *m_shell, real,
                                    QStringLiteral("/opt/other/quorlaunch")));
    // Counts run on from the start: 1 after the first registration, still 1 after the repeat, 2
    // after the move, 3 now. Deleting the value directly through the registry adds none.
    QCOMPARE(ql::platform::associationNoticeCount() - start, 3);
}

void TestFileAssociation::removalWithNothingRegisteredSaysNothing()
{
    const int start = ql::platform::associationNoticeCount();
    // Even under the real root, a removal that finds nothing to delete stays silent.
    unregisterFileAssociation(*m_registry, *m_shell, classesRootKey());
    QCOMPARE(ql::platform::associationNoticeCount(), start);
    writeRegistered(*m_registry, hkcu, classesRootKey(), QString());
    unregisterFileAssociation(*m_registry, *m_shell, classesRootKey());
    unregisterFileAssociation(*m_registry, *m_shell, classesRootKey());
    // Of the two removals after seeding, the first deletes the keys and gives the one notice; the
    // second finds nothing.
    QCOMPARE(ql::platform::associationNoticeCount() - start, 1);
}

// Runs with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestFileAssociation)
#include "tst_fileassociation.moc"
