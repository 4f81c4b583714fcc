import QtQuick
import QuorLaunch

// Stand-in for the store page until it lands: the page's place in the window and its signals.
Item {
    id: page
    objectName: "storePage"

    signal goToLibrary()
    signal goToSubscription()

    Text {
        anchors.centerIn: parent
        text: qsTr("The store opens here.")
        textFormat: Text.PlainText
        color: Theme.muted
        font.family: Theme.body
        font.pixelSize: 16
    }
}
