import QtQuick
import QtQuick.Layouts

// Schedule: the daily active window, drawn on a 24-hour bar, and the minimum
// file age.
Item {
    id: tab
    required property QtObject appModel
    required property QtObject settingsWindow
    readonly property var settings: settingsWindow.settings
    // [start, end] in minutes of the day, or undefined without a window.
    readonly property var window: settingsWindow.activeWindow(settings.activeHours)
    property PopoverPalette colours: PopoverPalette {}

    width: parent ? parent.width : 680
    implicitHeight: form.implicitHeight + 40

    function nowMinutes() {
        const d = new Date()
        return d.getHours() * 60 + d.getMinutes()
    }

    ColumnLayout {
        id: form
        x: 20
        y: 20
        width: parent.width - 40
        spacing: 16

        FormSection {
            title: "Active hours"
            SettingRow {
                objectName: "activeRow"
                title: "Work only during active hours"
                hint: "Outside these hours Tarnwick only records changes. It does not compress."
                PopoverSwitch {
                    objectName: "activeSwitch"
                    checkable: false
                    checked: tab.window !== undefined
                    onClicked: tab.settingsWindow.set("activeHours", checked ? "" : "22:00-06:00")
                }
            }
            ColumnLayout {
                objectName: "windowControls"
                visible: tab.window !== undefined
                Layout.fillWidth: true
                spacing: 10
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    Text { text: "From"; color: tab.colours.primary; font.pixelSize: 13 }
                    Item { Layout.fillWidth: true }
                    TimeField {
                        objectName: "startField"
                        minutes: tab.window ? tab.window[0] : 0
                        onEdited: function (m) { tab.settingsWindow.setWindow(m, tab.window[1]) }
                    }
                    Text { text: "to"; color: tab.colours.secondary; font.pixelSize: 11 }
                    TimeField {
                        objectName: "endField"
                        minutes: tab.window ? tab.window[1] : 0
                        onEdited: function (m) { tab.settingsWindow.setWindow(tab.window[0], m) }
                    }
                    Tag {
                        objectName: "crossesMidnight"
                        visible: tab.window !== undefined && tab.window[1] < tab.window[0]
                        text: "Crosses midnight"
                        symbol: "\u263E"
                    }
                }
                DayBar {
                    objectName: "dayBarView"
                    start: tab.window ? tab.window[0] : 0
                    end: tab.window ? tab.window[1] : 0
                    now: tab.window ? tab.nowMinutes() : 0
                }
            }
        }

        FormSection {
            title: "File age"
            SettingRow {
                objectName: "minAgeRow"
                title: "Minimum file age"
                hint: "Uses the modification date. Older files only. 0 = off."
                NumberStepper {
                    objectName: "minAgeStepper"
                    unit: "days"
                    from: 0
                    to: 3650
                    step: 1
                    value: tab.settings.minAgeDays
                    onEdited: function (v) { tab.settingsWindow.set("minAgeDays", v) }
                }
            }
        }
    }
}
