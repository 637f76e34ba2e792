import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The large card: what was freed, or in dry run what could be freed, split
// into its parts; in dry run it carries the button that ends dry run.
Item {
    id: hero
    required property var appModel
    property PopoverPalette colours: PopoverPalette {}
    readonly property QtObject metrics: QtObject {
        readonly property int margin: 14
        readonly property int radius: 12
        readonly property int headingSize: 10
        readonly property int amountSize: 34
        readonly property int subtitleSize: 11
        readonly property int legendSize: 12
        readonly property int barHeight: 10
        readonly property int swatch: 9
    }

    readonly property bool dryRun: appModel.dryRun
    readonly property bool dedupOn: appModel.dedupMode !== "off"
    // Another Tarnwick process holds the journal: this one looks at nothing
    // until it stops, as the status line says.
    readonly property bool lockedOut: appModel.lockedOut
    readonly property bool counting: dryRun && !lockedOut && (!appModel.hasQuick || !appModel.quickDone)
    readonly property var parts: {
        var list = []
        if (dryRun) {
            list.push({ name: "Compression", tint: colours.cyan,
                        bytes: appModel.hasQuick ? appModel.quickBytes : undefined,
                        waiting: lockedOut ? "waiting" : "looking…" })
            if (dedupOn)
                list.push({ name: "Duplicates", tint: colours.purple, bytes: appModel.dedupBytes,
                            waiting: lockedOut ? "waiting" : counting ? "after the estimate" : "checking…" })
            list.push({ name: "Cleanup", tint: colours.heroOrange, bytes: appModel.wasteTotal,
                        waiting: lockedOut ? "waiting" : "checking…" })
        } else {
            list.push({ name: "Compressed", tint: colours.cyan, bytes: appModel.savedBytes, waiting: "" })
            if (dedupOn || appModel.dedupSaved >= 1)
                list.push({ name: "Duplicates cloned", tint: colours.purple, bytes: appModel.dedupSaved, waiting: "" })
        }
        return list
    }
    function known(part) { return part.bytes !== undefined && part.bytes !== null }
    // The estimates may overlap: in dry run the largest, otherwise the sum.
    readonly property real total: {
        var result = 0
        for (var i = 0; i < parts.length; ++i) {
            if (!known(parts[i])) continue
            result = dryRun ? Math.max(result, parts[i].bytes) : result + parts[i].bytes
        }
        return result
    }
    readonly property bool pending: {
        if (counting) return true
        for (var i = 0; i < parts.length; ++i) if (!known(parts[i])) return true
        return dedupOn && appModel.dedupProgressKind.length > 0
    }
    readonly property string subtitle: {
        if (dryRun) {
            if (pending && lockedOut) return "Waiting for another Tarnwick process to stop."
            if (pending) return "Still looking. These estimates may overlap."
            if (total !== 0) return "These estimates may overlap. Nothing has been changed."
            return "No savings found in the checked folders."
        }
        if (appModel.hasQuick && total < appModel.quickBytes)
            return "Of about " + appModel.fileSize(appModel.quickBytes) + " from compression. Your files open as before."
        return "Your files open as before."
    }
    readonly property string approx: dryRun ? "≈ " : ""

    Layout.fillWidth: true
    implicitHeight: column.implicitHeight + 2 * metrics.margin

    Rectangle {   // shadow: cyan at 0.15, two down
        anchors.fill: parent
        anchors.topMargin: 2
        anchors.bottomMargin: -2
        radius: hero.metrics.radius
        color: hero.colours.alpha(hero.colours.cyan, 0.15)
    }
    Rectangle {
        anchors.fill: parent
        radius: hero.metrics.radius
        color: hero.colours.card
    }
    Rectangle {
        anchors.fill: parent
        radius: hero.metrics.radius
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0; color: hero.colours.alpha(hero.colours.cyan, 0.16) }
            GradientStop { position: 1; color: hero.colours.alpha(hero.colours.purple, 0.12) }
        }
        border.width: 1
        border.color: hero.colours.alpha(hero.colours.cyan, 0.35)
    }

    ColumnLayout {
        id: column
        x: hero.metrics.margin
        y: hero.metrics.margin
        width: hero.width - 2 * hero.metrics.margin
        spacing: 0

        Text {
            objectName: "heroHeading"
            text: hero.dryRun ? "LARGEST INDIVIDUAL ESTIMATE" : "FREED SO FAR"
            color: hero.colours.secondary
            font.pixelSize: hero.metrics.headingSize
            font.bold: true
            font.letterSpacing: 0.6
        }
        RowLayout {
            Layout.topMargin: 2
            Layout.fillWidth: true
            spacing: 6
            Text {
                objectName: "heroAmount"
                Layout.maximumWidth: column.width
                text: hero.dryRun && hero.total === 0 && hero.pending ? (hero.lockedOut ? "Waiting…" : "Looking…")
                                                                      : hero.approx + hero.appModel.fileSize(hero.total)
                color: hero.colours.primary
                font.pixelSize: hero.metrics.amountSize
                font.bold: true
                fontSizeMode: Text.HorizontalFit
                minimumPixelSize: hero.metrics.amountSize * 0.6
                maximumLineCount: 1
            }
            Text {
                objectName: "heroCounting"
                Layout.alignment: Qt.AlignBaseline
                visible: hero.counting && !(hero.dryRun && hero.total === 0 && hero.pending)
                text: "and counting"
                color: hero.colours.secondary
                font.pixelSize: 12
                font.weight: Font.DemiBold
            }
        }
        Text {
            objectName: "heroSubtitle"
            Layout.fillWidth: true
            text: hero.subtitle
            color: hero.colours.secondary
            font.pixelSize: hero.metrics.subtitleSize
            wrapMode: Text.Wrap
        }
        Rectangle {
            objectName: "heroBar"
            visible: !hero.dryRun
            Layout.topMargin: 12
            Layout.bottomMargin: 10
            Layout.fillWidth: true
            implicitHeight: hero.metrics.barHeight
            radius: height / 2
            color: hero.colours.alpha(hero.colours.primary, 0.08)
            clip: true
            Row {
                Repeater {
                    model: hero.parts
                    Rectangle {
                        required property var modelData
                        height: hero.metrics.barHeight
                        width: hero.total >= 1 && hero.known(modelData)
                               ? modelData.bytes / hero.total * (column.width) : 0
                        color: modelData.tint
                    }
                }
            }
        }
        Item {
            visible: hero.dryRun
            implicitHeight: 12
        }
        ColumnLayout {
            objectName: "heroLegend"
            Layout.fillWidth: true
            spacing: 5
            Repeater {
                model: hero.parts
                RowLayout {
                    required property var modelData
                    objectName: "legend" + modelData.name
                    property string amount: hero.known(modelData) ? hero.approx + hero.appModel.fileSize(modelData.bytes)
                                                                  : modelData.waiting
                    Layout.fillWidth: true
                    spacing: 7
                    Rectangle {
                        implicitWidth: hero.metrics.swatch
                        implicitHeight: hero.metrics.swatch
                        radius: 2.5
                        color: modelData.tint
                    }
                    Text {
                        text: modelData.name
                        color: hero.colours.primary
                        font.pixelSize: hero.metrics.legendSize
                    }
                    Item { Layout.fillWidth: true }
                    Text {
                        text: parent.amount
                        color: hero.known(modelData) ? hero.colours.primary : hero.colours.secondary
                        font.pixelSize: hero.metrics.legendSize
                        font.weight: hero.known(modelData) ? Font.DemiBold : Font.Normal
                    }
                }
            }
        }
        AbstractButton {
            objectName: "startFreeing"
            visible: hero.dryRun
            Layout.topMargin: 14
            Layout.fillWidth: true
            implicitHeight: label.implicitHeight + 16
            onClicked: hero.appModel.setDryRun(false)
            FocusRing { radius: 10 }
            background: Rectangle {
                radius: 8
                gradient: Gradient {
                    GradientStop { position: 0; color: Qt.rgba(0.18, 0.55, 1.0, 1) }
                    GradientStop { position: 1; color: Qt.rgba(0.04, 0.45, 0.91, 1) }
                }
            }
            contentItem: Text {
                id: label
                text: "Start Freeing Space"
                color: "white"
                font.pixelSize: 13
                font.weight: Font.DemiBold
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
        }
        Text {
            objectName: "heroFootnote"
            visible: hero.dryRun
            Layout.topMargin: 6
            Layout.fillWidth: true
            text: "Every file is checked before and after."
            color: hero.colours.secondary
            font.pixelSize: 10
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
    }
}
