import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Rules: the ordered rules as numbered cards, the closing line for files no
// rule matches, Add Rule, and the rule editor on one card at a time. Cards
// reorder by mouse drag or from the keyboard (Alt+Up, Alt+Down).
Item {
    id: tab
    required property QtObject appModel
    required property QtObject settingsWindow
    readonly property var rules: settingsWindow.settings.rules
    // The index of the rule whose editor is open, or -1.
    property int editing: -1
    property PopoverPalette colours: PopoverPalette {
    }
    readonly property real rowHeight: 52

    width: parent ? parent.width : 680
    implicitHeight: Math.max(form.implicitHeight + 36, editorPopup.visible ? editorPopup.height + 40 : 0)

    function addRule() {
        const n = rules.length;
        if (settingsWindow.addRule())
            editing = n;
    }
    function removeRule(i) {
        settingsWindow.removeRule(i);
    }
    // One editor at a time, made anew for each opening.
    function openEditor(i) {
        if (editing === i)
            return;
        editing = -1;
        editing = i;
    }
    onEditingChanged: {
        if (editing >= 0)
            editorPopup.open();
        else
            editorPopup.close();
    }
    // A move of one card to a list position counted before the move.
    function move(from, to) {
        if (to === from || to === from + 1)
            return;
        settingsWindow.moveRules([from], to);
    }
    function moveUp(i) {
        if (i <= 0)
            return;
        move(i, i - 1);
        focusCard(i - 1);
    }
    function moveDown(i) {
        if (i >= rules.length - 1)
            return;
        move(i, i + 2);
        focusCard(i + 1);
    }
    function focusCard(i) {
        Qt.callLater(function () {
                const item = cards.itemAt(i);
                if (item)
                    item.forceActiveFocus();
            });
    }
    // The list position a card dropped at content height y goes to.
    function dropIndex(y) {
        for (let j = 0; j < rules.length; ++j) {
            const item = cards.itemAt(j);
            if (item && y < item.y + item.height / 2)
                return j;
        }
        return rules.length;
    }
    function saved(at, shown, edited) {
        if (settingsWindow.saveRule(at, shown, edited) && editing === at)
            editing = -1;
    }

    ColumnLayout {
        id: form
        x: 22
        y: 18
        width: parent.width - 44
        spacing: 10

        Text {
            objectName: "rulesExplanation"
            Layout.fillWidth: true
            text: "Tarnwick checks the rules from top to bottom. The first rule that matches decides. Built-in excludes always come first. A \u201Cnever compress\u201D rule that names only a path is not walked at all, as long as no compress rule is above it. Safety checks (open file, clone, hard link, verify) always apply."
            color: tab.colours.secondary
            font.pixelSize: 11
            wrapMode: Text.Wrap
        }

        Flickable {
            id: list
            objectName: "ruleList"
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min((tab.rules.length + 1) * tab.rowHeight, 420)
            clip: true
            interactive: contentHeight > height
            boundsBehavior: Flickable.StopAtBounds
            contentWidth: width
            contentHeight: column.implicitHeight
            Column {
                id: column
                width: list.width
                Repeater {
                    id: cards
                    model: tab.rules.length
                    delegate: FocusScope {
                        id: slot
                        required property int index
                        objectName: "ruleSlot" + index
                        width: list.width
                        height: card.implicitHeight + 6
                        activeFocusOnTab: true
                        Keys.onPressed: function (event) {
                            if (event.modifiers & Qt.AltModifier && event.key === Qt.Key_Up) {
                                tab.moveUp(index);
                                event.accepted = true;
                            } else if (event.modifiers & Qt.AltModifier && event.key === Qt.Key_Down) {
                                tab.moveDown(index);
                                event.accepted = true;
                            } else if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) {
                                tab.openEditor(index);
                                event.accepted = true;
                            }
                        }
                        RuleCard {
                            id: card
                            objectName: "ruleCard" + slot.index
                            width: parent.width
                            y: 3 + (drag.dragging ? drag.offset : 0)
                            z: drag.dragging ? 10 : 0
                            opacity: drag.dragging ? 0.85 : 1
                            settingsWindow: tab.settingsWindow
                            number: slot.index + 1
                            rule: tab.rules[slot.index] || ({})
                            selected: tab.editing === slot.index
                            border.color: slot.activeFocus && !selected ? tab.colours.accent : selected ? tab.colours.accent : tab.colours.alpha(tab.colours.secondary, 0.2)
                            onEdit: tab.openEditor(slot.index)
                            onRemove: tab.removeRule(slot.index)
                            onMoveUp: tab.moveUp(slot.index)
                            onMoveDown: tab.moveDown(slot.index)

                            MouseArea {
                                id: drag
                                objectName: "cardDrag"
                                anchors.fill: parent
                                z: -1
                                preventStealing: true
                                property real startY
                                property bool dragging: false
                                property bool dragged: false
                                property real offset: 0
                                onPressed: function (mouse) {
                                    startY = mouse.y;
                                    dragged = false;
                                    slot.forceActiveFocus();
                                }
                                onPositionChanged: function (mouse) {
                                    if (!dragging && Math.abs(mouse.y - startY) > 4) {
                                        dragging = true;
                                        dragged = true;
                                    }
                                    if (dragging)
                                        offset = mouse.y - startY;
                                }
                                onReleased: function (mouse) {
                                    if (!dragging)
                                        return;
                                    const at = mapToItem(column, mouse.x, mouse.y);
                                    dragging = false;
                                    offset = 0;
                                    tab.move(slot.index, tab.dropIndex(at.y));
                                }
                                onCanceled: {
                                    dragging = false;
                                    offset = 0;
                                }
                                onClicked: if (!dragged)
                                    tab.openEditor(slot.index)
                            }
                        }
                    }
                }
                Item {
                    width: list.width
                    height: closing.implicitHeight + 6
                    Rectangle {
                        id: closing
                        objectName: "otherwise"
                        y: 3
                        width: parent.width
                        implicitHeight: closingRow.implicitHeight + 18
                        radius: 8
                        color: tab.colours.alpha(tab.colours.secondary, 0.06)
                        RowLayout {
                            id: closingRow
                            x: 10
                            y: 9
                            width: parent.width - 20
                            spacing: 10
                            Text {
                                Layout.preferredWidth: 34
                                horizontalAlignment: Text.AlignHCenter
                                text: "\u2302"
                                color: tab.colours.alpha(tab.colours.primary, 0.3)
                                font.pixelSize: 11
                            }
                            Text {
                                objectName: "otherwiseText"
                                Layout.fillWidth: true
                                text: "Otherwise, <b>compress</b> with the General values."
                                textFormat: Text.StyledText
                                color: tab.colours.secondary
                                font.pixelSize: 13
                            }
                        }
                    }
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Button {
                objectName: "addRule"
                text: "+ Add Rule"
                onClicked: tab.addRule()
            }
            Item {
                Layout.fillWidth: true
            }
            Text {
                text: "Drag a rule to change its order."
                color: tab.colours.secondary
                font.pixelSize: 11
            }
        }
    }

    Popup {
        id: editorPopup
        objectName: "editorPopup"
        // Below the card whose editor it is, kept inside the window.
        function place() {
            const card = tab.editing >= 0 ? cards.itemAt(tab.editing) : null;
            if (!card)
                return;
            const at = card.mapToItem(tab, 0, card.height);
            x = Math.max(0, Math.min(at.x + (card.width - width) / 2, tab.width - width));
            y = at.y;
        }
        parent: tab
        padding: 0
        margins: 6
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        onAboutToShow: place()
        onWidthChanged: place()
        onClosed: tab.editing = -1
        background: Rectangle {
            radius: 10
            color: tab.colours.card
            border.width: 1
            border.color: tab.colours.alpha(tab.colours.primary, 0.15)
        }
        contentItem: Loader {
            active: tab.editing >= 0
            sourceComponent: RuleEditor {
                objectName: "ruleEditor"
                settingsWindow: tab.settingsWindow
                // The rule as it was when the editor opened.
                property int at: -1
                property var shown
                Component.onCompleted: {
                    at = tab.editing;
                    shown = tab.rules[at];
                    number = at + 1;
                    general = tab.settingsWindow.settings;
                    load(shown);
                }
                onSave: function (edited) {
                    tab.saved(at, shown, edited);
                }
            }
        }
    }
}
