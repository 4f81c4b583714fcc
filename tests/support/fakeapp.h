/*
 * Declares the object that tests put in front of QML in place of the real controller. Pages read
 * it through properties and call its invokables; tests drive it from C++ through the set… helpers,
 * the public fields and the public log. Each property that can change names a notify signal, and
 * several properties share one, so values that belong together are stored first and announced
 * once. A field written directly stays unnoticed by bindings until the test emits its signal.
 */
#pragma once

#include "tests/support/calllog.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>

namespace ql::test {

// Stands in for AppController as the QML singleton `App`: the same signals, invokables and
// properties, in the same order. Invokables only record their call (and the policy setter stores
// the policy); tests set the properties with the set… helpers, which emit the change signals.
// Formatters give fixed, readable texts: formatBytes "N B", formatDuration "N s" (empty below 0),
// formatPlaytime "N s played".
class FakeApp : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int authState READ authState NOTIFY authChanged)
    Q_PROPERTY(QString account READ account NOTIFY authChanged)
    Q_PROPERTY(bool online READ online NOTIFY onlineChanged)
    Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)
    Q_PROPERTY(qlonglong purchaseAppId READ purchaseAppId NOTIFY purchaseChanged)
    Q_PROPERTY(QString purchaseState READ purchaseState NOTIFY purchaseChanged)
    Q_PROPERTY(QVariantList orders READ orders NOTIFY ordersChanged)
    Q_PROPERTY(QVariantMap subscriptionOffer READ subscriptionOffer NOTIFY subscriptionChanged)
    Q_PROPERTY(QVariantMap subscription READ subscription NOTIFY subscriptionChanged)
    Q_PROPERTY(bool subscribing READ subscribing NOTIFY subscriptionChanged)
    Q_PROPERTY(QVariantList library READ library NOTIFY libraryChanged)
    Q_PROPERTY(QVariantList store READ store NOTIFY storeChanged)
    Q_PROPERTY(bool storeLoading READ storeLoading NOTIFY storeChanged)
    Q_PROPERTY(QVariantMap appDetail READ appDetail NOTIFY appDetailChanged)
    Q_PROPERTY(bool appDetailFailed READ appDetailFailed NOTIFY appDetailChanged)
    Q_PROPERTY(QVariantList queue READ queue NOTIFY queueChanged)
    Q_PROPERTY(QVariantMap active READ active NOTIFY activeChanged)
    Q_PROPERTY(QByteArray activeChunks READ activeChunks NOTIFY activeChanged)
    Q_PROPERTY(QStringList libraries READ libraries NOTIFY settingsChanged)
    Q_PROPERTY(int connections READ connections WRITE setConnections NOTIFY settingsChanged)
    Q_PROPERTY(int limitMbps READ limitMbps WRITE setLimitMbps NOTIFY settingsChanged)
    Q_PROPERTY(
        bool scheduleEnabled READ scheduleEnabled WRITE setScheduleEnabled NOTIFY settingsChanged)
    Q_PROPERTY(int scheduleStart READ scheduleStart WRITE setScheduleStart NOTIFY settingsChanged)
    Q_PROPERTY(int scheduleEnd READ scheduleEnd WRITE setScheduleEnd NOTIFY settingsChanged)
    Q_PROPERTY(QString theme READ theme WRITE setTheme NOTIFY settingsChanged)
    Q_PROPERTY(
        bool minimizeToTray READ minimizeToTray WRITE setMinimizeToTray NOTIFY settingsChanged)
    Q_PROPERTY(bool startAtLogin READ startAtLogin WRITE setStartAtLogin NOTIFY settingsChanged)
    Q_PROPERTY(bool notifications READ notifications WRITE setNotifications NOTIFY settingsChanged)
    Q_PROPERTY(QString version READ version CONSTANT)
    Q_PROPERTY(QString updateVersion READ updateVersion NOTIFY updateChanged)
    Q_PROPERTY(QString updateStatus READ updateStatus NOTIFY updateChanged)
    Q_PROPERTY(bool updatesEnabled READ updatesEnabled CONSTANT)

public:
    // Leaves the object in the state that reset() describes, so a new instance needs no reset() of
    // its own.
    explicit FakeApp(QObject *parent = nullptr);

    // Not a property, so QML cannot reach it; only C++ test code reads or clears it. It holds
    // calls to the invokables and to the settings setters, but not calls to the test-side helpers,
    // the read accessors, updatePolicy() or the formatters.
    CallLog log;

    // Back to the state of a fresh start: signed in as "Player One", online, nothing else; every
    // setting at its default; the call log empty.
    void reset();

    // Test-side setters: store the value and emit the property's change signal.
    void setAuth(int state, const QString &account);
    // Independent of the auth state: going offline leaves the account and all lists as they were.
    void setOnline(bool online);
    void setNoticeText(const QString &notice);
    // Replaces the whole list; there is no helper for changing a single row.
    void setLibrary(const QVariantList &library);
    void setQueue(const QVariantList &queue);
    // Takes the map and the chunk bytes together because both properties are announced by
    // activeChanged.
    void setActive(const QVariantMap &active, const QByteArray &chunks);
    // Sets the version only. The status text beside it has no helper: write m_updateStatus and
    // emit updateChanged.
    void setUpdateVersion(const QString &version);
    // The offer and the current subscription are separate values under one signal; setting either
    // leaves the other in place.
    void setSubscriptionOffer(const QVariantMap &offer);
    // Passing only a list also ends a loading state, since loading falls back to false. For a page
    // that is still loading, pass an empty list and true.
    void setStore(const QVariantList &store, bool loading = false);
    void setAppDetail(const QVariantMap &detail);
    // Whether the last game page asked for failed to load, as App reports it.
    void setAppDetailFailed(bool failed);
    // Sets the app id and the state as a pair. An id of 0 with an empty state is what reset()
    // leaves, that is, no purchase.
    void setPurchase(qlonglong appId, const QString &state);
    // Leaving out the second argument also clears the subscribing flag.
    void setSubscription(const QVariantMap &subscription, bool subscribing = false);
    void setOrders(const QVariantList &orders);
    // The stored policy, as the real controller keeps it in the settings (no signal).
    void setPolicy(qlonglong appId, int policy) { m_policies.insert(appId, policy); }

    // Read accessors.
    int authState() const { return m_authState; }
    // The lists, maps and strings here are returned by value. Qt's implicit sharing keeps that
    // cheap, and changing a returned copy does not change the fake.
    QString account() const { return m_account; }
    bool online() const { return m_online; }
    QString notice() const { return m_notice; }
    qlonglong purchaseAppId() const { return m_purchaseAppId; }
    QString purchaseState() const { return m_purchaseState; }
    QVariantList orders() const { return m_orders; }
    QVariantMap subscriptionOffer() const { return m_subscriptionOffer; }
    QVariantMap subscription() const { return m_subscription; }
    bool subscribing() const { return m_subscribing; }
    QVariantList library() const { return m_library; }
    QVariantList store() const { return m_store; }
    bool storeLoading() const { return m_storeLoading; }
    QVariantMap appDetail() const { return m_appDetail; }
    bool appDetailFailed() const { return m_appDetailFailed; }
    QVariantList queue() const { return m_queue; }
    QVariantMap active() const { return m_active; }
    QByteArray activeChunks() const { return m_activeChunks; }
    // Announced by settingsChanged like the settings below it, although it has no write accessor.
    QStringList libraries() const { return m_libraries; }
    int connections() const { return m_connections; }
    int limitMbps() const { return m_limitMbps; }
    bool scheduleEnabled() const { return m_scheduleEnabled; }
    int scheduleStart() const { return m_scheduleStart; }
    int scheduleEnd() const { return m_scheduleEnd; }
    QString theme() const { return m_theme; }
    bool minimizeToTray() const { return m_minimizeToTray; }
    bool startAtLogin() const { return m_startAtLogin; }
    bool notifications() const { return m_notifications; }
    // Fixed text with no field behind it, so a test can compare against it and reset() has nothing
    // to restore.
    QString version() const { return u"0.4.0"_qs; }
    QString updateVersion() const { return m_updateVersion; }
    QString updateStatus() const { return m_updateStatus; }
    // QML reads a CONSTANT property without watching for changes, so a later change of the field
    // does not update a binding that has already been evaluated.
    bool updatesEnabled() const { return m_updatesEnabled; }

    // Write accessors: recorded as calls, stored, settingsChanged emitted.
    void setConnections(int value);
    // QML assignments and direct C++ calls both land here and are both recorded. A test that
    // arranges a setting without leaving a log entry writes the field and emits settingsChanged
    // instead.
    void setLimitMbps(int value);
    void setScheduleEnabled(bool value);
    // Start and end are stored separately, and neither is checked against the other.
    void setScheduleStart(int value);
    void setScheduleEnd(int value);
    // Accepts any text; the value is not matched against a list of known themes.
    void setTheme(const QString &value);
    void setMinimizeToTray(bool value);
    void setStartAtLogin(bool value);
    void setNotifications(bool value);

    // The names and parameters from here on are what QML calls at run time. A mismatch with the
    // page shows up as a script error when the call is made, not when the tests are built.
    Q_INVOKABLE void checkForUpdates();
    Q_INVOKABLE void applyUpdate();
    Q_INVOKABLE void quitApp();
    Q_INVOKABLE void signIn();
    Q_INVOKABLE void cancelSignIn();
    Q_INVOKABLE void signOut();
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void searchStore(const QString &query);
    Q_INVOKABLE void openApp(qlonglong appId);
    Q_INVOKABLE void claim(qlonglong appId);
    Q_INVOKABLE void buy(qlonglong appId);
    Q_INVOKABLE void stopWaitingForPurchase();
    Q_INVOKABLE void loadOrders();
    // Takes an order id, not an app id like its neighbours.
    Q_INVOKABLE void refund(qlonglong orderId);
    Q_INVOKABLE void loadSubscription();
    Q_INVOKABLE void subscribe(const QString &plan);
    Q_INVOKABLE void stopWaitingForSubscription();
    Q_INVOKABLE void cancelSubscription();
    Q_INVOKABLE void resumeSubscription();
    Q_INVOKABLE void openBillingPortal();
    // The default argument lets QML call this with the id alone; moc makes the shorter form
    // callable too.
    Q_INVOKABLE void install(qlonglong appId, const QString &library = QString());
    Q_INVOKABLE void update(qlonglong appId);
    Q_INVOKABLE void play(qlonglong appId);
    Q_INVOKABLE void verify(qlonglong appId);
    Q_INVOKABLE void uninstall(qlonglong appId);
    Q_INVOKABLE void openFolder(qlonglong appId);
    // Calling this in a QML binding creates no dependency. The binding runs again only if it also
    // reads a property that settingsChanged announces.
    Q_INVOKABLE int updatePolicy(qlonglong appId) const;
    // Clamps the stored value to 0..2 and emits settingsChanged, whereas setPolicy() stores its
    // value unclamped and silently.
    Q_INVOKABLE void setUpdatePolicy(qlonglong appId, int policy);
    // The slot is recorded even when left out, so an expected log entry holds two arguments in
    // either case.
    Q_INVOKABLE void pause(qlonglong appId, const QString &slot = QString());
    Q_INVOKABLE void resume(qlonglong appId, const QString &slot = QString());
    Q_INVOKABLE void cancel(qlonglong appId, const QString &slot = QString());
    Q_INVOKABLE void moveInQueue(qlonglong appId, int delta, const QString &slot = QString());
    Q_INVOKABLE void addLibrary(const QUrl &folder);
    Q_INVOKABLE void removeLibrary(const QString &path);
    // One of the invokables with a visible effect: it empties the notice and emits noticeChanged.
    Q_INVOKABLE void dismissNotice();
    // The formatters are pure functions of their argument: they read no state and leave no log
    // entry.
    Q_INVOKABLE QString formatBytes(qlonglong bytes) const;
    Q_INVOKABLE QString formatDuration(qlonglong seconds) const;
    Q_INVOKABLE QString formatPlaytime(qlonglong seconds) const;

signals:
    // Qt makes signals public members, so a test that writes a field directly can emit the
    // matching one on the object from outside.
    void authChanged();
    void onlineChanged();
    void noticeChanged();
    void purchaseChanged();
    void ordersChanged();
    void subscriptionChanged();
    void libraryChanged();
    void storeChanged();
    void appDetailChanged();
    void queueChanged();
    void activeChanged();
    // Covers all the settings at once: a change to one makes bindings on the others re-evaluate
    // too. It also stands for policy changes, which have no property.
    void settingsChanged();
    void updateChanged();

public:
    // Plain state, open to tests that need a value without a setter above.
    int m_authState = 2;
    // Empty here and filled in by reset() from the constructor, as are m_libraries and m_theme.
    // The other initializers repeat the values in reset(), so a changed default has to be edited
    // in both places.
    QString m_account;
    bool m_online = true;
    QString m_notice;
    qlonglong m_purchaseAppId = 0;
    QString m_purchaseState;
    QVariantList m_orders;
    QVariantMap m_subscriptionOffer;
    QVariantMap m_subscription;
    bool m_subscribing = false;
    QVariantList m_library;
    QVariantList m_store;
    bool m_storeLoading = false;
    QVariantMap m_appDetail;
    bool m_appDetailFailed = false;
    QVariantList m_queue;
    QVariantMap m_active;
    QByteArray m_activeChunks;
    QStringList m_libraries;
    int m_connections = 8;
    int m_limitMbps = 0;
    bool m_scheduleEnabled = false;
    int m_scheduleStart = 1;
    int m_scheduleEnd = 7;
    QString m_theme;
    bool m_minimizeToTray = true;
    bool m_startAtLogin = false;
    bool m_notifications = true;
    QString m_updateVersion;
    QString m_updateStatus;
    // Constant for QML: set it before the page under test loads.
    bool m_updatesEnabled = false;
    // Policy by app id; an app that is missing from the hash reads as 0. QML sees it only through
    // updatePolicy().
    QHash<qlonglong, int> m_policies;
};

} // namespace ql::test
