import QtQuick
import QuorLaunch

// Stand-in for the sign-in page until it lands: the program's name, the sign-in state and the
// one button, over a backdrop of chunk-map cells.
Item {
    id: page
    objectName: "signInPage"

    ChunkMap {
        anchors.fill: parent
        opacity: 0.35
        cellSize: 18
        gap: 4
        pendingColor: Theme.pending
        reusedColor: Theme.marigold
        fetchedColor: Theme.teal
        states: {
            const cells = Math.max(1, Math.floor((width + 4) / 22) * Math.floor((height + 4) / 22))
            const bytes = new Uint8Array(Math.min(cells, 20000))
            for (let i = 0; i < bytes.length; ++i)
                bytes[i] = (i * 7919) % 11 === 0 ? 2 : ((i * 104729) % 5 === 0 ? 1 : 0)
            return bytes.buffer
        }
    }

    Rectangle {
        anchors.centerIn: parent
        width: 380
        height: card.implicitHeight + 56
        radius: 6
        color: Theme.surface
        border.color: Theme.line

        Column {
            id: card
            anchors.centerIn: parent
            spacing: 14

            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: "QuorLaunch"
                textFormat: Text.PlainText
                color: Theme.ink
                font.family: Theme.display
                font.pixelSize: 36
                font.weight: Font.ExtraBold
            }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: App.authState === 1 ? qsTr("Finish signing in in your browser.")
                                          : qsTr("Sign in to see your games.")
                textFormat: Text.PlainText
                color: Theme.muted
                font.family: Theme.body
                font.pixelSize: 15
            }
            Btn {
                objectName: "signInButton"
                anchors.horizontalCenter: parent.horizontalCenter
                primary: App.authState !== 1
                text: App.authState === 1 ? qsTr("Cancel") : qsTr("Sign in")
                onClicked: App.authState === 1 ? App.cancelSignIn() : App.signIn()
            }
        }
    }
}
