import QtQuick
import QtQuick.Controls

// A tool's command: copy it, or run it after confirmation where supported.
Row {
    id: buttons
    property var model
    property string tool
    spacing: 6

    Button {
        objectName: "copyCommand"
        readonly property string focusKey: "copy " + buttons.tool
        text: "Copy Command"
        font.pixelSize: 11
        padding: 3
        onClicked: buttons.model.copyCommand(buttons.tool)
    }
    Button {
        objectName: "runCommand"
        readonly property string focusKey: "run " + buttons.tool
        visible: (buttons.model.canRunCommands || buttons.model.runningCommand !== "")
                 && buttons.model.supportsCommandText(buttons.tool)
        text: buttons.model.runningCommand === buttons.tool ? "Running\u2026" : "Run Now\u2026"
        enabled: buttons.model.runningCommand === "" && !buttons.model.moving
        font.pixelSize: 11
        padding: 3
        onClicked: buttons.model.runCommandText(buttons.tool)
    }
}
