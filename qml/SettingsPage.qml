pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts
import QuorLaunch

// The player's choices, account, subscription, purchases and the program's own updates. Every
// value is App's; controls write back only when the user acts, and outcomes arrive as App's
// notice in the window's notice bar.
Flickable {
    id: page
    objectName: "settingsPage"

    clip: true
    boundsBehavior: Flickable.StopAtBounds
    contentWidth: width
    contentHeight: content.implicitHeight + 40

    // Inside this page "Number" is the number box below, so conversions use arithmetic.
    component Heading: TitleText {
        Layout.topMargin: 20
        size: 26
    }

    component Note: NoteText {
        Layout.fillWidth: true
        size: 14
        wrapMode: Text.WordWrap
    }

    component Toggle: CheckBox {
        id: toggle
        font.family: Theme.body
        font.pixelSize: 15
        contentItem: Text {
            text: toggle.text
            textFormat: Text.PlainText
            font: toggle.font
            color: Theme.ink
            verticalAlignment: Text.AlignVCenter
            leftPadding: toggle.indicator.width + 8
        }
    }

    component Number: SpinBox {
        id: box
        implicitWidth: 120
        implicitHeight: 34
        editable: true
        font.family: Theme.body
        font.pixelSize: 14
        contentItem: TextInput {
            text: box.displayText
            font: box.font
            color: Theme.ink
            horizontalAlignment: Qt.AlignHCenter
            verticalAlignment: Qt.AlignVCenter
            readOnly: !box.editable
            validator: box.validator
            inputMethodHints: Qt.ImhDigitsOnly
        }
        background: Rectangle {
            color: Theme.surface
            radius: 3
            border.width: 1
            border.color: box.activeFocus ? Theme.ink : Theme.line
        }
    }

    readonly property var appearances: [
        { key: "system", label: qsTr("Match system") },
        { key: "dark", label: qsTr("Dark") },
        { key: "light", label: qsTr("Light") }
    ]

    // The heading asked for stays 20 px below the top until the user scrolls, so that a page
    // that only now appears, and lays itself out once more, still shows it in place.
    property Item pinned: null

    function scrollTo(item) {
        contentY = Math.max(0, Math.min(item.y - 20, contentHeight - height))
    }

    function pin(item) {
        pinned = item
        scrollTo(item)
    }

    function showSubscription() { pin(subscriptionHeading) }
    function showPurchases() { pin(purchasesHeading) }

    onMovementStarted: pinned = null
    onContentHeightChanged: if (pinned) scrollTo(pinned)
    onHeightChanged: if (pinned) scrollTo(pinned)

    Connections {
        target: page.pinned
        function onYChanged() { page.scrollTo(page.pinned) }
    }

    function text(value) {
        return value === undefined || value === null ? "" : String(value)
    }

    function orderLine(order) {
        const titles = []
        const items = order.items || []
        for (let i = 0; i < items.length; ++i)
            titles.push(text(items[i].title))
        const currency = text(order.currency)
        const symbol = currency === "USD" ? "$" : currency + " "
        const cents = order.totalCents === undefined ? 0 : order.totalCents
        const amount = (cents / 100).toLocaleCurrencyString(Qt.locale("en_US"), symbol)
        const created = order.createdAt ? new Date(order.createdAt) : null
        const date = created && !isNaN(created.getTime())
            ? created.toLocaleDateString(Qt.locale(), Locale.ShortFormat) : ""
        const status = order.status === "paid" ? qsTr("Paid")
                     : order.status === "refunded" ? qsTr("Refunded") : qsTr("Pending")
        return [titles.join(", "), amount, date, status].join("  -  ")
    }

    ColumnLayout {
        id: content
        x: Theme.gutter
        width: Math.min(page.width - 2 * Theme.gutter, 720)
        spacing: 10

        // Library folders
        Heading {
            Layout.topMargin: 0
            text: qsTr("Library folders")
        }
        Note { text: qsTr("New games install to the first folder.") }
        Repeater {
            model: App.libraries
            delegate: Rectangle {
                id: folderRow
                objectName: "folderRow"
                required property string modelData
                Layout.fillWidth: true
                implicitHeight: 48
                color: Theme.surface
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 14
                    anchors.rightMargin: 6
                    BodyText {
                        objectName: "folderPath"
                        Layout.fillWidth: true
                        text: folderRow.modelData
                        size: 14
                        elide: Text.ElideMiddle
                    }
                    Btn {
                        objectName: "folderRemove"
                        quiet: true
                        text: qsTr("Remove")
                        enabled: App.libraries.length > 1
                        onClicked: App.removeLibrary(folderRow.modelData)
                    }
                }
            }
        }
        Btn {
            objectName: "addFolder"
            text: qsTr("Add a folder")
            onClicked: folderDialog.open()
        }
        FolderDialog {
            id: folderDialog
            objectName: "folderDialog"
            title: qsTr("Choose a library folder")
            onAccepted: App.addLibrary(selectedFolder)
        }

        // Downloads
        Heading { text: qsTr("Downloads") }
        RowLayout {
            spacing: 12
            Number {
                objectName: "limitBox"
                from: 0
                to: 100000
                stepSize: 10
                value: App.limitMbps
                Accessible.name: qsTr("Download limit in megabits per second")
                onValueModified: App.limitMbps = value
            }
            Note { text: qsTr("Mbit/s limit. 0 means no limit.") }
        }
        RowLayout {
            spacing: 12
            Number {
                objectName: "connectionsBox"
                from: 1
                to: 32
                stepSize: 1
                value: App.connections
                Accessible.name: qsTr("Parallel connections")
                onValueModified: App.connections = value
            }
            Note { text: qsTr("Parallel connections. Applies from the next download.") }
        }
        Toggle {
            objectName: "scheduleToggle"
            text: qsTr("Only download during these hours")
            checked: App.scheduleEnabled
            onToggled: App.scheduleEnabled = checked
        }
        RowLayout {
            objectName: "scheduleRow"
            spacing: 12
            enabled: App.scheduleEnabled
            opacity: enabled ? 1 : 0.5
            Note {
                Layout.fillWidth: false
                text: qsTr("From")
            }
            Number {
                objectName: "scheduleStartBox"
                from: 0
                to: 23
                value: App.scheduleStart
                Accessible.name: qsTr("Start hour")
                onValueModified: App.scheduleStart = value
            }
            Note {
                Layout.fillWidth: false
                text: qsTr("to")
            }
            Number {
                objectName: "scheduleEndBox"
                from: 0
                to: 23
                value: App.scheduleEnd
                Accessible.name: qsTr("End hour")
                onValueModified: App.scheduleEnd = value
            }
        }

        // Appearance
        Heading { text: qsTr("Appearance") }
        RowLayout {
            spacing: 8
            Repeater {
                model: page.appearances
                delegate: Btn {
                    required property var modelData
                    objectName: "appearance_" + modelData.key
                    quiet: modelData.key !== App.theme
                    font.bold: modelData.key === App.theme
                    text: modelData.label
                    onClicked: App.theme = modelData.key
                }
            }
        }

        // Behaviour
        Heading { text: qsTr("Behaviour") }
        Toggle {
            objectName: "trayToggle"
            text: qsTr("Keep running in the tray when I close the window")
            checked: App.minimizeToTray
            onToggled: App.minimizeToTray = checked
        }
        Toggle {
            objectName: "loginToggle"
            text: qsTr("Start when I sign in to Windows")
            checked: App.startAtLogin
            onToggled: App.startAtLogin = checked
        }
        Toggle {
            objectName: "notifyToggle"
            text: qsTr("Notify me when downloads finish")
            checked: App.notifications
            onToggled: App.notifications = checked
        }

        // Account
        Heading { text: qsTr("Account") }
        Note {
            objectName: "accountNote"
            text: App.account !== "" ? qsTr("Signed in as %1").arg(App.account) : ""
        }
        Btn {
            objectName: "signOut"
            text: qsTr("Sign out")
            onClicked: App.signOut()
        }

        // Subscription: shown while there is an offer, while a checkout is awaited and while
        // the account has a subscription at all, so that a subscriber can always cancel or reach
        // the payment details, and a payer the note and the way out; only subscribing needs the
        // offer.
        Heading {
            id: subscriptionHeading
            objectName: "subscriptionHeading"
            visible: subscriptionSection.shown
            text: subscriptionSection.offerEnabled && page.text(App.subscriptionOffer.name) !== ""
                  ? page.text(App.subscriptionOffer.name) : qsTr("Subscription")
        }
        ColumnLayout {
            id: subscriptionSection
            objectName: "subscriptionSection"
            Layout.fillWidth: true
            spacing: 8

            readonly property var sub: App.subscription
            readonly property string status: sub && sub.status !== undefined ? String(sub.status) : ""
            readonly property bool running: status === "active" || status === "past_due"
            readonly property bool offerEnabled: App.subscriptionOffer !== undefined
                && App.subscriptionOffer !== null && App.subscriptionOffer.enabled === true
            readonly property bool subscribed: running || status === "pending" || status === "ended"
            readonly property bool shown: offerEnabled || subscribed || App.subscribing
            readonly property bool ending: sub && sub.cancelAtPeriodEnd === true
            visible: shown

            function money(cents) {
                return ((cents === undefined || cents === null ? 0 : cents) / 100)
                    .toLocaleCurrencyString(Qt.locale("en_US"), "$")
            }

            function day(iso) {
                if (iso === undefined || iso === null || iso === "")
                    return ""
                const date = new Date(iso)
                return isNaN(date.getTime()) ? "" : date.toLocaleDateString(Qt.locale(), Locale.LongFormat)
            }

            function priceText() {
                const price = qsTr("%1 a %2").arg(money(sub.priceCents))
                    .arg(sub.plan === "yearly" ? qsTr("year") : qsTr("month"))
                return sub.memberPrice === true ? price + ", " + qsTr("member price") : price
            }

            function statusText() {
                if (App.subscribing || status === "pending")
                    return qsTr("Finish paying on the page that opened in your browser. Your games appear as soon as the payment goes through.")
                if (running && ending)
                    return qsTr("Subscribed (%1). It ends on %2; you can play the included games until then.")
                        .arg(priceText()).arg(day(sub.currentPeriodEnd))
                if (running)
                    return qsTr("Subscribed (%1). It renews on %2.").arg(priceText()).arg(day(sub.currentPeriodEnd))
                if (status === "ended")
                    return qsTr("Your subscription has ended. Subscribe again any time.")
                const own = sub && sub.offer ? sub.offer : null
                const prices = own ? own : App.subscriptionOffer
                const offerText = qsTr("Every included Quorware game for one price: %1 a month or %2 a year. Renews automatically until you cancel; cancel any time and keep playing to the end of the period you paid for.")
                    .arg(money(prices ? prices.monthlyCents : 0)).arg(money(prices ? prices.yearlyCents : 0))
                if (own && own.member === true)
                    return qsTr("Member price with your Quorware plan.") + " " + offerText + " "
                        + qsTr("If the plan ends, renewals move to the standard price.")
                return offerText
            }

            Note {
                objectName: "subscriptionStatus"
                text: subscriptionSection.statusText()
            }
            Note {
                objectName: "subscriptionPastDue"
                visible: subscriptionSection.status === "past_due"
                text: qsTr("The last renewal payment did not go through, and Stripe is retrying it. Change your card under Payment details and the next retry uses it.")
            }
            RowLayout {
                spacing: 8
                readonly property bool canSubscribe: subscriptionSection.offerEnabled
                    && !subscriptionSection.running && !App.subscribing
                    && subscriptionSection.status !== "pending"
                Btn {
                    objectName: "subscribeMonthly"
                    primary: true
                    visible: parent.canSubscribe
                    text: qsTr("Subscribe monthly")
                    onClicked: App.subscribe("monthly")
                }
                Btn {
                    objectName: "subscribeYearly"
                    visible: parent.canSubscribe
                    text: qsTr("Subscribe yearly")
                    onClicked: App.subscribe("yearly")
                }
                Btn {
                    objectName: "subscriptionStopWaiting"
                    quiet: true
                    visible: App.subscribing
                    text: qsTr("Cancel")
                    onClicked: App.stopWaitingForSubscription()
                }
                Btn {
                    objectName: "subscriptionChange"
                    visible: subscriptionSection.running
                    primary: subscriptionSection.ending
                    quiet: !subscriptionSection.ending
                    text: subscriptionSection.ending ? qsTr("Resume subscription") : qsTr("Cancel subscription")
                    onClicked: {
                        if (subscriptionSection.ending)
                            App.resumeSubscription()
                        else
                            App.cancelSubscription()
                    }
                }
                Btn {
                    objectName: "billingPortal"
                    visible: subscriptionSection.running || subscriptionSection.status === "ended"
                    primary: subscriptionSection.status === "past_due"
                    quiet: subscriptionSection.status !== "past_due"
                    text: qsTr("Payment details")
                    onClicked: App.openBillingPortal()
                }
            }
        }

        // Purchases
        Heading {
            id: purchasesHeading
            objectName: "purchasesHeading"
            text: qsTr("Purchases")
        }
        Note {
            objectName: "refundRule"
            text: qsTr("Refunds: within 14 days of purchase, with less than 2 hours played. Otherwise contact")
                  + " " + BuildSettings.supportEmail + "."
        }
        Note {
            objectName: "noPurchases"
            visible: App.orders.length === 0
            text: qsTr("No purchases yet.")
        }
        Repeater {
            model: App.orders
            delegate: RowLayout {
                id: orderRow
                objectName: "orderRow"
                required property var modelData
                Layout.fillWidth: true
                spacing: 12
                Note {
                    objectName: "orderLine"
                    text: page.orderLine(orderRow.modelData)
                }
                Btn {
                    objectName: "orderRefund"
                    quiet: true
                    visible: orderRow.modelData.refundable === true
                    text: qsTr("Refund")
                    onClicked: App.refund(orderRow.modelData.id)
                }
            }
        }
        Btn {
            objectName: "refreshPurchases"
            quiet: true
            text: qsTr("Refresh purchases")
            onClicked: App.loadOrders()
        }

        // About
        Heading { text: qsTr("About") }
        Note {
            objectName: "aboutVersion"
            text: qsTr("QuorLaunch %1").arg(App.version)
        }
        Note {
            objectName: "updateStatus"
            text: App.updateStatus
        }
        RowLayout {
            spacing: 8
            visible: App.updatesEnabled
            Btn {
                objectName: "restartToUpdate"
                visible: App.updateVersion !== ""
                text: qsTr("Restart to update")
                onClicked: App.applyUpdate()
            }
            Btn {
                objectName: "checkForUpdates"
                visible: App.updateVersion === ""
                text: qsTr("Check for updates")
                onClicked: App.checkForUpdates()
            }
        }
    }
}
