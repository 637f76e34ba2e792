import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One notice: icon and tint by kind, title, detail, the follow-up button and
// the dismiss button; a missing callback hides its button.
Item {
    id: banner
    property string kind: "info"          // blocking, warning, info
    property string title
    property string detail
    property string actionTitle           // empty: no follow-up step
    property bool canPerform: false
    property bool canDismiss: false
    signal perform()
    signal dismiss()

    property PopoverPalette colours: PopoverPalette {}
    readonly property QtObject metrics: QtObject {
        readonly property int padding: 10
        readonly property int radius: 10
        readonly property int spacing: 10
        readonly property int iconSize: 16
        readonly property int iconColumn: 22
        readonly property int titleSize: 13
        readonly property int detailSize: 12
        readonly property int closeSize: 10
        readonly property int closeButton: 20
    }
    readonly property color tint: kind === "blocking" ? colours.red : kind === "warning" ? colours.orange : colours.accent
    // Blocking and info draw a tinted disc; warning the triangle glyph.
    readonly property string icon: kind === "blocking" ? "!" : kind === "warning" ? "\u26A0" : "i"

    Layout.fillWidth: true
    implicitHeight: Math.max(texts.implicitHeight, metrics.iconColumn) + 2 * metrics.padding

    Rectangle {
        anchors.fill: parent
        radius: banner.metrics.radius
        color: banner.colours.alpha(banner.tint, 0.12)
        border.width: 1
        border.color: banner.colours.alpha(banner.tint, 0.35)
    }
    Rectangle {
        x: banner.metrics.padding + (banner.metrics.iconColumn - width) / 2
        y: banner.metrics.padding
        width: banner.metrics.iconSize + 2
        height: width
        radius: width / 2
        color: banner.kind === "warning" ? "transparent" : banner.tint
        Text {
            anchors.centerIn: parent
            text: banner.icon
            color: banner.kind === "warning" ? banner.tint : "white"
            font.pixelSize: banner.kind === "warning" ? banner.metrics.iconSize : banner.metrics.iconSize - 4
            font.bold: banner.kind !== "warning"
        }
    }
    Column {
        id: texts
        x: banner.metrics.padding + banner.metrics.iconColumn + banner.metrics.spacing
        y: banner.metrics.padding
        width: banner.width - x - banner.metrics.padding
               - (banner.canDismiss ? banner.metrics.closeButton + banner.metrics.spacing : 0)
        spacing: 4
        Text {
            objectName: "bannerTitle"
            width: parent.width
            text: banner.title
            color: banner.colours.primary
            font.pixelSize: banner.metrics.titleSize
            font.weight: Font.DemiBold
            wrapMode: Text.Wrap
        }
        Text {
            objectName: "bannerDetail"
            width: parent.width
            visible: banner.detail.length > 0
            text: banner.detail
            color: banner.colours.primary
            font.pixelSize: banner.metrics.detailSize
            wrapMode: Text.Wrap
        }
        Button {
            objectName: "bannerAction"
            visible: banner.actionTitle.length > 0 && banner.canPerform
            text: banner.actionTitle
            font.pixelSize: 11
            padding: 4
            onClicked: banner.perform()
        }
    }
    ToolButton {
        objectName: "bannerDismiss"
        x: banner.width - banner.metrics.padding - width
        y: banner.metrics.padding
        visible: banner.canDismiss
        text: "\u2715"
        font.pixelSize: banner.metrics.closeSize
        font.weight: Font.DemiBold
        padding: 2
        implicitWidth: banner.metrics.closeButton
        implicitHeight: banner.metrics.closeButton
        ToolTip.visible: hovered
        ToolTip.text: "Dismiss"
        onClicked: banner.dismiss()
    }
}
