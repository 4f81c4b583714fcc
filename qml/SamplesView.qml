import QtQuick
import QuorLaunch

// Stand-in for the samples view of the engine page until it lands.
Item {
    objectName: "samplesView"

    Text {
        x: Theme.gutter
        text: qsTr("Sample projects show here.")
        textFormat: Text.PlainText
        color: Theme.muted
        font.family: Theme.body
        font.pixelSize: 15
    }
}
