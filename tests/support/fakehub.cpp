/*
 * Implements the fakes behind the engine hub's pages. Actions write their name and arguments to
 * the object's own log and leave the lists alone, while lookups search the lists that the test
 * stored. The few setters that change state record first, then store, then emit. Each reset()
 * empties the log and restores the fields before emitting, so handlers see only the restored
 * state.
 */
#include "tests/support/fakehub.h"

#include "engine/projectplace.h"

namespace ql::test {

namespace {

// Returns the first row whose entry under key equals value, or an empty map when none does. A row
// without the key yields an invalid QVariant and is passed over. Numbers compare by value across
// integer types, so a test row holding a plain int 7 is found by a qlonglong 7.
QVariantMap findRow(const QVariantList &rows, const QString &key, const QVariant &value)
{
    for (const QVariant &row : rows) {
        const QVariantMap map = row.toMap();
        if (map.value(key) == value)
            return map;
    }
    return {};
}

} // namespace

// Returns to the same values as the member initializers in the header; keep the two in step.
void FakeEngine::reset()
{
    log.clear();
    m_lines.clear();
    m_loading = false;
    m_channel = u"stable"_qs;
    m_autoUpdate = true;
    m_defaultLine.clear();
    emit linesChanged();
    emit settingsChanged();
}

// Test-side counterpart of setDefault(): this one changes the property and leaves no record, while
// setDefault() records and changes nothing.
void FakeEngine::setDefaultLine(const QString &line)
{
    m_defaultLine = line;
    emit settingsChanged();
}

// Does not touch m_loading, although linesChanged announces that property too. To end a loading
// state, clear the flag before calling this.
void FakeEngine::setLines(const QVariantList &lines)
{
    m_lines = lines;
    emit linesChanged();
}

void FakeEngine::setChannel(const QString &channel)
{
    log.record(u"setChannel"_qs, { channel });
    // Anything other than "beta" becomes "stable", while the log keeps the text as received:
    // "nightly" is logged as "nightly" and stored as "stable".
    m_channel = channel == u"beta" ? channel : u"stable"_qs;
    emit settingsChanged();
}

void FakeEngine::setAutoUpdate(bool on)
{
    log.record(u"setAutoUpdate"_qs, { on });
    m_autoUpdate = on;
    emit settingsChanged();
}

// The list is not reloaded; a test supplies the result through setLines().
void FakeEngine::refresh()
{
    log.record(u"refresh"_qs);
}
void FakeEngine::install(const QString &line)
{
    log.record(u"install"_qs, { line });
}
void FakeEngine::update(const QString &line)
{
    log.record(u"update"_qs, { line });
}
void FakeEngine::verify(const QString &line)
{
    log.record(u"verify"_qs, { line });
}
void FakeEngine::uninstall(const QString &line)
{
    log.record(u"uninstall"_qs, { line });
}
void FakeEngine::launch(const QString &line)
{
    log.record(u"launch"_qs, { line });
}
void FakeEngine::openFolder(const QString &line)
{
    log.record(u"openFolder"_qs, { line });
}
void FakeEngine::setDefault(const QString &line)
{
    log.record(u"setDefault"_qs, { line });
}

void FakeProjects::reset()
{
    log.clear();
    m_projects.clear();
    m_folders.clear();
    m_busy = false;
    m_busyText.clear();
    m_fileAssociation = true;
    emit projectsChanged();
    emit busyChanged();
    emit associationChanged();
}

// Stores the choice in the fake only; no file type is registered with the system.
void FakeProjects::setFileAssociation(bool on)
{
    log.record(u"setFileAssociation"_qs, { on });
    m_fileAssociation = on;
    emit associationChanged();
}

// Differs from open(), which only records. The entry is in the log before showRequested goes out,
// so a handler can already find it.
void FakeProjects::openFile(const QString &path)
{
    log.record(u"openFile"_qs, { path });
    emit showRequested();
}

void FakeProjects::refresh()
{
    log.record(u"refresh"_qs);
}
void FakeProjects::open(const QString &path)
{
    log.record(u"open"_qs, { path });
}
// Matches the path text exactly, with no clean-up: a row for "/a/b" is not found by "/a/b/".
QVariantMap FakeProjects::project(const QString &path) const
{
    return findRow(m_projects, u"path"_qs, path);
}
void FakeProjects::newProject()
{
    log.record(u"newProject"_qs);
}
void FakeProjects::addProject()
{
    log.record(u"addProject"_qs);
}
void FakeProjects::addFolder()
{
    log.record(u"addFolder"_qs);
}
void FakeProjects::removeFolder(const QString &folder)
{
    log.record(u"removeFolder"_qs, { folder });
}
void FakeProjects::forget(const QString &path)
{
    log.record(u"forget"_qs, { path });
}
void FakeProjects::showInFolder(const QString &path)
{
    log.record(u"showInFolder"_qs, { path });
}
void FakeProjects::openBackups()
{
    log.record(u"openBackups"_qs);
}
// Both arguments are recorded in order, and the project's row keeps its old contents.
void FakeProjects::upgrade(const QString &path, const QString &line)
{
    log.record(u"upgrade"_qs, { path, line });
}

// samplesChanged also announces the loading flag, and busyChanged covers the busy flag with its
// text, so two signals are enough.
void FakeSamples::reset()
{
    log.clear();
    m_samples.clear();
    m_loading = false;
    m_busy = false;
    m_busyText.clear();
    emit samplesChanged();
    emit busyChanged();
}

void FakeSamples::refresh()
{
    log.record(u"refresh"_qs);
}
void FakeSamples::download(qlonglong appId)
{
    log.record(u"download"_qs, { appId });
}
void FakeSamples::removeDownload(qlonglong appId)
{
    log.record(u"removeDownload"_qs, { appId });
}
// An id without a row gives an empty map, so the caller sees undefined for each field it reads in
// QML.
QVariantMap FakeSamples::sample(qlonglong appId) const
{
    return findRow(m_samples, u"appId"_qs, appId);
}
QString FakeSamples::checkName(const QString &name, const QString &parentDir) const
{
    // The real rule: the dialog shows what the back end says, and keeps no rule of its own.
    return newProjectProblem(name, parentDir);
}
// Opens no dialog. The empty result is the same for each call, whatever start folder is passed.
QString FakeSamples::browseFolder(const QString &start)
{
    log.record(u"browseFolder"_qs, { start });
    return {};
}
// Creates nothing on disk. The four arguments are logged in parameter order, which is the order a
// test has to expect.
void FakeSamples::create(qlonglong appId, const QString &name, const QString &parentDir,
                         const QString &line)
{
    log.record(u"create"_qs, { appId, name, parentDir, line });
}

void FakePacks::reset()
{
    log.clear();
    m_packs.clear();
    m_categories.clear();
    m_loading = false;
    m_busy = false;
    m_busyText.clear();
    emit packsChanged();
    emit busyChanged();
}

void FakePacks::refresh()
{
    log.record(u"refresh"_qs);
}
QVariantMap FakePacks::pack(qlonglong appId) const
{
    return findRow(m_packs, u"appId"_qs, appId);
}
void FakePacks::download(qlonglong appId)
{
    log.record(u"download"_qs, { appId });
}
void FakePacks::removeDownload(qlonglong appId)
{
    log.record(u"removeDownload"_qs, { appId });
}
void FakePacks::addToProject(qlonglong appId, const QString &projectPath)
{
    log.record(u"addToProject"_qs, { appId, projectPath });
}
// The replaceEdited flag is part of the record, so a test can tell a plain update from one that
// overwrites edited files.
void FakePacks::updateInProject(qlonglong appId, const QString &projectPath, bool replaceEdited)
{
    log.record(u"updateInProject"_qs, { appId, projectPath, replaceEdited });
}
void FakePacks::removeFromProject(qlonglong appId, const QString &projectPath)
{
    log.record(u"removeFromProject"_qs, { appId, projectPath });
}

void FakeLearn::reset()
{
    log.clear();
    m_news.clear();
    m_docs.clear();
    m_releases.clear();
    m_loading = false;
    m_offline = false;
    emit changed();
}

void FakeLearn::refresh()
{
    log.record(u"refresh"_qs);
}
// Collects every matching release in list order, unlike findRow(), which stops at the first. With
// releases for lines a, b, a, asking for a returns the first and third. No match gives an empty
// list.
QVariantList FakeLearn::notesFor(const QString &line) const
{
    QVariantList out;
    for (const QVariant &release : m_releases) {
        if (release.toMap().value(u"line"_qs).toString() == line)
            out.append(release);
    }
    return out;
}
// Records the address and starts no browser.
void FakeLearn::open(const QString &url)
{
    log.record(u"open"_qs, { url });
}

} // namespace ql::test
