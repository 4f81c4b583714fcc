pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import QuorLaunch

// What the window shows while nobody is signed in: a library waiting to fill behind one card
// that starts the browser sign-in or cancels it. Failures arrive in the window's notice bar.
Item {
    id: root
    objectName: "signInPage"

    readonly property bool signingIn: App.authState === 1

    // One byte per backdrop cell, row by row; a cell is lit when the top five bits of its
    // index's multiplicative hash are zero, about one in 32, always the first.
    function backdropStates(pageWidth, pageHeight) {
        const columns = Math.floor((pageWidth + 6) / 24)
        const rows = Math.floor((pageHeight + 6) / 24)
        const count = Math.max(0, columns * rows)
        const bytes = new Uint8Array(count)
        for (let i = 0; i < count; ++i) {
            // Math.imul keeps the product in 32 bits; ">>> 0" reads it unsigned.
            const h = Math.imul(i, 2654435761) >>> 0
            bytes[i] = (h >>> 27) === 0 ? 1 : 0
        }
        return bytes.buffer
    }

    ChunkMap {
        id: backdrop
        objectName: "signInBackdrop"
        anchors.fill: parent
        states: root.backdropStates(root.width, root.height)
        cellSize: 18
        gap: 6
        pendingColor: Theme.surface
        reusedColor: Theme.marigold
        fetchedColor: Theme.marigold
    }

    Rectangle {
        id: card
        objectName: "signInCard"
        anchors.centerIn: parent
        width: 420
        height: column.implicitHeight + 72
        color: Theme.base
        border.color: Theme.line
        border.width: 1

        ColumnLayout {
            id: column
            anchors.centerIn: parent
            width: card.width - 72
            spacing: 16

            TitleText {
                objectName: "signInName"
                Layout.fillWidth: true
                text: "QuorLaunch"
                size: 40
            }

            NoteText {
                objectName: "signInText"
                Layout.fillWidth: true
                text: root.signingIn
                      ? qsTr("Finish signing in in your browser. This window updates by itself.")
                      : qsTr("Sign in with your Quorware Account to see your games.")
                size: 16
                wrapMode: Text.WordWrap
                lineHeight: 1.25
            }

            Btn {
                objectName: "signInButton"
                Layout.topMargin: 8
                Layout.alignment: Qt.AlignLeft
                primary: !root.signingIn
                text: root.signingIn ? qsTr("Cancel") : qsTr("Sign in")
                onClicked: {
                    if (root.signingIn)
                        App.cancelSignIn()
                    else
                        App.signIn()
                }
            }
        }
    }
}
