import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One rule on a card: a drag handle, its number, its sentence and, while the
// pointer is over it or its editor is open, the edit button and menu.
Rectangle {
    id: card
    required property QtObject settingsWindow
    property int number: 1
    property var rule: ({})
    property bool selected: false
    readonly property bool hover: hoverHandler.hovered
    property PopoverPalette colours: PopoverPalette {}
    signal edit()
    signal remove()
    signal moveUp()
    signal moveDown()

    implicitHeight: row.implicitHeight + 18
    radius: 8
    color: colours.card
    border.width: selected ? 2 : 1
    border.color: selected ? colours.accent : colours.alpha(colours.secondary, 0.2)

    HoverHandler { id: hoverHandler }

    RowLayout {
        id: row
        x: 10
        y: 9
        width: parent.width - 20
        spacing: 8
        Text {
            text: "\u2261"
            color: card.colours.alpha(card.colours.primary, 0.3)
            font.pixelSize: 12
        }
        Rectangle {
            implicitWidth: 18
            implicitHeight: 18
            radius: 9
            color: card.colours.alpha(card.colours.secondary, 0.15)
            Text {
                objectName: "cardNumber"
                anchors.centerIn: parent
                text: card.number
                color: card.colours.secondary
                font.pixelSize: 10
                font.weight: Font.DemiBold
            }
        }
        RuleTokens {
            objectName: "cardTokens"
            Layout.fillWidth: true
            settingsWindow: card.settingsWindow
            rule: card.rule
        }
        ToolButton {
            objectName: "cardEdit"
            visible: card.hover || card.selected
            text: "\u270E"
            ToolTip.visible: hovered
            ToolTip.text: "Edit"
            onClicked: card.edit()
        }
        ToolButton {
            id: more
            objectName: "cardMenu"
            visible: card.hover || card.selected
            text: "\u22EF"
            onClicked: menu.popup(more, 0, more.height)
            Menu {
                id: menu
                MenuItem { text: "Edit\u2026"; onTriggered: card.edit() }
                MenuItem { text: "Move Up"; onTriggered: card.moveUp() }
                MenuItem { text: "Move Down"; onTriggered: card.moveDown() }
                MenuSeparator {}
                MenuItem { text: "Delete Rule"; onTriggered: card.remove() }
            }
        }
    }
}
