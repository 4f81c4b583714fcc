/*
 * Checks a registry kept as one JSON file, registry.json, in a given folder. Before each test a
 * new temporary folder and a registry over it are made, and most tests write through that object
 * and read back through it, through a second instance or from the file itself. Instances share
 * nothing but the folder, so changes must reach the file at once and be made on its latest
 * contents. The remaining tests cover the rules for names, roots and 32/64-bit views, and that
 * refused calls leave the stored data untouched.
 */
#include "platform/posix/posixregistry.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <thread>

using ql::platform::Registry;
using ql::platform::RegistryRoot;
using ql::platform::RegistryView;

Q_DECLARE_METATYPE(RegistryRoot)
Q_DECLARE_METATYPE(RegistryView)

namespace {

using Names = std::vector<std::u16string>;

std::u16string u16(const QString &text)
{
    return text.toStdU16String();
}

// A file that cannot be opened gives the same empty result as an empty file.
QByteArray fileContent(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestPosixRegistry : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void keepsValuesAcrossInstances();
    void fileIsWrittenWholeAsJson();
    void concurrentWritersLoseNothing();
    void views_data();
    void views();
    void hkcuIsSharedByViews();
    void wow64PathIsNotRedirectedTwice();
    void rootsAreSeparate();
    void namesIgnoreCaseAndKeepFirstSpelling();
    void subkeysListInNameOrder();
    void valueNamesListInWriteOrder();
    void malformedPaths_data();
    void malformedPaths();
    void trailingSeparatorIsIgnored();
    void refusedStrings_data();
    void refusedStrings();
    void rootItselfIsNeverDeletedOrWritten();
    void deleteEmptyKeyKeepsNonEmpty();
    void brokenFileIsNeverOverwritten_data();
    void brokenFileIsNeverOverwritten();
    void unwritableFolderFails();
    void readsDoNotCreateTheFile();
    void systemRegistryLivesInAppData();

private:
    // Declared before the registry, so on destruction the registry goes first and its folder after
    // it.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<Registry> m_registry;
    QString registryFile() const { return m_dir->filePath(QStringLiteral("registry.json")); }
};

void TestPosixRegistry::initTestCase()
{
    // Moves the standard locations to test folders. systemRegistryLivesInAppData() deletes such a
    // location, so this has to be in force before it runs.
    QStandardPaths::setTestModeEnabled(true);
}

void TestPosixRegistry::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // The registry must be recreated with the folder: the old object still refers to the path that
    // was just removed.
    m_registry = ql::platform::createRegistryAt(m_dir->path().toStdString());
}

void TestPosixRegistry::keepsValuesAcrossInstances()
{
    QVERIFY(m_registry->writeString(RegistryRoot::CurrentUser, RegistryView::Default,
                                    u"Software\\Q", u"s", u"text"));
    // The largest 32-bit value would come back as -1 or fail if it passed through a signed int on
    // its way to or from the file.
    QVERIFY(m_registry->writeDword(RegistryRoot::CurrentUser, RegistryView::Default, u"Software\\Q",
                                   u"d", 0xFFFFFFFFu));
    // This instance knows only the folder, so whatever it reads must have come from the file.
    const auto other = ql::platform::createRegistryAt(m_dir->path().toStdString());
    QVERIFY(
        other->readString(RegistryRoot::CurrentUser, RegistryView::Default, u"Software\\Q", u"s")
        == u"text");
    QCOMPARE(
        *other->readDword(RegistryRoot::CurrentUser, RegistryView::Default, u"Software\\Q", u"d"),
        0xFFFFFFFFu);
    // A change through one instance is seen by the other at once.
    QVERIFY(
        other->deleteValue(RegistryRoot::CurrentUser, RegistryView::Default, u"Software\\Q", u"s"));
    QVERIFY(!m_registry->readString(RegistryRoot::CurrentUser, RegistryView::Default,
                                    u"Software\\Q", u"s"));
}

void TestPosixRegistry::fileIsWrittenWholeAsJson()
{
    // The empty name denotes the key's default value. The accented letter checks that text outside
    // ASCII still gives a valid document.
    QVERIFY(m_registry->writeString(RegistryRoot::CurrentUser, RegistryView::Default,
                                    u"Software\\Q", u"", u"\u00e9"));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(fileContent(registryFile()), &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    QVERIFY(document.isObject());
    // Each root is a member of the top-level object under its full Windows name.
    QVERIFY(document.object().contains(u"HKEY_CURRENT_USER"));
    // Nothing of the save-file is left beside it.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden),
             QStringList { QStringLiteral("registry.json") });
}

void TestPosixRegistry::concurrentWritersLoseNothing()
{
    // Two instances over one folder (as two processes would be), writing at the same time: each
    // change is made on the latest contents, so none is lost.
    constexpr int perWriter = 40;
    // Each thread opens its own registry and reports through its own flag, so the threads share no
    // objects apart from m_dir, which they only read. The flags are checked after the joins, on
    // the test's own thread.
    const auto writer = [this](char16_t tag, bool *ok) {
        const auto registry = ql::platform::createRegistryAt(m_dir->path().toStdString());
        for (int i = 0; i < perWriter; ++i) {
            // The tag keeps the names apart: a0 to a39 from one thread and b0 to b39 from the
            // other.
            const std::u16string name
                = std::u16string(1, tag) + QString::number(i).toStdU16String();
            *ok = registry->writeDword(RegistryRoot::CurrentUser, RegistryView::Default,
                                       u"Software\\Shared", name, std::uint32_t(i))
                && *ok;
        }
    };
    bool firstOk = true;
    bool secondOk = true;
    std::thread first(writer, u'a', &firstOk);
    std::thread second(writer, u'b', &secondOk);
    first.join();
    second.join();
    QVERIFY(firstOk);
    QVERIFY(secondOk);
    // All 80 names must be there. Had one writer saved over contents it read before the other's
    // change, the count would be lower. m_registry was created before the writes, so this also
    // shows that it reads the current file.
    QCOMPARE(m_registry
                 ->valueNames(RegistryRoot::CurrentUser, RegistryView::Default, u"Software\\Shared")
                 .size(),
             std::size_t(2 * perWriter));
}

void TestPosixRegistry::views_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("separate");
    // "separate" tells whether the 32-bit and the 64-bit view see different keys. That holds for
    // Software under the machine root, whatever its letter case, and not for its neighbours.
    QTest::addRow("below HKLM Software") << QStringLiteral("Software\\Vendor\\App") << true;
    QTest::addRow("HKLM Software itself") << QStringLiteral("Software") << true;
    QTest::addRow("HKLM Software in other case") << QStringLiteral("SOFTWARE\\Vendor") << true;
    QTest::addRow("HKLM outside Software") << QStringLiteral("System\\Setup") << false;
}

void TestPosixRegistry::views()
{
    QFETCH(QString, key);
    QFETCH(bool, separate);
    const auto k = u16(key);
    // The order of the two writes matters. Where the views share a key, the second write replaces
    // "32", so the 32-bit view reads "64"; where they are separate, it still reads "32".
    QVERIFY(
        m_registry->writeString(RegistryRoot::LocalMachine, RegistryView::View32, k, u"v", u"32"));
    QVERIFY(
        m_registry->writeString(RegistryRoot::LocalMachine, RegistryView::View64, k, u"v", u"64"));
    QVERIFY(m_registry->readString(RegistryRoot::LocalMachine, RegistryView::View64, k, u"v")
            == u"64");
    // The default view acts as the 64-bit one.
    QVERIFY(m_registry->readString(RegistryRoot::LocalMachine, RegistryView::Default, k, u"v")
            == u"64");
    QVERIFY(m_registry->readString(RegistryRoot::LocalMachine, RegistryView::View32, k, u"v")
            == (separate ? u"32" : u"64"));
}

void TestPosixRegistry::hkcuIsSharedByViews()
{
    // Views do not split the user root, not even below Software, so one write through the 32-bit
    // view is visible in the other two.
    QVERIFY(m_registry->writeString(RegistryRoot::CurrentUser, RegistryView::View32,
                                    u"Software\\Classes\\.x", u"", u"a"));
    QVERIFY(m_registry->readString(RegistryRoot::CurrentUser, RegistryView::View64,
                                   u"Software\\Classes\\.x", u"")
            == u"a");
    QVERIFY(m_registry->readString(RegistryRoot::CurrentUser, RegistryView::Default,
                                   u"Software\\Classes\\.x", u"")
            == u"a");
}

void TestPosixRegistry::wow64PathIsNotRedirectedTwice()
{
    // The 32-bit keys are reachable under their real place from the 64-bit view, as on Windows.
    QVERIFY(m_registry->writeDword(RegistryRoot::LocalMachine, RegistryView::View32, u"Software\\V",
                                   u"n", 3));
    // The 32-bit write to Software\V is stored as Software\WOW6432Node\V, and the 64-bit view
    // finds it by that name.
    QCOMPARE(*m_registry->readDword(RegistryRoot::LocalMachine, RegistryView::View64,
                                    u"Software\\WOW6432Node\\V", u"n"),
             3u);
    // A path that already names the node is taken as it is. Inserting the node again would look
    // for Software\Wow6432Node\Wow6432Node\V and find nothing. The different letter case must be
    // recognised too.
    QCOMPARE(*m_registry->readDword(RegistryRoot::LocalMachine, RegistryView::View32,
                                    u"Software\\Wow6432Node\\V", u"n"),
             3u);
}

void TestPosixRegistry::rootsAreSeparate()
{
    QVERIFY(m_registry->writeString(RegistryRoot::CurrentUser, RegistryView::Default,
                                    u"Software\\Q", u"v", u"user"));
    // The key was written under the user root only, so the same path must not show up under the
    // machine root.
    QVERIFY(
        !m_registry->keyExists(RegistryRoot::LocalMachine, RegistryView::Default, u"Software\\Q"));
    QVERIFY(m_registry->writeString(RegistryRoot::LocalMachine, RegistryView::Default,
                                    u"Software\\Q", u"v", u"machine"));
    // Deleting the user's tree must leave the machine key of the same path alone.
    QVERIFY(
        m_registry->deleteTree(RegistryRoot::CurrentUser, RegistryView::Default, u"Software\\Q"));
    QVERIFY(m_registry->readString(RegistryRoot::LocalMachine, RegistryView::Default,
                                   u"Software\\Q", u"v")
            == u"machine");
}

void TestPosixRegistry::namesIgnoreCaseAndKeepFirstSpelling()
{
    const auto root = RegistryRoot::CurrentUser;
    const auto view = RegistryView::Default;
    QVERIFY(m_registry->writeString(root, view, u"Software\\Classes\\QuorLaunch.Project",
                                    u"FriendlyName", u"a"));
    // Key and value name both match the first write without regard to case, so this replaces "a"
    // with "b" and adds no second entry.
    QVERIFY(m_registry->writeString(root, view, u"SOFTWARE\\classes\\quorlaunch.PROJECT",
                                    u"friendlyname", u"b"));
    QVERIFY(m_registry->readString(root, view, u"software\\CLASSES\\QuorLaunch.Project",
                                   u"FRIENDLYNAME")
            == u"b");
    // Lists show the spelling used at creation, not that of the later write.
    QVERIFY(m_registry->subkeys(root, view, u"Software\\Classes")
            == Names { u"QuorLaunch.Project" });
    QVERIFY(m_registry->valueNames(root, view, u"Software\\Classes\\QuorLaunch.Project")
            == Names { u"FriendlyName" });
    // Non-ASCII letters fold too.
    QVERIFY(m_registry->writeDword(root, view, u"Software\\\u00c9t\u00e9", u"\u00c4", 1));
    QCOMPARE(*m_registry->readDword(root, view, u"software\\\u00e9T\u00c9", u"\u00e4"), 1u);
    // The value has to go first, because deleteEmptyKey() refuses a key that still holds one.
    QVERIFY(m_registry->deleteValue(root, view, u"SOFTWARE\\\u00e9t\u00e9", u"\u00e4"));
    QVERIFY(m_registry->deleteEmptyKey(root, view, u"software\\\u00c9T\u00c9"));
}

void TestPosixRegistry::subkeysListInNameOrder()
{
    const auto root = RegistryRoot::CurrentUser;
    const auto view = RegistryView::Default;
    // Created out of order, so a listing in creation order would fail. Ignoring case puts Alpha
    // before its longer form ALPHA2, while a plain comparison of character codes would put ALPHA2
    // first.
    for (const char16_t *name : { u"beta", u"Alpha", u"gamma", u"ALPHA2" })
        QVERIFY(m_registry->writeDword(root, view, u"Software\\List\\" + std::u16string(name), u"v",
                                       1));
    QVERIFY(m_registry->subkeys(root, view, u"Software\\List")
            == (Names { u"Alpha", u"ALPHA2", u"beta", u"gamma" }));
}

void TestPosixRegistry::valueNamesListInWriteOrder()
{
    const auto root = RegistryRoot::CurrentUser;
    const auto view = RegistryView::Default;
    // Neither sorted nor grouped: the default value with its empty name takes its turn like the
    // others.
    for (const char16_t *name : { u"z", u"", u"a", u"m" })
        QVERIFY(m_registry->writeString(root, view, u"Software\\Values", name, u"x"));
    // "Z" matches the existing "z", so the value is replaced in its place. It neither moves to the
    // end nor takes the new spelling.
    QVERIFY(m_registry->writeString(root, view, u"Software\\Values", u"Z", u"again"));
    QVERIFY(m_registry->valueNames(root, view, u"Software\\Values")
            == (Names { u"z", u"", u"a", u"m" }));
}

void TestPosixRegistry::malformedPaths_data()
{
    QTest::addColumn<QString>("key");
    QTest::addRow("leading separator") << QStringLiteral("\\Software\\Q");
    QTest::addRow("empty component") << QStringLiteral("Software\\\\Q");
    QTest::addRow("two trailing separators") << QStringLiteral("Software\\Q\\\\");
    // One character more than the longest allowed name; trailingSeparatorIsIgnored() covers the
    // 255 that must still work.
    QTest::addRow("component of 256 characters")
        << (QStringLiteral("Software\\") + QString(256, u'k'));
    // "Software\" has nine characters, so the null becomes the first character of the second
    // component.
    QTest::addRow("null character") << QStringLiteral("Software\\Q").insert(9, QChar(u'\0'));
    // A high surrogate with no low one after it is not valid UTF-16.
    QTest::addRow("lone surrogate") << (QStringLiteral("Software\\") + QChar(0xD800));
}

void TestPosixRegistry::malformedPaths()
{
    QFETCH(QString, key);
    const auto k = u16(key);
    const auto root = RegistryRoot::CurrentUser;
    const auto view = RegistryView::Default;
    // A malformed path makes writes, reads and deletes fail alike, and listing subkeys gives an
    // empty list; no call repairs the path or acts on a part of it.
    QVERIFY(!m_registry->writeString(root, view, k, u"v", u"x"));
    QVERIFY(!m_registry->writeDword(root, view, k, u"v", 1));
    QVERIFY(!m_registry->keyExists(root, view, k));
    QVERIFY(!m_registry->readString(root, view, k, u"v"));
    QVERIFY(!m_registry->deleteTree(root, view, k));
    QVERIFY(!m_registry->deleteEmptyKey(root, view, k));
    QVERIFY(!m_registry->deleteValue(root, view, k, u"v"));
    QVERIFY(m_registry->subkeys(root, view, k).empty());
    // The refused writes must not even leave an empty registry file behind.
    QVERIFY(!QFile::exists(registryFile()));
}

void TestPosixRegistry::trailingSeparatorIsIgnored()
{
    // One separator at the end is dropped, so this creates the key Software\Q. Two are malformed,
    // because they enclose an empty component.
    QVERIFY(m_registry->writeString(RegistryRoot::CurrentUser, RegistryView::Default,
                                    u"Software\\Q\\", u"v", u"x"));
    QVERIFY(m_registry->readString(RegistryRoot::CurrentUser, RegistryView::Default, u"Software\\Q",
                                   u"v")
            == u"x");
    // The listing shows that no extra key with an empty name was made.
    QVERIFY(m_registry->subkeys(RegistryRoot::CurrentUser, RegistryView::Default, u"Software")
            == Names { u"Q" });
    // 255 characters is the longest name Windows allows.
    const std::u16string longest = u"Software\\" + std::u16string(255, u'k');
    // The limit counts one component, not the whole path, which is 264 characters long here.
    QVERIFY(
        m_registry->writeDword(RegistryRoot::CurrentUser, RegistryView::Default, longest, u"v", 1));
}

void TestPosixRegistry::refusedStrings_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("value");
    // Builds the three characters a, null, b. Cutting the text at the null would store "a" without
    // notice, so the write has to fail instead.
    QTest::addRow("null in value")
        << QStringLiteral("v") << QStringLiteral("a").append(QChar(u'\0')).append(u'b');
    QTest::addRow("null in name") << QStringLiteral("v").append(QChar(u'\0'))
                                  << QStringLiteral("x");
    // Here it is a low surrogate without a high one before it, and in the value instead of a key
    // name.
    QTest::addRow("lone surrogate in value") << QStringLiteral("v") << QString(QChar(0xDC00));
    // One more than the 16383 characters that Windows allows for a value name.
    QTest::addRow("value name too long") << QString(16384, u'n') << QStringLiteral("x");
}

void TestPosixRegistry::refusedStrings()
{
    QFETCH(QString, name);
    QFETCH(QString, value);
    const auto root = RegistryRoot::CurrentUser;
    const auto view = RegistryView::Default;
    // The stored value gives a refused write something to damage: in two of the cases the bad
    // write is aimed at this very name.
    QVERIFY(m_registry->writeString(root, view, u"Software\\Q", u"v", u"old"));
    QVERIFY(!m_registry->writeString(root, view, u"Software\\Q", u16(name), u16(value)));
    // Nothing changed: the old value stays and no other value appeared.
    QVERIFY(m_registry->readString(root, view, u"Software\\Q", u"v") == u"old");
    QVERIFY(m_registry->valueNames(root, view, u"Software\\Q") == Names { u"v" });
}

void TestPosixRegistry::rootItselfIsNeverDeletedOrWritten()
{
    const auto root = RegistryRoot::CurrentUser;
    const auto view = RegistryView::Default;
    QVERIFY(m_registry->writeString(root, view, u"Software\\Q", u"v", u"x"));
    // An empty path names the root. Deleting that tree would wipe all of the user's keys, so it is
    // refused, and so is a lone separator.
    QVERIFY(!m_registry->deleteTree(root, view, u""));
    QVERIFY(!m_registry->deleteTree(root, view, u"\\"));
    QVERIFY(!m_registry->deleteEmptyKey(root, view, u""));
    // Values cannot be placed directly in a root; they need at least one key component.
    QVERIFY(!m_registry->writeString(root, view, u"", u"v", u"x"));
    // The root can still be queried and listed, and the refused calls above took nothing from it.
    QVERIFY(m_registry->keyExists(root, view, u""));
    QVERIFY(m_registry->subkeys(root, view, u"") == Names { u"Software" });
    QVERIFY(m_registry->readString(root, view, u"Software\\Q", u"v") == u"x");
}

void TestPosixRegistry::deleteEmptyKeyKeepsNonEmpty()
{
    const auto root = RegistryRoot::CurrentUser;
    const auto view = RegistryView::Default;
    // One write creates the whole chain Software, A and B, though only B receives a value.
    QVERIFY(m_registry->writeString(root, view, u"Software\\A\\B", u"", u"x"));
    // A default value alone keeps the key.
    QVERIFY(!m_registry->deleteEmptyKey(root, view, u"Software\\A\\B"));
    // A has no values of its own, but its subkey B keeps it from being empty.
    QVERIFY(!m_registry->deleteEmptyKey(root, view, u"Software\\A"));
    // Emptying works from the bottom up: first B's value, then B, then A. In another order the
    // deletes would be refused, as seen above.
    QVERIFY(m_registry->deleteValue(root, view, u"Software\\A\\B", u""));
    QVERIFY(m_registry->deleteEmptyKey(root, view, u"Software\\A\\B"));
    QVERIFY(m_registry->deleteEmptyKey(root, view, u"Software\\A"));
    QVERIFY(!m_registry->keyExists(root, view, u"Software\\A"));
    // Removing a key does not remove a parent that has become empty.
    QVERIFY(m_registry->keyExists(root, view, u"Software"));
}

void TestPosixRegistry::brokenFileIsNeverOverwritten_data()
{
    QTest::addColumn<QByteArray>("content");
    // Cut off in the middle, as an interrupted write might leave it.
    QTest::addRow("not JSON") << QByteArray("{\"format\": 1, \"HKEY_CURRENT_USER\": {");
    QTest::addRow("JSON array") << QByteArray("[1, 2]");
    // Valid JSON of the right shape, but with a format number other than the 1 used in the cases
    // below.
    QTest::addRow("unknown format") << QByteArray("{\"format\": 7}");
    QTest::addRow("value of unknown type") << QByteArray(
        R"({"format": 1, "HKEY_CURRENT_USER": {"name": "", "values": [{"name": "v", "type": "REG_BINARY", "data": "AA=="}], "keys": []}})");
    // 4294967296 is 2 to the power of 32, one above the largest dword. Truncating it to 32 bits
    // would turn it into 0.
    QTest::addRow("dword out of range") << QByteArray(
        R"({"format": 1, "HKEY_CURRENT_USER": {"name": "", "values": [{"name": "v", "type": "REG_DWORD", "data": 4294967296}], "keys": []}})");
    // The root's own name is present but empty, which is accepted in the other cases; the nested
    // key has no name member at all.
    QTest::addRow("key without a name") << QByteArray(
        R"({"format": 1, "HKEY_CURRENT_USER": {"name": "", "values": [], "keys": [{"values": []}]}})");
}

void TestPosixRegistry::brokenFileIsNeverOverwritten()
{
    QFETCH(QByteArray, content);
    {
        // The inner block closes the file and so flushes the content before the registry reads it.
        QFile file(registryFile());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    // One expected message covers one warning, and a test fails when an expected message does not
    // come. The write and the read below each load the file and warn, so each needs its own.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("is not a registry file")));
    QVERIFY(!m_registry->writeString(RegistryRoot::CurrentUser, RegistryView::Default,
                                     u"Software\\Q", u"v", u"x"));
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("is not a registry file")));
    // The root exists in a readable registry even when it holds nothing, so a false here means
    // that the file could not be loaded.
    QVERIFY(!m_registry->keyExists(RegistryRoot::CurrentUser, RegistryView::Default, u""));
    // Compared byte for byte: a file that cannot be understood must stay as it is, so that its
    // contents can still be recovered.
    QCOMPARE(fileContent(registryFile()), content);
}

void TestPosixRegistry::unwritableFolderFails()
{
    // A file where the folder should be: the folder cannot be created.
    const QString blocker = m_dir->filePath(QStringLiteral("blocker"));
    {
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    // Creating the object gives no error for a bad folder; the failure and its warning are
    // expected from the first write.
    const auto registry
        = ql::platform::createRegistryAt((blocker + QStringLiteral("/inner")).toStdString());
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("cannot create")));
    QVERIFY(!registry->writeString(RegistryRoot::CurrentUser, RegistryView::Default, u"Software\\Q",
                                   u"v", u"x"));
    // Reading from a folder that does not exist simply finds no key. No further warning is
    // announced here.
    QVERIFY(!registry->keyExists(RegistryRoot::CurrentUser, RegistryView::Default, u"Software\\Q"));
}

void TestPosixRegistry::readsDoNotCreateTheFile()
{
    QVERIFY(!m_registry->readString(RegistryRoot::CurrentUser, RegistryView::Default,
                                    u"Software\\Q", u"v"));
    // Deleting something that is not there reports failure and has nothing to save, so the deletes
    // leave no file either.
    QVERIFY(!m_registry->deleteValue(RegistryRoot::CurrentUser, RegistryView::Default,
                                     u"Software\\Q", u"v"));
    QVERIFY(
        !m_registry->deleteTree(RegistryRoot::CurrentUser, RegistryView::Default, u"Software\\Q"));
    QVERIFY(!QFile::exists(registryFile()));
}

void TestPosixRegistry::systemRegistryLivesInAppData()
{
    // The application name is part of the location asked for next, so it has to be set before both
    // that query and createSystemRegistry(). A name of its own keeps this test's folder apart from
    // others.
    QCoreApplication::setApplicationName(QStringLiteral("QuorLaunchRegistryTest"));
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    QVERIFY(!folder.isEmpty());
    // Leftovers of an earlier run are removed, so the file found below must come from this write.
    QDir(folder).removeRecursively();
    const auto registry = ql::platform::createSystemRegistry();
    QVERIFY(registry->writeDword(RegistryRoot::CurrentUser, RegistryView::Default, u"Software\\Q",
                                 u"v", 5));
    QVERIFY(QFile::exists(QDir(folder).filePath(QStringLiteral("registry.json"))));
    // This folder lies outside the temporary one and is not cleaned up with it, so the test
    // removes it itself.
    QVERIFY(QDir(folder).removeRecursively());
}

QTEST_GUILESS_MAIN(TestPosixRegistry)
#include "tst_posixregistry.moc"
