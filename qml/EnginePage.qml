import QtQuick
import QuorLaunch

// Stand-in for the engine page until it lands: the view pills and the five views. The window
// owns `view`; the page only asks for a view through viewRequested.
Item {
    id: page
    objectName: "enginePage"

    property string view: "versions"
    signal viewRequested(string view)

    readonly property var pills: [
        { key: "projects", label: qsTr("Projects") },
        { key: "samples", label: qsTr("Samples") },
        { key: "assets", label: qsTr("Assets") },
        { key: "versions", label: qsTr("Versions") },
        { key: "learn", label: qsTr("Learn") }
    ]

    Row {
        id: pillRow
        x: Theme.gutter
        y: 16
        spacing: 8
        Repeater {
            model: page.pills
            Btn {
                objectName: "pill_" + modelData.key
                text: modelData.label
                quiet: page.view !== modelData.key
                font.bold: page.view === modelData.key
                onClicked: page.viewRequested(modelData.key)
            }
        }
    }

    Item {
        anchors.top: pillRow.bottom
        anchors.topMargin: 16
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom

        ProjectsView { anchors.fill: parent; visible: page.view === "projects" }
        SamplesView { anchors.fill: parent; visible: page.view === "samples" }
        AssetsView { anchors.fill: parent; visible: page.view === "assets" }
        LearnView { anchors.fill: parent; visible: page.view === "learn" }
        Text {
            objectName: "versionsView"
            visible: page.view === "versions"
            x: Theme.gutter
            text: qsTr("QuorEngine versions show here.")
            textFormat: Text.PlainText
            color: Theme.muted
            font.family: Theme.body
            font.pixelSize: 15
        }
    }
}
