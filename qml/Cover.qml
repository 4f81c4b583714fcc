pragma ComponentBehavior: Bound
import QtQuick
import QuorLaunch

// A game's cover art, or, while there is none, a typographic cover in one of six colour pairs
// chosen by the game's id, so that a game keeps its look before its art arrives.
Rectangle {
    id: cover

    property string title
    property string imageUrl
    property int appId: 0

    readonly property var palettes: [
        ["#3F2A6B", "#C9B6F2"],
        ["#14505A", "#9FE3DC"],
        ["#6B2A3C", "#F2B6C2"],
        ["#2F4F2A", "#C4E8A8"],
        ["#5A3A14", "#F2CE9B"],
        ["#22365F", "#ABC3F2"]
    ]
    // abs(appId) mod 6, taken as abs(appId mod 6) so that the smallest int stays in range.
    readonly property var pair: palettes[Math.abs(appId % 6)]
    // Art passes the one rule for pictures (Pictures): any other address keeps the typographic
    // cover.
    readonly property bool artAllowed: Pictures.remote(imageUrl) !== ""
    readonly property real titleMargin: Math.max(8, 0.08 * width)
    readonly property int titlePixelSize: Math.floor(Math.min(0.2 * height,
                                                              Math.max(13, 0.13 * width)))
    readonly property bool artReady: art.status === Image.Ready

    color: pair[0]
    clip: true

    TitleText {
        id: titleText
        objectName: "coverTitle"
        anchors.fill: parent
        anchors.margins: cover.titleMargin
        visible: !cover.artReady
        text: cover.title
        color: cover.pair[1]
        size: Math.max(1, cover.titlePixelSize)
        wrapMode: Text.WordWrap
        verticalAlignment: Text.AlignBottom
        lineHeightMode: Text.ProportionalHeight
        lineHeight: 0.95
    }

    Image {
        id: art
        objectName: "coverArt"
        anchors.fill: parent
        visible: cover.artReady
        source: Pictures.remote(cover.imageUrl)
        asynchronous: true
        fillMode: Image.PreserveAspectCrop
    }
}
