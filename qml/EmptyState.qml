pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import QuorLaunch

// The empty state of a view: a title, a hint and an optional button between two spacers, `gap`
// apart (the button `buttonGap` below the hint). While the view's object loads the title shows
// the loading text and the rest hides. The button is quiet unless `primaryButton`.
ColumnLayout {
    id: root
    property string title
    property string loadingTitle
    property bool loading: false
    property string hint
    property real hintWidth: -1
    property bool hintWraps: true
    property string buttonText
    property bool primaryButton: false
    property real gap: 5
    property real buttonGap: gap
    // The object names of the three items, for views whose tests name them.
    property string titleName: "emptyTitle"
    property string hintName: "emptyHint"
    property string buttonName: "emptyButton"
    signal buttonClicked()
    spacing: 0

    Item { Layout.fillHeight: true }
    TitleText {
        objectName: root.titleName
        Layout.fillWidth: true
        text: root.loading ? root.loadingTitle : root.title
        size: 32
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
    }
    NoteText {
        objectName: root.hintName
        visible: !root.loading && root.hint !== ""
        Layout.alignment: Qt.AlignHCenter
        Layout.topMargin: root.gap
        Layout.fillWidth: root.hintWidth < 0
        Layout.maximumWidth: root.hintWidth < 0 ? Infinity : root.hintWidth
        Layout.preferredWidth: root.hintWidth < 0 ? -1 : root.hintWidth
        text: root.hint
        size: 16
        horizontalAlignment: Text.AlignHCenter
        wrapMode: root.hintWraps ? Text.WordWrap : Text.NoWrap
    }
    Btn {
        objectName: root.buttonName
        visible: !root.loading && root.buttonText !== ""
        Layout.alignment: Qt.AlignHCenter
        Layout.topMargin: root.buttonGap
        primary: root.primaryButton
        quiet: !root.primaryButton
        text: root.buttonText
        onClicked: root.buttonClicked()
    }
    Item { Layout.fillHeight: true }
}
