import QtQuick
import QtQuick.Layouts

// The look shared by the duplicates and cleanup rows: a tinted icon tile,
// title and hint, and a trailing element.
MenuHighlight {
    id: row
    property string glyph
    property color tile
    property string title
    property string hint
    // "amount", "spinner", "pause" or "" (nothing).
    property string trailing
    property string amountText
    property string amountLabel
    readonly property QtObject metrics: QtObject {
        readonly property int height: 36
        readonly property int tile: 24
        readonly property int tileRadius: 6
        readonly property int glyph: 12
        readonly property int titleSize: 13
        readonly property int hintSize: 10
    }
    readonly property color hintColour: hover ? Qt.rgba(1, 1, 1, 0.8) : colours.secondary

    Layout.fillWidth: true
    rowHeight: metrics.height

    RowLayout {
        anchors.fill: parent
        spacing: 10
        Rectangle {
            implicitWidth: row.metrics.tile
            implicitHeight: row.metrics.tile
            radius: row.metrics.tileRadius
            color: row.hover ? Qt.rgba(1, 1, 1, 0.25) : row.tile
            Text {
                anchors.centerIn: parent
                text: row.glyph
                color: "white"
                font.pixelSize: row.metrics.glyph
                font.weight: Font.DemiBold
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 0
            Text {
                objectName: "featureTitle"
                text: row.title
                color: row.foreground
                font.pixelSize: row.metrics.titleSize
                font.weight: Font.Medium
            }
            Text {
                objectName: "featureHint"
                Layout.fillWidth: true
                text: row.hint
                color: row.hintColour
                font.pixelSize: row.metrics.hintSize
                elide: Text.ElideRight
            }
        }
        Spinner {
            objectName: "featureSpinner"
            visible: row.trailing === "spinner"
            colour: row.hover ? "white" : row.colours.secondary
        }
        // Two bars: the pause symbol's character is missing from common fonts.
        Row {
            objectName: "featurePause"
            visible: row.trailing === "pause"
            spacing: 2
            Repeater {
                model: 2
                Rectangle {
                    width: 3
                    height: 10
                    radius: 1
                    color: row.hover ? "white" : row.colours.secondary
                }
            }
        }
        ColumnLayout {
            visible: row.trailing === "amount"
            spacing: 0
            Text {
                objectName: "featureAmount"
                Layout.alignment: Qt.AlignRight
                text: row.amountText
                color: row.foreground
                font.pixelSize: row.metrics.titleSize
                font.weight: Font.DemiBold
            }
            Text {
                objectName: "featureAmountLabel"
                Layout.alignment: Qt.AlignRight
                visible: row.amountLabel.length > 0
                text: row.amountLabel
                color: row.hintColour
                font.pixelSize: row.metrics.hintSize
            }
        }
    }
}
