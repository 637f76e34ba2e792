import QtQuick

// A rule's sentence as tokens that wrap between words and never inside a
// value: plain words, the action in bold, every other value as a chip.
Flow {
    id: tokens
    required property QtObject settingsWindow
    property var rule: ({})
    property PopoverPalette colours: PopoverPalette {}
    // Value segments whole; plain segments cut after each space.
    readonly property var pieces: {
        const out = []
        const segments = settingsWindow.segments(rule)
        for (let i = 0; i < segments.length; ++i) {
            const segment = segments[i]
            if (segment.kind === "value") { out.push(segment); continue }
            let word = ""
            for (const ch of segment.text) {
                word += ch
                if (ch === " ") { out.push({ kind: "plain", text: word }); word = "" }
            }
            if (word.length > 0) out.push({ kind: "plain", text: word })
        }
        return out
    }

    spacing: 0
    flow: Flow.LeftToRight

    Repeater {
        model: tokens.pieces
        delegate: Item {
            required property var modelData
            readonly property bool chip: modelData.kind === "value" && modelData.text !== "compress" && modelData.text !== "never compress"
            objectName: chip ? "chip" : "word"
            implicitWidth: chip ? label.implicitWidth + 14 : label.implicitWidth + (modelData.text.endsWith(" ") ? 4 : 0)
            implicitHeight: label.implicitHeight + (chip ? 2 : 0)
            width: implicitWidth
            height: implicitHeight
            Rectangle {
                visible: parent.chip
                x: 2
                width: parent.width - 4
                height: parent.height
                radius: 4
                color: tokens.colours.alpha(tokens.colours.accent, 0.14)
            }
            Text {
                id: label
                objectName: "tokenText"
                x: parent.chip ? 7 : 0
                anchors.verticalCenter: parent.verticalCenter
                text: parent.chip || modelData.kind === "value" ? modelData.text : modelData.text.trim()
                textFormat: Text.PlainText
                font.family: parent.chip ? "monospace" : Qt.application.font.family
                font.pixelSize: parent.chip ? 11.5 : 13
                font.bold: modelData.kind === "value" && !parent.chip
                color: modelData.kind === "value" && modelData.text === "never compress" ? tokens.colours.orange
                     : modelData.kind === "value" && modelData.text === "compress" ? tokens.colours.accent
                     : tokens.colours.primary
            }
        }
    }
}
