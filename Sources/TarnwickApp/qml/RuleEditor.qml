import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Edits one rule as a sentence on a private copy: "If" conditions, "then"
// compress or never compress, and the rule's own values. Nothing is stored
// until Done hands the copy to `save`; Done waits while the copy has
// problems.
Item {
    id: editor
    required property QtObject settingsWindow
    property int number: 1
    // The settings in force when the editor was made: where a new override
    // starts and what an absent one shows.
    property var general: ({})
    // The working copy, as a settings.json rule object (absent keys unset).
    property var rule: ({ action: "compress" })
    property string globText
    property string extText
    property var conditions: []
    property var overrides: []
    // What a size field holds that is no size, by condition kind: the rule
    // leaves that size out, and Done waits until the text is mended.
    property var inputProblems: ({})
    readonly property var problems: conditionKinds.filter(function (k) { return inputProblems[k] !== undefined })
        .map(function (k) { return inputProblems[k] }).concat(settingsWindow.ruleProblems(rule))
    readonly property var conditionKinds: ["glob", "ext", "minSize", "maxSize"]
    readonly property var conditionLabels: ({ glob: "path matches", ext: "extension is", minSize: "size from", maxSize: "size to" })
    readonly property var overrideKinds: ["cooldown", "minAge", "saving"]
    readonly property var overrideLabels: ({ cooldown: "after", minAge: "if older", saving: "if saves" })
    readonly property var overrideNames: ({ cooldown: "cooldown", minAge: "minimum age", saving: "minimum saving" })
    readonly property var unusedConditions: conditionKinds.filter(function (k) { return conditions.indexOf(k) < 0 })
    readonly property var unusedOverrides: overrideKinds.filter(function (k) { return overrides.indexOf(k) < 0 })
    property PopoverPalette colours: PopoverPalette {}
    // Done with the working copy.
    signal save(var rule)

    implicitWidth: 440
    implicitHeight: layout.implicitHeight + 32

    // Starts the editor on a rule.
    function load(given) {
        rule = Object.assign({}, given)
        // The glob printed as paths are printed elsewhere: a name that is no
        // UTF-8 shows its escapes, never the stored marked form.
        globText = given.glob !== undefined ? settingsWindow.shownPath(given.glob) : ""
        extText = given.extensions !== undefined ? given.extensions.join(" ") : ""
        const c = []
        if (given.glob !== undefined) c.push("glob")
        if (given.extensions !== undefined) c.push("ext")
        if (given.minSizeKiB !== undefined) c.push("minSize")
        if (given.maxSizeKiB !== undefined) c.push("maxSize")
        conditions = c
        const o = []
        if (given.cooldownHours !== undefined) o.push("cooldown")
        if (given.minAgeDays !== undefined) o.push("minAge")
        if (given.ratioThreshold !== undefined) o.push("saving")
        overrides = o
    }
    function setField(key, value) {
        const copy = Object.assign({}, rule)
        if (value === undefined) delete copy[key]
        else copy[key] = value
        rule = copy
    }
    function typeGlob(text) {
        globText = text
        const trimmed = text.replace(/^[ \t]+|[ \t]+$/g, "")
        setField("glob", trimmed.length > 0 ? settingsWindow.storedPath(trimmed) : undefined)
    }
    function typeExtensions(text) {
        extText = text
        const pieces = text.split(/[ ,]/).filter(function (p) { return p.length > 0 })
        setField("extensions", pieces.length > 0 ? pieces : undefined)
    }
    // A whole number in the locale's format; empty makes the size absent.
    // Any other text is a problem of its own, never the last number that
    // parsed; beyond what a number here carries exactly is one too.
    function typeSize(kind, text) {
        const key = kind === "minSize" ? "minSizeKiB" : "maxSizeKiB"
        const label = conditionLabels[kind].charAt(0).toUpperCase() + conditionLabels[kind].slice(1)
        const trimmed = text.trim()
        let parsed = trimmed.length === 0 ? undefined : NaN
        if (trimmed.length > 0) {
            try { parsed = Number.fromLocaleString(Qt.locale(), trimmed) } catch (e) {}
        }
        let problem
        if (parsed !== undefined && !Number.isInteger(parsed)) problem = label + " must be a whole number"
        else if (parsed !== undefined && !Number.isSafeInteger(parsed))
            problem = label + " must be at most " + Number.MAX_SAFE_INTEGER.toLocaleString(Qt.locale(), 'f', 0)
        setInputProblem(kind, problem)
        setField(key, problem === undefined ? parsed : undefined)
    }
    function setInputProblem(kind, problem) {
        const copy = Object.assign({}, inputProblems)
        if (problem === undefined) delete copy[kind]
        else copy[kind] = problem
        inputProblems = copy
    }
    function clear(kind) {
        if (kind === "glob") { globText = ""; setField("glob", undefined) }
        else if (kind === "ext") { extText = ""; setField("extensions", undefined) }
        else {
            setInputProblem(kind, undefined)
            setField(kind === "minSize" ? "minSizeKiB" : "maxSizeKiB", undefined)
        }
    }
    function addCondition(kind) { conditions = conditions.concat([kind]) }
    function removeCondition(kind) {
        clear(kind)
        conditions = conditions.filter(function (k) { return k !== kind })
    }
    function changeCondition(oldKind, newKind) {
        if (oldKind === newKind) return
        clear(oldKind)
        conditions = conditions.map(function (k) { return k === oldKind ? newKind : k })
    }
    function overrideKey(kind) {
        return kind === "cooldown" ? "cooldownHours" : kind === "minAge" ? "minAgeDays" : "ratioThreshold"
    }
    function addOverride(kind) {
        overrides = overrides.concat([kind])
        setField(overrideKey(kind), general[overrideKey(kind)])
    }
    function removeOverride(kind) {
        overrides = overrides.filter(function (k) { return k !== kind })
        setField(overrideKey(kind), undefined)
    }
    function setAction(action) {
        setField("action", action)
        if (action === "skip") overrides.slice().forEach(removeOverride)
    }
    // The override's value as its stepper shows it, with the General value
    // standing in for an absent one.
    function overrideValue(kind) {
        const key = overrideKey(kind)
        if (kind === "saving") {
            if (rule.ratioThreshold === undefined) return (1 - general.ratioThreshold) * 100
            return Math.round((1 - rule.ratioThreshold) * 1000) / 10
        }
        return rule[key] !== undefined ? rule[key] : general[key]
    }
    function setOverride(kind, value) {
        if (kind === "saving") setField("ratioThreshold", 1 - value / 100)
        else setField(overrideKey(kind), value)
    }
    function sizeText(kind) {
        const value = rule[kind === "minSize" ? "minSizeKiB" : "maxSizeKiB"]
        return value === undefined ? "" : Number(value).toLocaleString(Qt.locale(), 'f', 0)
    }
    function done() {
        if (problems.length === 0) save(rule)
    }

    ColumnLayout {
        id: layout
        x: 16
        y: 16
        width: 440 - 32
        spacing: 10

        Text {
            objectName: "editorHeading"
            text: "Rule " + editor.number
            color: editor.colours.primary
            font.pixelSize: 13
            font.weight: Font.DemiBold
        }

        GridLayout {
            columns: 2
            columnSpacing: 10
            rowSpacing: 8

            Repeater {
                model: editor.conditions.length * 2
                delegate: Loader {
                    required property int index
                    readonly property int row: Math.floor(index / 2)
                    readonly property string kind: editor.conditions[row] || ""
                    Layout.preferredWidth: index % 2 === 0 ? 52 : -1
                    sourceComponent: index % 2 === 0 ? labelCell : conditionCell
                    Component {
                        id: labelCell
                        Text {
                            objectName: "conditionLabel" + row
                            Layout.preferredWidth: 52
                            text: row === 0 ? "If" : "and"
                            color: editor.colours.secondary
                            font.pixelSize: 11
                        }
                    }
                    Component {
                        id: conditionCell
                        RowLayout {
                            objectName: "condition:" + kind
                            spacing: 6
                            ComboBox {
                                objectName: "kindPicker"
                                readonly property var kinds: [kind].concat(editor.unusedConditions)
                                model: kinds.map(function (k) { return editor.conditionLabels[k] })
                                currentIndex: 0
                                onActivated: function (i) { editor.changeCondition(kind, kinds[i]) }
                            }
                            TextField {
                                objectName: "conditionText"
                                visible: kind === "glob" || kind === "ext"
                                Layout.preferredWidth: 190
                                font.family: "monospace"
                                placeholderText: kind === "glob" ? "**/Library/Logs/**" : ".vmdk .dmg"
                                text: kind === "glob" ? editor.globText : editor.extText
                                onTextEdited: kind === "glob" ? editor.typeGlob(text) : editor.typeExtensions(text)
                            }
                            TextField {
                                objectName: "sizeField"
                                visible: kind === "minSize" || kind === "maxSize"
                                Layout.preferredWidth: 90
                                horizontalAlignment: TextInput.AlignRight
                                readonly property string shown: visible ? editor.sizeText(kind) : ""
                                text: shown
                                // Another kind chosen for the row starts from its own value.
                                readonly property string rowKind: kind
                                onRowKindChanged: text = Qt.binding(function () { return shown })
                                // The rule follows each keystroke, but the field keeps the
                                // typed text until editing ends: regrouping it midway
                                // would change the number being typed. A text that is
                                // no size stays to be mended.
                                onTextEdited: {
                                    text = text
                                    editor.typeSize(kind, text)
                                }
                                onEditingFinished: {
                                    if (editor.inputProblems[kind] === undefined)
                                        text = Qt.binding(function () { return shown })
                                }
                            }
                            Text {
                                visible: kind === "minSize" || kind === "maxSize"
                                text: "KB"
                                color: editor.colours.secondary
                            }
                            ToolButton {
                                objectName: "removeCondition"
                                text: "\u2212"
                                ToolTip.visible: hovered
                                ToolTip.text: "Remove"
                                onClicked: editor.removeCondition(kind)
                            }
                        }
                    }
                }
            }

            Text {
                objectName: "addConditionLabel"
                visible: editor.unusedConditions.length > 0
                Layout.preferredWidth: 52
                text: editor.conditions.length === 0 ? "If" : "and"
                color: editor.colours.secondary
                font.pixelSize: 11
            }
            RowLayout {
                visible: editor.unusedConditions.length > 0
                spacing: 8
                Button {
                    id: addConditionButton
                    objectName: "addCondition"
                    text: "+ Add Condition"
                    flat: true
                    onClicked: conditionMenu.show(addConditionButton, editor.unusedConditions.map(function (k) { return editor.conditionLabels[k] }), true)
                    ChoiceMenu {
                        id: conditionMenu
                        onChosen: function (index) { editor.addCondition(editor.unusedConditions[index]) }
                    }
                }
                Text {
                    objectName: "addConditionCaption"
                    text: editor.conditions.length === 0 ? "empty matches every file"
                        : editor.unusedConditions.map(function (k) { return editor.conditionLabels[k] }).join(", ")
                    color: editor.colours.secondary
                    font.pixelSize: 11
                }
            }

            Rectangle {
                Layout.columnSpan: 2
                Layout.fillWidth: true
                implicitHeight: 1
                color: editor.colours.alpha(editor.colours.primary, 0.12)
            }

            Text {
                Layout.preferredWidth: 52
                text: "then"
                color: editor.colours.secondary
                font.pixelSize: 11
            }
            Row {
                objectName: "actionControl"
                Button {
                    objectName: "actionSkip"
                    text: "Never compress"
                    checkable: false
                    highlighted: editor.rule.action === "skip"
                    onClicked: editor.setAction("skip")
                }
                Button {
                    objectName: "actionCompress"
                    text: "Compress"
                    checkable: false
                    highlighted: editor.rule.action === "compress"
                    onClicked: editor.setAction("compress")
                }
            }

            Repeater {
                model: editor.rule.action === "compress" ? editor.overrides.length * 2 : 0
                delegate: Loader {
                    required property int index
                    readonly property int row: Math.floor(index / 2)
                    readonly property string kind: editor.overrides[row] || ""
                    Layout.preferredWidth: index % 2 === 0 ? 52 : -1
                    sourceComponent: index % 2 === 0 ? overrideLabel : overrideCell
                    Component {
                        id: overrideLabel
                        Text {
                            Layout.preferredWidth: 52
                            text: editor.overrideLabels[kind] || ""
                            color: editor.colours.secondary
                            font.pixelSize: 11
                        }
                    }
                    Component {
                        id: overrideCell
                        RowLayout {
                            objectName: "override:" + kind
                            spacing: 6
                            NumberStepper {
                                objectName: "overrideStepper"
                                unit: kind === "cooldown" ? "hours" : kind === "minAge" ? "days" : "%"
                                from: 0
                                to: kind === "cooldown" ? 720 : kind === "minAge" ? 3650 : 99
                                step: 1
                                value: editor.overrideValue(kind)
                                onEdited: function (v) { editor.setOverride(kind, v) }
                            }
                            Text {
                                objectName: "overrideAfter"
                                visible: kind !== "minAge"
                                text: kind === "cooldown" ? "of no change" : "minimum saving"
                                color: editor.colours.secondary
                                font.pixelSize: 11
                            }
                            ToolButton {
                                objectName: "removeOverride"
                                text: "\u2212"
                                ToolTip.visible: hovered
                                ToolTip.text: "Remove"
                                onClicked: editor.removeOverride(kind)
                            }
                        }
                    }
                }
            }

            Item {
                visible: editor.rule.action === "compress" && editor.unusedOverrides.length > 0
                implicitWidth: 1
                implicitHeight: 1
            }
            RowLayout {
                visible: editor.rule.action === "compress" && editor.unusedOverrides.length > 0
                spacing: 8
                Button {
                    id: addOverrideButton
                    objectName: "addOverride"
                    text: "+ Add Override"
                    flat: true
                    onClicked: overrideMenu.show(addOverrideButton, editor.unusedOverrides.map(function (k) { return editor.overrideNames[k] }), true)
                    ChoiceMenu {
                        id: overrideMenu
                        onChosen: function (index) { editor.addOverride(editor.unusedOverrides[index]) }
                    }
                }
                Text {
                    objectName: "addOverrideCaption"
                    text: editor.unusedOverrides.map(function (k) { return editor.overrideNames[k] }).join(", ")
                    color: editor.colours.secondary
                    font.pixelSize: 11
                }
            }
        }

        Repeater {
            model: editor.problems
            delegate: Text {
                required property string modelData
                objectName: "problem"
                Layout.fillWidth: true
                text: "\u26A0 " + modelData
                color: editor.colours.red
                font.pixelSize: 11
                wrapMode: Text.Wrap
            }
        }
        Text {
            text: "\u2713 Safety checks always apply."
            color: editor.colours.secondary
            font.pixelSize: 11
        }
        RowLayout {
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            Button {
                objectName: "doneButton"
                text: "Done"
                highlighted: true
                enabled: editor.problems.length === 0
                onClicked: editor.done()
            }
        }
    }
    Keys.onReturnPressed: done()
}
