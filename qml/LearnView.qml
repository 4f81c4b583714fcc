pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QuorLaunch

// News, documentation links and release notes from the engine web site, shown from the copy
// saved on the last visit while the site cannot be reached.
Item {
    id: view
    objectName: "learnView"


    component Heading: NoteText {
        font.bold: true
        size: 13
    }

    onVisibleChanged: if (visible) Learn.refresh()
    Component.onCompleted: if (visible) Learn.refresh()

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        BodyText {
            objectName: "offlineBanner"
            visible: Learn.offline && (Learn.news || []).length > 0
            Layout.fillWidth: true
            Layout.leftMargin: Theme.gutter
            Layout.rightMargin: Theme.gutter
            Layout.bottomMargin: 10
            text: qsTr("%1 could not be reached, so this is what QuorLaunch saved on your last visit.").arg(BuildSettings.siteName)
            size: 13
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
            hint: qsTr("News, guides and release notes come from %1. Check your connection.").arg(BuildSettings.siteName)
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
                                NewsPicture {
                                    anchors.fill: parent
                                    url: item.modelData.image || ""
                                }
                            }
                            ColumnLayout {
                                Layout.fillWidth: true
                                Layout.alignment: Qt.AlignVCenter
                                spacing: 4
                                NoteText {
                                    text: item.modelData.date || ""
                                    size: 12
                                }
                                TitleText {
                                    Layout.fillWidth: true
                                    text: item.modelData.title || ""
                                    weight: Font.Bold
                                    size: 19
                                    elide: Text.ElideRight
                                    maximumLineCount: 1
                                }
                                NoteText {
                                    Layout.fillWidth: true
                                    text: item.modelData.summary || ""
                                    size: 14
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
                            // 8 above and below the two lines: the row is as tall as its text.
                            topPadding: 8
                            bottomPadding: 8
                            Accessible.name: modelData.title || ""
                            background: Rectangle {
                                radius: 3
                                color: doc.hovered ? Theme.surface : "transparent"
                                border.width: 1
                                border.color: doc.visualFocus ? Theme.ink : "transparent"
                            }
                            contentItem: Column {
                                spacing: 1
                                BodyText {
                                    leftPadding: 8
                                    text: doc.modelData.title || ""
                                    font.bold: true
                                    size: 14
                                }
                                NoteText {
                                    width: parent.width
                                    leftPadding: 8
                                    rightPadding: 8
                                    text: doc.modelData.summary || ""
                                    size: 12
                                    wrapMode: Text.WordWrap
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
                                BodyText {
                                    leftPadding: 8
                                    text: rel.modelData.version || ""
                                    font.bold: true
                                    size: 14
                                }
                                NoteText {
                                    Layout.fillWidth: true
                                    text: rel.modelData.title || ""
                                    size: 13
                                    elide: Text.ElideRight
                                }
                                NoteText {
                                    rightPadding: 8
                                    text: rel.modelData.date || ""
                                    size: 12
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

    // A news item's picture, or the engine's name while there is none.
    component NewsPicture: Item {
        id: newsPicture
        property string url
        Image {
            id: picture
            anchors.fill: parent
            fillMode: Image.PreserveAspectCrop
            asynchronous: true
            sourceSize.width: 400
            source: Pictures.remote(newsPicture.url)
        }
        TitleText {
            anchors.centerIn: parent
            visible: picture.status !== Image.Ready
            text: "QuorEngine"
            size: 20
            color: Theme.muted
        }
    }
}
