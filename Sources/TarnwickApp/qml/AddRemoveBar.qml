import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Plus and minus buttons under a list, at its leading edge.
RowLayout {
    id: bar
    property bool canRemove: false
    property PopoverPalette colours: PopoverPalette {}
    signal add()
    signal remove()

    spacing: 0
    Layout.fillWidth: true

    AbstractButton {
        objectName: "addButton"
        implicitWidth: 22
        implicitHeight: 18
        onClicked: bar.add()
        ToolTip.visible: hovered
        ToolTip.text: "Add"
        contentItem: Text {
            text: "+"
            color: bar.colours.secondary
            font.pixelSize: 14
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
    }
    Rectangle { implicitWidth: 1; implicitHeight: 14; color: bar.colours.alpha(bar.colours.secondary, 0.4) }
    AbstractButton {
        objectName: "removeButton"
        implicitWidth: 22
        implicitHeight: 18
        enabled: bar.canRemove
        opacity: bar.canRemove ? 1.0 : 0.35
        onClicked: bar.remove()
        // Hover shows the tip on a disabled button too.
        hoverEnabled: true
        readonly property string tip: bar.canRemove ? "Remove the selected row" : "Select a row to remove it"
        ToolTip.visible: hovered
        ToolTip.text: tip
        contentItem: Text {
            text: "\u2212"
            color: bar.colours.secondary
            font.pixelSize: 14
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
    }
    Rectangle { implicitWidth: 1; implicitHeight: 14; color: bar.colours.alpha(bar.colours.secondary, 0.4) }
    Item { Layout.fillWidth: true }
}
