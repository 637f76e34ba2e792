import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A warning line with an optional machine text and one link button.
RowLayout {
    id: banner
    property string symbol: "\u26A0"
    property color tint
    property string title
    property string code
    property string detail
    property string action
    signal perform()

    property PopoverPalette colours: PopoverPalette {}
    readonly property QtObject metrics: QtObject {
        readonly property int spacing: 10
        readonly property int symbolSize: 12
        readonly property int symbolColumn: 22
        readonly property int titleSize: 12
        readonly property int captionSize: 11
    }

    Layout.fillWidth: true
    spacing: metrics.spacing
    Text {
        Layout.preferredWidth: banner.metrics.symbolColumn
        Layout.alignment: Qt.AlignTop
        horizontalAlignment: Text.AlignHCenter
        text: banner.symbol
        color: banner.tint
        font.pixelSize: banner.metrics.symbolSize
    }
    ColumnLayout {
        Layout.fillWidth: true
        spacing: 2
        Text {
            objectName: "bannerTitle"
            Layout.fillWidth: true
            text: banner.title
            color: banner.colours.primary
            font.pixelSize: banner.metrics.titleSize
            font.weight: Font.DemiBold
            wrapMode: Text.Wrap
        }
        Text {
            objectName: "bannerCode"
            Layout.fillWidth: true
            visible: banner.code.length > 0
            text: banner.code
            color: banner.colours.primary
            font.pixelSize: banner.metrics.captionSize
            font.family: "monospace"
            wrapMode: Text.Wrap
        }
        RowLayout {
            spacing: 4
            Text {
                objectName: "bannerDetail"
                text: banner.detail
                color: banner.colours.secondary
                font.pixelSize: banner.metrics.captionSize
            }
            Text {
                objectName: "bannerAction"
                text: banner.action
                color: banner.colours.accent
                font.pixelSize: banner.metrics.captionSize
                font.underline: link.containsMouse
                MouseArea {
                    id: link
                    anchors.fill: parent
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: banner.perform()
                }
            }
        }
    }
}
