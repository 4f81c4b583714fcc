pragma ComponentBehavior: Bound
import QtQuick
import QuorLaunch

// Secondary text (facts, hints, labels, counts): the body family in muted at `size`; set
// font.bold for a heading of a list. Plain text, whoever wrote it.
Text {
    property int size: 13

    textFormat: Text.PlainText
    color: Theme.muted
    font.family: Theme.body
    font.pixelSize: size
}
