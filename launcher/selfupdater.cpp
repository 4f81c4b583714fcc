/*
 * Brings launcher updates from the server's offer to a started setup, as a state machine over
 * Idle, Checking, Downloading and Ready. check asks the server and onLatest filters the offer;
 * then a setup already on disk is hashed or the offered URLs are tried in turn, and the file must
 * pass the verify hook before the state becomes Ready. apply verifies once more and launches the
 * setup. The m_latest fields describe the offer in progress, while m_readyVersion remembers a
 * verified setup to fall back to when a newer offer fails. Two small text files carry the skipped
 * and the failed version between runs.
 */
#include "launcher/selfupdater.h"

#include "core/apiclient.h"
#include "core/savefile.h"
#include "delivery/digest.h"
#include "delivery/libraryfolder.h"
#include "launcher/filedownload.h"
#include "platform/filehold.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QThreadPool>
#include <QUrl>
#include <cmath>

Q_LOGGING_CATEGORY(lcUpdate, "ql.launcher.update")

namespace ql {

namespace {

// ASCII digits only: the version becomes part of a file name, and \d would also accept digits
// of other scripts that QVersionNumber reads differently.
const QRegularExpression &versionPattern()
{
    // One to four groups of one to six digits: "1.2.3" passes, while "v1.2", "1..2" and
    // "1.2.3.4.5" do not. Six digits also fit an int, which QVersionNumber uses for its segments.
    static const QRegularExpression pattern(QStringLiteral("^[0-9]{1,6}(\\.[0-9]{1,6}){0,3}$"));
    return pattern;
}

// An unreadable file and an empty one both give an empty string; `opened` tells them apart.
QString readTrimmed(const QString &path, bool *opened = nullptr)
{
    QFile file(path);
    const bool ok = file.open(QIODevice::ReadOnly);
    if (opened)
        *opened = ok;
    return ok ? QString::fromUtf8(file.readAll()).trimmed() : QString();
}

qint64 wholeNumber(const QJsonValue &value)
{
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    // Doubles hold whole numbers exactly only up to about 9.007e15, so the limit keeps the
    // conversion exact. Anything else, such as 1.5, a string or a missing field, becomes 0, which
    // onLatest refuses as a size.
    if (!std::isfinite(number) || std::floor(number) != number || std::fabs(number) > 9.0e15)
        return 0;
    return qint64(number);
}

// Version and digest together, so that a version offered again with a different digest counts as a
// new offer.
QString offerKey(const QString &version, const QString &sha256)
{
    return version + u' ' + sha256;
}

} // namespace

bool parseLauncherVersion(const QString &text, QVersionNumber *number)
{
    if (!versionPattern().match(text).hasMatch())
        return false;
    // Normalizing drops trailing zeros, so "1.2.0" and "1.2" compare as equal.
    if (number)
        *number = QVersionNumber::fromString(text).normalized();
    return true;
}

int compareLauncherVersions(const QString &a, const QString &b)
{
    QVersionNumber va;
    QVersionNumber vb;
    const bool okA = parseLauncherVersion(a, &va);
    const bool okB = parseLauncherVersion(b, &vb);
    // Segments compare as numbers, so "1.10" is newer than "1.9". A valid version ranks above a
    // malformed one, and two malformed ones are equal.
    if (okA && okB)
        return QVersionNumber::compare(va, vb);
    if (okA)
        return 1;
    if (okB)
        return -1;
    return 0;
}

SelfUpdater::SelfUpdater(ApiClient *api, QNetworkAccessManager *network,
                         const ServiceConfig &config, const QString &currentVersion,
                         const QString &setupDir, const QString &stateDir,
                         const SelfUpdateHooks &hooks, QObject *parent)
    : QObject(parent)
    , m_api(api)
    , m_network(network)
    , m_config(config)
    , m_currentVersion(currentVersion)
    , m_setupDir(setupDir)
    , m_stateDir(stateDir)
    , m_hooks(hooks)
{
}

SelfUpdater::~SelfUpdater() = default;

QString SelfUpdater::setupFilePath(const QString &version) const
{
    return QDir(m_setupDir).filePath(QStringLiteral("QuorLaunch-%1-Setup.exe").arg(version));
}

QString SelfUpdater::skipFilePath() const
{
    return QDir(m_stateDir).filePath(QStringLiteral("update-skip.txt"));
}

QString SelfUpdater::failedFilePath() const
{
    return QDir(m_stateDir).filePath(QStringLiteral("update-failed.txt"));
}

QString SelfUpdater::skippedVersion() const
{
    return readTrimmed(skipFilePath());
}

void SelfUpdater::setState(int state)
{
    if (m_state == state)
        return;
    m_state = state;
    emit stateChanged();
}

void SelfUpdater::check()
{
    if (m_state == Checking || m_state == Downloading)
        return;
    // A ready setup stays Ready during the request, so it can still be applied while the server is
    // answering.
    if (m_state != Ready)
        setState(Checking);
    const QString path = QStringLiteral("/v1/launcher/latest?platform=%1&arch=%2")
                             .arg(currentPlatform(), currentArch());
    QPointer<SelfUpdater> self(this);
    m_api->getPublic(path, [self](const ApiResponse &reply) {
        if (self)
            self->onLatest(reply);
    });
}

void SelfUpdater::onLatest(const ApiResponse &reply)
{
    // Where a refused reply leads: a ready setup stays offered, otherwise the check ends in Idle.
    const int fallback = m_state == Ready ? Ready : Idle;
    if (reply.status < 200 || reply.status > 299) {
        setState(fallback);
        return;
    }
    const QJsonObject offer = QJsonDocument::fromJson(reply.body).object();
    const QString version = offer.value(QLatin1String("version")).toString();
    const QString sha256 = offer.value(QLatin1String("sha256")).toString().toLower();
    const qint64 size = wholeNumber(offer.value(QLatin1String("size")));
    // A body that is not a JSON object yields empty fields and fails at the version. The skipped
    // version is compared as exact text, unlike the numeric comparison before it: a skipped "1.2"
    // does not cover "1.2.0".
    const bool acceptable = parseLauncherVersion(version) && isSha256Hex(sha256) && size >= 1
        && size <= MaxSetupSize && compareLauncherVersions(version, m_currentVersion) > 0
        && version != skippedVersion() && !m_rejectedOffers.contains(offerKey(version, sha256));
    if (!acceptable) {
        setState(fallback);
        return;
    }
    // With a setup ready, only a strictly newer offer starts another download.
    if (m_state == Ready && compareLauncherVersions(version, m_latestVersion) <= 0)
        return;
    QStringList urls;
    const QJsonArray list = offer.value(QLatin1String("urls")).toArray();
    for (const QJsonValue &entry : list) {
        const QString url = entry.toString();
        if (m_config.isAllowedUrl(url))
            urls.append(url);
    }
    if (urls.isEmpty()) {
        setState(fallback);
        return;
    }
    // Has to be saved before m_latestVersion is overwritten below, since fallBack uses it to
    // return to the setup that was ready.
    m_readyVersion = m_state == Ready ? m_latestVersion : QString();
    m_latestVersion = version;
    m_sha256 = sha256;
    m_size = size;
    m_urls = urls;
    m_notes = offer.value(QLatin1String("notes")).toString();
    m_urlIndex = 0;
    const QString setup = setupFilePath(version);
    // Set before the background check starts, because that check's result is ignored in any other
    // state.
    setState(Downloading);
    if (QFile::exists(setup))
        checkExistingInBackground(setup);
    else
        download();
}

void SelfUpdater::download()
{
    // An index past the end means that each allowed URL has failed.
    if (m_urlIndex >= m_urls.size() || !QDir().mkpath(m_setupDir)) {
        fallBack();
        return;
    }
    const QUrl url(m_urls.at(m_urlIndex), QUrl::TolerantMode);
    auto *transfer = new FileDownload(m_network, url, setupFilePath(m_latestVersion), m_size,
                                      m_sha256, QNetworkRequest::NoLessSafeRedirectPolicy, this);
    // The target is the same for each URL, so a part file that cannot be opened ends the attempt
    // instead of moving on to the next one.
    if (!transfer->start()) {
        delete transfer;
        fallBack();
        return;
    }
    m_download = transfer;
    connect(transfer, &FileDownload::finished, this, [this, transfer](bool ok) {
        transfer->deleteLater();
        onDownloadFinished(ok);
    });
}

void SelfUpdater::onDownloadFinished(bool ok)
{
    if (ok) {
        verifyInBackground(setupFilePath(m_latestVersion));
        return;
    }
    // The next URL gets a complete new transfer, which truncates the part file; nothing is
    // resumed.
    ++m_urlIndex;
    download();
}

// Three outcomes are possible. A digest that differs leads to a download that replaces the file;
// one that matches and passes the hook leads to Ready; one that matches but fails the hook is
// rejected without a download, since the same bytes would fail again.
void SelfUpdater::checkExistingInBackground(const QString &path)
{
    // Up to 512 MiB: hashed on the pool, and verified there at once when it matches.
    const auto verify = m_hooks.verify;
    const QString version = m_latestVersion;
    const QString expected = m_sha256;
    QPointer<SelfUpdater> self(this);
    QThreadPool::globalInstance()->start([verify, path, version, expected, self] {
        QString digest;
        const bool matches = sha256File(path, digest) && digest == expected;
        QString reason;
        const bool ok = matches && verify(path, version, &reason);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, matches, ok, path, version, reason] {
                // The answer counts only while the same version is still being worked on.
                if (!self || self->m_state != Downloading || self->m_latestVersion != version)
                    return;
                if (matches)
                    self->onVerified(ok, path, reason);
                else
                    self->download();
            },
            Qt::QueuedConnection);
    });
}

void SelfUpdater::verifyInBackground(const QString &path)
{
    // The hook runs on a pool thread here but on the caller's thread in apply and
    // resumeDownloaded, so it must work on both.
    const auto verify = m_hooks.verify;
    const QString version = m_latestVersion;
    QPointer<SelfUpdater> self(this);
    QThreadPool::globalInstance()->start([verify, path, version, self] {
        QString reason;
        const bool ok = verify(path, version, &reason);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, ok, path, reason] {
                if (self)
                    self->onVerified(ok, path, reason);
            },
            Qt::QueuedConnection);
    });
}

void SelfUpdater::onVerified(bool ok, const QString &path, const QString &reason)
{
    if (ok) {
        m_readyVersion = m_latestVersion;
        m_readySha256 = m_sha256;
        // Older setups go only now that the new one is verified; until this point fallBack may
        // still need the previous file.
        removeOtherSetups();
        setState(Ready);
        return;
    }
    // Must come before fallBack, which may set m_latestVersion back to the older version, while
    // reject needs the failed one to recognise the path and build the key.
    reject(path, reason);
    fallBack();
}

void SelfUpdater::fallBack()
{
    // The file is looked up again because it may have been deleted since it was verified. m_sha256
    // keeps the failed offer's digest here, which is why the ready setup has its own in
    // m_readySha256.
    if (!m_readyVersion.isEmpty() && QFile::exists(setupFilePath(m_readyVersion))) {
        m_latestVersion = m_readyVersion;
        setState(Ready);
        return;
    }
    m_readyVersion.clear();
    m_readySha256.clear();
    setState(Idle);
}

void SelfUpdater::reject(const QString &path, const QString &reason)
{
    qCWarning(lcUpdate, "QuorLaunch update rejected: %s", qPrintable(reason));
    QFile::remove(path);
    // Remembered in memory only: this object refuses the same offer from now on, but a new one
    // would try it again.
    if (!m_sha256.isEmpty() && path == setupFilePath(m_latestVersion))
        m_rejectedOffers.insert(offerKey(m_latestVersion, m_sha256));
}

void SelfUpdater::removeOtherSetups()
{
    const QDir dir(m_setupDir);
    const QString keep = QFileInfo(setupFilePath(m_latestVersion)).fileName();
    // The trailing wildcard also catches leftover ".part" files of other versions.
    const QStringList names = dir.entryList({ QStringLiteral("QuorLaunch-*-Setup.exe*") },
                                            QDir::Files | QDir::Hidden, QDir::Unsorted);
    for (const QString &name : names) {
        if (name != keep)
            QFile::remove(dir.filePath(name));
    }
}

bool SelfUpdater::resumeDownloaded()
{
    static const QRegularExpression namePattern(
        QStringLiteral("^QuorLaunch-([0-9][0-9.]*)-Setup\\.exe$"));
    const QDir dir(m_setupDir);
    const QStringList names = dir.entryList({ QStringLiteral("QuorLaunch-*-Setup.exe") },
                                            QDir::Files | QDir::Hidden, QDir::Unsorted);
    const QString skipped = skippedVersion();
    QString best;
    for (const QString &name : names) {
        const QRegularExpressionMatch match = namePattern.match(name);
        if (!match.hasMatch())
            continue;
        const QString version = match.captured(1);
        // The name pattern lets malformed versions such as "1..2" through; they never rank above
        // the current version, so they drop out here.
        if (compareLauncherVersions(version, m_currentVersion) <= 0 || version == skipped)
            continue;
        if (best.isEmpty() || compareLauncherVersions(version, best) > 0)
            best = version;
    }
    if (best.isEmpty())
        return false;
    const QString setup = setupFilePath(best);
    QString reason;
    // Only the highest version is tried. If it fails, its file is deleted and lower ones stay
    // untouched until another call.
    if (!m_hooks.verify(setup, best, &reason)) {
        qCWarning(lcUpdate, "QuorLaunch update rejected: %s", qPrintable(reason));
        QFile::remove(setup);
        return false;
    }
    m_latestVersion = best;
    m_readyVersion = best;
    // The offer's digest is not known for a file found on disk; left empty, it keeps apply from
    // recording a rejected offer for it.
    m_readySha256.clear();
    setState(Ready);
    return true;
}

bool SelfUpdater::apply(int mode)
{
    if (m_state != Ready)
        return false;
    const QString setup = setupFilePath(m_latestVersion);
    // Held from the verification until the setup has started, so that the file that was
    // checked is the one that runs.
    std::string holdError;
    std::unique_ptr<platform::FileHold> hold
        = platform::holdFile(QDir::toNativeSeparators(setup).toStdString(), &holdError);
    QString reason;
    bool ok = false;
    if (!hold) {
        reason = QStringLiteral("cannot open %1: %2").arg(setup, QString::fromStdString(holdError));
    } else {
        ok = m_hooks.verify(setup, m_latestVersion, &reason);
        if (ok && !hold->unchanged()) {
            ok = false;
            reason = QStringLiteral("the file changed while it was checked");
        }
    }
    if (!ok) {
        // Let go before the deletion, since Windows may refuse to delete a file that is held open.
        hold.reset();
        qCWarning(lcUpdate, "QuorLaunch update rejected: %s", qPrintable(reason));
        QFile::remove(setup);
        // Uses the ready setup's own digest, because m_sha256 may belong to a newer offer that
        // failed in the meantime.
        if (!m_readySha256.isEmpty())
            m_rejectedOffers.insert(offerKey(m_latestVersion, m_readySha256));
        m_readyVersion.clear();
        m_readySha256.clear();
        setState(Idle);
        return false;
    }
    // Mode 0 gives "show", 1 gives "minimized" and any other value "none".
    const QString restart = mode == 0 ? QStringLiteral("show")
        : mode == 1                   ? QStringLiteral("minimized")
                                      : QStringLiteral("none");
    const QStringList arguments { QStringLiteral("/VERYSILENT"),
                                  QStringLiteral("/SUPPRESSMSGBOXES"),
                                  QStringLiteral("/NORESTART"),
                                  QStringLiteral("/UPDATE=1"),
                                  QStringLiteral("/RESTART=") + restart,
                                  QStringLiteral("/STATE=")
                                      + QDir::toNativeSeparators(m_stateDir) };
    // The hold lives until this function returns, so it still covers the launch. If the launch
    // fails the state stays Ready, and apply can be called again.
    return m_hooks.launch(setup, arguments);
}

void SelfUpdater::writeSkipFile(const QString &text)
{
    // Written whole like every other state file, so a crash never leaves half a version.
    QString error;
    // A failed write is only logged, and the version may then be offered again. The file holds one
    // version, so each write replaces the one skipped before.
    if (!writeFileAtomic(skipFilePath(), text.toUtf8(), &error))
        qCWarning(lcUpdate, "the version to skip is not saved: %s", qUtf8Printable(error));
}

// Copies the failed version into the skip file but leaves the failure file in place, so
// takeFailedVersion can still find and return it later.
void SelfUpdater::carryFailedVersion()
{
    bool opened = false;
    const QString text = readTrimmed(failedFilePath(), &opened);
    if (opened)
        writeSkipFile(text);
}

QString SelfUpdater::takeFailedVersion()
{
    bool opened = false;
    const QString text = readTrimmed(failedFilePath(), &opened);
    if (!opened)
        return QString();
    QFile::remove(failedFilePath());
    writeSkipFile(text);
    // The text becomes part of a file name, so a setup is deleted only when the text has the form
    // of a version; the text is returned either way.
    if (parseLauncherVersion(text))
        QFile::remove(setupFilePath(text));
    return text;
}

} // namespace ql
