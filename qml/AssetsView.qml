import QtQuick
import QuorLaunch

// Stand-in for the assets view of the engine page until it lands.
Item {
    objectName: "assetsView"

    Text {
        x: Theme.gutter
        text: qsTr("Asset packs show here.")
        textFormat: Text.PlainText
        color: Theme.muted
        font.family: Theme.body
        font.pixelSize: 15
    }
}
