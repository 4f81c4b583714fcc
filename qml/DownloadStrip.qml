pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import QuorLaunch

// The band along the bottom of the window while a download runs: its title, chunk map and a
// one-line status. A click anywhere on it asks the window for the Downloads page.
Rectangle {
    id: strip

    signal opened()

    readonly property var job: App.active
    readonly property bool hasJob: job !== undefined && job !== null && job.appId !== undefined
    readonly property string statusText: {
        const state = hasJob ? job.state : undefined
        if (state === "Downloading") {
            const speed = App.formatBytes(job.speed !== undefined ? job.speed : 0) + "/s"
            const left = App.formatDuration(job.eta !== undefined ? job.eta : -1)
            return left.length > 0 ? speed + "   " + qsTr("%1 left").arg(left) : speed
        }
        if (state === "Assembling")
            return qsTr("Building files")
        if (state === "Verifying")
            return qsTr("Checking files")
        if (state === "Committing")
            return qsTr("Finishing")
        return qsTr("Starting")
    }

    implicitHeight: hasJob ? 48 : 0
    visible: hasJob
    color: Theme.surface

    Rectangle {
        anchors.top: parent.top
        width: parent.width
        height: 1
        color: Theme.line
    }

    MouseArea {
        objectName: "stripArea"
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: strip.opened()
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: Theme.gutter
        anchors.rightMargin: Theme.gutter
        spacing: 16

        BodyText {
            objectName: "stripTitle"
            Layout.maximumWidth: 220
            text: strip.hasJob && strip.job.title !== undefined ? strip.job.title : ""
            font.bold: true
            size: 14
            elide: Text.ElideRight
        }
        ChunkMap {
            objectName: "stripChunks"
            Layout.fillWidth: true
            Layout.preferredHeight: 22
            states: App.activeChunks
            cellSize: 6
            fill: true
            gap: 2
            pendingColor: Theme.pending
            reusedColor: Theme.marigold
            fetchedColor: Theme.teal
        }
        NoteText {
            objectName: "stripStatus"
            text: strip.statusText
            size: 13
        }
    }
}
