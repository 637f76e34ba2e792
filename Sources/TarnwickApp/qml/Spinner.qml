import QtQuick

// A small indeterminate spinner, drawn: the style's one is barely visible at
// this size.
Item {
    id: spinner
    property color colour: "gray"
    readonly property bool turning: turn.running
    implicitWidth: 16
    implicitHeight: 16
    Canvas {
        id: arc
        anchors.fill: parent
        onPaint: {
            var ctx = getContext("2d")
            ctx.reset()
            ctx.lineWidth = 2
            ctx.lineCap = "round"
            ctx.strokeStyle = spinner.colour
            ctx.beginPath()
            ctx.arc(width / 2, height / 2, width / 2 - 2, 0, Math.PI * 1.5)
            ctx.stroke()
        }
        RotationAnimator on rotation {
            id: turn
            from: 0
            to: 360
            duration: 900
            loops: Animation.Infinite
            // Not in a hidden window: its animations still tick the event loop.
            running: spinner.visible && spinner.Window.visibility !== Window.Hidden
        }
    }
    onColourChanged: arc.requestPaint()
}
