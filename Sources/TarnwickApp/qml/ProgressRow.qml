import QtQuick
import QtQuick.Layouts

// What the engine does now, with an indeterminate bar.
RowLayout {
    id: row
    property string symbol
    property string title
    readonly property bool sweeping: sweep.running
    property PopoverPalette colours: PopoverPalette {}
    readonly property QtObject metrics: QtObject {
        readonly property int spacing: 10
        readonly property int circle: 22
        readonly property int glyph: 10
        readonly property int titleSize: 13
    }

    Layout.fillWidth: true
    spacing: metrics.spacing
    Rectangle {
        implicitWidth: row.metrics.circle
        implicitHeight: row.metrics.circle
        radius: width / 2
        color: row.colours.accent
        Text {
            anchors.centerIn: parent
            text: row.symbol
            color: "white"
            font.pixelSize: row.metrics.glyph
            font.bold: true
        }
    }
    ColumnLayout {
        Layout.fillWidth: true
        spacing: 4
        Text {
            objectName: "progressTitle"
            text: row.title
            color: row.colours.primary
            font.pixelSize: row.metrics.titleSize
        }
        // An indeterminate bar, drawn: a segment sweeping along the track.
        Rectangle {
            id: track
            Layout.fillWidth: true
            implicitHeight: 4
            radius: 2
            color: row.colours.alpha(row.colours.primary, 0.1)
            clip: true
            Rectangle {
                width: track.width / 3
                height: track.height
                radius: 2
                color: row.colours.accent
                NumberAnimation on x {
                    id: sweep
                    from: -track.width / 3
                    to: track.width
                    duration: 1200
                    loops: Animation.Infinite
                    running: row.visible && row.Window.visibility !== Window.Hidden
                }
            }
        }
    }
}
