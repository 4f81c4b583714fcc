/*
 * Checks what a library folder keeps on disk for its apps: signed manifests, install records, the
 * folders that belong to each install slot, and the names given to install folders. Manifest tests
 * build a small manifest, wrap and sign it as a server response, parse that, then verify it
 * against a key ring or save it and load it again. Record tests save through the library or write
 * raw JSON at the same path, then read it back. The keys and the ring are shared and made once
 * before the first test; each test that writes does so in a temporary folder of its own.
 */
#include "core/trustkeys.h"
#include "delivery/libraryfolder.h"
#include "devservice/contentbuilder.h"
#include "devservice/signingkey.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace ql;

// Qt Test runs initTestCase() first, then each test once per row of its _data() function. Some
// _data() functions already sign manifests, so they too depend on the keys made in initTestCase().
class TestLibraryFolder : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void slotKeys_data();
    void slotKeys();
    void slotNames_data();
    void slotNames();
    void platformNames();
    void layout();
    void parseResponse_data();
    void parseResponse();
    void verify_data();
    void verify();
    void savedManifestRoundTrip();
    void savedManifestChecks_data();
    void savedManifestChecks();
    void savedManifestFormat();
    void records_data();
    void records();
    void recordFileFormat();
    void readRecordEdges_data();
    void readRecordEdges();
    void loadRecordSlotMismatch();
    void listRecords();
    void forget();
    void installFolderNames_data();
    void installFolderNames();
    void installFolderClash_data();
    void installFolderClash();

private:
    // The defaults are the values the "good" row of verify() asks for. A test that saves and loads
    // has to pass currentArch() instead, since loading compares with the machine it runs on.
    QByteArray manifestBytes(qint64 appId = 42, qint64 buildId = 7,
                             const QString &arch = QStringLiteral("x64"),
                             const QString &platform = QStringLiteral("windows")) const;
    // buildId is the build claimed beside the manifest, not the one inside it, so a caller can
    // make the two disagree. A null key signs with m_key.
    QJsonObject response(const QByteArray &manifest, qint64 buildId = 7,
                         const dev::SigningKey *key = nullptr) const;

    dev::SigningKey m_key;
    // Not in m_ring. What it signs still carries the key id "ql1", so the ring finds a key for it
    // and only the signature itself can fail.
    dev::SigningKey m_otherKey;
    TrustKeyRing m_ring;
};

void TestLibraryFolder::initTestCase()
{
    // Sends QStandardPaths to Qt's test locations, so a run does not touch the user's real data.
    QStandardPaths::setTestModeEnabled(true);
    m_key = dev::SigningKey::generate();
    m_otherKey = dev::SigningKey::generate();
    m_ring = parseTrustKeys(m_key.trustKeyEntry(QStringLiteral("ql1")));
    // An entry that did not parse would leave the ring empty and make good manifests fail with a
    // signature message. Failing here stops the run before that can mislead.
    QCOMPARE(m_ring.size(), 1);
}

QByteArray TestLibraryFolder::manifestBytes(qint64 appId, qint64 buildId, const QString &arch,
                                            const QString &platform) const
{
    // One file and one launch entry are enough for a manifest that parses; verify() counts the
    // file and savedManifestRoundTrip() reads the launch entry back.
    dev::ContentBuilder builder(appId, buildId);
    builder.setPlatform(platform, arch);
    builder.addFile(QStringLiteral("game.exe"), QByteArray("MZ game"));
    builder.addLaunch(QStringLiteral("Play"), QStringLiteral("game.exe"));
    builder.build();
    return builder.manifestJson();
}

QJsonObject TestLibraryFolder::response(const QByteArray &manifest, qint64 buildId,
                                        const dev::SigningKey *key) const
{
    // The key id stays "ql1" whichever key signs. The label and the two mirrors are fixed because
    // verify() compares them after parsing.
    return dev::ContentBuilder::signedResponseObject(
        manifest, key ? *key : m_key, QStringLiteral("ql1"), buildId, QStringLiteral("1.2.3"),
        { QStringLiteral("https://m1.example"), QStringLiteral("https://m2.example") });
}

void TestLibraryFolder::slotKeys_data()
{
    QTest::addColumn<qint64>("appId");
    QTest::addColumn<QString>("slot");
    QTest::addColumn<QString>("key");
    // An empty slot gives the bare app id with no "@" after it; any other slot follows the "@".
    QTest::addRow("game") << qint64(1234) << ""
                          << "1234";
    QTest::addRow("sample") << qint64(1234) << "sample"
                            << "1234@sample";
    QTest::addRow("engine line") << qint64(7) << "2024.1"
                                 << "7@2024.1";
    QTest::addRow("negative id") << qint64(-5) << ""
                                 << "-5";
    // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold. Had the id passed
    // through a double, the key would end in 992.
    QTest::addRow("large id") << qint64(9007199254740993) << ""
                              << "9007199254740993";
}

void TestLibraryFolder::slotKeys()
{
    QFETCH(qint64, appId);
    QFETCH(QString, slot);
    QFETCH(QString, key);
    QCOMPARE(slotKey(appId, slot), key);
}

void TestLibraryFolder::slotNames_data()
{
    QTest::addColumn<QString>("slot");
    QTest::addColumn<bool>("valid");
    QTest::addRow("empty") << "" << true;
    // 32 characters is the longest name allowed; the next row is one over.
    QTest::addRow("32 characters") << QString(32, QLatin1Char('a')) << true;
    QTest::addRow("33 characters") << QString(33, QLatin1Char('a')) << false;
    // A dot is refused only at the start: "2024.1" below is valid, while ".." falls under the same
    // rule as ".x".
    QTest::addRow("leading dot") << ".x" << false;
    QTest::addRow("slash") << "a/b" << false;
    QTest::addRow("space") << "a b" << false;
    // "@" separates the app id from the slot in slotKey(), so a slot that held one would make the
    // key ambiguous.
    QTest::addRow("at sign") << "a@b" << false;
    QTest::addRow("2024.1") << "2024.1" << true;
    QTest::addRow("beta-2") << "beta-2" << true;
    QTest::addRow("_x") << "_x" << true;
    // A letter by Unicode's rules, yet refused: slot names are limited to ASCII.
    QTest::addRow("non-ascii letter") << QString::fromUtf8("é") << false;
    QTest::addRow("dot dot") << ".." << false;
}

void TestLibraryFolder::slotNames()
{
    QFETCH(QString, slot);
    QFETCH(bool, valid);
    QCOMPARE(isValidSlotName(slot), valid);
}

void TestLibraryFolder::platformNames()
{
    QCOMPARE(currentPlatform(), "windows");
    // Whatever is not arm64 is expected to be reported as x64.
    const QString expected = QSysInfo::currentCpuArchitecture() == "arm64" ? "arm64" : "x64";
    QCOMPARE(currentArch(), expected);
}

void TestLibraryFolder::layout()
{
    // The paths are only put together as text, so "/lib" need not exist.
    const LibraryFolder lib(QStringLiteral("/lib"));
    QCOMPARE(lib.appStateDir(12), "/lib/.quorlaunch/apps/12");
    QCOMPARE(lib.appStateDir(12, "pack"), "/lib/.quorlaunch/apps/12@pack");
    InstallRecord record;
    record.appId = 12;
    record.slot = "sample";
    record.installDir = "/games/X";
    // The install folder is taken from the record as it stands, even outside the library. The
    // other two come from the library's root and the slot key: app 12 with slot "sample" gives
    // "12@sample".
    const InstallPaths paths = lib.installPaths(record);
    QCOMPARE(paths.installDir, "/games/X");
    QCOMPARE(paths.stagingDir, "/lib/.quorlaunch/staging/12@sample");
    QCOMPARE(paths.chunksDir, "/lib/.quorlaunch/chunks/12@sample");
}

void TestLibraryFolder::parseResponse_data()
{
    QTest::addColumn<QJsonObject>("object");
    QTest::addColumn<bool>("parses");
    // The smallest object that parses. The manifest decodes to "{}", which is no usable manifest:
    // parsing the response does not look inside it, that is left to verification. Build id, label
    // and mirrors may be absent.
    const QJsonObject good { { "manifest", QString::fromLatin1(QByteArray("{}").toBase64()) },
                             { "signature", "c2ln" },
                             { "keyId", "ql1" } };
    QTest::addRow("minimal") << good << true;
    QJsonObject o = good;
    o["manifest"] = "";
    QTest::addRow("empty manifest") << o << false;
    o = good;
    // Qt's base64 decoder by default skips characters it does not know, so this text decodes to
    // nothing and has to be refused like the empty one.
    o["manifest"] = "!!!";
    QTest::addRow("manifest of no base64 characters") << o << false;
    o = good;
    o.remove("signature");
    QTest::addRow("no signature") << o << false;
    o = good;
    o.remove("keyId");
    QTest::addRow("no key id") << o << false;
    o = good;
    // A number is not turned into the text "5"; a key id of the wrong type counts as none.
    o["keyId"] = 5;
    QTest::addRow("key id not a string") << o << false;
}

void TestLibraryFolder::parseResponse()
{
    QFETCH(QJsonObject, object);
    QFETCH(bool, parses);
    QCOMPARE(parseSignedManifest(object).has_value(), parses);
}

void TestLibraryFolder::verify_data()
{
    QTest::addColumn<QJsonObject>("object");
    QTest::addColumn<qint64>("appId");
    QTest::addColumn<QString>("arch");
    QTest::addColumn<QString>("error");

    const QByteArray good = manifestBytes();
    QTest::addRow("good") << response(good) << qint64(42) << "x64"
                          << "";
    QTest::addRow("other key") << response(good, 7, &m_otherKey) << qint64(42) << "x64"
                               << "The download manifest failed its signature check.";
    QJsonObject tampered = response(good);
    // The added space leaves the JSON just as valid, so only a signature taken over the exact
    // bytes can tell the difference.
    tampered["manifest"] = QString::fromLatin1(QByteArray(good + " ").toBase64());
    QTest::addRow("bytes changed after signing")
        << tampered << qint64(42) << "x64"
        << "The download manifest failed its signature check.";
    QJsonObject unknownKey = response(good);
    // Signed with the right key but naming one the ring does not hold: the same message as for a
    // bad signature.
    unknownKey["keyId"] = "ql2";
    QTest::addRow("unknown key id") << unknownKey << qint64(42) << "x64"
                                    << "The download manifest failed its signature check.";
    // The signature is good here, so the error is the manifest parser's own text, passed on
    // unchanged.
    QTest::addRow("signed but unparsable")
        << response(QByteArray("{\"manifestVersion\":2}")) << qint64(42) << "x64"
        << "unsupported manifest version";
    QTest::addRow("other app") << response(good) << qint64(43) << "x64"
                               << "The server sent a manifest for a different app or platform.";
    // The manifest inside says build 7, the response around it says 8. Each is well formed; only
    // comparing them shows the mismatch.
    QTest::addRow("build differs from claim")
        << response(good, 8) << qint64(42) << "x64"
        << "The server sent a manifest for a different app or platform.";
    QTest::addRow("other processor")
        << response(good) << qint64(42) << "arm64"
        << "The server sent a manifest for a different app or platform.";
    // The platform is compared with regard to letter case: "Windows" is not "windows".
    QTest::addRow("other platform")
        << response(manifestBytes(42, 7, "x64", "Windows")) << qint64(42) << "x64"
        << "The server sent a manifest for a different app or platform.";
}

void TestLibraryFolder::verify()
{
    QFETCH(QJsonObject, object);
    QFETCH(qint64, appId);
    QFETCH(QString, arch);
    QFETCH(QString, error);
    // Parsing has to succeed in each row, the bad ones included; the faults set up above are for
    // verifySignedManifest() to find.
    const std::optional<SignedManifest> sm = parseSignedManifest(object);
    QVERIFY(sm);
    QCOMPARE(sm->versionLabel, "1.2.3");
    QCOMPARE(sm->baseUrls, QStringList({ "https://m1.example", "https://m2.example" }));
    Manifest out;
    // A marker to show that a failed check leaves the caller's manifest as it was.
    out.depot = "untouched";
    QString text;
    const bool ok = sm->verifySignedManifest(m_ring, appId, "windows", arch, out, &text);
    // The result and the message must agree: the text is empty exactly when the check succeeds.
    QCOMPARE(ok, error.isEmpty());
    QCOMPARE(text, error);
    if (ok) {
        QCOMPARE(out.appId, 42);
        QCOMPARE(out.files.size(), 1);
    } else {
        QCOMPARE(out.depot, "untouched");
    }
}

void TestLibraryFolder::savedManifestRoundTrip()
{
    QTemporaryDir dir;
    const LibraryFolder lib(dir.path());
    // Loading takes no processor argument and checks against this machine's, so the manifest has
    // to be built for currentArch() or the load below would fail.
    const std::optional<SignedManifest> sm
        = parseSignedManifest(response(manifestBytes(42, 7, currentArch())));
    QVERIFY(sm);
    QString error;
    // No saved file gives no manifest and no message, which lets a caller tell "nothing saved"
    // from "saved but unusable".
    QVERIFY(!lib.loadSavedManifest(42, m_ring, &error));
    QVERIFY2(error.isEmpty(), "nothing saved is silent");
    QVERIFY(lib.saveSignedManifest(42, *sm, &error));
    const std::optional<Manifest> loaded = lib.loadSavedManifest(42, m_ring, &error);
    QVERIFY2(loaded, qPrintable(error));
    QCOMPARE(loaded->buildId, 7);
    QCOMPARE(loaded->launch.first().exe, "game.exe");
    // The free-function form reads the same file.
    QVERIFY(loadSavedManifest(dir.path(), 42, m_ring));
    // Other slots and invalid slots see nothing.
    QVERIFY(!lib.loadSavedManifest(42, m_ring, &error, "sample"));
    QVERIFY(!lib.loadSavedManifest(42, m_ring, &error, "bad slot"));
    // Saving under an invalid slot name is an error with a message.
    QVERIFY(!lib.saveSignedManifest(42, *sm, &error, "bad slot"));
    QCOMPARE(error, "invalid install slot");
}

void TestLibraryFolder::savedManifestChecks_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("error");
    // Picks whichever processor this machine is not, so the row below fails on both kinds.
    const QString otherArch = currentArch() == "x64" ? "arm64" : "x64";
    QTest::addRow("not json") << QByteArray("garbage") << "The saved manifest is unreadable.";
    // This and the array are valid JSON but hold no signed response; they get the same message as
    // garbage.
    QTest::addRow("empty object") << QByteArray("{}") << "The saved manifest is unreadable.";
    QTest::addRow("json array") << QByteArray("[]") << "The saved manifest is unreadable.";
    // The signature is checked again at each load against the ring passed in, so a saved manifest
    // stops loading once its key is no longer in the ring.
    QTest::addRow("key no longer trusted")
        << QJsonDocument(response(manifestBytes(42, 7, currentArch()), 7, &m_otherKey)).toJson()
        << "The download manifest failed its signature check.";
    QTest::addRow("carried over from another processor")
        << QJsonDocument(response(manifestBytes(42, 7, otherArch))).toJson()
        << "The server sent a manifest for a different app or platform.";
    // A sound manifest of app 41 lying in the state folder of app 42: the path alone does not make
    // it count as 42's.
    QTest::addRow("other app's manifest")
        << QJsonDocument(response(manifestBytes(41, 7, currentArch()))).toJson()
        << "The server sent a manifest for a different app or platform.";
}

void TestLibraryFolder::savedManifestChecks()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const LibraryFolder lib(dir.path());
    // Written directly, since saveSignedManifest() would not produce such content. The state
    // folder does not exist yet, so this also relies on writeFileAtomic() making the missing
    // folders.
    QVERIFY(writeFileAtomic(lib.appStateDir(42) + "/manifest.json", content));
    QString text;
    QVERIFY(!lib.loadSavedManifest(42, m_ring, &text));
    QCOMPARE(text, error);
}

void TestLibraryFolder::savedManifestFormat()
{
    QTemporaryDir dir;
    const LibraryFolder lib(dir.path());
    const QByteArray bytes = manifestBytes(42, 7, currentArch());
    std::optional<SignedManifest> sm = parseSignedManifest(response(bytes));
    QVERIFY(sm);
    QVERIFY(lib.saveSignedManifest(42, *sm));
    QFile f(lib.appStateDir(42) + "/manifest.json");
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray raw = f.readAll();
    // Qt's indented form puts line breaks between members and a space after each colon; neither
    // may appear.
    QVERIFY2(!raw.contains('\n') && !raw.contains(": "), "compact JSON");
    const QJsonObject object = QJsonDocument::fromJson(raw).object();
    // QJsonObject returns its keys sorted, hence the alphabetical list. The mirrors' addresses are
    // not among them: they are not saved.
    QCOMPARE(object.keys(),
             QStringList({ "buildId", "keyId", "manifest", "signature", "versionLabel" }));
    // The manifest must come back byte for byte, because the signature covers those bytes and is
    // checked again on load.
    QCOMPARE(QByteArray::fromBase64(object.value("manifest").toString().toLatin1()), bytes);
    QVERIFY(object.value("buildId").isDouble());
    QCOMPARE(object.value("versionLabel").toString(), "1.2.3");
}

void TestLibraryFolder::records_data()
{
    QTest::addColumn<QString>("slot");
    QTest::addColumn<bool>("installed");
    QTest::addRow("game installed") << "" << true;
    QTest::addRow("game installing") << "" << false;
    QTest::addRow("engine line") << "2024.1" << true;
    QTest::addRow("sample") << "sample" << false;
}

void TestLibraryFolder::records()
{
    QFETCH(QString, slot);
    QFETCH(bool, installed);
    QTemporaryDir dir;
    const LibraryFolder lib(dir.path());
    InstallRecord record;
    record.appId = 77;
    record.slot = slot;
    // A letter outside ASCII shows that the title survives the trip through the file's encoding.
    record.title = QString::fromUtf8("Spïel");
    record.installDir = dir.filePath("Spiel");
    // This value must not reach the file: the loaded record below carries the folder it was loaded
    // from instead.
    record.libraryRoot = "/not/written";
    record.buildId = 900;
    record.versionLabel = "2.0";
    record.installed = installed;
    QString error;
    QVERIFY2(lib.saveInstallRecord(record, &error), qPrintable(error));
    const std::optional<InstallRecord> loaded = lib.loadInstallRecord(77, slot);
    QVERIFY(loaded);
    QCOMPARE(loaded->appId, 77);
    QCOMPARE(loaded->slot, slot);
    QCOMPARE(loaded->title, record.title);
    QCOMPARE(loaded->installDir, record.installDir);
    QCOMPARE(loaded->libraryRoot, dir.path());
    QCOMPARE(loaded->buildId, 900);
    QCOMPARE(loaded->versionLabel, "2.0");
    QCOMPARE(loaded->installed, installed);
    QVERIFY(loadInstallRecord(dir.path(), 77, slot));
    QVERIFY(!lib.loadInstallRecord(78, slot));
}

void TestLibraryFolder::recordFileFormat()
{
    QTemporaryDir dir;
    const LibraryFolder lib(dir.path());
    InstallRecord record;
    record.appId = 5;
    record.installDir = "/x";
    QVERIFY(lib.saveInstallRecord(record));
    // The same app under another slot has a file of its own, "5@pack" beside "5", so this second
    // save must leave the first record as it was.
    record.slot = "pack";
    record.installed = true;
    QVERIFY(lib.saveInstallRecord(record));
    QFile game(lib.appStateDir(5) + "/install.json");
    QVERIFY(game.open(QIODevice::ReadOnly));
    const QByteArray raw = game.readAll();
    QVERIFY2(raw.contains('\n'), "indented JSON");
    const QJsonObject g = QJsonDocument::fromJson(raw).object();
    // An empty slot is left out of the file rather than written as an empty string.
    QVERIFY(!g.contains("slot"));
    QVERIFY(!g.contains("libraryRoot"));
    // The installed flag is stored as text: false becomes "installing", true "installed".
    QCOMPARE(g.value("state").toString(), "installing");
    QVERIFY(g.value("appId").isDouble());
    QFile pack(lib.appStateDir(5, "pack") + "/install.json");
    QVERIFY(pack.open(QIODevice::ReadOnly));
    const QJsonObject p = QJsonDocument::fromJson(pack.readAll()).object();
    QCOMPARE(p.value("slot").toString(), "pack");
    QCOMPARE(p.value("state").toString(), "installed");
    QString error;
    record.slot = "no/slash";
    QVERIFY(!lib.saveInstallRecord(record, &error));
    QCOMPARE(error, "invalid install slot");
}

void TestLibraryFolder::readRecordEdges_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("reads");
    QTest::addColumn<bool>("installed");
    QTest::addRow("state missing") << QByteArray(R"({"appId":1,"title":"t"})") << true << false;
    // Only the exact text "installed" counts, letter case included. Anything else, or no state at
    // all, reads as an install not yet finished.
    QTest::addRow("state other text")
        << QByteArray(R"({"appId":1,"state":"Installed"})") << true << false;
    QTest::addRow("installed") << QByteArray(R"({"appId":1,"state":"installed"})") << true << true;
    // Values of the wrong type do not make the record unreadable, and the state beside them still
    // counts. An object with no keys, in the next row, is refused.
    QTest::addRow("mistyped keys")
        << QByteArray(R"({"appId":"1","buildId":true,"state":"installed"})") << true << true;
    QTest::addRow("empty object") << QByteArray("{}") << false << false;
    QTest::addRow("not json") << QByteArray("{") << false << false;
    QTest::addRow("array") << QByteArray("[1]") << false << false;
    // The slot becomes part of a folder name, so a record whose slot breaks the naming rule is
    // refused whole.
    QTest::addRow("invalid slot") << QByteArray(R"({"appId":1,"slot":"../x"})") << false << false;
}

void TestLibraryFolder::readRecordEdges()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, reads);
    QFETCH(bool, installed);
    QTemporaryDir dir;
    const QString path = dir.filePath("install.json");
    QVERIFY(writeFileAtomic(path, content));
    const std::optional<InstallRecord> record = readInstallRecord(path);
    QCOMPARE(record.has_value(), reads);
    if (record) {
        QCOMPARE(record->installed, installed);
        // Reading a bare file says nothing about which library it belongs to; the root is filled
        // in by the functions that load through a library.
        QVERIFY(record->libraryRoot.isEmpty());
    }
    QVERIFY(!readInstallRecord(dir.filePath("missing.json")));
}

void TestLibraryFolder::loadRecordSlotMismatch()
{
    QTemporaryDir dir;
    const LibraryFolder lib(dir.path());
    // The folder says slot "sample", the file says "pack". The record is not returned for a slot
    // it does not name.
    QVERIFY(writeFileAtomic(lib.appStateDir(3, "sample") + "/install.json",
                            R"({"appId":3,"slot":"pack"})"));
    QVERIFY(!lib.loadInstallRecord(3, "sample"));
    QVERIFY(!lib.loadInstallRecord(3, "bad slot"));
    // The app id comes from the file, unchanged.
    QVERIFY(writeFileAtomic(lib.appStateDir(4) + "/install.json", R"({"appId":99})"));
    // Unlike the slot, the app id is not compared with the folder: the folder is "4", the record
    // keeps 99.
    QCOMPARE(lib.loadInstallRecord(4)->appId, 99);
}

void TestLibraryFolder::listRecords()
{
    QTemporaryDir dir;
    const LibraryFolder lib(dir.path());
    // A library that has never saved anything has no state folder yet; that is an empty list, not
    // a failure.
    QVERIFY(lib.listInstallRecords().isEmpty());
    // QVERIFY returns only from the lambda when it fails; the test goes on but is still marked as
    // failed.
    const auto save = [&](qint64 appId, const QString &slot) {
        InstallRecord r;
        r.appId = appId;
        r.slot = slot;
        QVERIFY(lib.saveInstallRecord(r));
    };
    save(20, "");
    save(100, "b");
    save(3, "");
    save(100, "A");
    // From here on come entries the listing must pass over without giving up on the rest: an
    // invalid slot, a folder with no record, a dot folder and a plain file.
    QVERIFY(writeFileAtomic(lib.appStateDir(50) + "/install.json",
                            R"({"appId":50,"slot":"bad slot"})"));
    QVERIFY(QDir().mkpath(lib.appStateDir(60))); // no record inside
    QVERIFY(QDir().mkpath(dir.filePath(".quorlaunch/apps/.hidden")));
    // This record would read well on its own, so it is the dot folder around it that keeps it off
    // the list.
    QVERIFY(
        writeFileAtomic(dir.filePath(".quorlaunch/apps/.hidden/install.json"), R"({"appId":1})"));
    QVERIFY(writeFileAtomic(dir.filePath(".quorlaunch/apps/plainfile"), "x"));
    const QList<InstallRecord> records = listInstallRecords(dir.path());
    QStringList keys;
    for (const InstallRecord &r : records) {
        keys << slotKey(r.appId, r.slot);
        QCOMPARE(r.libraryRoot, dir.path());
    }
    // Sorted by the key as text, not by number or by the order of saving: "100" comes before "20",
    // and "20" before "3".
    QCOMPARE(keys, QStringList({ "100@A", "100@b", "20", "3" }));
    QVERIFY(listInstallRecords(dir.filePath("nothing-here")).isEmpty());
}

void TestLibraryFolder::forget()
{
    QTemporaryDir dir;
    const LibraryFolder lib(dir.path());
    InstallRecord r;
    r.appId = 8;
    r.slot = "pack";
    r.installDir = dir.filePath("Pack");
    QVERIFY(lib.saveInstallRecord(r));
    const InstallPaths paths = lib.installPaths(r);
    QVERIFY(writeFileAtomic(paths.stagingDir + "/x.staged", "s"));
    QVERIFY(writeFileAtomic(paths.chunksDir + "/abc", "c"));
    QVERIFY(writeFileAtomic(r.installDir + "/file", "keep"));
    // The app's main slot has the state folder "8", whose name is the beginning of "8@pack".
    // Forgetting the pack must match the whole key and leave this one.
    QVERIFY(writeFileAtomic(lib.appStateDir(8) + "/install.json", R"({"appId":8})"));
    QVERIFY(!lib.forgetInstall(8, "bad slot"));
    QVERIFY(lib.forgetInstall(8, "pack"));
    QVERIFY(!QFileInfo::exists(paths.stagingDir));
    QVERIFY(!QFileInfo::exists(paths.chunksDir));
    QVERIFY(!QFileInfo::exists(lib.appStateDir(8, "pack")));
    QVERIFY2(QFileInfo::exists(r.installDir + "/file"), "install folder is left alone");
    QVERIFY2(lib.loadInstallRecord(8), "other slot of the app stays");
    // Forgetting the main slot works with a record alone, without staging or chunk folders to
    // remove.
    QVERIFY(forgetInstall(dir.path(), 8));
    QVERIFY(!lib.loadInstallRecord(8));
}

void TestLibraryFolder::installFolderNames_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("name");
    QTest::addRow("plain") << "Space Game"
                           << "Space Game";
    // Each character is dropped and nothing is left, so the name falls back to "app-" and the app
    // id, 31 in this test.
    QTest::addRow("punctuation only") << "!!!???"
                                      << "app-31";
    // Windows reserves CON as a device name, so no folder can be called that.
    QTest::addRow("CON") << "CON"
                         << "app-31";
    QTest::addRow("empty") << ""
                           << "app-31";
    // The "!" is dropped, the double space becomes one, and dots and spaces at both ends go,
    // leaving "My Game".
    QTest::addRow("spaces and dots trimmed") << " .My  Game!. "
                                             << "My Game";
    // Dots and spaces alternate at the ends, so both kinds have to be trimmed together; one pass
    // for each would leave some behind.
    QTest::addRow("dots and spaces between") << ". . x . ."
                                             << "x";
    QTest::addRow("unicode letters kept")
        << QString::fromUtf8("Über: Spiel™ 2") << QString::fromUtf8("Über Spiel 2");
    // Without its slashes the title is "....etcpasswd"; trimming the leading dots then gives a
    // single plain folder name inside the library.
    QTest::addRow("slashes dropped") << "../../etc/passwd"
                                     << "etcpasswd";
    QTest::addRow("allowed marks") << "a-b_c.d"
                                   << "a-b_c.d";
    // Windows treats a device name with an extension as the device too, so the part before the dot
    // has to be checked.
    QTest::addRow("device with suffix") << "nul.txt"
                                        << "app-31";
}

void TestLibraryFolder::installFolderNames()
{
    QFETCH(QString, title);
    QFETCH(QString, name);
    QTemporaryDir dir;
    QCOMPARE(LibraryFolder(dir.path()).installFolderFor(31, title),
             QDir(dir.path()).filePath(name));
}

void TestLibraryFolder::installFolderClash_data()
{
    QTest::addColumn<qint64>("otherApp");
    QTest::addColumn<QString>("otherSlot");
    QTest::addColumn<QString>("otherFolder");
    QTest::addColumn<QString>("expected");
    // App id 0 stands for no other record; the test then saves none.
    QTest::addRow("no records") << qint64(0) << ""
                                << ""
                                << "Game";
    // The folder is wanted for app 1, slot "line". When another record holds it, that slot key is
    // added in brackets, which sets the name apart from other slots' names.
    QTest::addRow("other app same folder") << qint64(2) << ""
                                           << "Game"
                                           << "Game (1@line)";
    // Windows file names ignore letter case, so "GAME" and "Game" are the same folder.
    QTest::addRow("other letter case") << qint64(2) << ""
                                       << "GAME"
                                       << "Game (1@line)";
    // Resolves to "Game" once "sub/.." and the last slash are removed; comparing the raw text
    // would miss the clash.
    QTest::addRow("unclean path") << qint64(2) << ""
                                  << "sub/../Game/"
                                  << "Game (1@line)";
    QTest::addRow("same app other slot") << qint64(1) << "sample"
                                         << "Game"
                                         << "Game (1@line)";
    // A record does not clash with itself: asking again for the same app and slot gives the same
    // folder, not a second one.
    QTest::addRow("own record") << qint64(1) << "line"
                                << "Game"
                                << "Game";
    QTest::addRow("other folder") << qint64(2) << ""
                                  << "Other"
                                  << "Game";
}

void TestLibraryFolder::installFolderClash()
{
    QFETCH(qint64, otherApp);
    QFETCH(QString, otherSlot);
    QFETCH(QString, otherFolder);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    const LibraryFolder lib(dir.path());
    // A folder on disk that no record names is not a clash.
    QVERIFY(QDir().mkpath(dir.filePath("Game")));
    // Only the record is written, not the folder it names, so a clash has to be found from the
    // records.
    if (otherApp) {
        InstallRecord r;
        r.appId = otherApp;
        r.slot = otherSlot;
        r.installDir = dir.path() + "/" + otherFolder;
        QVERIFY(lib.saveInstallRecord(r));
    }
    QCOMPARE(lib.installFolderFor(1, "Game", "line"), QDir(dir.path()).filePath(expected));
}

QTEST_GUILESS_MAIN(TestLibraryFolder)
#include "tst_libraryfolder.moc"
