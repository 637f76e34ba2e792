import QtQuick

// The ring around a control while it has the keyboard's focus.
Rectangle {
    objectName: "focusRing"
    property Item target: parent
    property PopoverPalette colours: PopoverPalette {}
    x: -3
    y: -3
    width: target ? target.width + 6 : 0
    height: target ? target.height + 6 : 0
    z: 10
    radius: 5
    color: "transparent"
    border.width: 2
    border.color: colours.accent
    // Controls show it for the keyboard's focus only, not after a click.
    visible: target !== null && (target.visualFocus !== undefined ? target.visualFocus : target.activeFocus)
}
