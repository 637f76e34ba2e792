import QtQuick

// The hover look of the popover's menu-style rows: an accent background that
// reaches 8 beyond the row on each side; the whole rectangle takes clicks.
// Tab reaches an available row, and Space or Return acts as a click.
Item {
    id: highlight
    property int rowHeight: 24
    // An unavailable row still sees the pointer (its help shows on hover)
    // but neither lights up nor takes clicks.
    property bool available: true
    readonly property bool pointed: area.containsMouse
    readonly property bool hover: pointed && available && enabled
    default property alias content: holder.data
    signal clicked()
    property PopoverPalette colours: PopoverPalette {}
    readonly property color foreground: hover ? "white" : colours.primary

    implicitHeight: rowHeight
    activeFocusOnTab: visible && enabled && available
    Keys.onSpacePressed: if (highlight.available) highlight.clicked()
    Keys.onReturnPressed: if (highlight.available) highlight.clicked()
    Keys.onEnterPressed: if (highlight.available) highlight.clicked()
    FocusRing {
        x: -8
        width: highlight.width + 16
        radius: 6
    }
    Rectangle {
        x: -8
        width: highlight.width + 16
        height: highlight.height
        radius: 6
        color: highlight.hover ? highlight.colours.accent : "transparent"
    }
    Item {
        id: holder
        anchors.fill: parent
    }
    MouseArea {
        id: area
        x: -8
        width: highlight.width + 16
        height: highlight.height
        hoverEnabled: true
        onClicked: if (highlight.available) highlight.clicked()
    }
}
