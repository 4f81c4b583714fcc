import QtQuick
import QuorLaunch

// Stand-in for the learn view of the engine page until it lands.
Item {
    objectName: "learnView"

    Text {
        x: Theme.gutter
        text: qsTr("News and documentation show here.")
        textFormat: Text.PlainText
        color: Theme.muted
        font.family: Theme.body
        font.pixelSize: 15
    }
}
