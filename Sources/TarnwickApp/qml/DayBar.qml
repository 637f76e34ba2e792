import QtQuick
import QtQuick.Layouts

// The active window on a 24-hour bar, with a red mark at the time it was
// drawn and hour labels below.
ColumnLayout {
    id: dayBar
    property int start: 0
    property int end: 0
    // Minute of the day of the now mark.
    property int now: 0
    // (from, to) pairs in minutes of the day.
    readonly property var segments: start < end ? [[start, end]] : [[0, end], [start, 1440]]
    property PopoverPalette colours: PopoverPalette {}

    spacing: 4
    Layout.fillWidth: true

    Rectangle {
        id: bar
        objectName: "dayBar"
        Layout.fillWidth: true
        implicitHeight: 10
        radius: 3
        clip: true
        color: dayBar.colours.alpha(dayBar.colours.secondary, 0.2)
        function at(m) { return width * m / 1440 }
        Repeater {
            model: dayBar.segments
            delegate: Rectangle {
                required property var modelData
                objectName: "segment"
                x: bar.at(modelData[0])
                width: Math.max(2, bar.at(modelData[1] - modelData[0]))
                height: bar.height
                color: dayBar.colours.accent
            }
        }
        Rectangle {
            objectName: "nowMark"
            x: bar.at(dayBar.now) - 1
            y: -3
            width: 2
            height: 16
            color: dayBar.colours.red
        }
    }
    RowLayout {
        Layout.fillWidth: true
        Repeater {
            model: ["00", "06", "12", "18", "24"]
            delegate: RowLayout {
                required property string modelData
                required property int index
                Layout.fillWidth: index < 4
                Text {
                    text: modelData
                    color: dayBar.colours.secondary
                    font.pixelSize: 10
                }
                Item { visible: index < 4; Layout.fillWidth: true }
            }
        }
    }
}
