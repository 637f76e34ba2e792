import QtQuick
import QtQuick.Controls

// The popover's "Check for Updates…" row over the application's AppUpdates.
ItemDelegate {
    id: row
    objectName: "updateMenuRow"

    required property QtObject updates
    // The popover disables the row further while the application finishes.
    property bool finishing: false

    text: "Check for Updates…"
    enabled: updates.rowEnabled && !finishing
    hoverEnabled: true
    ToolTip.visible: hovered
    ToolTip.delay: 600
    ToolTip.text: updates.rowHelp
    onClicked: updates.checkForUpdates()
}
