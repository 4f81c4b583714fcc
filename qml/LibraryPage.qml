import QtQuick
import QuorLaunch

Item {
    id: page
    signal browseStore()
}
