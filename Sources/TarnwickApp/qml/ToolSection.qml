import QtQuick
import QtQuick.Layouts

// The places only their own tools clean: each with its command.
ColumnLayout {
    id: tools
    property var model
    property PopoverPalette colours: PopoverPalette {}
    spacing: 6

    Text {
        objectName: "toolTitle"
        Layout.topMargin: 12
        text: "Only a tool can remove these"
        color: tools.colours.primary
        font.pixelSize: 13
        font.weight: Font.DemiBold
    }
    Text {
        objectName: "toolHint"
        Layout.fillWidth: true
        text: tools.model.toolHint
        color: tools.colours.secondary
        font.pixelSize: 12
        wrapMode: Text.Wrap
    }
    Repeater {
        model: tools.model.toolEntries
        RowLayout {
            objectName: "toolEntry"
            Layout.fillWidth: true
            spacing: 8
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 1
                Text {
                    objectName: "toolDescription"
                    Layout.fillWidth: true
                    text: modelData.description
                    color: tools.colours.primary
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                }
                Text {
                    objectName: "toolCommand"
                    Layout.fillWidth: true
                    text: modelData.tool
                    color: tools.colours.secondary
                    font.family: "monospace"
                    font.pixelSize: 11
                    elide: Text.ElideMiddle
                }
            }
            RiskLabel { risk: modelData.risk }
            CommandButtons {
                model: tools.model
                tool: modelData.tool
            }
        }
    }
    Item { Layout.preferredHeight: 6 }
}
