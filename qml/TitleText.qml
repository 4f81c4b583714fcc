pragma ComponentBehavior: Bound
import QtQuick
import QuorLaunch

// A heading: the display family, extra bold unless `weight` says otherwise, in ink, at `size`.
// Plain text, whoever wrote it.
Text {
    property int size: 32
    property int weight: Font.ExtraBold

    textFormat: Text.PlainText
    color: Theme.ink
    font.family: Theme.display
    font.weight: weight
    font.pixelSize: size
}
