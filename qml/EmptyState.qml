import QtQuick
import QtQuick.Layouts
import QuorLaunch

// The empty state of a view: a title, a hint and an optional quiet button between two
// spacers. While the view's object loads the title shows the loading text and the rest hides.
ColumnLayout {
    id: root
    property string title
    property string loadingTitle
    property bool loading: false
    property string hint
    property real hintWidth: -1
    property string buttonText
    signal buttonClicked()
    spacing: 5

    Item { Layout.fillHeight: true }
    Text {
        objectName: "emptyTitle"
        Layout.fillWidth: true
        text: root.loading ? root.loadingTitle : root.title
        textFormat: Text.PlainText
        font.family: Theme.display
        font.weight: Font.ExtraBold
        font.pixelSize: 32
        color: Theme.ink
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
    }
    Text {
        objectName: "emptyHint"
        visible: !root.loading && root.hint !== ""
        Layout.alignment: Qt.AlignHCenter
        Layout.fillWidth: root.hintWidth < 0
        Layout.maximumWidth: root.hintWidth < 0 ? Number.POSITIVE_INFINITY : root.hintWidth
        Layout.preferredWidth: root.hintWidth < 0 ? -1 : root.hintWidth
        text: root.hint
        textFormat: Text.PlainText
        font.family: Theme.body
        font.pixelSize: 16
        color: Theme.muted
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
    }
    Btn {
        objectName: "emptyButton"
        visible: !root.loading && root.buttonText !== ""
        Layout.alignment: Qt.AlignHCenter
        quiet: true
        text: root.buttonText
        onClicked: root.buttonClicked()
    }
    Item { Layout.fillHeight: true }
}
