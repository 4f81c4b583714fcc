pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QuorLaunch

// The application window: tabs, the notice and update bars, the sign-in page while nobody is
// signed in, the five pages and the download strip. It owns the navigation (the current page
// and the engine page's view) and decides nothing else: it reads the back end and calls it. It
// starts hidden; the program shows it when the start asks for it.
ApplicationWindow {
    id: window
    objectName: "mainWindow"

    // 0 Library, 1 Store, 2 QuorEngine, 3 Downloads, 4 Settings.
    property int page: 0
    // Follows the default line until the first assignment (a view picked on the engine page or a
    // request from outside); from then on it keeps what was assigned last.
    property string engineView: Engine.defaultLine !== "" ? "projects" : "versions"
    readonly property var pages: [qsTr("Library"), qsTr("Store"), qsTr("QuorEngine"),
        qsTr("Downloads"), qsTr("Settings")]
    readonly property bool signedIn: App.authState === 2

    title: "QuorLaunch"
    width: 1240
    height: 780
    minimumWidth: 900
    minimumHeight: 560
    visible: false
    color: Theme.base

    palette.window: Theme.base
    palette.windowText: Theme.ink
    palette.base: Theme.surface
    palette.alternateBase: Theme.raised
    palette.text: Theme.ink
    palette.button: Theme.raised
    palette.buttonText: Theme.ink
    palette.light: Theme.raised
    palette.midlight: Theme.raised
    palette.mid: Theme.line
    palette.dark: Theme.muted
    palette.shadow: Theme.base
    palette.highlight: Theme.marigold
    palette.highlightedText: Theme.inkOnMarigold
    palette.placeholderText: Theme.muted
    palette.toolTipBase: Theme.surface
    palette.toolTipText: Theme.ink

    onClosing: close => {
        if (App.minimizeToTray) {
            // Downloads go on; the tray or a second start brings the window back as it was.
            close.accepted = false
            window.hide()
        } else {
            close.accepted = true
            App.quitApp()
        }
    }

    Shortcut { sequence: "Ctrl+1"; onActivated: window.page = 0 }
    Shortcut { sequence: "Ctrl+2"; onActivated: window.page = 1 }
    Shortcut { sequence: "Ctrl+3"; onActivated: window.page = 2 }
    Shortcut { sequence: "Ctrl+4"; onActivated: window.page = 3 }
    Shortcut { sequence: "Ctrl+5"; onActivated: window.page = 4 }

    Connections {
        target: Projects
        function onShowRequested() {
            window.page = 2
            window.engineView = "projects"
        }
    }
    Connections {
        target: Packs
        // The assets view applies the category itself.
        function onShowRequested(category) {
            window.page = 2
            window.engineView = "assets"
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Rectangle {
            objectName: "tabBar"
            Layout.fillWidth: true
            Layout.preferredHeight: 64
            color: Theme.base
            visible: window.signedIn

            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: Theme.gutter
                anchors.rightMargin: Theme.gutter
                spacing: 4

                Repeater {
                    model: window.pages

                    AbstractButton {
                        id: tab
                        required property int index
                        required property string modelData
                        readonly property bool current: window.page === index

                        objectName: "tab_" + index
                        Layout.preferredHeight: 64
                        implicitWidth: label.implicitWidth + 28
                        implicitHeight: 64
                        hoverEnabled: true
                        focusPolicy: Qt.StrongFocus
                        Accessible.name: modelData
                        Accessible.role: Accessible.PageTab
                        onClicked: window.page = index
                        Keys.onReturnPressed: window.page = index
                        Keys.onEnterPressed: window.page = index

                        background: Item {}
                        // Declared apart from contentItem, whose assignment is deferred: the
                        // label has an id.
                        contentItem: tabContent
                        readonly property Item tabContent: Item {
                            TitleText {
                                id: label
                                objectName: "tabLabel"
                                anchors.centerIn: parent
                                text: tab.modelData
                                size: 22
                                weight: tab.current ? Font.ExtraBold : Font.Medium
                                color: tab.current || tab.hovered ? Theme.ink : Theme.muted
                            }
                            Rectangle {
                                objectName: "tabFocusRing"
                                anchors.fill: label
                                anchors.margins: -4
                                color: "transparent"
                                border.width: 2
                                border.color: Theme.ink
                                // Keyboard focus only, not the focus a click leaves.
                                visible: tab.visualFocus
                            }
                            BodyText {
                                objectName: "downloadsBadge"
                                x: label.x + label.width + 3
                                y: label.y
                                visible: tab.index === 3 && App.queue.length > 0
                                text: App.queue.length
                                color: Theme.teal
                                font.bold: true
                                size: 12
                            }
                        }
                    }
                }

                // The tabs keep their width; the offline text and the account name (at most
                // 240 px) share what is left, never more than their own width, and elide at the
                // right when it is not enough.
                Item {
                    Layout.fillWidth: true
                }
                NoteText {
                    objectName: "offlineText"
                    Layout.rightMargin: 16
                    Layout.fillWidth: true
                    Layout.maximumWidth: Math.ceil(implicitWidth)
                    elide: Text.ElideRight
                    visible: !App.online
                    text: qsTr("Offline. Installed games still play.")
                    size: 13
                }
                NoteText {
                    objectName: "accountText"
                    Layout.fillWidth: true
                    Layout.maximumWidth: Math.min(Math.ceil(implicitWidth), 240)
                    text: App.account
                    size: 13
                    elide: Text.ElideRight
                }
            }
        }

        Rectangle {
            objectName: "noticeBar"
            Layout.fillWidth: true
            Layout.preferredHeight: App.notice !== "" ? noticeRow.implicitHeight + 16 : 0
            color: Theme.raised
            visible: App.notice !== ""

            RowLayout {
                id: noticeRow
                anchors.verticalCenter: parent.verticalCenter
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.leftMargin: Theme.gutter
                anchors.rightMargin: Theme.gutter

                BodyText {
                    objectName: "noticeText"
                    Layout.fillWidth: true
                    text: App.notice
                    size: 14
                    wrapMode: Text.WordWrap
                }
                Btn {
                    objectName: "dismissButton"
                    quiet: true
                    text: qsTr("Dismiss")
                    onClicked: App.dismissNotice()
                }
            }
        }

        Rectangle {
            objectName: "updateBar"
            Layout.fillWidth: true
            Layout.preferredHeight: App.updateVersion !== "" ? 48 : 0
            color: Theme.surface
            visible: App.updateVersion !== "" && window.signedIn

            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: Theme.gutter
                anchors.rightMargin: Theme.gutter

                BodyText {
                    objectName: "updateText"
                    Layout.fillWidth: true
                    text: qsTr("QuorLaunch %1 is ready.").arg(App.updateVersion)
                    size: 14
                    elide: Text.ElideRight
                }
                Btn {
                    objectName: "updateButton"
                    text: qsTr("Restart to update")
                    onClicked: App.applyUpdate()
                }
            }
        }

        Loader {
            objectName: "signInArea"
            Layout.fillWidth: true
            Layout.fillHeight: true
            active: !window.signedIn
            visible: active
            // By its file: a Loader in Qt 6.4 creates an inline component in a context of its own,
            // which a component bound to this file's ids refuses.
            source: "SignInPage.qml"
        }

        StackLayout {
            objectName: "pageStack"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: window.signedIn
            currentIndex: window.page

            LibraryPage {
                objectName: "libraryPage"
                onBrowseStore: window.page = 1
            }
            StorePage {
                onGoToLibrary: window.page = 0
                onGoToSubscription: {
                    window.page = 4
                    settingsPage.showSubscription()
                }
            }
            EnginePage {
                view: window.engineView
                onViewRequested: view => window.engineView = view
            }
            DownloadsPage {}
            SettingsPage {
                id: settingsPage
            }
        }

        DownloadStrip {
            id: strip
            objectName: "downloadStrip"
            Layout.fillWidth: true
            Layout.preferredHeight: implicitHeight
            visible: hasJob && window.page !== 3 && window.signedIn
            onOpened: window.page = 3
        }
    }
}
