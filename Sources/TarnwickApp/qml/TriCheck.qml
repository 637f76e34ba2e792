import QtQuick

// A three-state check box: 0 none, 1 some, 2 all. Clicking calls action.
Item {
    id: check
    property int checkState: 0
    // Names it across the window's redrawing of its list.
    property string focusKey
    signal action()
    property PopoverPalette colours: PopoverPalette {}
    implicitWidth: 18
    implicitHeight: 18
    // Space ticks it, as it does a check box.
    activeFocusOnTab: visible && enabled
    Keys.onSpacePressed: check.action()
    FocusRing {}

    Rectangle {
        anchors.centerIn: parent
        width: 14
        height: 14
        radius: 3
        color: check.checkState === 0 ? "transparent" : check.colours.accent
        border.width: check.checkState === 0 ? 1.5 : 0
        border.color: check.colours.secondary
        Text {
            anchors.centerIn: parent
            visible: check.checkState !== 0
            text: check.checkState === 2 ? "\u2713" : "\u2212"
            color: "white"
            font.pixelSize: 11
            font.bold: true
        }
    }
    MouseArea {
        anchors.fill: parent
        onClicked: check.action()
    }
}
