import QtQuick

// Scrolls the control the keyboard moves to into sight when it lies inside
// `flickable`.
Connections {
    property Flickable flickable
    target: flickable ? flickable.Window.window : null
    function onActiveFocusItemChanged() {
        const item = flickable.Window.activeFocusItem
        let inside = item
        while (inside && inside !== flickable.contentItem) inside = inside.parent
        if (!inside) return
        const at = item.mapToItem(flickable.contentItem, 0, 0)
        if (at.y < flickable.contentY) flickable.contentY = Math.max(0, at.y - 8)
        else if (at.y + item.height > flickable.contentY + flickable.height)
            flickable.contentY = Math.min(flickable.contentHeight - flickable.height, at.y + item.height - flickable.height + 8)
    }
}
