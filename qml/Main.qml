import QtQuick
import QtQuick.Controls

// The application window. It starts hidden; the program shows it when the start asks for it.
ApplicationWindow {
    id: window

    title: "QuorLaunch"
    width: 1200
    height: 760
    visible: false

    Page {
        anchors.fill: parent
    }
}
