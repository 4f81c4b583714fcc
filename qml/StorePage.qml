pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QuorLaunch

// The store: a searchable shelf of the service's games, and the page of one game with the
// controls that claim it, buy it or wait for its payment. Games, the library, the checkout and
// the offer are App's; this page keeps only which view shows and what was typed.
Item {
    id: root
    objectName: "storePage"

    property bool showingDetail: false
    readonly property var detail: App.appDetail
    readonly property var summary: detail && detail.summary ? detail.summary : null
    // The game whose page was asked for last, for "Try again" after a failed load.
    property var openedId: 0

    signal goToLibrary()
    signal goToSubscription()

    readonly property var offer: App.subscriptionOffer
    readonly property bool offerEnabled: offer !== undefined && offer !== null && offer.enabled === true
    readonly property bool idle: App.purchaseState === "" || App.purchaseState === "paid"
    // App's own word that the page asked for did not load, not its notice line, which any part
    // of the program may fill with the same sentence; the next request clears it.
    readonly property bool showingFailure: showingDetail && summary === null && App.appDetailFailed

    function showApp(id) {
        openedId = Number(id)
        App.openApp(Number(id))
        showingDetail = true
    }

    function retry() {
        App.openApp(openedId)
    }

    function money(cents) {
        return (cents / 100).toLocaleCurrencyString(Qt.locale("en_US"), "$")
    }

    // A record without a price shows none, and its buy button reads plain "Buy".
    function priceText(a) {
        if (!a || a.priceCents === undefined || a.priceCents === null)
            return ""
        if (a.priceCents === 0)
            return qsTr("Free")
        return money(a.priceCents)
    }

    function buyText(a) {
        const price = priceText(a)
        return price === "" ? qsTr("Buy") : qsTr("Buy for %1").arg(price)
    }

    function libraryEntry(id) {
        const library = App.library
        for (let i = 0; i < library.length; ++i) {
            if (library[i].id === id)
                return library[i]
        }
        return null
    }

    function owned(id) {
        return libraryEntry(id) !== null
    }

    function librarySource(id) {
        const entry = libraryEntry(id)
        return entry && entry.source !== undefined ? entry.source : ""
    }

    function runsHere(a) {
        if (!a || !a.platforms)
            return false
        const os = Qt.platform.os
        const name = os === "windows" ? "windows" : os === "osx" ? "macos" : "linux"
        for (let i = 0; i < a.platforms.length; ++i) {
            if (a.platforms[i] === name)
                return true
        }
        return false
    }

    function text(value) {
        return value === undefined || value === null ? "" : String(value)
    }

    function byline(a) {
        const developer = a ? text(a.developer) : ""
        const publisher = a ? text(a.publisher) : ""
        if (developer !== "" && publisher !== "" && developer !== publisher)
            return qsTr("%1, published by %2").arg(developer).arg(publisher)
        return developer !== "" ? developer : publisher
    }

    function includedText(a) {
        const name = offerEnabled ? text(offer.name) : ""
        if (!a)
            return ""
        if (librarySource(a.id) === "subscription")
            return qsTr("In your library with %1. Buy it to keep it for good.").arg(name)
        if (owned(a.id))
            return qsTr("Also included with %1.").arg(name)
        return qsTr("Included with %1, from %2 a month.").arg(name)
            .arg(money(offerEnabled && offer.monthlyCents !== undefined ? offer.monthlyCents : 0))
    }

    // The shelf.
    ColumnLayout {
        objectName: "shelfView"
        anchors.fill: parent
        anchors.leftMargin: Theme.gutter
        anchors.rightMargin: Theme.gutter
        spacing: 16
        visible: !root.showingDetail

        TextField {
            id: search
            objectName: "search"
            Layout.preferredWidth: 360
            Layout.preferredHeight: 36
            placeholderText: qsTr("Search the store")
            placeholderTextColor: Theme.muted
            Accessible.name: qsTr("Search the store")
            color: Theme.ink
            font.family: Theme.body
            font.pixelSize: 14
            leftPadding: 10
            background: Rectangle {
                color: Theme.surface
                radius: 3
                border.width: 1
                border.color: search.activeFocus ? Theme.ink : Theme.line
            }
            onTextChanged: searchDelay.restart()
            onAccepted: App.searchStore(text)
        }

        Timer {
            id: searchDelay
            objectName: "searchDelay"
            interval: 250
            repeat: false
            onTriggered: App.searchStore(search.text)
        }

        NoteText {
            objectName: "shelfEmpty"
            visible: !App.storeLoading && App.store.length === 0
            text: !App.online ? qsTr("The store needs a connection. Your installed games still play.")
                  : search.text !== "" ? qsTr("No games match \"%1\".").arg(search.text)
                  : qsTr("No games are in the store yet.")
            size: 16
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
        }

        // The boxes scroll under a clip that reaches 6 px past the grid on the left, top and
        // right, so that a box's focus frame (3 px outside it) and a cover risen on hover (4 px)
        // show whole in the first row and column.
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            Item {
                objectName: "shelfClip"
                anchors.fill: parent
                anchors.leftMargin: -6
                anchors.rightMargin: -6
                anchors.topMargin: -6
                clip: true

                // Cover-shaped boxes, at least two a row, sharing the width exactly; the clip
                // around the grid, not the grid's own, bounds them.
                CardGrid {
                    id: shelf
                    objectName: "shelf"
                    x: 6
                    y: 6
                    width: parent.width - 12
                    height: parent.height - 6
                    clip: false
                    model: App.store
                    cardWidth: 220
                    minColumns: 2
                    wholeCells: false
                    tileAspect: 1.33
                    extraHeight: 72

                    delegate: Item {
                        id: cell
                        required property var modelData
                        width: shelf.cellWidth
                        height: shelf.cellHeight

                        AbstractButton {
                            id: box
                            objectName: "shelfBox"
                            width: cell.width - 20
                            height: cell.height - 20
                            focusPolicy: Qt.StrongFocus
                            hoverEnabled: true
                            Accessible.name: root.text(cell.modelData.title)
                            onClicked: root.showApp(cell.modelData.id)

                            background: null
                            contentItem: ColumnLayout {
                                spacing: 8
                                Item {
                                    Layout.fillWidth: true
                                    Layout.fillHeight: true
                                    Cover {
                                        width: parent.width
                                        height: parent.height
                                        y: box.hovered ? -4 : 0
                                        Behavior on y { NumberAnimation { duration: 120 } }
                                        appId: cell.modelData.id
                                        title: root.text(cell.modelData.title)
                                        imageUrl: root.text(cell.modelData.headerImageUrl)
                                    }
                                }
                                BodyText {
                                    objectName: "boxTitle"
                                    Layout.fillWidth: true
                                    text: root.text(cell.modelData.title)
                                    font.bold: true
                                    size: 15
                                    elide: Text.ElideRight
                                    maximumLineCount: 1
                                }
                                BodyText {
                                    objectName: "boxPrice"
                                    readonly property bool inLibrary: root.owned(cell.modelData.id)
                                    Layout.fillWidth: true
                                    text: inLibrary ? qsTr("In your library") : root.priceText(cell.modelData)
                                    color: inLibrary ? Theme.marigold : Theme.muted
                                    size: 13
                                    elide: Text.ElideRight
                                }
                            }

                            Rectangle {
                                objectName: "boxFocus"
                                anchors.fill: parent
                                anchors.margins: -3
                                color: "transparent"
                                border.width: 2
                                border.color: Theme.ink
                                // Keyboard focus only, not the focus a click leaves.
                                visible: box.visualFocus
                            }
                        }
                    }
                }
            }
        }
    }

    // The page of one game.
    Flickable {
        id: detailView
        objectName: "detailView"
        anchors.fill: parent
        anchors.leftMargin: Theme.gutter
        anchors.rightMargin: Theme.gutter
        visible: root.showingDetail
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        flickableDirection: Flickable.VerticalFlick
        contentWidth: width
        contentHeight: detailColumn.height + 40

        ColumnLayout {
            id: detailColumn
            width: detailView.width
            spacing: 12

            readonly property var game: root.summary
            readonly property bool isOwned: game !== null && root.owned(game.id)
            readonly property bool viaSubscription: game !== null && root.librarySource(game.id) === "subscription"
            readonly property bool free: game !== null && game.priceCents === 0
            readonly property bool buying: game !== null && App.purchaseAppId === game.id
                && (App.purchaseState === "starting" || App.purchaseState === "waiting")
            readonly property bool waiting: buying && App.purchaseState === "waiting"

            Btn {
                objectName: "backToStore"
                quiet: true
                text: qsTr("Back to the store")
                onClicked: root.showingDetail = false
            }

            NoteText {
                objectName: "detailLoading"
                visible: root.summary === null && !root.showingFailure
                text: qsTr("Loading")
                size: 15
            }

            // A page that did not load says so and offers another try; "Back to the store"
            // above stays the way back.
            RowLayout {
                objectName: "detailFailed"
                visible: root.showingFailure
                spacing: 16
                BodyText {
                    text: qsTr("This game's page could not be loaded.")
                    color: Theme.danger
                    size: 15
                }
                Btn {
                    objectName: "detailRetry"
                    text: qsTr("Try again")
                    onClicked: root.retry()
                }
            }

            RowLayout {
                objectName: "gameRow"
                visible: root.summary !== null
                Layout.fillWidth: true
                spacing: 32

                Cover {
                    Layout.preferredWidth: 300
                    Layout.preferredHeight: 400
                    Layout.alignment: Qt.AlignTop
                    appId: root.summary ? root.summary.id : 0
                    title: root.summary ? root.text(root.summary.title) : ""
                    imageUrl: root.summary ? root.text(root.summary.headerImageUrl) : ""
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignTop
                    spacing: 10

                    TitleText {
                        objectName: "gameTitle"
                        Layout.fillWidth: true
                        text: root.summary ? root.text(root.summary.title) : ""
                        size: 48
                        wrapMode: Text.WordWrap
                        lineHeight: 0.95
                    }
                    NoteText {
                        objectName: "gameByline"
                        readonly property string line: root.byline(root.summary)
                        visible: line !== ""
                        text: line
                        size: 15
                    }
                    BodyText {
                        objectName: "gameLead"
                        readonly property string lead: root.summary ? root.text(root.summary.shortDescription) : ""
                        visible: lead !== ""
                        text: lead
                        Layout.topMargin: 6
                        Layout.fillWidth: true
                        Layout.maximumWidth: 640
                        size: 18
                        wrapMode: Text.WordWrap
                        lineHeight: 1.25
                    }

                    RowLayout {
                        Layout.topMargin: 14
                        spacing: 16
                        TitleText {
                            objectName: "gamePrice"
                            text: root.priceText(root.summary)
                            weight: Font.Bold
                            size: 26
                        }
                        Btn {
                            objectName: "getButton"
                            primary: true
                            visible: root.summary !== null && !detailColumn.isOwned
                            enabled: !detailColumn.buying && root.idle
                            text: detailColumn.free ? qsTr("Add to library")
                                  : detailColumn.buying ? qsTr("Waiting for payment...")
                                  : root.buyText(root.summary)
                            onClicked: {
                                if (detailColumn.free)
                                    App.claim(root.summary.id)
                                else
                                    App.buy(root.summary.id)
                            }
                        }
                        Btn {
                            objectName: "cancelPayment"
                            quiet: true
                            visible: detailColumn.waiting
                            text: qsTr("Cancel")
                            onClicked: App.stopWaitingForPurchase()
                        }
                        Btn {
                            objectName: "openInLibrary"
                            primary: true
                            visible: detailColumn.isOwned
                            text: qsTr("Open in library")
                            onClicked: {
                                root.showingDetail = false
                                root.goToLibrary()
                            }
                        }
                    }

                    // The text takes the width the buttons leave and wraps; the buttons keep
                    // their own width, so that none is cut at the page's edge.
                    RowLayout {
                        objectName: "includedRow"
                        Layout.fillWidth: true
                        visible: root.summary !== null && root.summary.inSubscription === true
                                 && root.offerEnabled
                        spacing: 12
                        BodyText {
                            objectName: "includedText"
                            Layout.fillWidth: true
                            wrapMode: Text.WordWrap
                            text: root.includedText(root.summary)
                            color: Theme.teal
                            size: 15
                        }
                        Btn {
                            objectName: "includedSubscribe"
                            quiet: true
                            visible: !detailColumn.isOwned
                            text: qsTr("Subscribe")
                            onClicked: root.goToSubscription()
                        }
                        Btn {
                            objectName: "includedBuy"
                            quiet: true
                            visible: detailColumn.viaSubscription && root.summary.priceCents > 0
                                     && !detailColumn.buying
                            enabled: root.idle
                            text: root.buyText(root.summary)
                            onClicked: App.buy(root.summary.id)
                        }
                    }

                    Text {
                        objectName: "paymentNote"
                        visible: detailColumn.waiting
                        Layout.fillWidth: true
                        text: qsTr("Finish paying on the page that opened in your browser. The game appears here as soon as the payment goes through.")
                        textFormat: Text.PlainText
                        color: Theme.muted
                        wrapMode: Text.WordWrap
                    }

                    BodyText {
                        objectName: "noBuild"
                        visible: root.summary !== null && !root.runsHere(root.summary)
                        text: qsTr("No build for your system yet.")
                        color: Theme.danger
                        size: 14
                    }

                    NoteText {
                        objectName: "gameDescription"
                        readonly property string description: root.detail ? root.text(root.detail.description) : ""
                        visible: description !== ""
                        text: description
                        Layout.topMargin: 14
                        Layout.fillWidth: true
                        Layout.maximumWidth: 640
                        size: 15
                        wrapMode: Text.WordWrap
                        lineHeight: 1.35
                    }
                }
            }
        }
    }
}
