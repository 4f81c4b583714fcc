pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QuorLaunch

// Samples offered by the service, each downloaded once and copied into new projects of the
// user's own through the create dialog.
Item {
    id: view
    objectName: "samplesView"

    property real selectedId: 0
    readonly property var selected: {
        const rows = Samples.samples || []
        if (rows.length === 0)
            return null
        for (let i = 0; i < rows.length; ++i)
            if (Number(rows[i].appId) === Number(selectedId))
                return rows[i]
        return rows[0]
    }
    readonly property string separator: Qt.platform.os === "windows" ? "\\" : "/"

    function statusText(s) {
        const eligible = s.eligibleLines || []
        if (s.creating === true && s.queued === true)
            return qsTr("Downloading, then creating your project")
        if (s.creating === true)
            return qsTr("Creating your project")
        if (s.queued === true)
            return qsTr("In downloads")
        if (eligible.length === 0 && (s.minEngine || "") !== "")
            return qsTr("Needs QuorEngine %1 or newer").arg(s.minEngine)
        if (s.updateAvailable === true)
            return qsTr("Downloaded %1, %2 is out").arg(s.downloadedVersion || "").arg(s.version || "")
        if (s.downloaded === true)
            return qsTr("Downloaded")
        return App.formatBytes(s.size || 0)
    }

    function factLine(s) {
        if (!s)
            return ""
        const facts = [qsTr("Version %1").arg(s.version || ""), App.formatBytes(s.size || 0)]
        facts.push((s.minEngine || "") !== "" ? qsTr("Opens in QuorEngine %1 or newer").arg(s.minEngine)
                                              : qsTr("Opens in any QuorEngine"))
        if (s.downloaded === true)
            facts.push(s.updateAvailable === true ? qsTr("Downloaded %1").arg(s.downloadedVersion || "")
                                                  : qsTr("Downloaded"))
        return facts.join("   ")
    }

    function openCreate(s) {
        selectedId = Number(s.appId)
        createDialog.sample = s
        nameField.text = s.defaultName || ""
        folderField.text = Samples.defaultLocation
        const lines = (s.eligibleLines || []).slice()
        versionBox.model = lines
        const at = lines.indexOf(s.suggestedLine)
        versionBox.currentIndex = at >= 0 ? at : (lines.length > 0 ? 0 : -1)
        createDialog.open()
        nameField.forceActiveFocus()
        nameField.selectAll()
    }

    function openCreateFor(appId) {
        const id = Number(appId)
        if (!isFinite(id) || id === 0)
            return false
        const row = Samples.sample(id)
        if (!row || !row.appId || Number(row.appId) === 0)
            return false
        openCreate(row)
        return true
    }

    // The location and the name with one separator between them, added only when missing.
    function joinedPath(location, name) {
        if (location.endsWith("\\") || location.endsWith("/"))
            return location + name
        return location + separator + name
    }

    onVisibleChanged: if (visible) Samples.refresh()
    Component.onCompleted: if (visible) Samples.refresh()

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: Theme.gutter
            Layout.rightMargin: Theme.gutter
            Layout.bottomMargin: 14
            spacing: 8
            NoteText {
                objectName: "samplesCount"
                Layout.fillWidth: true
                text: Samples.busy ? Samples.busyText
                                   : ((Samples.samples || []).length === 1
                                      ? qsTr("1 sample") : qsTr("%1 samples").arg((Samples.samples || []).length))
                font.bold: true
                size: 13
                elide: Text.ElideRight
            }
            Btn {
                objectName: "refreshSamples"
                quiet: true
                text: qsTr("Refresh")
                onClicked: Samples.refresh()
            }
        }

        EmptyState {
            objectName: "samplesEmpty"
            visible: (Samples.samples || []).length === 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            loading: Samples.loading
            loadingTitle: qsTr("Looking for samples")
            title: qsTr("No samples yet")
            hint: qsTr("Sample projects appear here when they are published.")
        }

        CardGrid {
            id: grid
            objectName: "sampleGrid"
            visible: (Samples.samples || []).length > 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            cardWidth: 300
            extraHeight: 92
            model: Samples.samples
            delegate: CardButton {
                id: card
                required property var modelData
                width: grid.cellWidth
                height: grid.cellHeight
                Accessible.name: modelData.title || ""
                selected: view.selected !== null && Number(view.selected.appId) === Number(modelData.appId)
                image: modelData.cover || ""
                imageSourceWidth: 640
                hoverOutline: false
                fallbackPixelSize: 26
                textSpacing: 5
                fallback: imageItem.status === Image.Ready ? "" : (modelData.title || "")
                onClicked: view.selectedId = Number(modelData.appId)
                onDoubleClicked: {
                    if ((modelData.eligibleLines || []).length > 0)
                        view.openCreate(modelData)
                    else
                        view.selectedId = Number(modelData.appId)
                }

                overlay: Rectangle {
                    objectName: "minEngineBadge"
                    readonly property bool eligible: (card.modelData.eligibleLines || []).length > 0
                    visible: (card.modelData.minEngine || "") !== ""
                    x: 8
                    y: 8
                    width: minText.implicitWidth + 12
                    height: 22
                    radius: 3
                    color: eligible ? Theme.marigold : Theme.surface
                    BodyText {
                        id: minText
                        anchors.centerIn: parent
                        text: qsTr("%1+").arg(card.modelData.minEngine || "")
                        font.bold: true
                        size: 12
                        color: parent.eligible ? Theme.inkOnMarigold : Theme.muted
                    }
                }

                BodyText {
                    Layout.fillWidth: true
                    text: card.modelData.title || ""
                    font.bold: true
                    size: 15
                    elide: Text.ElideRight
                }
                NoteText {
                    Layout.fillWidth: true
                    text: card.modelData.summary || ""
                    size: 12
                    wrapMode: Text.WordWrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                }
                BodyText {
                    objectName: "sampleStatus"
                    Layout.fillWidth: true
                    text: view.statusText(card.modelData)
                    size: 12
                    color: (card.modelData.queued === true || card.modelData.creating === true
                            || card.modelData.updateAvailable === true) ? Theme.teal : Theme.muted
                    elide: Text.ElideRight
                }
            }
        }

        Rectangle {
            objectName: "sampleDetail"
            visible: view.selected !== null
            Layout.fillWidth: true
            implicitHeight: sampleRow.implicitHeight + 28
            color: Theme.surface
            border.color: Theme.line
            border.width: 1

            RowLayout {
                id: sampleRow
                readonly property var s: view.selected
                readonly property bool eligible: s !== null && (s.eligibleLines || []).length > 0
                anchors.verticalCenter: parent.verticalCenter
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.leftMargin: Theme.gutter
                anchors.rightMargin: Theme.gutter
                spacing: 10

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    TitleText {
                        Layout.fillWidth: true
                        text: sampleRow.s ? (sampleRow.s.title || "") : ""
                        size: 24
                        elide: Text.ElideRight
                    }
                    NoteText {
                        objectName: "sampleFacts"
                        Layout.fillWidth: true
                        text: view.factLine(sampleRow.s)
                        size: 13
                        elide: Text.ElideRight
                    }
                }
                Btn {
                    objectName: "createProject"
                    primary: true
                    visible: sampleRow.eligible
                    enabled: sampleRow.s !== null && sampleRow.s.creating !== true && !Samples.busy
                    text: qsTr("Create project")
                    onClicked: view.openCreate(sampleRow.s)
                }
                Btn {
                    objectName: "installLine"
                    primary: true
                    visible: sampleRow.s !== null && !sampleRow.eligible && (sampleRow.s.installLine || "") !== ""
                    text: qsTr("Install QuorEngine %1").arg(sampleRow.s ? (sampleRow.s.installLine || "") : "")
                    onClicked: Engine.install(sampleRow.s.installLine)
                }
                Btn {
                    objectName: "downloadSample"
                    quiet: true
                    visible: sampleRow.s !== null && (sampleRow.s.downloaded !== true || sampleRow.s.updateAvailable === true)
                             && sampleRow.s.queued !== true
                    text: sampleRow.s && sampleRow.s.updateAvailable === true ? qsTr("Update download") : qsTr("Download")
                    onClicked: Samples.download(sampleRow.s.appId)
                }
                Btn {
                    objectName: "removeSample"
                    quiet: true
                    visible: sampleRow.s !== null && sampleRow.s.downloaded === true && sampleRow.s.queued !== true
                    text: qsTr("Remove download")
                    onClicked: Samples.removeDownload(sampleRow.s.appId)
                }
            }
        }

        NoteText {
            objectName: "samplesNote"
            Layout.fillWidth: true
            Layout.leftMargin: Theme.gutter
            Layout.rightMargin: Theme.gutter
            Layout.topMargin: 10
            Layout.bottomMargin: 12
            text: qsTr("A sample is downloaded once. Each Create project makes your own copy, so the sample stays as it was.")
            size: 12
            wrapMode: Text.WordWrap
        }
    }

    DialogFrame {
        id: createDialog
        objectName: "createDialog"
        property var sample: ({})
        readonly property bool hasSample: sample !== null && sample !== undefined && sample.appId !== undefined
        // The back end's own rule, the one its create applies.
        readonly property string problem: Samples.checkName(nameField.text, folderField.text)
        // The back end ignores a request while another copy runs, so the dialog waits for it.
        readonly property bool canCreate: problem === "" && !Samples.busy
        frameWidth: 560
        title: hasSample ? qsTr("New project from %1").arg(sample.title || "") : ""

        function submit() {
            Samples.create(sample.appId, nameField.text, folderField.text, versionBox.currentText)
            close()
        }

        GridLayout {
            width: createDialog.availableWidth
            columns: 2
            columnSpacing: 12
            rowSpacing: 10

            FieldLabel { text: qsTr("Name") }
            TextField {
                id: nameField
                objectName: "nameField"
                Layout.fillWidth: true
                font.family: Theme.body
                font.pixelSize: 14
                color: Theme.ink
                selectByMouse: true
                Accessible.name: qsTr("Project name")
                background: FieldFrame { control: nameField }
                onAccepted: if (createDialog.canCreate) createDialog.submit()
            }

            FieldLabel { text: qsTr("Location") }
            RowLayout {
                Layout.fillWidth: true
                spacing: 6
                TextField {
                    id: folderField
                    objectName: "folderField"
                    Layout.fillWidth: true
                    font.family: Theme.body
                    font.pixelSize: 14
                    color: Theme.ink
                    selectByMouse: true
                    Accessible.name: qsTr("Folder for the project")
                    background: FieldFrame { control: folderField }
                }
                Btn {
                    objectName: "browse"
                    quiet: true
                    text: qsTr("Browse")
                    onClicked: {
                        const chosen = Samples.browseFolder(folderField.text)
                        if (chosen !== "")
                            folderField.text = chosen
                    }
                }
            }

            FieldLabel { text: qsTr("Opens in") }
            ComboBox {
                id: versionBox
                objectName: "versionBox"
                Layout.fillWidth: true
                implicitHeight: 32
                font.family: Theme.body
                font.pixelSize: 14
                Accessible.name: qsTr("QuorEngine version for the project")
                model: []
                contentItem: Text {
                    leftPadding: 8
                    text: qsTr("QuorEngine %1").arg(versionBox.currentText)
                    textFormat: Text.PlainText
                    font: versionBox.font
                    color: Theme.ink
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                }
                background: FieldFrame { control: versionBox }
            }

            BodyText {
                objectName: "createMessage"
                Layout.columnSpan: 2
                Layout.fillWidth: true
                size: 13
                wrapMode: Text.WrapAnywhere
                color: createDialog.problem !== "" ? Theme.danger : Theme.muted
                text: {
                    if (createDialog.problem !== "")
                        return createDialog.problem
                    const s = createDialog.sample
                    if (!createDialog.hasSample || (s.downloaded === true && s.updateAvailable !== true))
                        return qsTr("The project goes in %1.").arg(view.joinedPath(folderField.text, nameField.text))
                    return qsTr("QuorLaunch downloads the sample (%1) first.").arg(App.formatBytes(s.size || 0))
                }
            }
        }

        buttons: [
            Btn {
                id: create
                objectName: "create"
                primary: true
                text: qsTr("Create")
                enabled: createDialog.canCreate && versionBox.currentText !== ""
                onClicked: createDialog.submit()
            }
        ]
    }

    component FieldLabel: NoteText {
        size: 14
    }

    component FieldFrame: Rectangle {
        property Item control
        color: "transparent"
        radius: 3
        border.width: 1
        border.color: control && control.activeFocus ? Theme.ink : Theme.line
    }
}
