import QtQuick
import QtQuick.Layouts

// One section of a grouped form: an optional header, then its rows on a
// rounded card, a thin line between rows.
ColumnLayout {
    id: section
    property string title
    property string subtitle
    // The header's badge tag, if any, and whether the section can fold away.
    property string badgeText
    property string badgeSymbol
    property bool collapsible: false
    property bool open: true
    default property alias rows: body.data
    property PopoverPalette colours: PopoverPalette {}

    Layout.fillWidth: true
    spacing: 6

    RowLayout {
        visible: section.title.length > 0
        Layout.fillWidth: true
        Layout.leftMargin: 4
        SectionTitle {
            id: header
            title: section.title
            subtitle: section.subtitle
            Tag {
                objectName: "sectionBadge"
                visible: section.badgeText.length > 0
                text: section.badgeText
                symbol: section.badgeSymbol
            }
        }
        Text {
            objectName: "sectionToggle"
            visible: section.collapsible
            Layout.alignment: Qt.AlignTop
            text: section.open ? "\u25BE" : "\u25B8"
            color: section.colours.secondary
            font.pixelSize: 13
            TapHandler { onTapped: section.open = !section.open }
        }
    }
    Rectangle {
        Layout.fillWidth: true
        visible: section.open
        implicitHeight: body.implicitHeight + 20
        radius: 8
        color: section.colours.card
        border.width: 1
        border.color: section.colours.alpha(section.colours.primary, 0.08)
        ColumnLayout {
            id: body
            anchors.fill: parent
            anchors.margins: 10
            spacing: 10
        }
    }
}
