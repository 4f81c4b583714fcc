pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QuorLaunch

// The one push button of the interface. `primary` is the marigold main action of a view (it wins
// over `quiet`); `quiet` has no background until the pointer is over it.
Button {
    id: control

    property bool primary: false
    property bool quiet: false

    readonly property color backgroundColor: {
        if (!enabled)
            return Theme.raised
        if (primary) {
            if (down)
                return Qt.darker(Theme.marigold, 1.15)
            return hovered ? Qt.lighter(Theme.marigold, 1.08) : Theme.marigold
        }
        if (quiet)
            return hovered ? Theme.raised : "transparent"
        return hovered ? Theme.line : Theme.raised
    }
    readonly property color labelColor: !enabled ? Theme.muted
                                                 : primary ? Theme.inkOnMarigold : Theme.ink

    hoverEnabled: true
    implicitHeight: primary ? 44 : 36
    // The label and the paddings alone: the background adds no minimum width.
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    leftPadding: primary ? 28 : 16
    rightPadding: leftPadding
    topPadding: 0
    bottomPadding: 0
    leftInset: 0
    rightInset: 0
    topInset: 0
    bottomInset: 0
    font.family: Theme.body
    font.pixelSize: primary ? 16 : 14
    font.bold: primary

    Accessible.name: text

    contentItem: Text {
        text: control.text
        textFormat: Text.PlainText
        font: control.font
        color: control.labelColor
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    // The frame marks keyboard focus only: a click gives the button focus, but no frame.
    background: Rectangle {
        radius: control.primary ? 4 : 3
        color: control.backgroundColor
        border.width: control.visualFocus ? 2 : 0
        border.color: Theme.ink
    }
}
