pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import QuorLaunch

// A clipped grid of cards that stops at its bounds and takes arrow keys. Columns are as many
// cards of cardWidth as fit; cells share the width and hold a 16:9 tile plus extraHeight.
GridView {
    id: grid
    property real cardWidth: 260
    property real extraHeight: 70
    property bool panelAtRight: false
    readonly property int columns: Math.max(1, Math.floor(width / cardWidth))

    Layout.leftMargin: Theme.gutter - 6
    Layout.rightMargin: panelAtRight ? 6 : Theme.gutter - 6
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    keyNavigationEnabled: true
    cellWidth: Math.floor(width / columns)
    cellHeight: cellWidth * 9 / 16 + extraHeight
}
