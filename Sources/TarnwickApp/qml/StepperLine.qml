import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The look both numeric steppers share: a small right-aligned field with an
// optional unit, then up and down arrows. `shown` is the field's text; a
// typed text comes back through `typed`, the arrows through `stepped`.
RowLayout {
    id: line
    property string unit
    property string shown
    property bool canStepUp: true
    property bool canStepDown: true
    property PopoverPalette colours: PopoverPalette {}
    signal typed(string text)
    signal stepped(int direction)

    spacing: 4

    // Leaving the field, as closing the window does, hands on what was typed
    // once. The field shows the value in force again first: an alert the
    // edit raises takes the focus, and that second leaving finds nothing new.
    function commit() {
        const typedText = field.text
        field.text = Qt.binding(function () { return line.shown })
        if (typedText !== line.shown) line.typed(typedText)
    }
    function stepByKey(direction) {
        line.commit()
        if (direction > 0 ? line.canStepUp : line.canStepDown) line.stepped(direction)
    }
    Connections {
        target: line.Window.window
        function onVisibleChanged() { if (!line.Window.window.visible) line.commit() }
    }

    TextField {
        id: field
        objectName: "stepperField"
        implicitWidth: 46
        horizontalAlignment: TextInput.AlignRight
        selectByMouse: true
        padding: 3
        font.pixelSize: 12
        text: line.shown
        onEditingFinished: line.commit()
        // The field is the stepper's one stop of Tab; Up and Down step from
        // what it holds, as the arrows beside it do for the pointer.
        Keys.onUpPressed: line.stepByKey(1)
        Keys.onDownPressed: line.stepByKey(-1)
        FocusRing { radius: 4 }
    }
    Text {
        objectName: "stepperUnit"
        visible: line.unit.length > 0
        text: line.unit
        color: line.colours.secondary
        font.pixelSize: 12
    }
    Column {
        spacing: 0
        AbstractButton {
            objectName: "stepperUp"
            focusPolicy: Qt.NoFocus
            implicitWidth: 14
            implicitHeight: 10
            enabled: line.canStepUp
            opacity: enabled ? 1 : 0.35
            onClicked: line.stepped(1)
            contentItem: Text {
                text: "\u25B4"
                color: line.colours.secondary
                font.pixelSize: 10
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
        }
        AbstractButton {
            objectName: "stepperDown"
            focusPolicy: Qt.NoFocus
            implicitWidth: 14
            implicitHeight: 10
            enabled: line.canStepDown
            opacity: enabled ? 1 : 0.35
            onClicked: line.stepped(-1)
            contentItem: Text {
                text: "\u25BE"
                color: line.colours.secondary
                font.pixelSize: 10
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
        }
    }
}
