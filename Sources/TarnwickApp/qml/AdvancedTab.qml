import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Advanced: the churn back-off with its preview, where the data lies, the
// database compaction, and restoring files to plain data.
Item {
    id: tab
    required property QtObject appModel
    required property QtObject settingsWindow
    readonly property var settings: settingsWindow.settings
    readonly property var churn: settings.churn
    property PopoverPalette colours: PopoverPalette {}

    width: parent ? parent.width : 680
    implicitHeight: form.implicitHeight + 40

    ColumnLayout {
        id: form
        x: 20
        y: 20
        width: parent.width - 40
        spacing: 16

        FormSection {
            title: "Churn backoff"
            subtitle: "When a compressed file is changed again, Tarnwick waits longer before the next try. Saved now; the engine does not apply these yet."
            SettingRow {
                objectName: "baseRow"
                title: "First wait"
                NumberStepper {
                    objectName: "baseStepper"
                    unit: "days"
                    from: 0.5
                    to: 365
                    step: 0.5
                    value: tab.churn.baseDays
                    onEdited: function (v) { tab.settingsWindow.setChurn("baseDays", v) }
                }
            }
            SettingRow {
                objectName: "capRow"
                title: "Longest wait"
                NumberStepper {
                    objectName: "capStepper"
                    unit: "days"
                    from: 0.5
                    to: 365
                    step: 1
                    value: tab.churn.capDays
                    onEdited: function (v) { tab.settingsWindow.setChurn("capDays", v) }
                }
            }
            BackoffChain {
                objectName: "backoffChain"
                settingsWindow: tab.settingsWindow
                base: tab.churn.baseDays
                cap: tab.churn.capDays
            }
            SettingRow {
                objectName: "strikesRow"
                title: "Folder strikes"
                hint: "After this many files in one folder come back, Tarnwick backs off the whole folder."
                IntStepper {
                    objectName: "strikesStepper"
                    from: 1
                    to: 20
                    value: tab.churn.directoryStrikes
                    onEdited: function (v) { tab.settingsWindow.setChurn("directoryStrikes", v) }
                }
            }
        }

        FormSection {
            title: "Data"
            SettingRow {
                objectName: "logRow"
                title: "Log"
                hint: tab.settingsWindow.abbreviated(tab.settingsWindow.supportPath("tarnwick.log"))
                monospacedHint: true
                Button {
                    objectName: "openLog"
                    text: "Open Log"
                    onClicked: tab.appModel.openLog()
                }
            }
            SettingRow {
                objectName: "databaseRow"
                title: "State database"
                // Read again whenever the model publishes.
                hint: tab.appModel.compacting, tab.settings, tab.settingsWindow.locationHint("state.sqlite", true)
                monospacedHint: true
                Button {
                    objectName: "revealDatabase"
                    text: "Reveal in File Manager"
                    onClicked: tab.settingsWindow.revealItem("state.sqlite")
                }
            }
            SettingRow {
                objectName: "compactRow"
                title: "Compact database"
                hint: tab.appModel.compacting ? "Compacting\u2026"
                    : tab.appModel.compactResult.length > 0 ? tab.appModel.compactResult
                    : "Cleans up old rows and rewrites the file without free space. Runs between files."
                BusyIndicator {
                    objectName: "compactBusy"
                    visible: tab.appModel.compacting
                    running: visible
                    implicitWidth: 18
                    implicitHeight: 18
                }
                Button {
                    objectName: "compactNow"
                    text: "Compact Now"
                    enabled: !tab.appModel.compacting
                    onClicked: tab.appModel.compactNow()
                }
            }
            SettingRow {
                objectName: "journalRow"
                title: "Journal"
                hint: tab.settingsWindow.locationHint("journal", false)
                monospacedHint: true
                Button {
                    objectName: "revealJournal"
                    text: "Reveal in File Manager"
                    onClicked: tab.settingsWindow.revealItem("journal")
                }
            }
        }

        FormSection {
            title: "Undo"
            SettingRow {
                objectName: "decompressRow"
                title: "Decompress files"
                hint: "Restores chosen files or folders to plain data. Their content and dates stay the same."
                Button {
                    objectName: "decompress"
                    text: "Decompress\u2026"
                    onClicked: tab.settingsWindow.chooseAndDecompress()
                }
            }
        }
    }
}
