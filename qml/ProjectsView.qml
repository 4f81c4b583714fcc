import QtQuick
import QuorLaunch

// Stand-in for the projects view of the engine page until it lands.
Item {
    objectName: "projectsView"

    Text {
        x: Theme.gutter
        text: qsTr("Your QuorEngine projects show here.")
        textFormat: Text.PlainText
        color: Theme.muted
        font.family: Theme.body
        font.pixelSize: 15
    }
}
