import QtQuick

// What moving cleanup suggestions to the Trash would free; opens the cleanup
// window.
FeatureRow {
    id: row
    property var appModel
    property var total          // bytes, undefined while not measured yet
    property real toolTotal
    readonly property bool hasTotal: total !== undefined && total !== null

    glyph: "\u2726"
    tile: colours.heroOrange
    title: "Cleanup Suggestions…"
    // Nothing is measured while another Tarnwick process holds the journal.
    readonly property bool lockedOut: appModel.lockedOut
    hint: !hasTotal ? (lockedOut ? "Waiting for another Tarnwick process" : "Checking for files to remove…")
        : toolTotal < 1 ? "Choose files to move to Trash"
        : "+ " + appModel.fileSize(toolTotal) + " via other tools"
    trailing: hasTotal ? "amount" : lockedOut ? "pause" : "spinner"
    amountText: hasTotal ? appModel.fileSize(total) : ""
    amountLabel: ""
}
