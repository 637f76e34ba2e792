import QtQuick
import QtQuick.Layouts

// The churn back-off as a line of waits: doubling from the first wait up to
// the longest, at most twelve.
RowLayout {
    id: chain
    required property QtObject settingsWindow
    property real base: 1
    property real cap: 32
    readonly property var steps: settingsWindow.backoffSteps(base, cap)
    property PopoverPalette colours: PopoverPalette {}

    spacing: 6
    Layout.fillWidth: true

    Repeater {
        model: chain.steps
        delegate: Row {
            required property real modelData
            required property int index
            spacing: 6
            Text {
                visible: index > 0
                anchors.verticalCenter: parent.verticalCenter
                text: "\u203A"
                color: chain.colours.alpha(chain.colours.primary, 0.3)
                font.pixelSize: 10
            }
            Tag {
                objectName: "backoffStep"
                text: chain.settingsWindow.number(modelData) + " d"
                tint: index === 0 ? chain.colours.accent : chain.colours.secondary
            }
        }
    }
    Item { Layout.fillWidth: true }
}
