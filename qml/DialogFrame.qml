pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QuorLaunch

// The frame of the interface's dialogs: modal, centred in its parent, with the surface
// background, a title and a footer. By default it is of a fixed width with a footer row whose
// buttons sit at the right, primary first and a quiet "Cancel" last, and it closes on Escape or a
// press outside. A confirmation sets standardButtons instead: its footer is then the style's
// button box, and with frameWidth below 0 it takes its width from its body.
Dialog {
    id: frame
    default property alias body: bodyHolder.data
    // The footer row's buttons, primary first.
    property alias buttons: buttonRow.data
    property bool showCancel: true
    property real frameWidth: 540
    // The title's object name, its space below and its elision.
    property string titleName: "dialogTitle"
    property real titleBottomPadding: 8
    property int titleElide: Text.ElideRight
    readonly property bool standardFooter: standardButtons !== Dialog.NoButton

    modal: true
    // Without a width of its own (undefined resets it) the frame takes the style's measure.
    width: frameWidth >= 0 ? frameWidth : undefined
    anchors.centerIn: parent
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    padding: 20
    topPadding: 0

    background: Rectangle {
        color: Theme.surface
        border.color: Theme.line
    }
    header: TitleText {
        objectName: frame.titleName
        padding: 20
        bottomPadding: frame.titleBottomPadding
        text: frame.title
        elide: frame.titleElide
        size: 22
        weight: Font.Bold
    }
    contentItem: bodyFrame
    footer: standardFooter ? boxFooter : rowFooter

    // A wrapped body is as wide as the frame makes it; a body of a fixed width sizes the frame.
    readonly property Item bodyFrame: Item {
        implicitWidth: frame.frameWidth >= 0 ? 0 : bodyHolder.childrenRect.width
        implicitHeight: bodyHolder.childrenRect.height
        Item {
            id: bodyHolder
            anchors.fill: parent
        }
    }
    readonly property Item boxFooter: DialogButtonBox {
        visible: count > 0
    }
    readonly property Item rowFooter: Item {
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
