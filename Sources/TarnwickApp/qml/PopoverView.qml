import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The panel of the tray icon: state, savings, suggestions and the everyday
// operations, in one 320-wide column of cards. Reads the model, calls its
// operations, nothing else.
Item {
    id: root
    required property var appModel
    property bool details: false
    // Set by the shell where the window is clear outside the card; an
    // opaque window has square corners of the card's own colour.
    property bool translucent: false
    // The tallest the panel may be, given by the shell from the screen's
    // free area; a taller content scrolls above the menu, which stays put.
    property real maxHeight: 100000
    // The height the whole content wants.
    readonly property real fullHeight: sections.implicitHeight + metrics.spacing + menuCard.implicitHeight
                                       + 2 * metrics.padding

    property PopoverPalette colours: PopoverPalette {}
    readonly property QtObject metrics: QtObject {
        readonly property int width: 320
        readonly property int padding: 10
        readonly property int spacing: 8
        readonly property int radius: 14
        readonly property int icon: 28
        readonly property int nameSize: 13
        readonly property int captionSize: 11
        readonly property int caption2Size: 10
        readonly property int dot: 6
    }

    // (symbol, title) of the progress card, or null.
    readonly property var progress: {
        if (appModel.paused) return null
        if (appModel.activity === "scanning") return { symbol: "\u2315", title: "Checking files" }
        if (appModel.activity === "compressing") return { symbol: "\u2193", title: "Compressing a batch" }
        return null
    }
    readonly property color dotColor: appModel.paused || appModel.lockedOut ? colours.orange
                                      : appModel.activity === "idle" ? colours.green : colours.accent

    width: metrics.width
    implicitWidth: metrics.width
    implicitHeight: Math.ceil(Math.min(fullHeight, maxHeight))

    // The window chrome: a soft vertical gradient and a hairline border.
    Rectangle {
        objectName: "chrome"
        anchors.fill: parent
        radius: root.translucent ? root.metrics.radius : 0
        gradient: Gradient {
            GradientStop { position: 0; color: root.colours.baseTop }
            GradientStop { position: 1; color: root.colours.baseBottom }
        }
        border.width: 1
        border.color: root.colours.alpha(root.colours.primary, 0.12)
    }

    Shortcut {
        sequence: "Ctrl+,"
        onActivated: root.appModel.showSettings()
    }
    Shortcut {
        sequence: "Ctrl+Q"
        onActivated: quitRow.clicked()
    }
    // Esc and Ctrl+W put the panel away, as a click elsewhere does.
    focus: true
    Keys.onEscapePressed: root.Window.window.hide()
    Shortcut {
        sequences: [StandardKey.Close]
        onActivated: root.Window.window.hide()
    }

    // The control the keyboard moves to is scrolled into sight.
    FocusReveal { flickable: scroller }

    Flickable {
        id: scroller
        objectName: "scroller"
        x: root.metrics.padding
        y: root.metrics.padding
        width: root.metrics.width - 2 * root.metrics.padding
        height: Math.max(0, root.height - 2 * root.metrics.padding - root.metrics.spacing - menuCard.height)
        contentWidth: width
        contentHeight: sections.implicitHeight
        clip: contentHeight > height
        interactive: contentHeight > height
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {
            objectName: "panelScrollBar"
            policy: scroller.contentHeight > scroller.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }

        ColumnLayout {
            id: sections
            objectName: "sections"
            width: scroller.width
            spacing: root.metrics.spacing

            PopoverCard {
                objectName: "header"
                RowLayout {
                    Layout.fillWidth: true
                    AppIcon {
                        Layout.preferredWidth: root.metrics.icon
                        Layout.preferredHeight: root.metrics.icon
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Text {
                            text: "Tarnwick"
                            color: root.colours.primary
                            font.pixelSize: root.metrics.nameSize
                            font.weight: Font.DemiBold
                        }
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 5
                            Rectangle {
                                objectName: "statusDot"
                                implicitWidth: root.metrics.dot
                                implicitHeight: root.metrics.dot
                                radius: root.metrics.dot / 2
                                color: root.dotColor
                            }
                            Text {
                                objectName: "statusLine"
                                Layout.fillWidth: true
                                text: root.appModel.statusText
                                color: root.colours.secondary
                                font.pixelSize: root.metrics.captionSize
                                wrapMode: Text.Wrap
                                maximumLineCount: 2
                                elide: Text.ElideRight
                            }
                        }
                    }
                    PopoverSwitch {
                        objectName: "pauseSwitch"
                        size: 0.9
                        checked: !root.appModel.paused
                        // The model flips the setting; the binding follows it.
                        onToggled: {
                            root.appModel.togglePause()
                            checked = Qt.binding(function() { return !root.appModel.paused })
                        }
                        ToolTip.visible: hovered
                        ToolTip.text: root.appModel.paused ? "Resume" : "Pause"
                    }
                }
            }

            NoticeBanner {
                objectName: "failureBanner"
                visible: root.appModel.engineFailure.length > 0
                kind: "blocking"
                title: "Tarnwick stopped"
                detail: root.appModel.engineFailure + " Nothing is compressed until this is fixed."
            }

            NoticeBanner {
                objectName: "noticeBanner"
                visible: root.appModel.hasNotice
                kind: root.appModel.noticeKind
                title: root.appModel.noticeTitle
                detail: root.appModel.noticeDetail
                actionTitle: root.appModel.noticeAction
                canPerform: true
                canDismiss: true
                onPerform: root.appModel.showSettings()
                onDismiss: root.appModel.dismissNotice()
            }

            PopoverCard {
                objectName: "settingsBanner"
                visible: root.appModel.settingsError.length > 0
                Banner {
                    tint: root.colours.red
                    title: "Settings file is not valid"
                    code: root.appModel.settingsError
                    detail: "Last valid settings stay active."
                    action: "Open file"
                    onPerform: root.appModel.openSettingsFile()
                }
            }

            SpaceHero {
                objectName: "spaceHero"
                appModel: root.appModel
            }

            PopoverCard {
                objectName: "progressCard"
                visible: !root.appModel.dryRun && root.progress !== null
                ProgressRow {
                    objectName: "progressRow"
                    symbol: root.progress ? root.progress.symbol : ""
                    title: root.progress ? root.progress.title : ""
                }
            }

            PopoverCard {
                objectName: "duplicatesCard"
                visible: root.appModel.dedupMode !== "off"
                DuplicatesRow {
                    objectName: "duplicatesRow"
                    appModel: root.appModel
                    total: root.appModel.dedupBytes
                    saved: root.appModel.dedupSaved
                    savedCount: root.appModel.dedupSavedCount
                    activityKind: root.appModel.dedupProgressKind
                    activityText: root.appModel.dedupProgressText
                    dryRun: root.appModel.dryRun
                    afterEstimate: root.appModel.dryRun && (!root.appModel.hasQuick || !root.appModel.quickDone)
                    onClicked: root.appModel.showDuplicates()
                }
            }

            PopoverCard {
                objectName: "cleanupCard"
                CleanupRow {
                    objectName: "cleanupRow"
                    appModel: root.appModel
                    total: root.appModel.wasteTotal
                    toolTotal: root.appModel.wasteToolTotal
                    onClicked: root.appModel.showCleanup()
                }
            }

            PopoverCard {
                objectName: "detailsCard"
                // Tab reaches it; Space or Return opens and closes it, as a click does.
                Item {
                    objectName: "detailsToggle"
                    Layout.fillWidth: true
                    implicitHeight: detailsLabel.implicitHeight
                    activeFocusOnTab: true
                    Keys.onSpacePressed: root.details = !root.details
                    Keys.onReturnPressed: root.details = !root.details
                    Keys.onEnterPressed: root.details = !root.details
                    FocusRing { radius: 6 }
                    RowLayout {
                        id: detailsLabel
                        objectName: "detailsLabel"
                        width: parent.width
                        Text {
                            text: root.details ? "\u25BE" : "\u25B8"
                            color: root.colours.secondary
                            font.pixelSize: root.metrics.nameSize
                        }
                        Text {
                            text: "Details"
                            color: root.colours.primary
                            font.pixelSize: root.metrics.nameSize
                        }
                        Item { Layout.fillWidth: true }
                        Text {
                            objectName: "detailsSummary"
                            text: root.appModel.grouped(root.appModel.compressedCount) + " compressed · "
                                  + root.appModel.grouped(root.appModel.hotCount) + " recent"
                            color: root.colours.secondary
                            font.pixelSize: root.metrics.caption2Size
                        }
                        TapHandler { onTapped: root.details = !root.details }
                    }
                }
                ColumnLayout {
                    objectName: "detailsContent"
                    visible: root.details
                    Layout.fillWidth: true
                    Layout.topMargin: 8
                    spacing: 8
                    CountRow {
                        objectName: "countCompressed"
                        title: "Compressed"
                        hint: "Files stored compressed"
                        countText: root.appModel.countText(root.appModel.compressedCount)
                        symbol: "\u25A4"
                    }
                    CountRow {
                        objectName: "countQueued"
                        visible: root.appModel.dryRun
                        title: "Queued"
                        hint: "Cold, waiting for a batch"
                        countText: root.appModel.countText(root.appModel.queuedCount)
                        symbol: "\u2261"
                    }
                    CountRow {
                        objectName: "countHot"
                        title: "Hot"
                        hint: "Changed recently, in cooldown"
                        countText: root.appModel.countText(root.appModel.hotCount)
                        symbol: "\u2668"
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        Text {
                            text: "Wait until the computer is idle"
                            color: root.colours.primary
                            font.pixelSize: root.metrics.nameSize
                        }
                        Item { Layout.fillWidth: true }
                        PopoverSwitch {
                            objectName: "idleSwitch"
                            size: 0.75
                            checked: root.appModel.idleMinutes > 0
                            onToggled: {
                                root.appModel.setIdleWait(checked)
                                checked = Qt.binding(function() { return root.appModel.idleMinutes > 0 })
                            }
                        }
                    }
                }
            }
        }
    }

    PopoverCard {
        id: menuCard
        objectName: "menuCard"
        x: root.metrics.padding
        y: root.height - root.metrics.padding - height
        width: root.metrics.width - 2 * root.metrics.padding
        MenuRow {
            objectName: "settingsRow"
            title: "Settings…"
            shortcut: "Ctrl+,"
            onClicked: root.appModel.showSettings()
        }
        MenuRow {
            objectName: "updateRow"
            title: "Check for Updates…"
            available: root.appModel.updatesCanCheck && !root.appModel.finishing
            help: root.appModel.updatesHelp
            onClicked: root.appModel.checkForUpdates()
        }
        MenuRow {
            id: quitRow
            objectName: "quitRow"
            title: root.appModel.finishing ? "Finishing… click to quit now" : "Quit Tarnwick"
            shortcut: root.appModel.finishing ? "" : "Ctrl+Q"
            onClicked: root.appModel.finishing ? root.appModel.quitNow() : root.appModel.quit()
        }
    }
}
