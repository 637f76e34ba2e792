import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One suggestion item: its check box (or its tool's command), name, path,
// detail, and, while the pointer is over it, Reveal and Exclude.
Rectangle {
    id: row
    property var model
    property var item
    readonly property bool hover: hoverHandler.hovered
    property PopoverPalette colours: PopoverPalette {}

    implicitHeight: content.implicitHeight + 14
    color: hover ? colours.alpha(colours.primary, 0.04) : "transparent"

    HoverHandler { id: hoverHandler }
    // The menu key, or Shift+F10, opens the row's menu at the focused control.
    Keys.onPressed: function (event) {
        if (event.key !== Qt.Key_Menu && !(event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier))) return
        const at = row.Window.activeFocusItem
        contextMenu.popup(at, 0, at.height)
        event.accepted = true
    }
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.RightButton
        onClicked: contextMenu.popup()
    }
    Menu {
        id: contextMenu
        objectName: "itemMenu"
        MenuItem {
            text: "Reveal in File Manager"
            onTriggered: row.model.revealItem(row.item.path)
        }
        MenuItem {
            text: "Exclude from suggestions\u2026"
            onTriggered: row.model.requestExclude(row.item.path)
        }
    }

    RowLayout {
        id: content
        x: 0
        y: 7
        width: row.width
        spacing: 10

        Item {
            Layout.alignment: Qt.AlignTop
            Layout.leftMargin: 28
            implicitWidth: 18
            implicitHeight: 18
            TriCheck {
                objectName: "itemCheck"
                focusKey: "item " + row.item.path
                anchors.fill: parent
                visible: row.item.selectable
                checkState: row.item.selected ? 2 : 0
                onAction: row.model.toggleItem(row.item.path)
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            spacing: 2
            Text {
                objectName: "itemName"
                Layout.fillWidth: true
                text: row.item.name
                color: row.colours.primary
                font.pixelSize: 13
                font.weight: Font.Medium
                elide: Text.ElideRight
            }
            Text {
                objectName: "itemPath"
                Layout.fillWidth: true
                text: row.item.displayPath
                color: row.colours.secondary
                font.family: "monospace"
                font.pixelSize: 11
                elide: Text.ElideMiddle
            }
            Text {
                objectName: "itemDetail"
                Layout.fillWidth: true
                text: row.item.detail
                color: row.colours.secondary
                font.pixelSize: 12
                wrapMode: Text.Wrap
            }
            ColumnLayout {
                objectName: "toolRow"
                visible: row.item.tool !== ""
                Layout.topMargin: 2
                Layout.fillWidth: true
                Text {
                    objectName: "itemTool"
                    Layout.fillWidth: true
                    text: row.item.tool
                    color: row.colours.primary
                    font.family: "monospace"
                    font.pixelSize: 11
                    elide: Text.ElideMiddle
                }
                CommandButtons {
                    model: row.model
                    tool: row.item.tool
                }
            }
        }
        // The buttons keep their place in the row when hidden: shown with the
        // pointer's arrival only, they would sit at the row's start until
        // the next layout and take a click meant for the check box there.
        Item {
            Layout.alignment: Qt.AlignTop
            implicitWidth: hoverButtons.implicitWidth
            implicitHeight: hoverButtons.implicitHeight
            Row {
                id: hoverButtons
                spacing: 6
                visible: row.hover
                ToolButton {
                    objectName: "revealButton"
                    implicitWidth: 22
                    implicitHeight: 22
                    ToolTip.visible: hovered
                    ToolTip.text: "Reveal in File Manager"
                    onClicked: row.model.revealItem(row.item.path)
                    contentItem: Item {
                        Rectangle {
                            x: 4; y: 4; width: 10; height: 10; radius: 5
                            color: "transparent"
                            border.width: 1.5
                            border.color: row.colours.secondary
                        }
                        Rectangle {
                            x: 12; y: 14; width: 6; height: 2
                            rotation: 45
                            color: row.colours.secondary
                        }
                    }
                }
                ToolButton {
                    objectName: "excludeButton"
                    implicitWidth: 22
                    implicitHeight: 22
                    ToolTip.visible: hovered
                    ToolTip.text: "Exclude from suggestions\u2026"
                    onClicked: row.model.requestExclude(row.item.path)
                    contentItem: Item {
                        Rectangle {
                            x: 3; y: 6; width: 16; height: 10; radius: 5
                            color: "transparent"
                            border.width: 1.5
                            border.color: row.colours.secondary
                        }
                        Rectangle {
                            x: 9; y: 9; width: 4; height: 4; radius: 2
                            color: row.colours.secondary
                        }
                        Rectangle {
                            x: 2; y: 10; width: 18; height: 1.5
                            rotation: -40
                            color: row.colours.secondary
                        }
                    }
                }
            }
        }
        ColumnLayout {
            Layout.alignment: Qt.AlignTop
            Layout.preferredWidth: 64
            Layout.rightMargin: 4
            spacing: 2
            Text {
                objectName: "itemBytes"
                Layout.alignment: Qt.AlignRight
                text: row.item.bytesText
                color: row.colours.primary
                font.pixelSize: 12
            }
            RiskLabel {
                objectName: "itemRisk"
                Layout.alignment: Qt.AlignRight
                risk: row.item.risk
            }
        }
    }
}
