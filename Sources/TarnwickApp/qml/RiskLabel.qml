import QtQuick

// A risk's name: orange for medium, red for high, secondary for low.
Text {
    property string risk: "Low"
    property PopoverPalette colours: PopoverPalette {}
    text: risk
    font.pixelSize: 11
    color: risk === "High" ? colours.red : risk === "Medium" ? colours.orange : colours.secondary
}
