/*
 * Backs QML pages in tests with an application object that has no back end. A test helper stores
 * values and emits the matching change signal, the page's bindings re-read the properties, and
 * what the page then calls is recorded in log for the test to check. Action methods stop at that
 * record, except dismissNotice() and setUpdatePolicy(), which also change state; the settings
 * setters record, store and notify. The constructor runs reset(), and a test can run it again to
 * drop earlier state.
 */
#include "tests/support/fakeapp.h"

namespace ql::test {

FakeApp::FakeApp(QObject *parent)
    : QObject(parent)
{
    // Fills in what the member initializers leave empty: the account name, the library folder and
    // the theme. The signals emitted on this first run reach nobody, since nothing is connected
    // yet.
    reset();
}

void FakeApp::reset()
{
    m_authState = 2;
    m_account = u"Player One"_qs;
    m_online = true;
    m_notice.clear();
    m_purchaseAppId = 0;
    m_purchaseState.clear();
    m_orders.clear();
    m_subscriptionOffer.clear();
    m_subscription.clear();
    m_subscribing = false;
    m_library.clear();
    m_store.clear();
    m_storeLoading = false;
    m_appDetail.clear();
    m_appDetailFailed = false;
    m_queue.clear();
    m_active.clear();
    m_activeChunks.clear();
    // Only a text: nothing here touches the disk.
    m_libraries = QStringList { u"/games/QuorLaunch Library"_qs };
    m_connections = 8;
    m_limitMbps = 0;
    m_scheduleEnabled = false;
    m_scheduleStart = 1;
    m_scheduleEnd = 7;
    m_theme = u"system"_qs;
    m_minimizeToTray = true;
    m_startAtLogin = false;
    m_notifications = true;
    m_updateVersion.clear();
    m_updateStatus.clear();
    // Declared CONSTANT, so no signal below covers it. A test that wants it true sets it again
    // after each reset().
    m_updatesEnabled = false;
    m_policies.clear();
    // Cleared before the signals go out, so a call that a page makes in answer to one of them
    // stays in the log.
    log.clear();
    // Every field is restored before the first signal, because directly connected handlers run
    // inside the emit and may read any property. An earlier emit would show them a mix of old and
    // new state.
    emit authChanged();
    emit onlineChanged();
    emit noticeChanged();
    emit purchaseChanged();
    emit ordersChanged();
    emit subscriptionChanged();
    emit libraryChanged();
    emit storeChanged();
    emit appDetailChanged();
    emit queueChanged();
    emit activeChanged();
    emit settingsChanged();
    emit updateChanged();
}

// Both values are in place before the single signal, so a handler never sees the new state with
// the old account.
void FakeApp::setAuth(int state, const QString &account)
{
    m_authState = state;
    m_account = account;
    emit authChanged();
}

void FakeApp::setOnline(bool online)
{
    m_online = online;
    emit onlineChanged();
}

void FakeApp::setNoticeText(const QString &notice)
{
    m_notice = notice;
    emit noticeChanged();
}

void FakeApp::setLibrary(const QVariantList &library)
{
    m_library = library;
    emit libraryChanged();
}

void FakeApp::setQueue(const QVariantList &queue)
{
    m_queue = queue;
    emit queueChanged();
}

// The map and its chunks share one signal and are replaced together; pass both empty to show that
// nothing is active.
void FakeApp::setActive(const QVariantMap &active, const QByteArray &chunks)
{
    m_active = active;
    m_activeChunks = chunks;
    emit activeChanged();
}

void FakeApp::setUpdateVersion(const QString &version)
{
    m_updateVersion = version;
    emit updateChanged();
}

void FakeApp::setSubscriptionOffer(const QVariantMap &offer)
{
    m_subscriptionOffer = offer;
    emit subscriptionChanged();
}

void FakeApp::setStore(const QVariantList &store, bool loading)
{
    m_store = store;
    m_storeLoading = loading;
    emit storeChanged();
}

// Leaves the failure flag alone. Going from a failed page to a loaded one also takes
// setAppDetailFailed(false).
void FakeApp::setAppDetail(const QVariantMap &detail)
{
    m_appDetail = detail;
    emit appDetailChanged();
}

// Keeps the stored detail, so a page can be shown with both a detail and a failure unless the test
// clears one.
void FakeApp::setAppDetailFailed(bool failed)
{
    m_appDetailFailed = failed;
    emit appDetailChanged();
}

void FakeApp::setPurchase(qlonglong appId, const QString &state)
{
    m_purchaseAppId = appId;
    m_purchaseState = state;
    emit purchaseChanged();
}

void FakeApp::setSubscription(const QVariantMap &subscription, bool subscribing)
{
    m_subscription = subscription;
    m_subscribing = subscribing;
    emit subscriptionChanged();
}

void FakeApp::setOrders(const QVariantList &orders)
{
    m_orders = orders;
    emit ordersChanged();
}

// The settings setters from here to setNotifications() follow one pattern. The call is recorded
// first, so a handler of settingsChanged already finds it in the log along with the stored value.
// There is no range check and no test for an unchanged value: writing 8 over 8 is recorded and
// notified again.
void FakeApp::setConnections(int value)
{
    log.record(u"setConnections"_qs, { value });
    m_connections = value;
    emit settingsChanged();
}

void FakeApp::setLimitMbps(int value)
{
    log.record(u"setLimitMbps"_qs, { value });
    m_limitMbps = value;
    emit settingsChanged();
}

void FakeApp::setScheduleEnabled(bool value)
{
    log.record(u"setScheduleEnabled"_qs, { value });
    m_scheduleEnabled = value;
    emit settingsChanged();
}

void FakeApp::setScheduleStart(int value)
{
    log.record(u"setScheduleStart"_qs, { value });
    m_scheduleStart = value;
    emit settingsChanged();
}

void FakeApp::setScheduleEnd(int value)
{
    log.record(u"setScheduleEnd"_qs, { value });
    m_scheduleEnd = value;
    emit settingsChanged();
}

void FakeApp::setTheme(const QString &value)
{
    log.record(u"setTheme"_qs, { value });
    m_theme = value;
    emit settingsChanged();
}

void FakeApp::setMinimizeToTray(bool value)
{
    log.record(u"setMinimizeToTray"_qs, { value });
    m_minimizeToTray = value;
    emit settingsChanged();
}

void FakeApp::setStartAtLogin(bool value)
{
    log.record(u"setStartAtLogin"_qs, { value });
    m_startAtLogin = value;
    emit settingsChanged();
}

void FakeApp::setNotifications(bool value)
{
    log.record(u"setNotifications"_qs, { value });
    m_notifications = value;
    emit settingsChanged();
}

// From here on, an action that only records leaves the properties as they are. The test plays the
// back end's answer itself, for example with setUpdateVersion().
void FakeApp::checkForUpdates()
{
    log.record(u"checkForUpdates"_qs);
}

void FakeApp::applyUpdate()
{
    log.record(u"applyUpdate"_qs);
}

void FakeApp::quitApp()
{
    log.record(u"quitApp"_qs);
}

// The auth state does not move; a test completes the sign-in with setAuth().
void FakeApp::signIn()
{
    log.record(u"signIn"_qs);
}

void FakeApp::cancelSignIn()
{
    log.record(u"cancelSignIn"_qs);
}

void FakeApp::signOut()
{
    log.record(u"signOut"_qs);
}

void FakeApp::refresh()
{
    log.record(u"refresh"_qs);
}

void FakeApp::stopWaitingForPurchase()
{
    log.record(u"stopWaitingForPurchase"_qs);
}

void FakeApp::loadOrders()
{
    log.record(u"loadOrders"_qs);
}

void FakeApp::loadSubscription()
{
    log.record(u"loadSubscription"_qs);
}

void FakeApp::stopWaitingForSubscription()
{
    log.record(u"stopWaitingForSubscription"_qs);
}

void FakeApp::cancelSubscription()
{
    log.record(u"cancelSubscription"_qs);
}

void FakeApp::resumeSubscription()
{
    log.record(u"resumeSubscription"_qs);
}

void FakeApp::openBillingPortal()
{
    log.record(u"openBillingPortal"_qs);
}

void FakeApp::openApp(qlonglong appId)
{
    log.record(u"openApp"_qs, { appId });
}

void FakeApp::claim(qlonglong appId)
{
    log.record(u"claim"_qs, { appId });
}

// Starts no purchase state. To show the wait or the outcome, the test follows with setPurchase()
// for the same id.
void FakeApp::buy(qlonglong appId)
{
    log.record(u"buy"_qs, { appId });
}

void FakeApp::update(qlonglong appId)
{
    log.record(u"update"_qs, { appId });
}

void FakeApp::play(qlonglong appId)
{
    log.record(u"play"_qs, { appId });
}

void FakeApp::verify(qlonglong appId)
{
    log.record(u"verify"_qs, { appId });
}

void FakeApp::uninstall(qlonglong appId)
{
    log.record(u"uninstall"_qs, { appId });
}

void FakeApp::openFolder(qlonglong appId)
{
    log.record(u"openFolder"_qs, { appId });
}

void FakeApp::searchStore(const QString &query)
{
    log.record(u"searchStore"_qs, { query });
}

void FakeApp::refund(qlonglong orderId)
{
    log.record(u"refund"_qs, { orderId });
}

void FakeApp::subscribe(const QString &plan)
{
    log.record(u"subscribe"_qs, { plan });
}

// Both arguments are recorded even when the caller leaves out the library, which then arrives as
// an empty string. The queue stays as the test set it.
void FakeApp::install(qlonglong appId, const QString &library)
{
    log.record(u"install"_qs, { appId, library });
}

// An app without a stored policy reads as 0, the same as one stored with 0.
int FakeApp::updatePolicy(qlonglong appId) const
{
    return m_policies.value(appId, 0);
}

void FakeApp::setUpdatePolicy(qlonglong appId, int policy)
{
    // Records the value as the caller gave it, before the clamp below: a policy of 5 is logged as
    // 5 but stored as 2, and -1 is stored as 0.
    log.record(u"setUpdatePolicy"_qs, { appId, policy });
    // As the controller does: stored, settings saved (settingsChanged), the library not rebuilt.
    m_policies.insert(appId, qBound(0, policy, 2));
    emit settingsChanged();
}

void FakeApp::pause(qlonglong appId, const QString &slot)
{
    log.record(u"pause"_qs, { appId, slot });
}

void FakeApp::resume(qlonglong appId, const QString &slot)
{
    log.record(u"resume"_qs, { appId, slot });
}

void FakeApp::cancel(qlonglong appId, const QString &slot)
{
    log.record(u"cancel"_qs, { appId, slot });
}

// Records the requested step only; the order in m_queue changes when the test calls setQueue().
void FakeApp::moveInQueue(qlonglong appId, int delta, const QString &slot)
{
    log.record(u"moveInQueue"_qs, { appId, delta, slot });
}

// Recorded as the QUrl received, not as a local path, whereas removeLibrary() records a plain
// string. Neither one edits m_libraries.
void FakeApp::addLibrary(const QUrl &folder)
{
    log.record(u"addLibrary"_qs, { folder });
}

void FakeApp::removeLibrary(const QString &path)
{
    log.record(u"removeLibrary"_qs, { path });
}

// Changes state as well as recording, so a notice bound to the property disappears without help
// from the test.
void FakeApp::dismissNotice()
{
    log.record(u"dismissNotice"_qs);
    m_notice.clear();
    emit noticeChanged();
}

// No unit scaling: 2048 gives "2048 B", which lets a test compare exact text.
QString FakeApp::formatBytes(qlonglong bytes) const
{
    return QString::number(bytes) + u" B"_qs;
}

// 90 gives "90 s" and 0 gives "0 s"; only a negative value, such as -1, gives the empty text.
QString FakeApp::formatDuration(qlonglong seconds) const
{
    return seconds < 0 ? QString() : QString::number(seconds) + u" s"_qs;
}

// Negative values get no special case here, unlike in formatDuration().
QString FakeApp::formatPlaytime(qlonglong seconds) const
{
    return QString::number(seconds) + u" s played"_qs;
}

} // namespace ql::test
