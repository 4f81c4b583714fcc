// The case tables shared with the Windows backend, run against the posix backends: the Secret
// Service vault, the registry emulation rooted in a temporary folder, rename(2) and the uid.
#include "platform/credentialvault.h"
#include "platform/filesystem.h"
#include "platform/posix/posixregistry.h"
#include "support/associationcases.h"
#include "support/credentialcases.h"
#include "support/filecases.h"
#include "support/identitycases.h"
#include "support/linkcases.h"
#include "support/registrycases.h"
#include "tests/support/memoryvault.h"

#include <QStandardPaths>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <cerrno>
#include <cstring>
#include <unistd.h>

using namespace ql;

namespace {

// Joins every recorded failure into one message, so a run shows all that went wrong in a case and
// not just the first check. QFAIL returns from this helper only, so the calling test function goes
// on with its next statement after it.
void failOn(const conformance::Checker &check)
{
    if (check.failures().empty())
        return;
    QStringList lines;
    for (const conformance::Failure &f : check.failures())
        lines << QStringLiteral("%1:%2: %3")
                     .arg(QString::fromUtf8(f.file))
                     .arg(f.line)
                     .arg(QString::fromStdString(f.message));
    QFAIL(qPrintable(lines.join(u'\n')));
}

// Has the shape of a link maker: true on success, otherwise false with the system's text in why. A
// null why is allowed and just drops the reason. errno is read straight after the failed symlink,
// before another call can change it.
bool makeSymbolicLink(const std::string &target, const std::string &link, std::string *why)
{
    if (::symlink(target.c_str(), link.c_str()) == 0)
        return true;
    if (why)
        *why = std::strerror(errno);
    return false;
}

// Makes one row per case, named after the case. The row holds the position and not the case,
// because a case type would have to be known to the meta-type system; the test function then looks
// it up again with at(index). This needs the case table to keep its order between the two calls.
template<typename Cases> void addRows(const Cases &cases)
{
    QTest::addColumn<int>("index");
    int index = 0;
    for (const auto &c : cases) {
        const std::string name(c.name);
        QTest::addRow("%s", name.c_str()) << index++;
    }
}

// Gives a target such as QuorLaunchConformance/<uuid>/3 for row 3. The system vault outlives the
// test run, so a fresh UUID keeps an entry left by an earlier or parallel run from being taken for
// this case's own.
std::u16string uniqueTarget(int index)
{
    return (QStringLiteral("QuorLaunchConformance/%1/%2")
                .arg(QUuid::createUuid().toString(QUuid::WithoutBraces))
                .arg(index))
        .toStdU16String();
}

} // namespace

class TestConformance : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void systemVault_data() { addRows(conformance::credentialCases()); }
    void systemVault()
    {
        QFETCH(int, index);
        // The Secret Service lives on the session bus; test.sh starts a private one for it.
        if (!qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"))
            QSKIP("no session bus: run inside the test script's private session");
        const std::unique_ptr<platform::CredentialVault> vault
            = platform::createSystemCredentialVault();
        QVERIFY(vault);
        conformance::Checker check;
        conformance::credentialCases().at(index).run(*vault, uniqueTarget(index), check);
        failOn(check);
    }

    // The vault that tests use in place of the system's must keep the same rules.
    void memoryVault_data() { addRows(conformance::credentialCases()); }
    void memoryVault()
    {
        QFETCH(int, index);
        test::MemoryVault vault;
        conformance::Checker check;
        conformance::credentialCases().at(index).run(vault, uniqueTarget(index), check);
        failOn(check);
    }

    void registry_data() { addRows(conformance::registryCases()); }
    void registry()
    {
        QFETCH(int, index);
        // A new folder for each row means an empty registry, which is why the fixed key path below
        // can be promised not to exist yet. The folder is declared before the registry, so it is
        // removed only after the registry is destroyed.
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const std::unique_ptr<platform::Registry> registry
            = platform::createRegistryAt(folder.path().toStdString());
        QVERIFY(registry);
        const conformance::RegistryCase &c = conformance::registryCases().at(index);
        conformance::Checker check;
        c.run(*registry, c.root, c.view, u"Software\\QuorLaunchConformance\\case", check);
        failOn(check);
    }

    void association_data() { addRows(conformance::associationCases()); }
    void association()
    {
        QFETCH(int, index);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const std::unique_ptr<platform::Registry> registry
            = platform::createRegistryAt(folder.path().toStdString());
        QVERIFY(registry);
        conformance::Checker check;
        conformance::associationCases().at(index).run(
            *registry, u"Software\\QuorLaunchConformance\\Classes", check);
        failOn(check);
    }

    void files_data() { addRows(conformance::fileCases()); }
    void files()
    {
        QFETCH(int, index);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const std::unique_ptr<platform::FileSystem> files = platform::createSystemFileSystem();
        QVERIFY(files);
        conformance::Checker check;
        conformance::fileCases().at(index).run(*files, folder.path().toStdString(), check);
        failOn(check);
    }

    // /dev/shm is a memory file system of its own, so a move into the test folder crosses
    // volumes.
    void filesBetweenVolumes_data() { addRows(conformance::fileVolumeCases()); }
    void filesBetweenVolumes()
    {
        QFETCH(int, index);
        QTemporaryDir folder;
        QTemporaryDir other(QStringLiteral("/dev/shm/ql-conformance-XXXXXX"));
        QVERIFY(folder.isValid());
        // The folder may be missing, or the temporary folder may itself lie on the same device. In
        // either case a move would not cross volumes and the case would prove nothing, so the row
        // is skipped.
        if (!other.isValid()
            || QStorageInfo(other.path()).device() == QStorageInfo(folder.path()).device())
            QSKIP("no second volume at /dev/shm");
        const std::unique_ptr<platform::FileSystem> files = platform::createSystemFileSystem();
        QVERIFY(files);
        conformance::Checker check;
        conformance::fileVolumeCases().at(index).run(*files, folder.path().toStdString(),
                                                     other.path().toStdString(), check);
        failOn(check);
    }

    // Here a link of either kind is a symbolic link.
    void links_data() { addRows(conformance::linkCases()); }
    void links()
    {
        QFETCH(int, index);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        // The cases ask for two kinds of link, and both slots can hold the same function here.
        const conformance::LinkMaker links { &makeSymbolicLink, &makeSymbolicLink };
        conformance::Checker check;
        conformance::linkCases().at(index).run(links, folder.path().toStdString(), check);
        failOn(check);
        // A case can record that it left something out. The row is then shown as skipped with the
        // first recorded reason, so it does not count as a full pass.
        if (!check.skipped().empty())
            QSKIP(check.skipped().front().c_str());
    }

    void identity_data() { addRows(conformance::identityCases()); }
    void identity()
    {
        QFETCH(int, index);
        conformance::Checker check;
        conformance::identityCases().at(index).run(check);
        failOn(check);
    }
};

// Runs on a QCoreApplication, so no display is needed. The moc include after it is required
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestConformance)
#include "tst_conformance.moc"
