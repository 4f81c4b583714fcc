pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QuorLaunch

// The games the account owns: a searchable, sortable list on the left and the chosen game on the
// right with the one action that fits its state. The page holds only what the user chose; the
// games come from App.library and every action is a call of App.
Item {
    id: page

    signal browseStore()

    // The id chosen by a click in the list (0: none yet, the top row shows).
    property int selectedId: 0
    property string filterText: ""
    property int sortMode: 0
    property bool installedOnly: false

    readonly property var rows: {
        const q = filterText.trim().toLowerCase()
        const list = App.library.filter(game => {
            if (q.length > 0 && String(game.title).toLowerCase().indexOf(q) < 0)
                return false
            return !installedOnly || game.installed === true
        })
        if (sortMode === 1) {
            list.sort((a, b) => String(b.lastPlayed || "").localeCompare(String(a.lastPlayed || "")))
        } else if (sortMode === 2) {
            list.sort((a, b) => Number(b.playtimeSeconds || 0) - Number(a.playtimeSeconds || 0))
        } else {
            list.sort((a, b) => String(a.title || "").localeCompare(String(b.title || "")))
        }
        return list
    }

    // A game chosen earlier stays here while the search or filter hides it from the list.
    readonly property var selected: {
        const library = App.library
        for (let i = 0; i < library.length; ++i) {
            if (Number(library[i].id) === selectedId)
                return library[i]
        }
        return rows.length > 0 ? rows[0] : null
    }

    // The selected game's update policy. The controller announces a stored policy only through
    // settingsChanged and App.updatePolicy() is a call, which no binding re-evaluates: so this
    // is read again on every change of the selection, the library or the settings.
    property int selectedPolicy: 0

    function refreshPolicy() {
        selectedPolicy = selected ? App.updatePolicy(selected.id) : 0
        policyBox.currentIndex = selectedPolicy
    }

    onSelectedChanged: refreshPolicy()
    Component.onCompleted: refreshPolicy()

    Connections {
        target: App
        function onLibraryChanged() {
            page.refreshPolicy()
            uninstallDialog.closeWhenGone()
        }
        function onSettingsChanged() {
            page.refreshPolicy()
        }
    }

    function hasGame(id) {
        const library = App.library
        for (let i = 0; i < library.length; ++i) {
            if (Number(library[i].id) === id)
                return true
        }
        return false
    }

    function statusText(game) {
        if (game.running)
            return qsTr("Playing")
        if (game.preparing)
            return qsTr("Setting up")
        if (game.queued)
            return qsTr("In downloads")
        if (game.updateAvailable)
            return qsTr("Update available")
        if (game.installed)
            return App.formatPlaytime(game.playtimeSeconds || 0)
        return qsTr("Not installed")
    }

    function factsLine(game) {
        if (!game)
            return ""
        const pieces = []
        if (game.installed && game.version)
            pieces.push(qsTr("Version %1").arg(game.version))
        if (Number(game.size || 0) > 0)
            pieces.push(App.formatBytes(game.size))
        pieces.push(App.formatPlaytime(game.playtimeSeconds || 0))
        return pieces.join("   ")
    }

    function primaryLabel(game, policy) {
        if (game.running)
            return qsTr("Playing")
        if (game.preparing)
            return qsTr("Setting up")
        if (game.needsRepair)
            return qsTr("Finish update")
        if (game.updateAvailable && policy !== 2)
            return qsTr("Update")
        if (game.installed)
            return qsTr("Play")
        if (game.available)
            return qsTr("Install")
        return qsTr("Not available for your system")
    }

    function runPrimary(game) {
        // The policy as it is at the moment of the click.
        const policy = App.updatePolicy(game.id)
        if (game.needsRepair || (game.updateAvailable && policy !== 2))
            App.update(game.id)
        else if (game.installed)
            App.play(game.id)
        else
            App.install(game.id)
    }

    // The empty library: an invitation to the store, its two lines 12 apart and the button 8
    // below them.
    EmptyState {
        objectName: "emptyLibrary"
        anchors.fill: parent
        visible: App.library.length === 0
        gap: 12
        buttonGap: 8
        title: qsTr("Your library is empty")
        hint: qsTr("Games you add from the store show up here.")
        hintName: "emptyNote"
        buttonText: qsTr("Browse the store")
        buttonName: "browseStoreButton"
        primaryButton: true
        onButtonClicked: page.browseStore()
    }

    RowLayout {
        objectName: "libraryContent"
        anchors.fill: parent
        spacing: 0
        visible: App.library.length > 0

        ColumnLayout {
            Layout.preferredWidth: 300
            Layout.maximumWidth: 300
            Layout.fillHeight: true
            Layout.leftMargin: Theme.gutter
            spacing: 8

            TextField {
                id: search
                objectName: "librarySearch"
                Layout.fillWidth: true
                Layout.preferredHeight: 36
                leftPadding: 10
                placeholderText: qsTr("Search your games")
                placeholderTextColor: Theme.muted
                color: Theme.ink
                font.family: Theme.body
                font.pixelSize: 14
                Accessible.name: qsTr("Search your games")
                onTextChanged: page.filterText = text
                background: Rectangle {
                    color: Theme.surface
                    radius: 3
                    border.color: search.activeFocus ? Theme.ink : Theme.line
                }
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 8

                ComboBox {
                    id: sortBox
                    objectName: "librarySort"
                    Layout.fillWidth: true
                    Layout.preferredHeight: 30
                    model: [qsTr("Sort by name"), qsTr("Recently played"), qsTr("Most played")]
                    font.family: Theme.body
                    font.pixelSize: 13
                    Accessible.name: qsTr("Sort games")
                    onCurrentIndexChanged: page.sortMode = currentIndex
                    contentItem: Text {
                        leftPadding: 8
                        text: sortBox.displayText
                        textFormat: Text.PlainText
                        font: sortBox.font
                        color: Theme.ink
                        verticalAlignment: Text.AlignVCenter
                        elide: Text.ElideRight
                    }
                    background: Rectangle {
                        color: "transparent"
                        radius: 3
                        border.color: sortBox.activeFocus ? Theme.ink : Theme.line
                    }
                }
                CheckBox {
                    id: installedBox
                    objectName: "installedOnly"
                    text: qsTr("Installed")
                    spacing: 4
                    font.family: Theme.body
                    font.pixelSize: 13
                    onCheckedChanged: page.installedOnly = checked
                    contentItem: Text {
                        leftPadding: installedBox.indicator.width + installedBox.spacing
                        text: installedBox.text
                        textFormat: Text.PlainText
                        font: installedBox.font
                        color: Theme.muted
                        verticalAlignment: Text.AlignVCenter
                    }
                }
            }

            ListView {
                id: gameList
                objectName: "gameList"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.topMargin: 4
                clip: true
                spacing: 2
                keyNavigationEnabled: true
                boundsBehavior: Flickable.StopAtBounds
                model: page.rows

                delegate: AbstractButton {
                    id: row
                    required property var modelData
                    readonly property bool isSelected: page.selected !== null
                                                       && Number(page.selected.id) === Number(modelData.id)
                    objectName: "gameRow_" + modelData.id
                    width: ListView.view.width
                    height: 64
                    hoverEnabled: true
                    focusPolicy: Qt.StrongFocus
                    Accessible.name: String(modelData.title)
                    onClicked: page.selectedId = Number(modelData.id)

                    background: Item {
                        Rectangle {
                            objectName: "rowFill"
                            anchors.fill: parent
                            color: Theme.surface
                            opacity: row.isSelected ? 1 : row.hovered ? 0.5 : 0
                        }
                        Rectangle {
                            objectName: "rowFocus"
                            anchors.fill: parent
                            color: "transparent"
                            border.width: 2
                            border.color: Theme.ink
                            // Keyboard focus only, not the focus a click leaves.
                            visible: row.visualFocus
                        }
                    }

                    contentItem: Row {
                        spacing: 12
                        leftPadding: 4

                        Cover {
                            width: 42
                            height: 56
                            anchors.verticalCenter: parent.verticalCenter
                            appId: Number(row.modelData.id)
                            title: String(row.modelData.title || "")
                            imageUrl: row.modelData.headerImageUrl ? String(row.modelData.headerImageUrl) : ""
                            opacity: row.modelData.installed ? 1 : 0.55
                        }
                        Column {
                            anchors.verticalCenter: parent.verticalCenter
                            width: row.width - 4 - 42 - 12 - 8
                            spacing: 2
                            BodyText {
                                objectName: "rowTitle"
                                width: parent.width
                                text: String(row.modelData.title || "")
                                color: row.modelData.installed ? Theme.ink : Theme.muted
                                size: 15
                                font.bold: row.isSelected
                                elide: Text.ElideRight
                            }
                            BodyText {
                                objectName: "rowStatus"
                                width: parent.width
                                text: page.statusText(row.modelData)
                                color: row.modelData.updateAvailable || row.modelData.queued
                                       ? Theme.teal : Theme.muted
                                size: 12
                                elide: Text.ElideRight
                            }
                        }
                    }
                }
            }
        }

        Item {
            id: detail
            objectName: "detailPanel"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.leftMargin: 28
            visible: page.selected !== null

            readonly property var game: page.selected
            readonly property bool installed: game !== null && game.installed === true

            Cover {
                id: headerCover
                objectName: "detailCover"
                width: parent.width
                height: parent.height * 0.52
                appId: detail.game ? Number(detail.game.id) : 0
                title: detail.game ? String(detail.game.title || "") : ""
                imageUrl: detail.game && detail.game.headerImageUrl ? String(detail.game.headerImageUrl) : ""
            }

            ColumnLayout {
                anchors.top: headerCover.bottom
                anchors.topMargin: 20
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.rightMargin: Theme.gutter
                spacing: 6

                TitleText {
                    objectName: "detailTitle"
                    Layout.fillWidth: true
                    text: detail.game ? String(detail.game.title || "") : ""
                    size: 44
                    elide: Text.ElideRight
                }
                NoteText {
                    objectName: "factsLine"
                    Layout.fillWidth: true
                    text: page.factsLine(detail.game)
                    size: 15
                }

                RowLayout {
                    Layout.topMargin: 12
                    spacing: 8

                    Btn {
                        objectName: "primaryAction"
                        primary: true
                        visible: detail.game !== null && !detail.game.queued
                        enabled: detail.game !== null && !detail.game.running && !detail.game.preparing
                                 && (detail.game.installed === true || detail.game.needsRepair === true
                                     || detail.game.available === true)
                        text: detail.game ? page.primaryLabel(detail.game, page.selectedPolicy) : ""
                        onClicked: page.runPrimary(detail.game)
                    }
                    BodyText {
                        objectName: "inDownloads"
                        visible: detail.game !== null && detail.game.queued === true
                        text: qsTr("In downloads")
                        color: Theme.teal
                        font.bold: true
                        size: 16
                    }
                    Btn {
                        objectName: "verifyButton"
                        quiet: true
                        visible: detail.installed
                        enabled: detail.game !== null && !detail.game.queued && !detail.game.running
                        text: qsTr("Verify files")
                        onClicked: App.verify(detail.game.id)
                    }
                    Btn {
                        objectName: "openFolderButton"
                        quiet: true
                        visible: detail.installed
                        text: qsTr("Open folder")
                        onClicked: App.openFolder(detail.game.id)
                    }
                    Btn {
                        objectName: "uninstallButton"
                        quiet: true
                        visible: detail.game !== null
                                 && (detail.game.installed === true || detail.game.needsRepair === true)
                        text: qsTr("Uninstall")
                        onClicked: uninstallDialog.ask(detail.game)
                    }
                }

                RowLayout {
                    objectName: "policyRow"
                    Layout.topMargin: 8
                    spacing: 8
                    visible: detail.installed

                    NoteText {
                        text: qsTr("Updates")
                        size: 13
                    }
                    ComboBox {
                        id: policyBox
                        objectName: "policyBox"
                        Layout.preferredWidth: 220
                        Layout.preferredHeight: 30
                        model: [qsTr("Install automatically"), qsTr("Ask when I press Play"),
                            qsTr("Only when I choose")]
                        font.family: Theme.body
                        font.pixelSize: 13
                        Accessible.name: qsTr("Update setting for this game")
                        // A pick is stored and read back at once, so the action label follows it
                        // without waiting for the next change signal.
                        onActivated: index => {
                            if (!page.selected)
                                return
                            App.setUpdatePolicy(page.selected.id, index)
                            page.refreshPolicy()
                        }
                        contentItem: Text {
                            leftPadding: 8
                            text: policyBox.displayText
                            textFormat: Text.PlainText
                            font: policyBox.font
                            color: Theme.ink
                            verticalAlignment: Text.AlignVCenter
                            elide: Text.ElideRight
                        }
                        background: Rectangle {
                            color: "transparent"
                            radius: 3
                            border.color: policyBox.activeFocus ? Theme.ink : Theme.line
                        }
                    }
                }
            }
        }
    }

    DialogFrame {
        id: uninstallDialog
        objectName: "uninstallDialog"

        // The game this dialog asks about, fixed when it opens: the selection may move to another
        // row while it is open, and Ok must never remove another game's files.
        property real gameId: 0
        property string gameTitle: ""

        function ask(game) {
            gameId = Number(game.id)
            gameTitle = String(game.title || "")
            open()
        }
        function closeWhenGone() {
            if (visible && !page.hasGame(gameId))
                close()
        }

        // A confirmation with the style's Ok and Cancel, as wide as its body of 380 px.
        standardButtons: Dialog.Cancel | Dialog.Ok
        frameWidth: -1
        contentWidth: 380
        padding: 12
        topPadding: 12
        title: qsTr("Uninstall %1?").arg(gameTitle)
        titleName: "uninstallTitle"
        titleBottomPadding: 20
        onAccepted: App.uninstall(gameId)

        NoteText {
            width: 380
            text: qsTr("This removes the game's files. Saves the game wrote to its folder stay where they are.")
            size: 15
            wrapMode: Text.WordWrap
        }
    }
}
