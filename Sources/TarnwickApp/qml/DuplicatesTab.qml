import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Duplicates: the mode, which files are checked, the file map and its full
// walk, the source folders that are never replaced, and how duplicates are
// found.
Item {
    id: tab
    required property QtObject appModel
    required property QtObject settingsWindow
    readonly property var settings: settingsWindow.settings
    readonly property bool off: settings.dedupMode === "off"
    readonly property var defaultSources: settingsWindow.defaultSourceFolders()
    // View state: the selected source folder, or empty.
    property string selected
    property PopoverPalette colours: PopoverPalette {}

    width: parent ? parent.width : 680
    implicitHeight: form.implicitHeight + 40

    readonly property string modeHint: {
        if (settings.dedupMode === "off") return "Tarnwick does not look for duplicate files."
        if (settings.dedupMode === "suggest") return "Tarnwick finds identical files once a day and lists them in Duplicate Files. Nothing changes until you choose Replace with Clones."
        if (settings.dryRun) return "Dry run is on: duplicates are only listed, as in Suggest."
        return "Tarnwick replaces each copy with a btrfs clone of its source once a day, after a byte-by-byte check."
    }
    function remove() {
        if (selected.length === 0) return
        settingsWindow.removeSourceFolder(selected)
        selected = ""
    }
    function resetToDefaults() {
        settingsWindow.resetSourceFolders()
        selected = ""
    }

    ColumnLayout {
        id: form
        x: 20
        y: 20
        width: parent.width - 40
        spacing: 16

        FormSection {
            title: "Duplicate files"
            SettingRow {
                objectName: "modeRow"
                title: "Mode"
                hint: tab.modeHint
                Row {
                    objectName: "modePicker"
                    Repeater {
                        model: [{ mode: "off", label: "Off" }, { mode: "suggest", label: "Suggest" }, { mode: "automatic", label: "Automatic" }]
                        delegate: Button {
                            required property var modelData
                            objectName: "mode_" + modelData.mode
                            text: modelData.label
                            highlighted: tab.settings.dedupMode === modelData.mode
                            onClicked: tab.settingsWindow.set("dedupMode", modelData.mode)
                        }
                    }
                }
            }
            SettingRow {
                objectName: "dedupMinSizeRow"
                enabled: !tab.off
                title: "Minimum file size"
                hint: "Smaller files are not checked. A file is read in full only when another file has its size and the same first and last 64 KB."
                NumberStepper {
                    objectName: "dedupMinSizeStepper"
                    unit: "MB"
                    from: 0.1
                    to: 100000
                    step: 1
                    value: tab.settings.dedupMinSizeMiB
                    onEdited: function (v) { tab.settingsWindow.set("dedupMinSizeMiB", v) }
                }
            }
            SettingRow {
                objectName: "dedupMinAgeRow"
                enabled: !tab.off
                title: "Leave at least"
                hint: "Copies changed in this period are not replaced."
                NumberStepper {
                    objectName: "dedupMinAgeStepper"
                    unit: "days"
                    from: 0
                    to: 3650
                    step: 1
                    value: tab.settings.dedupMinAgeDays
                    onEdited: function (v) { tab.settingsWindow.set("dedupMinAgeDays", v) }
                }
            }
        }

        FormSection {
            title: "File map"
            subtitle: "Tarnwick keeps one small row per large file that the file index does not know: device, inode, size. No file names."
            SettingRow {
                objectName: "spotlightRow"
                enabled: !tab.off
                title: "Use the file index"
                hint: "Linux keeps no index of large files, so the file map covers every file."
                // Shown off and fixed, whatever settings.json holds: there is
                // no index to read.
                PopoverSwitch {
                    objectName: "spotlightSwitch"
                    checkable: false
                    checked: false
                    enabled: false
                }
            }
            SettingRow {
                objectName: "rescanRow"
                enabled: !tab.off
                title: "Full walk every"
                hint: "File events keep the map current. A slow walk, paused while the computer is busy, corrects what events missed. 0 = only with Rescan Now."
                NumberStepper {
                    objectName: "rescanStepper"
                    unit: "days"
                    from: 0
                    to: 365
                    step: 1
                    value: tab.settings.dedupRescanDays
                    onEdited: function (v) { tab.settingsWindow.set("dedupRescanDays", v) }
                }
                Button {
                    objectName: "rescanNow"
                    text: "Rescan Now"
                    onClicked: tab.settingsWindow.rescanNow()
                }
            }
        }

        FormSection {
            title: "Source folders"
            subtitle: "A file in these folders is always the source and is never replaced, so sync and backups see no change. When every copy is in these folders, the group is skipped. Elsewhere, the oldest copy is the source."
            ColumnLayout {
                objectName: "sourceList"
                Layout.fillWidth: true
                spacing: 2
                Repeater {
                    model: tab.settings.dedupSourceFolders
                    delegate: Rectangle {
                        required property string modelData
                        readonly property bool isDefault: tab.defaultSources.indexOf(modelData) >= 0
                        // A path that is no UTF-8 shows its escapes, never the stored marked form.
                        readonly property string shown: tab.settingsWindow.shownPath(modelData)
                        objectName: "source:" + modelData
                        Layout.fillWidth: true
                        implicitHeight: line.implicitHeight + 6
                        radius: 6
                        color: tab.selected === modelData ? tab.colours.alpha(tab.colours.accent, 0.28) : "transparent"
                        // Long names are cut in the middle; the whole entry shows on hover.
                        HoverHandler { id: sourceHover }
                        ToolTip {
                            objectName: "pathTip"
                            text: shown
                            visible: sourceHover.hovered
                        }
                        RowLayout {
                            id: line
                            x: 6
                            width: parent.width - 12
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 8
                            Text {
                                objectName: "sourceSymbol"
                                text: parent.parent.isDefault ? "\u2601" : "\u25A0"
                                color: tab.colours.accent
                                font.pixelSize: 12
                            }
                            Text {
                                objectName: "sourcePath"
                                Layout.fillWidth: true
                                Layout.minimumWidth: 0
                                text: shown
                                color: tab.colours.primary
                                font.pixelSize: 12
                                font.family: "monospace"
                                elide: Text.ElideMiddle
                            }
                            Tag {
                                objectName: "sourceDefault"
                                visible: parent.parent.isDefault
                                text: "Default"
                            }
                        }
                        TapHandler { onTapped: tab.selected = modelData }
                    }
                }
            }
            AddRemoveBar {
                objectName: "sourceBar"
                canRemove: tab.selected.length > 0
                onAdd: tab.settingsWindow.chooseSourceFolder()
                onRemove: tab.remove()
            }
            RowLayout {
                Button {
                    objectName: "resetSources"
                    text: "Reset to Defaults"
                    onClicked: tab.resetToDefaults()
                }
                Item { Layout.fillWidth: true }
            }
        }

        FormSection {
            title: "How duplicates are found"
            Text {
                Layout.fillWidth: true
                text: "Same size (from the file index and the file map), then SHA-256 of the first and last 64 KB, then SHA-256 of the whole file. Before a replace, the two files are compared byte by byte; any change stops it."
                color: tab.colours.primary
                font.pixelSize: 13
                wrapMode: Text.Wrap
            }
            Text {
                objectName: "findingDetail"
                Layout.fillWidth: true
                text: "The replaced copy keeps its name, folder, permissions, tags and dates. It shares its blocks with the source until one of them is changed. Rules that skip a folder or a file type apply to copies too."
                color: tab.colours.secondary
                font.pixelSize: 11
                wrapMode: Text.Wrap
            }
        }
    }
}
