pragma ComponentBehavior: Bound
import QtQuick
import QuorLaunch

// Running text: the body family in ink at `size`; set font.bold for a strong line. Plain text,
// whoever wrote it.
Text {
    property int size: 14

    textFormat: Text.PlainText
    color: Theme.ink
    font.family: Theme.body
    font.pixelSize: size
}
