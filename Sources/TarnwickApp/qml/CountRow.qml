import QtQuick
import QtQuick.Layouts

// One count of the details section.
RowLayout {
    id: row
    property string title
    property string hint
    property string countText
    property string symbol
    property PopoverPalette colours: PopoverPalette {}
    readonly property QtObject metrics: QtObject {
        readonly property int spacing: 10
        readonly property int circle: 22
        readonly property int glyph: 10
        readonly property int titleSize: 13
        readonly property int hintSize: 10
    }

    Layout.fillWidth: true
    spacing: metrics.spacing
    Rectangle {
        implicitWidth: row.metrics.circle
        implicitHeight: row.metrics.circle
        radius: width / 2
        color: row.colours.alpha(row.colours.secondary, 0.15)
        Text {
            anchors.centerIn: parent
            text: row.symbol
            color: row.colours.secondary
            font.pixelSize: row.metrics.glyph
            font.weight: Font.Medium
        }
    }
    ColumnLayout {
        spacing: 0
        Text {
            objectName: "countTitle"
            text: row.title
            color: row.colours.primary
            font.pixelSize: row.metrics.titleSize
        }
        Text {
            text: row.hint
            color: row.colours.secondary
            font.pixelSize: row.metrics.hintSize
        }
    }
    Item { Layout.fillWidth: true }
    Text {
        objectName: "countValue"
        text: row.countText
        color: row.colours.secondary
        font.pixelSize: row.metrics.titleSize
    }
}
