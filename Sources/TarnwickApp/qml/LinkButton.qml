import QtQuick

// A borderless button drawn as a link.
Text {
    id: link
    signal clicked()
    property PopoverPalette colours: PopoverPalette {}
    color: enabled ? colours.accent : colours.secondary
    font.pixelSize: 12
    activeFocusOnTab: visible && enabled
    Keys.onSpacePressed: link.clicked()
    Keys.onReturnPressed: link.clicked()
    Keys.onEnterPressed: link.clicked()
    FocusRing {}
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: link.clicked()
    }
}
