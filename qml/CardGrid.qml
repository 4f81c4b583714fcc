pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import QuorLaunch

// A clipped grid of cards that stops at its bounds and takes arrow keys. Columns are as many
// cards of cardWidth as fit, at least minColumns; cells share the width (in whole pixels unless
// wholeCells is off) and hold a tile of tileAspect (height per width, 16:9 by default) plus
// extraHeight.
GridView {
    id: grid
    property real cardWidth: 260
    property real extraHeight: 70
    property bool panelAtRight: false
    property int minColumns: 1
    property real tileAspect: 9 / 16
    property bool wholeCells: true
    readonly property int columns: Math.max(minColumns, Math.floor(width / cardWidth))

    Layout.leftMargin: Theme.gutter - 6
    Layout.rightMargin: panelAtRight ? 6 : Theme.gutter - 6
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    keyNavigationEnabled: true
    cellWidth: wholeCells ? Math.floor(width / columns) : width / columns
    cellHeight: cellWidth * tileAspect + extraHeight
}
