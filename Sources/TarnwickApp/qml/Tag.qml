import QtQuick

// A small capsule mark ("Default", a mode, a count): an optional glyph and a
// text in the tint colour on a faint secondary fill.
Rectangle {
    id: tag
    property string text
    // A glyph standing for the symbol, or empty for none.
    property string symbol
    property color tint: colours.secondary
    property PopoverPalette colours: PopoverPalette {}

    implicitWidth: line.implicitWidth + 12
    implicitHeight: line.implicitHeight + 4
    radius: height / 2
    color: colours.alpha(colours.secondary, 0.15)

    Row {
        id: line
        anchors.centerIn: parent
        spacing: 3
        Text {
            objectName: "tagSymbol"
            visible: tag.symbol.length > 0
            anchors.verticalCenter: parent.verticalCenter
            text: tag.symbol
            color: tag.tint
            font.pixelSize: 10
            font.weight: Font.Medium
        }
        Text {
            objectName: "tagText"
            anchors.verticalCenter: parent.verticalCenter
            text: tag.text
            color: tag.tint
            font.pixelSize: 10
            font.weight: Font.Medium
        }
    }
}
