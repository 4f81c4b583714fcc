import QtQuick
import QtQuick.Controls
import QuorLaunch

// The application window. It starts hidden; the program shows it when the start asks for it.
ApplicationWindow {
    id: window

    title: "QuorLaunch"
    width: 1240
    height: 780
    visible: false
    color: Theme.base
}
