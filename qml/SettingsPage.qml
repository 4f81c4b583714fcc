import QtQuick
import QtQuick.Controls
import QuorLaunch

// Stand-in for the settings page until it lands: a scrolling page with the subscription heading
// that the window scrolls to.
Flickable {
    id: page
    objectName: "settingsPage"

    function showSubscription() {
        contentY = Math.max(0, Math.min(subscriptionHeading.y - 20, contentHeight - height))
    }

    contentHeight: column.height + 40
    clip: true
    boundsBehavior: Flickable.StopAtBounds

    Column {
        id: column
        x: Theme.gutter
        y: 20
        width: page.width - 2 * Theme.gutter
        spacing: 12

        Text {
            text: qsTr("Settings")
            textFormat: Text.PlainText
            color: Theme.ink
            font.family: Theme.display
            font.pixelSize: 28
            font.weight: Font.ExtraBold
        }
        Text {
            id: subscriptionHeading
            objectName: "subscriptionHeading"
            visible: App.subscriptionOffer.enabled === true
            text: App.subscriptionOffer.name ? App.subscriptionOffer.name : qsTr("Subscription")
            textFormat: Text.PlainText
            color: Theme.ink
            font.family: Theme.display
            font.pixelSize: 22
            font.weight: Font.Bold
        }
    }
}
