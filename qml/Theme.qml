pragma Singleton
import QtQuick
import QuorLaunch

// The program's colours, fonts and page margin. Every scheme-dependent value is a binding, so a
// change of the theme setting or of the system's scheme recolours everything at once.
QtObject {
    // Qt 6.4 reports no colour scheme of its own: SystemScheme is the program's source of it.
    // Anything but a light system, an unknown one included, counts as dark.
    readonly property bool systemDark: SystemScheme.dark
    readonly property bool dark: App.theme === "dark" || (App.theme !== "light" && systemDark)

    readonly property color marigold: "#F2B01E"
    readonly property color teal: dark ? "#22B8A7" : "#0E8F81"
    readonly property color inkOnMarigold: "#2A1E05"
    readonly property color base: dark ? "#211A26" : "#ECEBF3"
    readonly property color surface: dark ? "#2D2533" : "#FAF9FD"
    readonly property color raised: dark ? "#3A3142" : "#E0DEEA"
    readonly property color line: dark ? "#4A4053" : "#CFCCDC"
    readonly property color ink: dark ? "#F4EEF6" : "#231C2B"
    readonly property color muted: dark ? "#B3A8BC" : "#615770"
    readonly property color pending: dark ? "#443A4C" : "#D2CFDE"
    readonly property color danger: dark ? "#FF8A7A" : "#B3321F"

    readonly property string display: "Bricolage Grotesque"
    readonly property string body: "Atkinson Hyperlegible"
    readonly property int gutter: 28
}
