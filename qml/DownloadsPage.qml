pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QuorLaunch

// The download queue: the running job with its chunk map and readout on top, every other entry
// below it. Every control calls App; the queue itself changes only there.
Item {
    id: root
    objectName: "downloadsPage"

    readonly property var job: App.active
    readonly property bool hasJob: job !== undefined && job !== null && job.appId !== undefined

    // The rows of the list. Rebuilt only when the queue or the running entry changes, never at a
    // progress tick, so the list keeps its scroll position and the focused row its focus.
    property var listed: []
    property string listedRunning: ""

    function runningKey() {
        return hasJob ? String(job.appId) + "@" + String(job.slot) : ""
    }

    function rebuildListed() {
        const rows = []
        const queue = App.queue
        for (let i = 0; i < queue.length; ++i) {
            const entry = queue[i]
            if (hasJob && entry.appId === job.appId && entry.slot === job.slot)
                continue
            rows.push(entry)
        }
        listedRunning = runningKey()
        listed = rows
    }

    function headline(j) {
        switch (j ? j.state : undefined) {
        case "Downloading":
            return j.kind === 1 ? qsTr("Updating") : j.kind === 2 ? qsTr("Repairing")
                                                                 : qsTr("Downloading")
        case "Assembling":
            return qsTr("Building files")
        case "Verifying":
            return qsTr("Checking files")
        case "Committing":
            return qsTr("Finishing")
        default:
            return qsTr("Starting")
        }
    }

    function number(value) {
        return value === undefined || value === null ? 0 : value
    }

    // Before the job has planned it knows no total: "3.1 GB", never "3.1 GB of 0 bytes".
    function amount(done, total) {
        return total > 0 ? qsTr("%1 of %2").arg(App.formatBytes(done)).arg(App.formatBytes(total))
                         : App.formatBytes(done)
    }

    function readout(j) {
        if (!j)
            return ""
        if (j.state === "Downloading") {
            const parts = [amount(number(j.downloaded), number(j.downloadTotal)),
                           qsTr("%1/s").arg(App.formatBytes(number(j.speed)))]
            const left = App.formatDuration(j.eta === undefined ? -1 : j.eta)
            if (left !== "")
                parts.push(qsTr("%1 left").arg(left))
            return parts.join("     ")
        }
        if (j.state === "Assembling" || j.state === "Verifying") {
            if (number(j.writeTotal) > 0)
                return qsTr("%1 of %2     disk %3/s").arg(App.formatBytes(number(j.written)))
                    .arg(App.formatBytes(number(j.writeTotal)))
                    .arg(App.formatBytes(number(j.writeSpeed)))
            return qsTr("%1     disk %2/s").arg(App.formatBytes(number(j.written)))
                .arg(App.formatBytes(number(j.writeSpeed)))
        }
        return ""
    }

    readonly property var legend: {
        const reused = number(job ? job.chunksReused : 0)
        const fetched = number(job ? job.chunksFetched : 0)
        const total = number(job ? job.chunksTotal : 0)
        return [
            { swatch: Theme.marigold, value: reused, label: qsTr("already on your disk") },
            { swatch: Theme.teal, value: fetched, label: qsTr("downloaded") },
            { swatch: Theme.pending, value: total - reused - fetched, label: qsTr("to go") }
        ]
    }

    Component.onCompleted: rebuildListed()

    Connections {
        target: App
        function onQueueChanged() { root.rebuildListed() }
        function onActiveChanged() {
            if (root.runningKey() !== root.listedRunning)
                root.rebuildListed()
        }
    }

    ColumnLayout {
        objectName: "downloadsEmpty"
        anchors.centerIn: parent
        spacing: 8
        visible: App.queue.length === 0

        TitleText {
            Layout.alignment: Qt.AlignHCenter
            text: qsTr("Nothing is downloading")
            size: 32
        }
        NoteText {
            Layout.alignment: Qt.AlignHCenter
            text: qsTr("Installs and updates appear here.")
            size: 16
        }
    }

    ColumnLayout {
        objectName: "downloadsContent"
        anchors.fill: parent
        anchors.leftMargin: Theme.gutter
        anchors.rightMargin: Theme.gutter
        anchors.bottomMargin: Theme.gutter
        spacing: 20
        visible: App.queue.length > 0

        ColumnLayout {
            objectName: "jobPanel"
            visible: root.hasJob
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 10

            RowLayout {
                Layout.fillWidth: true
                spacing: 16

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 0
                    NoteText {
                        objectName: "jobHeadline"
                        text: root.headline(root.job)
                        size: 14
                    }
                    TitleText {
                        objectName: "jobTitle"
                        Layout.fillWidth: true
                        text: root.hasJob && root.job.title !== undefined ? root.job.title : ""
                        size: 40
                        elide: Text.ElideRight
                    }
                }
                Btn {
                    objectName: "jobPause"
                    text: qsTr("Pause")
                    enabled: root.hasJob && root.job.state === "Downloading"
                    onClicked: App.pause(root.job.appId, root.job.slot)
                }
                Btn {
                    objectName: "jobCancel"
                    quiet: true
                    text: qsTr("Cancel")
                    enabled: root.hasJob && root.job.state !== "Committing"
                    onClicked: App.cancel(root.job.appId, root.job.slot)
                }
            }

            ChunkMap {
                objectName: "jobChunks"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumHeight: 120
                states: App.activeChunks
                cellSize: 8
                gap: 3
                fill: true
                pendingColor: Theme.pending
                reusedColor: Theme.marigold
                fetchedColor: Theme.teal
                Accessible.role: Accessible.ProgressBar
                Accessible.name: qsTr("%1 of %2 pieces ready")
                    .arg(root.legend[0].value + root.legend[1].value)
                    .arg(root.number(root.job ? root.job.chunksTotal : 0))
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 28

                // Three fixed entries that follow the legend: a model that changed at every
                // progress tick would rebuild them inside the layout twice a second.
                Repeater {
                    model: 3
                    delegate: Row {
                        id: legendItem
                        required property int index
                        readonly property var entry: root.legend[index]
                        spacing: 7
                        Rectangle {
                            anchors.verticalCenter: parent.verticalCenter
                            width: 12
                            height: 12
                            color: legendItem.entry.swatch
                        }
                        NoteText {
                            objectName: "legendEntry"
                            text: legendItem.entry.value + " " + legendItem.entry.label
                            size: 14
                        }
                    }
                }
                Item { Layout.fillWidth: true }
                BodyText {
                    objectName: "jobReadout"
                    text: root.readout(root.job)
                    size: 14
                }
            }
        }

        ListView {
            id: queueList
            objectName: "queueList"
            Layout.fillWidth: true
            Layout.fillHeight: !root.hasJob
            Layout.preferredHeight: root.hasJob ? Math.min(contentHeight, 180) : -1
            visible: count > 0
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            spacing: 2
            model: root.listed

            delegate: Rectangle {
                id: row
                objectName: "queueRow"
                required property var modelData
                required property int index
                readonly property int status: modelData.status === undefined ? 0 : modelData.status
                readonly property bool atHead: App.queue.length > 0
                    && App.queue[0].appId === modelData.appId && App.queue[0].slot === modelData.slot

                width: ListView.view.width
                height: 56
                color: Theme.surface

                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 14
                    anchors.rightMargin: 8
                    spacing: 8

                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 1
                        BodyText {
                            objectName: "rowTitle"
                            Layout.fillWidth: true
                            text: row.modelData.title === undefined ? "" : row.modelData.title
                            font.bold: true
                            size: 15
                            elide: Text.ElideRight
                        }
                        BodyText {
                            objectName: "rowStatus"
                            Layout.fillWidth: true
                            text: row.status === 3 ? (row.modelData.error === undefined ? ""
                                                                                       : row.modelData.error)
                                : row.status === 2 ? qsTr("Paused")
                                : row.status === 1 ? qsTr("Starting") : qsTr("Waiting")
                            color: row.status === 3 ? Theme.danger : Theme.muted
                            size: 13
                            elide: Text.ElideRight
                        }
                    }
                    Btn {
                        objectName: "rowResume"
                        visible: row.status === 2 || row.status === 3
                        text: row.status === 3 ? qsTr("Retry") : qsTr("Resume")
                        onClicked: App.resume(row.modelData.appId, row.modelData.slot)
                    }
                    Btn {
                        objectName: "rowMoveUp"
                        quiet: true
                        visible: !row.atHead
                        text: qsTr("Move up")
                        onClicked: App.moveInQueue(row.modelData.appId, -1, row.modelData.slot)
                    }
                    Btn {
                        objectName: "rowRemove"
                        quiet: true
                        text: qsTr("Remove")
                        onClicked: App.cancel(row.modelData.appId, row.modelData.slot)
                    }
                }
            }
        }
    }
}
