import QtQuick
import QtQuick.Layouts

// The common card of one popover section: padded 12, radius 10, a hairline
// border and a faint shadow.
Item {
    id: card
    default property alias content: inner.data
    property PopoverPalette colours: PopoverPalette {}
    readonly property QtObject metrics: QtObject {
        readonly property int padding: 12
        readonly property int radius: 10
    }

    implicitHeight: inner.implicitHeight + 2 * metrics.padding
    Layout.fillWidth: true

    Rectangle {   // shadow: black at 0.04, one point down
        anchors.fill: parent
        anchors.topMargin: 1
        anchors.bottomMargin: -1
        radius: card.metrics.radius
        color: Qt.rgba(0, 0, 0, 0.04)
    }
    Rectangle {
        anchors.fill: parent
        radius: card.metrics.radius
        color: card.colours.card
        border.width: 1
        border.color: card.colours.alpha(card.colours.primary, 0.08)
    }
    ColumnLayout {
        id: inner
        x: card.metrics.padding
        y: card.metrics.padding
        width: card.width - 2 * card.metrics.padding
        spacing: 0
    }
}
