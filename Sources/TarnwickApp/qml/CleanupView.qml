import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The cleanup window: what the suggestions could free, the suggestions by
// category, the places only tools clean, the last outcomes, and the
// selection with Move to Trash.
Rectangle {
    id: view
    property var model
    property PopoverPalette colours: PopoverPalette {}
    color: colours.system.window
    implicitWidth: 640
    implicitHeight: 640
    // Esc and Ctrl+W close the window; an open sheet takes Esc first.
    focus: true
    Keys.onEscapePressed: view.Window.window.close()
    Shortcut {
        sequences: [StandardKey.Close]
        onActivated: view.Window.window.close()
    }
    // The control the keyboard moves to is scrolled into sight.
    FocusReveal { flickable: scroller.contentItem }

    // Each change of the model draws the suggestions anew. The control of
    // the list that had the keyboard's focus takes it again in its new form,
    // so that Space keeps the focus and the next Tab goes on from there.
    property string focusKey
    Connections {
        target: view.Window.window
        function onActiveFocusItemChanged() {
            const item = view.Window.activeFocusItem
            if (item && item.focusKey !== undefined) view.focusKey = item.focusKey
            else if (!view.fellBack(item)) view.focusKey = ""
        }
    }
    Connections {
        target: view.model
        function onChanged() { Qt.callLater(view.restoreFocus) }
    }
    // The focus went to no control: to the window or a scope around the list.
    function fellBack(item) {
        for (let at = listContent; at; at = at.parent)
            if (at === item) return true
        return !item
    }
    function keyed(at, key) {
        for (let i = 0; i < at.children.length; ++i) {
            const child = at.children[i]
            if (child.focusKey === key && child.visible) return child
            const found = keyed(child, key)
            if (found) return found
        }
        return null
    }
    function restoreFocus() {
        if (focusKey === "" || !fellBack(view.Window.activeFocusItem)) return
        const found = keyed(listContent, focusKey)
        if (found) found.forceActiveFocus(Qt.TabFocusReason)
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            objectName: "header"
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.topMargin: 14
            Layout.bottomMargin: 14
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text {
                    objectName: "movableTotal"
                    text: view.model.movableText
                    color: view.colours.primary
                    font.pixelSize: 28
                    font.weight: Font.DemiBold
                }
                Text {
                    objectName: "headline"
                    text: view.model.headline
                    color: view.colours.secondary
                    font.pixelSize: 13
                }
                Text {
                    objectName: "toolLine"
                    visible: text !== ""
                    text: view.model.toolLine
                    color: view.colours.secondary
                    font.pixelSize: 13
                }
                Text {
                    objectName: "checkTime"
                    text: view.model.checkTime
                    color: view.colours.secondary
                    font.pixelSize: 11
                }
            }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "refreshButton"
                Layout.alignment: Qt.AlignTop
                text: view.model.collecting ? "Checking\u2026" : "Refresh"
                enabled: !view.model.collecting
                onClicked: view.model.refreshNow()
            }
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: view.colours.alpha(view.colours.primary, 0.15) }

        ScrollView {
            id: scroller
            objectName: "scroller"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            ScrollBar.vertical.policy: ScrollBar.AlwaysOn
            clip: true

            ColumnLayout {
                id: listContent
                objectName: "content"
                width: scroller.availableWidth - 40
                x: 20
                spacing: 0

                Item { Layout.preferredHeight: 12 }
                ResultBanner {
                    objectName: "resultBanner"
                    visible: view.model.hasResult
                    Layout.fillWidth: true
                    Layout.bottomMargin: 10
                    summary: view.model.resultSummary
                    skipped: view.model.resultSkipped
                    onDismiss: view.model.dismissResult()
                }
                Rectangle {
                    objectName: "commandResult"
                    visible: view.model.hasCommandResult
                    Layout.fillWidth: true
                    Layout.bottomMargin: 10
                    radius: 6
                    color: view.colours.alpha(view.colours.primary, 0.05)
                    implicitHeight: commandColumn.implicitHeight + 20
                    ColumnLayout {
                        id: commandColumn
                        x: 10
                        y: 10
                        width: parent.width - 20
                        spacing: 4
                        RowLayout {
                            Layout.fillWidth: true
                            Text {
                                objectName: "commandResultCommand"
                                Layout.fillWidth: true
                                text: view.model.commandResultCommand
                                color: view.colours.primary
                                font.weight: Font.Medium
                                elide: Text.ElideMiddle
                            }
                            LinkButton {
                                objectName: "commandDismiss"
                                text: "Dismiss"
                                onClicked: view.model.dismissCommandResult()
                            }
                        }
                        TextEdit {
                            objectName: "commandResultMessage"
                            Layout.fillWidth: true
                            text: view.model.commandResultMessage
                            readOnly: true
                            selectByMouse: true
                            wrapMode: TextEdit.Wrap
                            color: view.colours.primary
                            font.family: "monospace"
                            font.pixelSize: 11
                        }
                    }
                }
                Repeater {
                    objectName: "categories"
                    model: view.model.categories
                    CategorySection {
                        objectName: "category_" + modelData.id
                        Layout.fillWidth: true
                        model: view.model
                        category: modelData
                    }
                }
                Text {
                    objectName: "emptyState"
                    visible: view.model.categories.length === 0
                    Layout.fillWidth: true
                    Layout.topMargin: 40
                    Layout.bottomMargin: 40
                    horizontalAlignment: Text.AlignHCenter
                    text: view.model.emptyText
                    color: view.colours.secondary
                    font.pixelSize: 13
                }
                ToolSection {
                    objectName: "toolSection"
                    visible: view.model.toolEntries.length > 0
                    Layout.fillWidth: true
                    model: view.model
                }
                Text {
                    objectName: "footnote"
                    Layout.fillWidth: true
                    Layout.topMargin: 14
                    Layout.bottomMargin: 12
                    text: "Not listed: items changed in the last 24 hours, files open in an app, folders you excluded (Settings \u203A Scope lists them)."
                    color: view.colours.secondary
                    font.pixelSize: 11
                    wrapMode: Text.Wrap
                }
            }
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: view.colours.alpha(view.colours.primary, 0.15) }

        ColumnLayout {
            objectName: "bottomBar"
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.topMargin: 10
            Layout.bottomMargin: 10
            spacing: 8
            CheckBox {
                id: riskBox
                objectName: "highRiskTick"
                visible: view.model.highRiskSelected
                Layout.fillWidth: true
                checked: view.model.highRiskTick
                onToggled: view.model.highRiskTick = checked
                text: view.model.highRiskText
                contentItem: Text {
                    leftPadding: riskBox.indicator.width + riskBox.spacing
                    text: riskBox.text
                    color: view.colours.primary
                    font.pixelSize: 11
                    wrapMode: Text.Wrap
                    verticalAlignment: Text.AlignVCenter
                }
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                Text {
                    objectName: "selectionSummary"
                    text: view.model.selectionSummary
                    color: view.model.selectionCount > 0 ? view.colours.primary : view.colours.secondary
                    font.pixelSize: 12
                }
                LinkButton {
                    objectName: "deselectAll"
                    visible: view.model.selectionCount > 0
                    text: "Deselect All"
                    onClicked: view.model.deselectAll()
                }
                Item { Layout.fillWidth: true }
                Button {
                    objectName: "moveButton"
                    text: "Move to Trash\u2026"
                    enabled: view.model.canMove
                    onClicked: view.model.moveToTrash()
                }
            }
        }
    }

    // Reloads every 3 seconds while the report says it is being collected.
    Timer {
        objectName: "collectingPoll"
        interval: 3000
        repeat: true
        running: true
        onTriggered: if (view.model.collecting) view.model.reload()
    }

    ExcludeSheet {
        id: sheet
        objectName: "excludeSheet"
        model: view.model
    }
}
