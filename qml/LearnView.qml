import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QuorLaunch

// News, documentation links and release notes from the engine web site, shown from the copy
// saved on the last visit while the site cannot be reached.
Item {
    id: view
    objectName: "learnView"

    property string siteName: "quorengine.com"

    component Heading: Text {
        textFormat: Text.PlainText
        font.family: Theme.body
        font.bold: true
        font.pixelSize: 13
        color: Theme.muted
    }

    onVisibleChanged: if (visible) Learn.refresh()
    Component.onCompleted: if (visible) Learn.refresh()

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Text {
            objectName: "offlineBanner"
            visible: Learn.offline && (Learn.news || []).length > 0
            Layout.fillWidth: true
            Layout.leftMargin: Theme.gutter
            Layout.rightMargin: Theme.gutter
            Layout.bottomMargin: 10
            text: qsTr("%1 could not be reached, so this is what QuorLaunch saved on your last visit.").arg(view.siteName)
            textFormat: Text.PlainText
            font.family: Theme.body
            font.pixelSize: 13
            color: Theme.teal
            wrapMode: Text.WordWrap
        }

        EmptyState {
            objectName: "learnEmpty"
            visible: (Learn.news || []).length === 0 && (Learn.docs || []).length === 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            loading: Learn.loading
            loadingTitle: qsTr("Loading")
            title: qsTr("Nothing to show yet")
            hint: qsTr("News, guides and release notes come from %1. Check your connection.").arg(view.siteName)
            buttonText: qsTr("Try again")
            onButtonClicked: Learn.refresh()
        }

        RowLayout {
            objectName: "learnBody"
            visible: (Learn.news || []).length > 0 || (Learn.docs || []).length > 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.leftMargin: Theme.gutter
            Layout.rightMargin: Theme.gutter
            spacing: 28

            ColumnLayout {
                Layout.fillWidth: true
                Layout.fillHeight: true
                spacing: 8
                Heading { text: qsTr("News") }
                ListView {
                    id: newsList
                    objectName: "newsList"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    clip: true
                    spacing: 10
                    boundsBehavior: Flickable.StopAtBounds
                    model: Learn.news
                    delegate: AbstractButton {
                        id: item
                        required property var modelData
                        objectName: "newsRow"
                        width: ListView.view.width
                        height: 124
                        enabled: (modelData.url || "") !== ""
                        hoverEnabled: enabled
                        Accessible.name: modelData.title || ""
                        background: Rectangle {
                            radius: 4
                            color: item.hovered ? Theme.surface : "transparent"
                            border.width: 1
                            border.color: item.visualFocus ? Theme.ink : "transparent"
                        }
                        contentItem: RowLayout {
                            spacing: 16
                            Rectangle {
                                Layout.leftMargin: 6
                                Layout.alignment: Qt.AlignVCenter
                                width: 200
                                height: 112
                                radius: 4
                                color: Theme.raised
                                clip: true
                                Image {
                                    id: picture
                                    anchors.fill: parent
                                    fillMode: Image.PreserveAspectCrop
                                    asynchronous: true
                                    sourceSize.width: 400
                                    source: String(item.modelData.image || "").startsWith("https://") ? item.modelData.image : ""
                                }
                                Text {
                                    anchors.centerIn: parent
                                    visible: picture.status !== Image.Ready
                                    text: "QuorEngine"
                                    textFormat: Text.PlainText
                                    font.family: Theme.display
                                    font.weight: Font.ExtraBold
                                    font.pixelSize: 20
                                    color: Theme.muted
                                }
                            }
                            ColumnLayout {
                                Layout.fillWidth: true
                                Layout.alignment: Qt.AlignVCenter
                                spacing: 4
                                Text {
                                    text: item.modelData.date || ""
                                    textFormat: Text.PlainText
                                    font.family: Theme.body
                                    font.pixelSize: 12
                                    color: Theme.muted
                                }
                                Text {
                                    Layout.fillWidth: true
                                    text: item.modelData.title || ""
                                    textFormat: Text.PlainText
                                    font.family: Theme.display
                                    font.bold: true
                                    font.pixelSize: 19
                                    color: Theme.ink
                                    elide: Text.ElideRight
                                    maximumLineCount: 1
                                }
                                Text {
                                    Layout.fillWidth: true
                                    text: item.modelData.summary || ""
                                    textFormat: Text.PlainText
                                    font.family: Theme.body
                                    font.pixelSize: 14
                                    color: Theme.muted
                                    wrapMode: Text.WordWrap
                                    maximumLineCount: 3
                                    elide: Text.ElideRight
                                }
                            }
                        }
                        onClicked: Learn.open(modelData.url)
                    }
                }
            }

            Flickable {
                id: side
                objectName: "learnSide"
                Layout.preferredWidth: 380
                Layout.maximumWidth: 380
                Layout.fillHeight: true
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                contentWidth: width
                contentHeight: sideColumn.height

                Column {
                    id: sideColumn
                    width: side.width
                    spacing: 4

                    Heading { text: qsTr("Documentation") }
                    Repeater {
                        model: Learn.docs
                        delegate: AbstractButton {
                            id: doc
                            required property var modelData
                            objectName: "docRow"
                            width: sideColumn.width
                            height: docText.implicitHeight + 16
                            Accessible.name: modelData.title || ""
                            background: Rectangle {
                                radius: 3
                                color: doc.hovered ? Theme.surface : "transparent"
                                border.width: 1
                                border.color: doc.visualFocus ? Theme.ink : "transparent"
                            }
                            contentItem: Item {
                                Column {
                                    id: docText
                                    anchors.verticalCenter: parent.verticalCenter
                                    width: parent.width
                                    spacing: 1
                                    Text {
                                        leftPadding: 8
                                        text: doc.modelData.title || ""
                                        textFormat: Text.PlainText
                                        font.family: Theme.body
                                        font.bold: true
                                        font.pixelSize: 14
                                        color: Theme.ink
                                    }
                                    Text {
                                        width: parent.width
                                        leftPadding: 8
                                        rightPadding: 8
                                        text: doc.modelData.summary || ""
                                        textFormat: Text.PlainText
                                        font.family: Theme.body
                                        font.pixelSize: 12
                                        color: Theme.muted
                                        wrapMode: Text.WordWrap
                                    }
                                }
                            }
                            onClicked: Learn.open(modelData.url)
                        }
                    }

                    Item { width: 1; height: 18 - sideColumn.spacing }
                    Heading { text: qsTr("Release notes") }
                    Repeater {
                        model: Learn.releases
                        delegate: AbstractButton {
                            id: rel
                            required property var modelData
                            objectName: "releaseRow"
                            width: sideColumn.width
                            height: 42
                            Accessible.name: qsTr("QuorEngine %1 release notes").arg(modelData.version || "")
                            background: Rectangle {
                                radius: 3
                                color: rel.hovered ? Theme.surface : "transparent"
                                border.width: 1
                                border.color: rel.visualFocus ? Theme.ink : "transparent"
                            }
                            contentItem: RowLayout {
                                spacing: 10
                                Text {
                                    leftPadding: 8
                                    text: rel.modelData.version || ""
                                    textFormat: Text.PlainText
                                    font.family: Theme.body
                                    font.bold: true
                                    font.pixelSize: 14
                                    color: Theme.ink
                                }
                                Text {
                                    Layout.fillWidth: true
                                    text: rel.modelData.title || ""
                                    textFormat: Text.PlainText
                                    font.family: Theme.body
                                    font.pixelSize: 13
                                    color: Theme.muted
                                    elide: Text.ElideRight
                                }
                                Text {
                                    rightPadding: 8
                                    text: rel.modelData.date || ""
                                    textFormat: Text.PlainText
                                    font.family: Theme.body
                                    font.pixelSize: 12
                                    color: Theme.muted
                                }
                            }
                            onClicked: Learn.open(modelData.url || "")
                        }
                    }
                    Item { width: 1; height: 16 }
                }
            }
        }
    }
}
