import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QuorLaunch

// The frame of the engine hub's dialogs: modal, centred in its view, of a fixed width, with a
// title and a footer row whose buttons sit at the right. It closes on Escape or a press outside.
Dialog {
    id: frame
    // The footer's buttons, primary first; a quiet "Cancel" that closes the dialog follows them.
    default property alias body: bodyHolder.data
    property alias buttons: buttonRow.data
    property bool showCancel: true
    property real frameWidth: 540

    modal: true
    width: frameWidth
    anchors.centerIn: parent
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    padding: 20
    topPadding: 0

    background: Rectangle {
        color: Theme.surface
        border.color: Theme.line
    }
    header: Text {
        objectName: "dialogTitle"
        padding: 20
        bottomPadding: 8
        text: frame.title
        textFormat: Text.PlainText
        elide: Text.ElideRight
        font.family: Theme.display
        font.bold: true
        font.pixelSize: 22
        color: Theme.ink
    }
    contentItem: Item {
        id: bodyHolder
        implicitHeight: childrenRect.height
    }
    footer: Item {
        implicitHeight: buttonRow.implicitHeight + 26
        RowLayout {
            anchors.fill: parent
            anchors.margins: 18
            anchors.topMargin: 8
            spacing: 8
            Item { Layout.fillWidth: true }
            Row {
                id: buttonRow
                spacing: 8
            }
            Btn {
                objectName: "dialogCancel"
                visible: frame.showCancel
                quiet: true
                text: qsTr("Cancel")
                onClicked: frame.close()
            }
        }
    }
}
