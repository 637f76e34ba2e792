import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The outcome of the last move: its summary and every item that stayed.
Rectangle {
    id: banner
    property string summary
    property var skipped: []
    signal dismiss()
    property PopoverPalette colours: PopoverPalette {}
    radius: 6
    color: colours.alpha(colours.primary, 0.05)
    implicitHeight: column.implicitHeight + 20

    ColumnLayout {
        id: column
        x: 10
        y: 10
        width: banner.width - 20
        spacing: 4
        RowLayout {
            Layout.fillWidth: true
            Text {
                objectName: "resultSummary"
                Layout.fillWidth: true
                text: banner.summary
                color: banner.colours.primary
                font.weight: Font.Medium
                wrapMode: Text.Wrap
            }
            LinkButton {
                objectName: "resultDismiss"
                text: "Dismiss"
                onClicked: banner.dismiss()
            }
        }
        Repeater {
            model: banner.skipped
            Text {
                objectName: "skippedLine"
                Layout.fillWidth: true
                text: modelData
                color: banner.colours.secondary
                font.pixelSize: 11
                maximumLineCount: 2
                wrapMode: Text.Wrap
                elide: Text.ElideMiddle
            }
        }
    }
}
