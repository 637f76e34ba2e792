import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A command row at the foot of the popover.
MenuHighlight {
    id: row
    property string title
    property string shortcut
    property string help

    Layout.fillWidth: true
    rowHeight: 24
    opacity: enabled && available ? 1 : 0.4
    readonly property bool helpShown: help.length > 0 && pointed
    ToolTip.visible: helpShown
    ToolTip.text: help
    ToolTip.delay: 600

    RowLayout {
        anchors.fill: parent
        Text {
            objectName: "menuTitle"
            text: row.title
            color: row.foreground
            font.pixelSize: 13
        }
        Item { Layout.fillWidth: true }
        Text {
            objectName: "menuShortcut"
            visible: row.shortcut.length > 0
            text: row.shortcut
            color: row.hover ? Qt.rgba(1, 1, 1, 0.8) : row.colours.alpha(row.colours.secondary, 0.6)
            font.pixelSize: 12
        }
    }
}
