import QtQuick
import QtQuick.Controls

// A drawn switch: the style's own one depends on the style and its images.
AbstractButton {
    id: toggle
    property real size: 1.0
    property PopoverPalette colours: PopoverPalette {}
    checkable: true
    implicitWidth: 38 * size
    implicitHeight: 22 * size
    opacity: enabled ? 1 : 0.4
    focusPolicy: Qt.StrongFocus
    FocusRing { radius: height / 2 }

    indicator: Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: toggle.checked ? toggle.colours.accent : toggle.colours.alpha(toggle.colours.primary, 0.18)
        Rectangle {
            width: parent.height - 4
            height: width
            radius: width / 2
            y: 2
            x: toggle.checked ? parent.width - width - 2 : 2
            color: "white"
            border.width: 0.5
            border.color: Qt.rgba(0, 0, 0, 0.15)
            Behavior on x { NumberAnimation { duration: 120 } }
        }
    }
}
