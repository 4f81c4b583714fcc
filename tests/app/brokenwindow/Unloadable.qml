import QtQuick
import QtQuick.Window

// A window whose creation fails: the type does not exist.
Window {
    NoSuchTypeAnywhere {}
}
