pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QuorLaunch

// The QuorEngine page: five view pills, the four hosted views and the editor versions view,
// which this page draws itself (the line list at the left, the selected line's panel at the right).
Item {
    id: page
    objectName: "enginePage"

    // Set by Main through its engineView; the page never writes it.
    property string view: "versions"
    signal viewRequested(string view)

    // The line the user last clicked; written only by a click on a row.
    property string selectedLine: ""
    readonly property var selected: pickSelected(Engine.lines, selectedLine)

    // The window gives a page no width until it first shows it. Laid out at no width, wrapped
    // texts grow to a word a line, and the layouts keep those heights when the page later gets
    // its width in the same pass as everything else (a gap opens above the release notes), so
    // nothing below the pills is laid out before the page has a width.
    readonly property bool sized: width > 0

    function pickSelected(rows, key) {
        if (!rows || rows.length === 0)
            return null
        for (let i = 0; i < rows.length; ++i)
            if (rows[i].line === key)
                return rows[i]
        for (let i = 0; i < rows.length; ++i)
            if (rows[i].isDefault === true)
                return rows[i]
        for (let i = 0; i < rows.length; ++i)
            if (rows[i].recommended === true)
                return rows[i]
        return rows[0]
    }

    function statusText(l) {
        if (!l)
            return ""
        if (l.running === true)
            return qsTr("Open")
        if (l.queued === true)
            return qsTr("In downloads")
        if (l.needsRepair === true)
            return qsTr("Update did not finish")
        if (l.updateAvailable === true)
            return qsTr("Update to %1").arg(l.version)
        if (l.external === true)
            return l.isDefault === true ? qsTr("From %1, default").arg(BuildSettings.siteName)
                                        : qsTr("Installed from %1").arg(BuildSettings.siteName)
        if (l.installed === true)
            return l.isDefault === true ? qsTr("Installed, default") : qsTr("Installed")
        if (l.preview === true)
            return qsTr("Preview")
        return qsTr("Not installed")
    }

    function factLine(l) {
        if (!l)
            return ""
        const facts = []
        if (l.external === true)
            facts.push(qsTr("Installed %1 from %2").arg(l.installedVersion || "").arg(BuildSettings.siteName))
        else if (l.installed === true)
            facts.push(qsTr("Installed %1").arg(l.installedVersion || ""))
        if (l.available === true
                && (l.installed !== true || l.updateAvailable === true
                    || (l.external === true && l.version !== l.installedVersion)))
            facts.push(qsTr("Latest %1").arg(l.version || ""))
        if (Number(l.size || 0) > 0)
            facts.push(App.formatBytes(l.size))
        if (l.preview === true)
            facts.push(qsTr("Preview"))
        if (l.available !== true)
            facts.push(qsTr("No longer offered"))
        return facts.join("   ")
    }

    // The primary action's text and enabled state, the first test that holds deciding.
    function primaryText(l) {
        if (!l)
            return ""
        if (l.running === true)
            return qsTr("Open")
        if (l.needsRepair === true)
            return qsTr("Finish update")
        if (l.installed === true)
            return qsTr("Launch")
        if (l.available === true)
            return qsTr("Install")
        return qsTr("Not available")
    }

    function primaryEnabled(l) {
        if (!l || l.running === true)
            return false
        return l.needsRepair === true || l.installed === true || l.available === true
    }

    function primaryAction(l) {
        if (l.needsRepair === true)
            Engine.update(l.line)
        else if (l.installed === true)
            Engine.launch(l.line)
        else
            Engine.install(l.line)
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Row {
            id: pills
            Layout.leftMargin: Theme.gutter
            Layout.bottomMargin: 14
            spacing: 4

            Repeater {
                model: [
                    { key: "projects", label: qsTr("Projects") },
                    { key: "samples", label: qsTr("Samples") },
                    { key: "assets", label: qsTr("Assets") },
                    { key: "versions", label: qsTr("Versions") },
                    { key: "learn", label: qsTr("Learn") }
                ]
                delegate: Button {
                    id: pill
                    required property var modelData
                    readonly property bool current: page.view === modelData.key
                    objectName: "pill_" + modelData.key
                    text: modelData.label
                    Accessible.name: modelData.label
                    height: 32
                    width: implicitContentWidth + 28
                    padding: 0
                    contentItem: BodyText {
                        text: pill.text
                        font.bold: true
                        size: 14
                        color: pill.current ? Theme.base : Theme.ink
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }
                    background: Rectangle {
                        radius: 16
                        color: pill.current ? Theme.ink : (pill.hovered ? Theme.raised : "transparent")
                        border.width: pill.current ? 0 : 1
                        border.color: pill.visualFocus ? Theme.marigold : Theme.line
                    }
                    onClicked: page.viewRequested(modelData.key)
                }
            }
        }

        ProjectsView {
            objectName: "projectsView"
            visible: page.view === "projects" && page.sized
            Layout.fillWidth: true
            Layout.fillHeight: true
        }
        SamplesView {
            objectName: "samplesView"
            visible: page.view === "samples" && page.sized
            Layout.fillWidth: true
            Layout.fillHeight: true
        }
        AssetsView {
            objectName: "assetsView"
            visible: page.view === "assets" && page.sized
            Layout.fillWidth: true
            Layout.fillHeight: true
        }
        LearnView {
            objectName: "learnView"
            visible: page.view === "learn" && page.sized
            Layout.fillWidth: true
            Layout.fillHeight: true
        }

        // Versions: the empty state while no line is listed.
        EmptyState {
            objectName: "versionsEmpty"
            visible: page.view === "versions" && Engine.lines.length === 0 && page.sized
            Layout.fillWidth: true
            Layout.fillHeight: true
            titleName: "versionsEmptyTitle"
            hintName: "versionsEmptyHint"
            buttonName: "checkAgain"
            loading: Engine.loading
            loadingTitle: qsTr("Looking for QuorEngine versions")
            title: qsTr("No QuorEngine versions yet")
            hint: qsTr("Editor versions for your system appear here when they are released.")
            hintWraps: false
            buttonText: qsTr("Check again")
            onButtonClicked: Engine.refresh()
        }

        // Versions: the split of line list and selected version panel.
        RowLayout {
            objectName: "versionsSplit"
            visible: page.view === "versions" && Engine.lines.length > 0 && page.sized
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0

            ColumnLayout {
                Layout.preferredWidth: 300
                Layout.maximumWidth: 300
                Layout.minimumWidth: 300
                Layout.leftMargin: Theme.gutter
                Layout.fillHeight: true
                spacing: 8

                NoteText {
                    text: qsTr("Versions")
                    font.bold: true
                    size: 13
                }

                ListView {
                    id: lineList
                    objectName: "lineList"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    clip: true
                    spacing: 2
                    boundsBehavior: Flickable.StopAtBounds
                    keyNavigationEnabled: true
                    model: Engine.lines
                    delegate: Button {
                        id: row
                        required property var modelData
                        readonly property bool current: page.selected !== null && page.selected.line === modelData.line
                        readonly property bool isInstalled: modelData.installed === true
                        objectName: "lineRow_" + modelData.line
                        width: ListView.view.width
                        height: 60
                        padding: 0
                        Accessible.name: qsTr("QuorEngine %1").arg(modelData.line)
                        background: Rectangle {
                            color: row.current ? Theme.surface
                                               : (row.hovered ? Qt.rgba(Theme.surface.r, Theme.surface.g, Theme.surface.b, 0.5)
                                                              : "transparent")
                            border.width: row.visualFocus ? 2 : 0
                            border.color: Theme.ink
                        }
                        contentItem: RowLayout {
                            spacing: 12
                            Rectangle {
                                Layout.leftMargin: 4
                                Layout.alignment: Qt.AlignVCenter
                                width: 42
                                height: 42
                                radius: 4
                                color: row.isInstalled ? Theme.marigold : Theme.raised
                                TitleText {
                                    anchors.centerIn: parent
                                    text: row.modelData.line
                                    size: 15
                                    color: row.isInstalled ? Theme.inkOnMarigold : Theme.muted
                                }
                            }
                            ColumnLayout {
                                Layout.fillWidth: true
                                Layout.alignment: Qt.AlignVCenter
                                spacing: 2
                                Row {
                                    spacing: 6
                                    BodyText {
                                        text: qsTr("QuorEngine %1").arg(row.modelData.line)
                                        size: 15
                                        font.bold: row.current
                                        color: row.isInstalled ? Theme.ink : Theme.muted
                                    }
                                    BodyText {
                                        visible: row.modelData.recommended === true
                                        anchors.verticalCenter: parent.verticalCenter
                                        text: qsTr("Recommended")
                                        font.bold: true
                                        size: 11
                                        color: Theme.teal
                                    }
                                }
                                BodyText {
                                    objectName: "lineStatus"
                                    Layout.fillWidth: true
                                    text: page.statusText(row.modelData)
                                    size: 12
                                    color: (row.modelData.updateAvailable === true || row.modelData.queued === true)
                                           ? Theme.teal : Theme.muted
                                    elide: Text.ElideRight
                                    maximumLineCount: 1
                                }
                            }
                        }
                        onClicked: page.selectedLine = modelData.line
                    }
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.bottomMargin: 16
                    spacing: 6

                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 8
                        NoteText {
                            text: qsTr("Channel")
                            size: 13
                        }
                        ComboBox {
                            id: channel
                            objectName: "channel"
                            Layout.fillWidth: true
                            implicitHeight: 30
                            font.family: Theme.body
                            font.pixelSize: 13
                            Accessible.name: qsTr("QuorEngine release channel")
                            model: [qsTr("Stable"), qsTr("Beta (previews)")]
                            currentIndex: Engine.channel === "beta" ? 1 : 0
                            contentItem: Text {
                                leftPadding: 8
                                text: channel.displayText
                                textFormat: Text.PlainText
                                font: channel.font
                                color: Theme.ink
                                verticalAlignment: Text.AlignVCenter
                                elide: Text.ElideRight
                            }
                            background: Rectangle {
                                color: "transparent"
                                radius: 3
                                border.width: 1
                                border.color: channel.activeFocus ? Theme.ink : Theme.line
                            }
                            onActivated: index => Engine.channel = index === 1 ? "beta" : "stable"
                        }
                    }

                    CheckBox {
                        id: auto
                        objectName: "auto"
                        text: qsTr("Install patches automatically")
                        font.family: Theme.body
                        font.pixelSize: 13
                        checked: Engine.autoUpdate
                        contentItem: Text {
                            leftPadding: auto.indicator.width + 4
                            text: auto.text
                            textFormat: Text.PlainText
                            font: auto.font
                            color: Theme.muted
                            verticalAlignment: Text.AlignVCenter
                        }
                        onToggled: Engine.autoUpdate = checked
                    }
                }
            }

            // The selected version panel.
            ColumnLayout {
                id: panel
                objectName: "versionPanel"
                visible: page.selected !== null
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.leftMargin: 28
                Layout.rightMargin: Theme.gutter
                spacing: 6

                readonly property var l: page.selected
                readonly property bool has: l !== null

                TitleText {
                    objectName: "panelHeading"
                    Layout.fillWidth: true
                    text: panel.has ? qsTr("QuorEngine %1").arg(panel.l.line) : ""
                    size: 44
                    elide: Text.ElideRight
                }
                NoteText {
                    objectName: "panelFacts"
                    Layout.fillWidth: true
                    text: page.factLine(panel.l)
                    size: 15
                    clip: true
                }
                PanelNote {
                    objectName: "copyNote"
                    visible: panel.has && panel.l.external === true
                    text: qsTr("This copy was installed from %1 and updates itself: in the editor, Help > Check for Updates. Install with QuorLaunch to have QuorLaunch keep it up to date instead.").arg(BuildSettings.siteName)
                }
                PanelNote {
                    objectName: "secondCopyNote"
                    visible: panel.has && (panel.l.externalVersion || "") !== ""
                    text: qsTr("QuorEngine %1 from %2 is also installed; QuorLaunch opens projects with its own copy.").arg(panel.has ? (panel.l.externalVersion || "") : "").arg(BuildSettings.siteName)
                }
                PanelNote {
                    objectName: "defaultNote"
                    visible: panel.has && panel.l.isDefault === true
                    text: qsTr("Default: opens your projects unless a project asks for another version.")
                }

                Row {
                    objectName: "actions"
                    Layout.topMargin: 12
                    spacing: 8

                    Btn {
                        objectName: "primaryAction"
                        primary: true
                        visible: panel.has && panel.l.queued !== true
                        text: page.primaryText(panel.l)
                        enabled: page.primaryEnabled(panel.l)
                        onClicked: page.primaryAction(panel.l)
                    }
                    BodyText {
                        objectName: "inDownloads"
                        visible: panel.has && panel.l.queued === true
                        anchors.verticalCenter: parent.verticalCenter
                        text: qsTr("In downloads")
                        font.bold: true
                        size: 16
                        color: Theme.teal
                    }
                    Btn {
                        objectName: "updateAction"
                        visible: panel.has && panel.l.updateAvailable === true && panel.l.queued !== true
                        text: qsTr("Update to %1").arg(panel.has ? (panel.l.version || "") : "")
                        onClicked: Engine.update(panel.l.line)
                    }
                    Btn {
                        objectName: "installOwnAction"
                        visible: panel.has && panel.l.external === true && panel.l.available === true
                                 && panel.l.queued !== true
                        text: qsTr("Install with QuorLaunch")
                        onClicked: Engine.install(panel.l.line)
                    }
                    Btn {
                        objectName: "defaultAction"
                        quiet: true
                        visible: panel.has && panel.l.installed === true && panel.l.isDefault !== true
                        text: qsTr("Make default")
                        onClicked: Engine.setDefault(panel.l.line)
                    }
                    Btn {
                        objectName: "verifyAction"
                        quiet: true
                        visible: panel.has && panel.l.installed === true && panel.l.external !== true
                        enabled: panel.has && panel.l.queued !== true && panel.l.running !== true
                        text: qsTr("Verify")
                        onClicked: Engine.verify(panel.l.line)
                    }
                    Btn {
                        objectName: "folderAction"
                        quiet: true
                        visible: panel.has && panel.l.installed === true
                        text: qsTr("Open folder")
                        onClicked: Engine.openFolder(panel.l.line)
                    }
                    Btn {
                        objectName: "uninstallAction"
                        quiet: true
                        visible: panel.has && (panel.l.installed === true || panel.l.needsRepair === true)
                        enabled: panel.has && panel.l.running !== true
                        text: qsTr("Uninstall")
                        onClicked: confirmUninstall.ask(panel.l)
                    }
                }

                PanelNote {
                    objectName: "patchNote"
                    Layout.topMargin: 24
                    Layout.maximumWidth: 640
                    visible: panel.has
                    text: qsTr("Each version installs on its own, so projects made with an older version keep opening in it. Patches (%1.x) update a version in place.").arg(panel.has ? panel.l.line : "")
                }

                Flickable {
                    id: versionNotes
                    objectName: "versionNotes"
                    readonly property var lineNotes: {
                        const key = panel.has ? panel.l.line : ""
                        const out = []
                        const all = Learn.releases || []
                        for (let i = 0; i < all.length; ++i)
                            if (all[i].line === key)
                                out.push(all[i])
                        return out
                    }
                    visible: lineNotes.length > 0
                    Layout.topMargin: 20
                    Layout.fillWidth: true
                    Layout.maximumWidth: 720
                    Layout.fillHeight: true
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds
                    contentWidth: width
                    contentHeight: notesColumn.implicitHeight

                    Column {
                        id: notesColumn
                        width: versionNotes.width
                        spacing: 6

                        NoteText {
                            objectName: "notesTitle"
                            text: qsTr("What's new in %1").arg(panel.has ? panel.l.line : "")
                            size: 13
                            font.bold: true
                        }
                        Repeater {
                            model: versionNotes.lineNotes
                            delegate: Column {
                                id: note
                                required property var modelData
                                width: notesColumn.width
                                spacing: 4
                                bottomPadding: 10
                                TitleText {
                                    width: parent.width
                                    text: qsTr("%1  %2").arg(note.modelData.version || "").arg(note.modelData.title || "")
                                    weight: Font.Bold
                                    size: 18
                                    elide: Text.ElideRight
                                }
                                NoteText {
                                    width: parent.width
                                    text: (note.modelData.date || "")
                                          + ((note.modelData.summary || "") !== "" ? "   " + note.modelData.summary : "")
                                    size: 13
                                    wrapMode: Text.WordWrap
                                }
                                Repeater {
                                    model: note.modelData.highlights || []
                                    delegate: NoteText {
                                        required property var modelData
                                        width: note.width
                                        leftPadding: 4
                                        text: "\u2022  " + modelData
                                        size: 13
                                        wrapMode: Text.WordWrap
                                    }
                                }
                                Btn {
                                    quiet: true
                                    visible: (note.modelData.url || "") !== ""
                                    text: qsTr("Release notes on %1").arg(BuildSettings.siteName)
                                    onClicked: Learn.open(note.modelData.url)
                                }
                            }
                        }
                    }
                }

                Item {
                    visible: !versionNotes.visible
                    Layout.fillHeight: true
                }
            }
        }
    }

    component PanelNote: NoteText {
        Layout.fillWidth: true
        size: 13
        wrapMode: Text.WordWrap
    }

    // Confirms an uninstall of the line captured when "Uninstall" was clicked: the selection
    // can fall back to another line while the dialog is open, and OK must remove the line the
    // user was asked about.
    DialogFrame {
        id: confirmUninstall
        objectName: "confirmUninstall"
        property string line: ""
        property bool external: false
        function ask(row) {
            line = row.line
            external = row.external === true
            open()
        }
        // A confirmation with the style's OK and Cancel, as wide as its body of 380 px, its title
        // neither elided nor wrapped.
        standardButtons: Dialog.Ok | Dialog.Cancel
        frameWidth: -1
        padding: 12
        topPadding: 12
        title: confirmUninstall.line !== "" ? qsTr("Uninstall QuorEngine %1?").arg(confirmUninstall.line) : ""
        titleBottomPadding: 20
        titleElide: Text.ElideNone

        NoteText {
            objectName: "confirmUninstallBody"
            width: 380
            text: confirmUninstall.external
                  ? qsTr("This opens the uninstaller of the copy installed from %1. Your projects are in your QuorEngine workspace and are not touched.").arg(BuildSettings.siteName)
                  : qsTr("This removes this version of the editor. Your projects are in your QuorEngine workspace and are not touched.")
            size: 15
            wrapMode: Text.WordWrap
        }
        onAccepted: Engine.uninstall(line)
    }
}
