import QtQuick
import QuorLaunch

// Stand-in for the downloads page until it lands: the active job's chunk map and title.
Item {
    id: page
    objectName: "downloadsPage"

    Column {
        anchors.fill: parent
        anchors.margins: Theme.gutter
        spacing: 12

        Text {
            text: App.active.title !== undefined ? App.active.title : qsTr("Nothing is downloading.")
            textFormat: Text.PlainText
            color: Theme.ink
            font.family: Theme.display
            font.pixelSize: 28
            font.weight: Font.ExtraBold
        }
        ChunkMap {
            width: parent.width
            height: 160
            states: App.activeChunks
            cellSize: 10
            pendingColor: Theme.pending
            reusedColor: Theme.marigold
            fetchedColor: Theme.teal
        }
    }
}
