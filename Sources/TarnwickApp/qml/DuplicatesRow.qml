import QtQuick

// What replacing duplicate copies can free or has freed; opens the
// duplicates window.
FeatureRow {
    id: row
    property var appModel
    property var total          // bytes, undefined while no report is stored
    property real saved
    property int savedCount
    property string activityKind   // walking, checking, waiting or empty
    property string activityText
    property bool dryRun
    property bool afterEstimate
    readonly property bool hasTotal: total !== undefined && total !== null
    // Nothing is measured while another Tarnwick process holds the journal.
    readonly property bool lockedOut: appModel.lockedOut

    glyph: "\u2750"
    tile: colours.purple
    title: "Duplicate Files…"
    hint: {
        if (activityKind.length > 0) return activityText
        if (lockedOut && !hasTotal) return "Waiting for another Tarnwick process"
        if (afterEstimate && !hasTotal) return "Starts after the estimate"
        if (saved < 1) return "Identical files can share space"
        var text = appModel.grouped(savedCount) + " replaced"
        if (dryRun) return text + " · " + appModel.fileSize(saved) + " freed"
        if (hasTotal && total >= 1) return text + " · " + appModel.fileSize(total) + " to free"
        return text
    }
    trailing: {
        if (!dryRun && saved >= 1) return "amount"
        if (activityKind.length === 0) return hasTotal && total >= 1 ? "amount" : lockedOut && !hasTotal ? "pause" : ""
        return activityKind === "waiting" ? "pause" : "spinner"
    }
    amountText: !dryRun && saved >= 1 ? appModel.fileSize(saved) : hasTotal ? appModel.fileSize(total) : ""
    amountLabel: !dryRun && saved >= 1 ? "freed" : "to free"
}
