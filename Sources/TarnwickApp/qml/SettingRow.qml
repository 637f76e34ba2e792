import QtQuick
import QtQuick.Layouts

// A labelled row of a settings form: the title with an optional hint below
// it on the left, the control on the right. The hint wraps and grows the row.
RowLayout {
    id: row
    property string title
    property string hint
    property bool monospacedHint: false
    default property alias control: holder.data
    property PopoverPalette colours: PopoverPalette {}

    spacing: 8
    Layout.fillWidth: true

    ColumnLayout {
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignVCenter
        spacing: 2
        Text {
            objectName: "rowTitle"
            Layout.fillWidth: true
            text: row.title
            textFormat: Text.PlainText
            color: row.colours.primary
            font.pixelSize: 13
            wrapMode: Text.Wrap
        }
        Text {
            objectName: "rowHint"
            Layout.fillWidth: true
            visible: row.hint.length > 0
            text: row.hint
            textFormat: Text.PlainText
            color: row.colours.secondary
            font.pixelSize: 11
            font.family: row.monospacedHint ? "monospace" : Qt.application.font.family
            wrapMode: Text.Wrap
        }
    }
    // At least 12 points between the texts and the control.
    Item { Layout.preferredWidth: 12 }
    RowLayout {
        id: holder
        Layout.alignment: Qt.AlignVCenter | Qt.AlignRight
        spacing: 6
    }
}
