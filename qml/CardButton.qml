pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QuorLaunch

// One card of a card grid: a 16:9 tile with a picture (or a fallback text) and the card's texts
// below it. The picture loads only from addresses the back end already passed as links.
Button {
    id: card
    property bool selected: false
    property string image: ""
    property int imageSourceWidth: 0
    property bool imageCache: true
    property string fallback: ""
    property bool hoverOutline: true
    property bool allowLocalImage: false
    // The fallback text's size (a project's two letters, a sample's whole title) and the space
    // between the tile and the texts below it, which differ by grid.
    property int fallbackPixelSize: 36
    property int textSpacing: 6
    readonly property alias imageItem: picture
    // Items drawn over the picture, such as a badge at the tile's top left.
    property alias overlay: overlayHolder.data
    default property alias texts: textColumn.data

    padding: 6
    background: Item {}
    // Declared apart from contentItem, whose assignment is deferred: the parts have ids.
    contentItem: cardContent
    readonly property Item cardContent: ColumnLayout {
        spacing: card.textSpacing
        Rectangle {
            id: tile
            Layout.fillWidth: true
            Layout.preferredHeight: width * 9 / 16
            radius: 4
            color: Theme.raised
            border.width: 2
            border.color: card.selected ? Theme.marigold : (card.visualFocus ? Theme.ink : "transparent")
            clip: true

            Image {
                id: picture
                objectName: "cardImage"
                anchors.fill: parent
                anchors.margins: 2
                fillMode: Image.PreserveAspectCrop
                asynchronous: true
                cache: card.imageCache
                sourceSize.width: card.imageSourceWidth
                // Outside pictures by the one rule; a local one (a project's thumbnail) only as a
                // file on this machine, never a file URL that names another host.
                source: card.allowLocalImage && card.image.startsWith("file:///") ? card.image
                                                                                 : Pictures.remote(card.image)
                visible: status === Image.Ready
            }
            TitleText {
                objectName: "cardFallback"
                anchors.centerIn: parent
                visible: card.fallback !== ""
                text: card.fallback
                size: card.fallbackPixelSize
                color: Theme.muted
            }
            Item {
                id: overlayHolder
                anchors.fill: parent
            }
            Rectangle {
                anchors.fill: parent
                radius: 4
                color: "transparent"
                border.width: card.hoverOutline && card.hovered && !card.selected ? 1 : 0
                border.color: Theme.ink
                z: 10
            }
        }
        ColumnLayout {
            id: textColumn
            Layout.fillWidth: true
            spacing: card.textSpacing
        }
        Item { Layout.fillHeight: true }
    }
}
