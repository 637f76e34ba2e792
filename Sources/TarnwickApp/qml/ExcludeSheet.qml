import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Keeps a suggestion from coming back: only this item, or every item that a
// glob pattern matches, counted live against the window's report.
Popup {
    id: sheet
    property var model
    property bool wholePattern: false
    property string pattern: ""
    readonly property bool valid: model ? model.excludeValid(pattern) : false
    property PopoverPalette colours: PopoverPalette {}

    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape
    anchors.centerIn: parent
    width: 440 + 2 * padding
    padding: 20

    // Shown while the model holds a request; a new request starts with
    // "Only this item" and a fresh proposal.
    function follow() {
        if (model.excludeOpen && !visible) {
            wholePattern = false
            pattern = model.excludeProposal
            open()
        } else if (!model.excludeOpen && visible) {
            close()
        }
    }
    Connections {
        target: sheet.model
        function onChanged() { sheet.follow() }
    }
    Component.onCompleted: follow()
    onClosed: if (model.excludeOpen) model.cancelExclude()

    function exclude() {
        if (wholePattern && !valid) return
        model.excludeCurrent(wholePattern, pattern)
    }

    background: Rectangle {
        color: sheet.colours.system.window
        radius: 10
        border.width: 1
        border.color: sheet.colours.alpha(sheet.colours.primary, 0.2)
    }

    // Return runs Exclude; Escape closes without saving.
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: sheet.opened
        onActivated: sheet.exclude()
    }

    contentItem: ColumnLayout {
        spacing: 12

        Text {
            objectName: "sheetTitle"
            text: "Exclude from suggestions"
            color: sheet.colours.primary
            font.pixelSize: 15
            font.weight: Font.DemiBold
        }
        ColumnLayout {
            spacing: 2
            RadioButton {
                objectName: "onlyThisItem"
                text: "Only this item"
                checked: !sheet.wholePattern
                onToggled: if (checked) sheet.wholePattern = false
            }
            RadioButton {
                objectName: "everyMatchingItem"
                text: "Every item that matches"
                checked: sheet.wholePattern
                onToggled: if (checked) sheet.wholePattern = true
            }
        }
        Text {
            objectName: "excludeItemPath"
            visible: !sheet.wholePattern
            Layout.fillWidth: true
            text: sheet.model ? sheet.model.excludePath : ""
            color: sheet.colours.secondary
            font.family: "monospace"
            font.pixelSize: 12
            maximumLineCount: 2
            wrapMode: Text.WrapAnywhere
            elide: Text.ElideMiddle
        }
        TextField {
            objectName: "patternField"
            visible: sheet.wholePattern
            Layout.fillWidth: true
            placeholderText: "Pattern"
            text: sheet.pattern
            onTextEdited: sheet.pattern = text
            font.family: "monospace"
            font.pixelSize: 12
            onAccepted: sheet.exclude()
        }
        Text {
            objectName: "matchCaption"
            visible: sheet.wholePattern
            Layout.fillWidth: true
            text: sheet.model ? sheet.model.excludeCaption(sheet.pattern) : ""
            color: sheet.valid ? sheet.colours.secondary : sheet.colours.red
            font.pixelSize: 12
            wrapMode: Text.Wrap
        }
        Text {
            objectName: "sheetNote"
            Layout.fillWidth: true
            text: "Saved as an exclusion; Settings \u203A Scope lists it and you can remove it there."
            color: sheet.colours.secondary
            font.pixelSize: 11
            wrapMode: Text.Wrap
        }
        RowLayout {
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            Button {
                objectName: "cancelButton"
                text: "Cancel"
                onClicked: sheet.model.cancelExclude()
            }
            Button {
                objectName: "excludeConfirm"
                text: "Exclude"
                highlighted: true
                enabled: !sheet.wholePattern || sheet.valid
                onClicked: sheet.exclude()
            }
        }
    }
}
