import QtQuick
import QtQuick.Layouts

// The header of a form section: a title with an optional badge beside it and
// an optional subtitle below, in the case given.
ColumnLayout {
    id: header
    property string title
    property string subtitle
    default property alias badge: badgeHolder.data
    property PopoverPalette colours: PopoverPalette {}

    spacing: 2
    Layout.fillWidth: true
    RowLayout {
        spacing: 6
        Text {
            objectName: "sectionTitle"
            text: header.title
            textFormat: Text.PlainText
            color: header.colours.primary
            font.pixelSize: 13
            font.weight: Font.DemiBold
        }
        Row { id: badgeHolder; spacing: 4 }
    }
    Text {
        objectName: "sectionSubtitle"
        Layout.fillWidth: true
        visible: header.subtitle.length > 0
        text: header.subtitle
        textFormat: Text.PlainText
        color: header.colours.secondary
        font.pixelSize: 11
        wrapMode: Text.Wrap
    }
}
