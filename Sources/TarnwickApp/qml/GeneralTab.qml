import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// General: dry run, when a file counts as cold, the login item and where the
// settings file lies. Draws the settings in force; every change is one edit.
Item {
    id: tab
    required property QtObject appModel
    required property QtObject settingsWindow
    readonly property var settings: settingsWindow.settings
    readonly property var minSteps: [4, 8, 16, 32, 64, 128, 256, 512, 1024]
    readonly property var maxSteps: [1, 2, 4, 8, 16, 32, 64]
    // The default idle wait: switching the wait on always stores it.
    readonly property int defaultIdleMinutes: 5
    property PopoverPalette colours: PopoverPalette {}

    width: parent ? parent.width : 680
    implicitHeight: form.implicitHeight + 40

    // The step list with the value in force, sorted, each value once.
    function sizeChoices(steps, current, label) {
        const values = steps.slice()
        if (values.indexOf(current) < 0) values.push(current)
        values.sort(function (a, b) { return a - b })
        return values.map(function (v) { return { value: v, label: label(v) } })
    }

    ColumnLayout {
        id: form
        x: 20
        y: 20
        width: parent.width - 40
        spacing: 16

        FormSection {
            SettingRow {
                objectName: "dryRunRow"
                title: "Dry run"
                hint: "Only estimate the saving. Tarnwick does not change files."
                PopoverSwitch {
                    objectName: "dryRunSwitch"
                    checkable: false
                    checked: tab.settings.dryRun
                    onClicked: tab.appModel.setDryRun(!checked)
                }
            }
        }

        FormSection {
            title: "When a file is cold"
            SettingRow {
                objectName: "idleRow"
                title: "Wait until the computer is idle"
                hint: "Work only after " + tab.defaultIdleMinutes + " minutes without keyboard or mouse. Battery, heat and power saver still pause work."
                PopoverSwitch {
                    objectName: "idleSwitch"
                    checkable: false
                    checked: tab.settings.idleMinutes > 0
                    onClicked: tab.appModel.setIdleWait(!checked)
                }
            }
            SettingRow {
                objectName: "cooldownRow"
                title: "Cooldown"
                hint: "Time since the last change before a file is a candidate."
                NumberStepper {
                    objectName: "cooldownStepper"
                    unit: "hours"
                    from: 0
                    to: 720
                    step: 1
                    value: tab.settings.cooldownHours
                    onEdited: function (v) { tab.settingsWindow.set("cooldownHours", v) }
                }
            }
            SettingRow {
                objectName: "savingRow"
                title: "Minimum saving"
                hint: "Skip a file when compression saves less than this."
                RowLayout {
                    Layout.preferredWidth: 200
                    spacing: 8
                    Slider {
                        objectName: "savingSlider"
                        Layout.fillWidth: true
                        FocusRing { radius: 4 }
                        from: 0.05
                        to: 0.6
                        value: 1 - tab.settings.ratioThreshold
                        onMoved: tab.settingsWindow.setMinimumSaving(value)
                    }
                    Text {
                        objectName: "savingLabel"
                        Layout.preferredWidth: 40
                        horizontalAlignment: Text.AlignRight
                        text: Math.round((1 - tab.settings.ratioThreshold) * 100) + "%"
                        color: tab.colours.secondary
                        font.pixelSize: 12
                    }
                }
            }
            SettingRow {
                objectName: "minSizeRow"
                title: "Minimum file size"
                hint: "Smaller files gain almost nothing."
                ComboBox {
                    objectName: "minSizePicker"
                    Layout.preferredWidth: 200
                    textRole: "label"
                    model: tab.sizeChoices(tab.minSteps, tab.settings.minSizeKiB, function (v) { return tab.settingsWindow.sizeLabel(v) })
                    currentIndex: model.findIndex(function (c) { return c.value === tab.settings.minSizeKiB })
                    onActivated: function (index) { tab.settingsWindow.set("minSizeKiB", model[index].value) }
                }
            }
            SettingRow {
                objectName: "maxSizeRow"
                title: "Maximum file size"
                hint: "Larger files will be skipped. Saved now; the engine does not apply it yet."
                ComboBox {
                    objectName: "maxSizePicker"
                    Layout.preferredWidth: 200
                    textRole: "label"
                    model: tab.sizeChoices(tab.maxSteps, tab.settings.maxSizeGiB, function (v) { return tab.settingsWindow.number(v) + " GB" })
                    currentIndex: model.findIndex(function (c) { return c.value === tab.settings.maxSizeGiB })
                    onActivated: function (index) { tab.settingsWindow.set("maxSizeGiB", model[index].value) }
                }
            }
        }

        FormSection {
            SettingRow {
                objectName: "loginRow"
                title: "Open at login"
                hint: tab.appModel.loginState === "on" ? "" : tab.settingsWindow.loginDetail(tab.appModel.loginState)
                Button {
                    objectName: "openLoginItems"
                    visible: tab.appModel.loginState === "needsApproval"
                    flat: true
                    text: "Open Login Items"
                    onClicked: tab.appModel.openLoginItems()
                }
                PopoverSwitch {
                    objectName: "loginSwitch"
                    checkable: false
                    checked: tab.appModel.loginState === "on" || tab.appModel.loginState === "needsApproval"
                    onClicked: tab.appModel.setLaunchAtLogin(!checked)
                }
            }
        }

        FormSection {
            SettingRow {
                objectName: "settingsFileRow"
                title: "Settings file"
                hint: tab.settingsWindow.abbreviated(tab.settingsWindow.supportPath("settings.json"))
                monospacedHint: true
                Button {
                    objectName: "openSettingsFile"
                    text: "Open"
                    onClicked: tab.settingsWindow.openItem("settings.json")
                }
                Button {
                    objectName: "revealSettingsFile"
                    text: "Reveal in File Manager"
                    onClicked: tab.settingsWindow.revealItem("settings.json")
                }
            }
        }
    }
}
