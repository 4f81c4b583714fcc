pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QuorLaunch

// The user's QuorEngine projects as cards, each opening in the editor line its file names, with
// the selected project's detail bar, the folders searched, the upgrade dialog and the dialog that
// offers a way out when a project's line is not installed.
Item {
    id: view

    property string selectedPath: ""
    readonly property var selected: {
        const rows = Projects.projects || []
        if (rows.length === 0)
            return null
        for (let i = 0; i < rows.length; ++i)
            if (rows[i].path === selectedPath)
                return rows[i]
        return rows[0]
    }
    // A choice that arrived while the view could not be seen (a project file handed in from the
    // shell while signed out): shown once the view is visible.
    property string pendingChoice: ""

    function lineRow(line) {
        const rows = Engine.lines || []
        for (let i = 0; i < rows.length; ++i)
            if (rows[i].line === line)
                return rows[i]
        return null
    }

    function versionText(p) {
        if (p.valid !== true)
            return qsTr("Not a readable project file")
        if ((p.line || "") === "")
            return qsTr("No version recorded")
        return qsTr("QuorEngine %1").arg(p.line)
    }

    function statusText(p) {
        switch (p.status) {
        case "install": {
            const r = lineRow(p.line)
            return r !== null && r.queued === true ? qsTr("QuorEngine %1 is downloading").arg(p.line)
                                                    : qsTr("Needs QuorEngine %1").arg(p.line)
        }
        case "missing":
            return (p.line || "") !== "" ? qsTr("QuorEngine %1 is not available").arg(p.line)
                                         : qsTr("Install QuorEngine to open it")
        case "invalid":
            return qsTr("Cannot be opened")
        default:
            return ""
        }
    }

    function cardStatus(p) {
        if (p.status === "ready")
            return (p.modified || "") !== "" ? qsTr("Saved %1").arg(p.modified) : versionText(p)
        return statusText(p)
    }

    function factLine(p) {
        if (!p)
            return ""
        const facts = []
        if ((p.engineVersion || "") !== "" && (p.line || "") !== "")
            facts.push(qsTr("Made with QuorEngine %1").arg(p.engineVersion))
        else
            facts.push(versionText(p))
        const s = statusText(p)
        if (p.status !== "ready" && s !== "")
            facts.push(s)
        facts.push(p.dir || "")
        return facts.join("   ")
    }

    function mainText(p) {
        if (!p)
            return ""
        if (p.status === "ready")
            return qsTr("Open in %1").arg(p.openLine)
        if (p.status === "install")
            return qsTr("Install %1").arg(p.line)
        return qsTr("Open")
    }

    function mainEnabled(p) {
        if (!p || Projects.busy)
            return false
        if (p.status === "install") {
            const r = lineRow(p.line)
            if (r !== null && r.queued === true)
                return false
        }
        return true
    }

    function mainAction(p) {
        if (p.status === "install" && (p.upgradeTo || []).length === 0)
            Engine.install(p.line)
        else
            Projects.open(p.path)
    }

    function openSelected(p) {
        selectedPath = p.path
        Projects.open(p.path)
    }

    function showChoice(path) {
        selectedPath = path
        choice.project = Projects.project(path)
        choice.open()
    }

    function becameVisible() {
        Projects.refresh()
        if (pendingChoice !== "") {
            const path = pendingChoice
            pendingChoice = ""
            showChoice(path)
        }
    }
    onVisibleChanged: if (visible) becameVisible()
    Component.onCompleted: if (visible) becameVisible()

    Connections {
        target: Projects
        function onChoiceNeeded(path) {
            if (view.visible)
                view.showChoice(path)
            else
                view.pendingChoice = path
        }
    }

    Timer {
        objectName: "projectsPoll"
        interval: 4000
        repeat: true
        // Read through a var: the application object's state belongs to a type that the type
        // information does not describe.
        readonly property var application: Qt.application
        running: view.visible && application.state === Qt.ApplicationActive && !Projects.busy
        onTriggered: Projects.refresh()
    }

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
                objectName: "projectsCount"
                Layout.fillWidth: true
                text: Projects.busy ? Projects.busyText
                                    : ((Projects.projects || []).length === 1
                                       ? qsTr("1 project") : qsTr("%1 projects").arg((Projects.projects || []).length))
                font.bold: true
                size: 13
                elide: Text.ElideRight
            }
            Btn {
                objectName: "newProject"
                primary: true
                text: qsTr("New project")
                enabled: (Engine.defaultLine || "") !== ""
                onClicked: Projects.newProject()
            }
            Btn {
                objectName: "addProject"
                quiet: true
                text: qsTr("Add project")
                onClicked: Projects.addProject()
            }
            Btn {
                objectName: "addFolder"
                quiet: true
                text: qsTr("Add folder")
                onClicked: Projects.addFolder()
            }
            Btn {
                objectName: "refreshProjects"
                quiet: true
                text: qsTr("Refresh")
                onClicked: Projects.refresh()
            }
        }

        EmptyState {
            objectName: "projectsEmpty"
            visible: (Projects.projects || []).length === 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            gap: 8
            title: qsTr("No projects yet")
            hintWidth: 560
            hint: (Engine.defaultLine || "") !== ""
                  ? qsTr("Start from a sample on the Samples page, select New project to make one in the editor, or add a folder that holds your projects.")
                  : qsTr("Install a QuorEngine version first, then make a project in the editor.")
        }

        CardGrid {
            id: grid
            objectName: "projectGrid"
            visible: (Projects.projects || []).length > 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            cardWidth: 260
            extraHeight: 70
            model: Projects.projects
            delegate: CardButton {
                id: card
                required property var modelData
                width: grid.cellWidth
                height: grid.cellHeight
                Accessible.name: modelData.name
                selected: view.selected !== null && view.selected.path === modelData.path
                image: modelData.thumbnail || ""
                imageSourceWidth: 512
                imageCache: false
                allowLocalImage: true
                fallback: (modelData.thumbnail || "") === "" ? String(modelData.name || "").substring(0, 2).toUpperCase() : ""
                onClicked: view.selectedPath = modelData.path
                onDoubleClicked: view.openSelected(modelData)

                overlay: Rectangle {
                    visible: (card.modelData.line || "") !== ""
                    x: 8
                    y: 8
                    width: badgeText.implicitWidth + 12
                    height: 22
                    radius: 3
                    color: card.modelData.status === "ready" ? Theme.marigold : Theme.surface
                    BodyText {
                        id: badgeText
                        anchors.centerIn: parent
                        text: card.modelData.line || ""
                        font.bold: true
                        size: 12
                        color: card.modelData.status === "ready" ? Theme.inkOnMarigold : Theme.muted
                    }
                }

                BodyText {
                    Layout.fillWidth: true
                    text: card.modelData.name || ""
                    font.bold: true
                    size: 15
                    elide: Text.ElideRight
                }
                BodyText {
                    objectName: "cardStatus"
                    Layout.fillWidth: true
                    text: view.cardStatus(card.modelData)
                    size: 12
                    color: card.modelData.status === "ready" ? Theme.muted : Theme.teal
                    elide: Text.ElideRight
                }
            }
        }

        Rectangle {
            objectName: "projectDetail"
            visible: view.selected !== null
            Layout.fillWidth: true
            implicitHeight: detailRow.implicitHeight + 28
            color: Theme.surface
            border.color: Theme.line
            border.width: 1

            RowLayout {
                id: detailRow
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
                        objectName: "detailTitle"
                        Layout.fillWidth: true
                        text: view.selected ? (view.selected.name || "") : ""
                        size: 24
                        elide: Text.ElideRight
                    }
                    NoteText {
                        objectName: "detailFacts"
                        Layout.fillWidth: true
                        text: view.factLine(view.selected)
                        size: 13
                        elide: Text.ElideMiddle
                    }
                }
                Btn {
                    objectName: "detailMain"
                    primary: true
                    visible: view.selected !== null && view.selected.status !== "invalid"
                    enabled: view.mainEnabled(view.selected)
                    text: view.mainText(view.selected)
                    onClicked: view.mainAction(view.selected)
                }
                Btn {
                    objectName: "detailUpgrade"
                    visible: view.selected !== null && (view.selected.upgradeTo || []).length > 0
                    enabled: !Projects.busy
                    text: view.selected && (view.selected.upgradeTo || []).length > 0
                          ? qsTr("Upgrade to %1").arg(view.selected.upgradeTo[0]) : ""
                    onClicked: {
                        upgrade.project = view.selected
                        upgrade.line = view.selected.upgradeTo[0]
                        upgrade.open()
                    }
                }
                Btn {
                    objectName: "detailShow"
                    quiet: true
                    visible: view.selected !== null
                    text: qsTr("Show in folder")
                    onClicked: Projects.showInFolder(view.selected.path)
                }
                Btn {
                    objectName: "detailForget"
                    quiet: true
                    visible: view.selected !== null && view.selected.removable === true
                    text: qsTr("Remove from list")
                    onClicked: Projects.forget(view.selected.path)
                }
            }
        }

        Flow {
            objectName: "folderRow"
            Layout.fillWidth: true
            Layout.leftMargin: Theme.gutter
            Layout.rightMargin: Theme.gutter
            Layout.topMargin: 10
            Layout.bottomMargin: 12
            spacing: 6

            NoteText {
                height: 24
                text: qsTr("Looking in")
                size: 12
                verticalAlignment: Text.AlignVCenter
            }
            Repeater {
                model: Projects.folders
                delegate: Rectangle {
                    id: chip
                    required property var modelData
                    objectName: "folderChip"
                    width: chipRow.implicitWidth + 16
                    height: 24
                    radius: 12
                    color: Theme.raised
                    Row {
                        id: chipRow
                        anchors.centerIn: parent
                        spacing: 6
                        BodyText {
                            anchors.verticalCenter: parent.verticalCenter
                            text: chip.modelData.path || ""
                            size: 12
                        }
                        Button {
                            id: stop
                            objectName: "stopLooking"
                            visible: chip.modelData.removable === true
                            anchors.verticalCenter: parent.verticalCenter
                            width: 16
                            height: 16
                            padding: 0
                            Accessible.name: qsTr("Stop looking in %1").arg(chip.modelData.path)
                            background: Item {}
                            contentItem: Text {
                                text: "\u00d7"
                                textFormat: Text.PlainText
                                font.pixelSize: 14
                                color: stop.hovered ? Theme.ink : Theme.muted
                                horizontalAlignment: Text.AlignHCenter
                                verticalAlignment: Text.AlignVCenter
                            }
                            onClicked: Projects.removeFolder(chip.modelData.path)
                        }
                    }
                }
            }
            CheckBox {
                id: assoc
                objectName: "assoc"
                height: 24
                text: qsTr("Open .quorproj files with QuorLaunch")
                font.family: Theme.body
                font.pixelSize: 12
                checked: Projects.fileAssociation
                contentItem: Text {
                    leftPadding: assoc.indicator.width + 4
                    text: assoc.text
                    textFormat: Text.PlainText
                    font: assoc.font
                    color: Theme.muted
                    verticalAlignment: Text.AlignVCenter
                }
                onToggled: Projects.fileAssociation = checked
            }
            Btn {
                objectName: "openBackups"
                quiet: true
                height: 24
                text: qsTr("Backups")
                onClicked: Projects.openBackups()
            }
        }
    }

    DialogFrame {
        id: upgrade
        objectName: "upgrade"
        property var project: ({})
        property string line: ""
        frameWidth: 540
        title: upgrade.project && upgrade.project.name !== undefined
               ? qsTr("Upgrade %1 to QuorEngine %2?").arg(upgrade.project.name).arg(upgrade.line) : ""

        NoteText {
            width: upgrade.availableWidth
            text: upgrade.project && upgrade.project.name !== undefined
                  ? qsTr("QuorLaunch copies the project to Backups in your QuorEngine folder, then opens it with QuorEngine %1. Once it is saved there, QuorEngine %2 may not open it the same way.\n\nClose the project in QuorEngine %2 first.").arg(upgrade.line).arg(upgrade.project.line || "")
                  : ""
            size: 15
            wrapMode: Text.WordWrap
        }
        buttons: [
            Btn {
                objectName: "backUpAndUpgrade"
                primary: true
                // A busy back end would refuse the upgrade silently, so the button waits for it.
                enabled: !Projects.busy
                text: qsTr("Back up and upgrade")
                onClicked: {
                    Projects.upgrade(upgrade.project.path, upgrade.line)
                    upgrade.close()
                }
            }
        ]
    }

    DialogFrame {
        id: choice
        objectName: "choice"
        property var project: ({})
        readonly property string projectLine: choice.project && choice.project.line ? choice.project.line : ""
        readonly property var upgradeList: choice.project && choice.project.upgradeTo ? choice.project.upgradeTo : []
        readonly property var lineInfo: projectLine !== "" ? view.lineRow(projectLine) : null
        frameWidth: 540
        title: projectLine !== "" ? qsTr("%1 needs QuorEngine %2").arg(choice.project.name).arg(projectLine)
                                  : qsTr("Install QuorEngine to open %1").arg(choice.project && choice.project.name ? choice.project.name : "")

        NoteText {
            objectName: "choiceBody"
            width: choice.availableWidth
            text: {
                if (choice.projectLine === "")
                    return qsTr("Install a version on the Versions page.")
                const parts = []
                if (choice.lineInfo !== null && choice.lineInfo.available === true)
                    parts.push(qsTr("It was made with QuorEngine %1, which is not installed. Install it to open the project as it is.").arg(choice.projectLine))
                else
                    parts.push(qsTr("It was made with QuorEngine %1, which is not offered for this computer.").arg(choice.projectLine))
                if (choice.upgradeList.length > 0)
                    parts.push(qsTr("Or upgrade it to QuorEngine %1, which is installed. QuorLaunch keeps a backup copy first.").arg(choice.upgradeList[0]))
                return parts.join("\n\n")
            }
            size: 15
            wrapMode: Text.WordWrap
        }
        buttons: [
            Btn {
                objectName: "choiceInstall"
                primary: true
                visible: choice.lineInfo !== null && choice.lineInfo.available === true && choice.lineInfo.queued !== true
                text: qsTr("Install %1").arg(choice.projectLine)
                onClicked: {
                    Engine.install(choice.projectLine)
                    choice.close()
                }
            },
            Btn {
                objectName: "choiceUpgrade"
                visible: choice.upgradeList.length > 0
                text: choice.upgradeList.length > 0 ? qsTr("Upgrade to %1").arg(choice.upgradeList[0]) : ""
                onClicked: {
                    upgrade.project = choice.project
                    upgrade.line = choice.upgradeList[0]
                    choice.close()
                    upgrade.open()
                }
            }
        ]
    }
}
