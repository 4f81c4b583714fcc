// The install record cache of the rebuilt lists: every answer is what a fresh read of the disk
// gives, whatever changed the records in between, and only what changed is read again.

#include "delivery/libraryfolder.h"
#include "engine/installrecordcache.h"
#include "platform/filestamp.h"
#include "tests/support/files.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>

namespace {

constexpr std::int64_t Hour = 3600LL * 1000000000;

// A clock an hour ahead: every record just written counts as at rest, so the cache trusts its
// stamps, which is where a stale answer could come from.
std::int64_t aheadClock()
{
    return ql::platform::fileClockNow() + Hour;
}

// A clock an hour behind: every record looks just written, however long the test takes, so the
// cache never trusts a stamp.
std::int64_t behindClock()
{
    return ql::platform::fileClockNow() - Hour;
}

InstallRecordCache::Clock clockFor(bool atRest)
{
    return atRest ? InstallRecordCache::Clock(aheadClock) : InstallRecordCache::Clock(behindClock);
}

QString recordPath(const QString &root, qint64 appId, const QString &slot = {})
{
    return ql::LibraryFolder(root).appStateDir(appId, slot) + QStringLiteral("/install.json");
}

ql::InstallRecord makeRecord(const QString &root, qint64 appId, qint64 buildId, bool installed,
                             const QString &slot = {})
{
    ql::InstallRecord record;
    record.appId = appId;
    record.slot = slot;
    record.title = QStringLiteral("Game %1").arg(appId);
    record.installDir = QDir(root).filePath(record.title);
    record.buildId = buildId;
    record.versionLabel = QStringLiteral("%1.0").arg(buildId);
    record.installed = installed;
    return record;
}

bool save(const QString &root, qint64 appId, qint64 buildId, bool installed,
          const QString &slot = {})
{
    return ql::LibraryFolder(root).saveInstallRecord(
        makeRecord(root, appId, buildId, installed, slot));
}

// The bytes "install.json" holds for the record, as the launcher writes them.
QByteArray recordBytes(const QString &root, qint64 appId, qint64 buildId, bool installed)
{
    QTemporaryDir scratch;
    ql::InstallRecord record = makeRecord(root, appId, buildId, installed);
    ql::LibraryFolder(scratch.path()).saveInstallRecord(record);
    return ql::test::readFile(recordPath(scratch.path(), appId));
}

QString describe(const std::optional<ql::InstallRecord> &record)
{
    if (!record)
        return QStringLiteral("none");
    return QStringLiteral("%1 in %2: build %3 %4")
        .arg(record->appId)
        .arg(QFileInfo(record->libraryRoot).fileName())
        .arg(record->buildId)
        .arg(record->installed ? QStringLiteral("installed") : QStringLiteral("installing"));
}

// What a fresh read of the disk finds, the folders in order.
std::optional<ql::InstallRecord> readNow(const QStringList &libraries, qint64 appId)
{
    for (const QString &root : libraries) {
        if (auto record = ql::loadInstallRecord(root, appId))
            return record;
    }
    return std::nullopt;
}

// Lets the file system clock pass the stamp the file holds now, so that the change that
// follows is sure to carry other times: a change within one step of that clock would carry
// the same, which only the wait of the cache itself covers, and the clock ahead skips it.
void passStampOf(const QString &path)
{
    const std::int64_t latest = ql::platform::fileStamp(path.toStdString()).latest();
    QTRY_VERIFY(ql::platform::fileClockNow() > latest + 50'000'000);
}

std::filesystem::path fsPath(const QString &path)
{
    return std::filesystem::path(path.toStdU16String());
}

// Writes the bytes into the file that is there, which keeps its identity.
bool overwriteInPlace(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::ReadWrite | QIODevice::Truncate)
        && file.write(bytes) == bytes.size() && file.flush();
}

struct Folders
{
    QString a;
    QString b;
};

// One way the records change on disk between two looks. Before it: game 21 installed in A at
// build 1, game 22 installing in B at build 3, and a state folder for game 23 in A that holds
// a saved manifest but no record yet.
struct Change
{
    const char *name;
    qint64 appId; // the game looked up
    void (*apply)(const Folders &folders);
    const char *after; // what a look finds afterwards
};

const QList<Change> &changes()
{
    static const QList<Change> table {
        { "the launcher writes it anew in another state", 21,
          [](const Folders &f) { QVERIFY(save(f.a, 21, 1, false)); },
          "21 in A: build 1 installing" },
        { "written in place, same size", 21,
          [](const Folders &f) {
              const QByteArray bytes = recordBytes(f.a, 21, 2, true);
              QCOMPARE(bytes.size(), ql::test::readFile(recordPath(f.a, 21)).size());
              QVERIFY(overwriteInPlace(recordPath(f.a, 21), bytes));
          },
          "21 in A: build 2 installed" },
        { "written in place, same size, modification time put back", 21,
          [](const Folders &f) {
              const QString path = recordPath(f.a, 21);
              const auto modified = std::filesystem::last_write_time(fsPath(path));
              QVERIFY(overwriteInPlace(path, recordBytes(f.a, 21, 2, true)));
              std::filesystem::last_write_time(fsPath(path), modified);
          },
          "21 in A: build 2 installed" },
        { "copied over with its modification time kept, same size", 21,
          [](const Folders &f) {
              const QString path = recordPath(f.a, 21);
              const QString copy = path + QStringLiteral(".copy");
              QVERIFY(ql::test::writeFile(copy, recordBytes(f.a, 21, 2, true)));
              std::filesystem::last_write_time(fsPath(copy),
                                               std::filesystem::last_write_time(fsPath(path)));
              QVERIFY(QFile::remove(path));
              QVERIFY(QFile::rename(copy, path));
          },
          "21 in A: build 2 installed" },
        { "removed with its state folder", 21,
          [](const Folders &f) { QVERIFY(ql::forgetInstall(f.a, 21)); }, "none" },
        { "removed, its state folder kept", 21,
          [](const Folders &f) { QVERIFY(QFile::remove(recordPath(f.a, 21))); }, "none" },
        { "made unreadable", 21,
          [](const Folders &f) {
              QVERIFY(overwriteInPlace(recordPath(f.a, 21), QByteArrayLiteral("{ broken")));
          },
          "none" },
        { "moved to the second folder", 21,
          [](const Folders &f) {
              QVERIFY(ql::forgetInstall(f.a, 21));
              QVERIFY(save(f.b, 21, 1, true));
          },
          "21 in B: build 1 installed" },
        { "written into a state folder that was there", 23,
          [](const Folders &f) { QVERIFY(save(f.a, 23, 5, true)); }, "23 in A: build 5 installed" },
        { "written into a new state folder", 24,
          [](const Folders &f) { QVERIFY(save(f.b, 24, 6, false)); },
          "24 in B: build 6 installing" },
        { "written into the first folder, before the one it was in", 22,
          [](const Folders &f) { QVERIFY(save(f.a, 22, 4, true)); }, "22 in A: build 4 installed" },
        { "another slot of the game written", 22,
          [](const Folders &f) { QVERIFY(save(f.b, 22, 9, true, QStringLiteral("sample"))); },
          "22 in B: build 3 installing" },
    };
    return table;
}

} // namespace

class tst_InstallRecordCache : public QObject
{
    Q_OBJECT

private slots:
    void changeOnDiskShowsAtTheNextLook_data();
    void changeOnDiskShowsAtTheNextLook();
    void onlyChangedRecordsAreReadAgain_data();
    void onlyChangedRecordsAreReadAgain();
    void listFollowsTheStateFolders_data();
    void listFollowsTheStateFolders();
    void foldersFollowTheLibraries();
    void recordSettlesByTheFileSystemClock();
};

void tst_InstallRecordCache::changeOnDiskShowsAtTheNextLook_data()
{
    QTest::addColumn<int>("change");
    QTest::addColumn<bool>("atRest");
    for (int i = 0; i < changes().size(); ++i) {
        QTest::addRow("%s, at rest", changes().at(i).name) << i << true;
        QTest::addRow("%s, just written", changes().at(i).name) << i << false;
    }
}

void tst_InstallRecordCache::changeOnDiskShowsAtTheNextLook()
{
    QFETCH(int, change);
    QFETCH(bool, atRest);
    const Change &row = changes().at(change);
    QTemporaryDir dir;
    const Folders folders { dir.filePath(QStringLiteral("A")), dir.filePath(QStringLiteral("B")) };
    const QStringList libraries { folders.a, folders.b };
    QVERIFY(save(folders.a, 21, 1, true));
    QVERIFY(save(folders.b, 22, 3, false));
    QVERIFY(ql::test::writeFile(ql::LibraryFolder(folders.a).appStateDir(23)
                                    + QStringLiteral("/manifest.json"),
                                QByteArrayLiteral("{}")));

    InstallRecordCache cache(clockFor(atRest));
    // Every game looked at once, in one pass and alone, so that each is held before the change.
    const QList<qint64> games { 21, 22, 23, 24 };
    const QList<std::optional<ql::InstallRecord>> before = cache.findEach(libraries, games);
    for (qsizetype i = 0; i < games.size(); ++i) {
        QCOMPARE(describe(before.at(i)), describe(readNow(libraries, games.at(i))));
        QCOMPARE(describe(cache.find(libraries, games.at(i))), describe(before.at(i)));
    }
    for (const QString &path : { recordPath(folders.a, 21), recordPath(folders.b, 22),
                                 QDir(folders.a).filePath(QStringLiteral(".quorlaunch/apps")),
                                 QDir(folders.b).filePath(QStringLiteral(".quorlaunch/apps")) })
        passStampOf(path);

    row.apply(folders);
    if (QTest::currentTestFailed())
        return;

    QCOMPARE(describe(cache.find(libraries, row.appId)), QString::fromLatin1(row.after));
    QCOMPARE(describe(cache.find(libraries, row.appId)), describe(readNow(libraries, row.appId)));
    const QList<std::optional<ql::InstallRecord>> after = cache.findEach(libraries, games);
    for (qsizetype i = 0; i < games.size(); ++i)
        QCOMPARE(describe(after.at(i)), describe(readNow(libraries, games.at(i))));
}

void tst_InstallRecordCache::onlyChangedRecordsAreReadAgain_data()
{
    QTest::addColumn<bool>("atRest");
    QTest::addColumn<int>("changed"); // records written anew between the looks
    QTest::addColumn<int>("read"); // records read by the second look

    QTest::addRow("at rest, nothing changed") << true << 0 << 0;
    QTest::addRow("at rest, one changed") << true << 1 << 1;
    QTest::addRow("at rest, three changed") << true << 3 << 3;
    // A record read within moments of its last change may change again under the same stamp.
    QTest::addRow("just written, nothing changed") << false << 0 << 8;
}

void tst_InstallRecordCache::onlyChangedRecordsAreReadAgain()
{
    QFETCH(bool, atRest);
    QFETCH(int, changed);
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("Library"));
    QList<qint64> games;
    for (qint64 appId = 30; appId < 38; ++appId) {
        QVERIFY(save(root, appId, 1, true));
        games.append(appId);
    }
    games.append(99); // no record anywhere: nothing to read
    InstallRecordCache cache(clockFor(atRest));
    cache.findEach({ root }, games);
    QCOMPARE(cache.reads(), quint64(8));
    for (int i = 0; i < changed; ++i) {
        passStampOf(recordPath(root, games.at(i)));
        QVERIFY(save(root, games.at(i), 2, true));
    }

    const QList<std::optional<ql::InstallRecord>> found = cache.findEach({ root }, games);
    QTEST(int(cache.reads() - 8), "read");
    for (int i = 0; i < 8; ++i)
        QCOMPARE(found.at(i)->buildId, i < changed ? 2 : 1);
    QVERIFY(!found.last());
}

void tst_InstallRecordCache::listFollowsTheStateFolders_data()
{
    QTest::addColumn<bool>("atRest");
    QTest::addRow("at rest") << true;
    QTest::addRow("just written") << false;
}

void tst_InstallRecordCache::listFollowsTheStateFolders()
{
    QFETCH(bool, atRest);
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("Library"));
    QVERIFY(save(root, 40, 1, true, QStringLiteral("5.1")));
    QVERIFY(save(root, 40, 1, true, QStringLiteral("5.0")));
    QVERIFY(save(root, 41, 1, true)); // a game: not asked for
    QVERIFY(save(root, 40, 1, true, QStringLiteral("sample")));
    InstallRecordCache cache(clockFor(atRest));
    const auto lines = [](const QString &slot) {
        return !slot.isEmpty() && slot != QLatin1String("sample");
    };
    const auto listed = [&] {
        QStringList names;
        for (const ql::InstallRecord &record : cache.list(root, lines))
            names.append(record.slot + (record.installed ? QString() : QStringLiteral("*")));
        return names;
    };
    const auto readNowSlots = [&] {
        QStringList names;
        for (const ql::InstallRecord &record : ql::listInstallRecords(root)) {
            if (lines(record.slot))
                names.append(record.slot + (record.installed ? QString() : QStringLiteral("*")));
        }
        return names;
    };
    QCOMPARE(listed(), (QStringList { QStringLiteral("5.0"), QStringLiteral("5.1") }));
    QCOMPARE(cache.reads(), quint64(2));
    QCOMPARE(listed(), readNowSlots());

    const QString apps = QDir(root).filePath(QStringLiteral(".quorlaunch/apps"));
    passStampOf(apps);
    passStampOf(recordPath(root, 40, QStringLiteral("5.0")));
    QVERIFY(save(root, 40, 1, true, QStringLiteral("4.9")));
    QVERIFY(ql::forgetInstall(root, 40, QStringLiteral("5.1")));
    QVERIFY(save(root, 40, 2, false, QStringLiteral("5.0")));
    QCOMPARE(listed(), (QStringList { QStringLiteral("4.9"), QStringLiteral("5.0*") }));
    QCOMPARE(listed(), readNowSlots());
}

void tst_InstallRecordCache::foldersFollowTheLibraries()
{
    QTemporaryDir dir;
    const QString a = dir.filePath(QStringLiteral("A"));
    const QString b = dir.filePath(QStringLiteral("B"));
    QVERIFY(save(b, 50, 1, true));
    InstallRecordCache cache(aheadClock);
    QCOMPARE(describe(cache.find({ a }, 50)), QStringLiteral("none"));
    // A folder added to the libraries is looked at; one taken out is no longer.
    QCOMPARE(describe(cache.find({ a, b }, 50)), QStringLiteral("50 in B: build 1 installed"));
    cache.retain({ a });
    QCOMPARE(describe(cache.find({ a }, 50)), QStringLiteral("none"));
    // A folder added again is looked at anew: the record changed while it was out.
    passStampOf(recordPath(b, 50));
    QVERIFY(save(b, 50, 2, false));
    QCOMPARE(describe(cache.find({ a, b }, 50)), QStringLiteral("50 in B: build 2 installing"));
}

void tst_InstallRecordCache::recordSettlesByTheFileSystemClock()
{
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("Library"));
    QVERIFY(save(root, 60, 1, true));
    InstallRecordCache cache;
    QCOMPARE(describe(cache.find({ root }, 60)),
             QStringLiteral("60 in Library: build 1 installed"));
    // Once the record and its folders are older than the settling time by the file system's own
    // clock, one more read is trusted and the looks after it read nothing.
    qint64 latest = 0;
    for (const QString &path :
         { recordPath(root, 60), QDir(root).filePath(QStringLiteral(".quorlaunch/apps")) })
        latest = std::max<qint64>(latest, ql::platform::fileStamp(path.toStdString()).latest());
    QTRY_VERIFY_WITH_TIMEOUT(ql::platform::fileClockNow() > latest + InstallRecordCache::SettleNs,
                             10000);
    cache.find({ root }, 60);
    const quint64 reads = cache.reads();
    QCOMPARE(describe(cache.find({ root }, 60)),
             QStringLiteral("60 in Library: build 1 installed"));
    QCOMPARE(cache.reads(), reads);
    // And a change after that is seen at once.
    QVERIFY(save(root, 60, 2, false));
    QCOMPARE(describe(cache.find({ root }, 60)),
             QStringLiteral("60 in Library: build 2 installing"));
}

QTEST_GUILESS_MAIN(tst_InstallRecordCache)
#include "tst_installrecordcache.moc"
