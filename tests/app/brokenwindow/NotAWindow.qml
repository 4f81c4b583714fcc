import QtQuick

// A root object that is an item, not a window.
Item {
    width: 100
    height: 100
}
