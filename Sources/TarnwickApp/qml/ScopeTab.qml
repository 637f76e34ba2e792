import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Scope: the folders to watch, with add, remove, add a disk and reset, and
// the built-in safety excludes that no setting removes.
Item {
    id: tab
    required property QtObject appModel
    required property QtObject settingsWindow
    readonly property var settings: settingsWindow.settings
    // View state: the selected row's path, the fold of the built-in section
    // and whether its whole list shows.
    property string selectedRoot
    property bool builtInOpen: true
    property bool builtInAll: false
    // Taken when the tab is made.
    readonly property var defaultRoots: settingsWindow.defaultRoots()
    readonly property var builtIn: settingsWindow.builtInExcludes()
    readonly property int builtInShown: builtInAll || builtIn.length <= 6 ? builtIn.length : 6
    property PopoverPalette colours: PopoverPalette {}

    width: parent ? parent.width : 680
    implicitHeight: form.implicitHeight + 40

    function rootName(path) {
        if (path === settingsWindow.home) return "Home"
        const parts = path.split("/").filter(function (p) { return p.length > 0 })
        return parts.length > 0 ? parts[parts.length - 1] : path
    }
    function remove() {
        if (selectedRoot.length === 0) return
        settingsWindow.removeRoot(selectedRoot)
        selectedRoot = ""
    }
    function resetToDefaults() {
        settingsWindow.resetRoots()
        selectedRoot = ""
    }
    // The Add Disk menu's items for the given volumes.
    function diskTitles(volumes) {
        if (volumes.length === 0) return ["No other btrfs disk is mounted"]
        return volumes.map(function (v) { return v.name + "  (" + v.path + ")" })
    }

    ColumnLayout {
        id: form
        x: 20
        y: 20
        width: parent.width - 40
        spacing: 16

        FormSection {
            title: "Folders to watch"
            subtitle: "Tarnwick watches and scans only these folders. A new folder is scanned once in the background."
            ColumnLayout {
                objectName: "rootList"
                Layout.fillWidth: true
                spacing: 2
                Repeater {
                    model: tab.settings.include
                    delegate: Rectangle {
                        required property string modelData
                        readonly property bool selected: tab.selectedRoot === modelData
                        // A path that is no UTF-8 shows its escapes, never the stored marked form.
                        readonly property string shown: tab.settingsWindow.shownPath(modelData)
                        objectName: "root:" + modelData
                        Layout.fillWidth: true
                        implicitHeight: line.implicitHeight + 6
                        radius: 6
                        color: selected ? tab.colours.alpha(tab.colours.accent, 0.28) : "transparent"
                        // Long names are cut in the middle; the whole path shows on hover.
                        HoverHandler { id: rootHover }
                        ToolTip {
                            objectName: "pathTip"
                            text: shown
                            visible: rootHover.hovered
                        }
                        RowLayout {
                            id: line
                            x: 6
                            width: parent.width - 12
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 8
                            Text { text: "\u25A0"; color: tab.colours.accent; font.pixelSize: 12 }
                            Text {
                                objectName: "rootName"
                                Layout.maximumWidth: line.width * 0.4
                                text: tab.rootName(shown)
                                color: tab.colours.primary
                                font.pixelSize: 13
                                elide: Text.ElideMiddle
                            }
                            Text {
                                objectName: "rootPath"
                                Layout.fillWidth: true
                                Layout.minimumWidth: 0
                                text: tab.settingsWindow.abbreviated(shown)
                                color: tab.colours.secondary
                                font.pixelSize: 11
                                font.family: "monospace"
                                elide: Text.ElideMiddle
                            }
                            Tag {
                                objectName: "rootDefault"
                                visible: tab.defaultRoots.indexOf(modelData) >= 0
                                text: "Default"
                            }
                        }
                        TapHandler { onTapped: tab.selectedRoot = modelData }
                    }
                }
            }
            AddRemoveBar {
                objectName: "rootBar"
                canRemove: tab.selectedRoot.length > 0 && tab.settings.include.length > 1
                onAdd: tab.settingsWindow.chooseRoots()
                onRemove: tab.remove()
            }
            RowLayout {
                Layout.fillWidth: true
                Button {
                    id: diskButton
                    objectName: "addDisk"
                    text: "\u2295 Add Disk"
                    onClicked: {
                        diskMenu.volumes = tab.settingsWindow.addableVolumes()
                        diskMenu.show(diskButton, tab.diskTitles(diskMenu.volumes), diskMenu.volumes.length > 0)
                    }
                    ChoiceMenu {
                        id: diskMenu
                        objectName: "diskMenu"
                        property var volumes: []
                        onChosen: function (index) { tab.settingsWindow.addRoot(volumes[index].path) }
                    }
                }
                Button {
                    objectName: "resetRoots"
                    text: "Reset to Defaults"
                    ToolTip.visible: hovered
                    ToolTip.text: "Replace the folders with the standard Linux locations that exist on this computer. Rules stay."
                    onClicked: tab.resetToDefaults()
                }
                Item { Layout.fillWidth: true }
            }
        }

        FormSection {
            objectName: "builtInSection"
            title: "Always excluded"
            subtitle: "Safety excludes. Settings and rules cannot remove them. To keep Tarnwick out of a folder or a pattern, add a \u201Cnever compress\u201D rule in Rules."
            badgeText: "Built in"
            badgeSymbol: "\u25A3"
            collapsible: true
            open: tab.builtInOpen
            onOpenChanged: tab.builtInOpen = open
            ColumnLayout {
                objectName: "builtInList"
                spacing: 7
                Repeater {
                    model: tab.builtInShown
                    delegate: Text {
                        required property int index
                        objectName: "builtIn:" + index
                        text: "\u25A3 " + tab.settingsWindow.abbreviated(tab.builtIn[index])
                        color: tab.colours.secondary
                        font.pixelSize: 11
                        font.family: "monospace"
                    }
                }
                Text {
                    objectName: "builtInMore"
                    visible: !tab.builtInAll && tab.builtIn.length >= 7
                    text: "and " + (tab.builtIn.length - 6) + " more\u2026"
                    color: tab.colours.secondary
                    font.pixelSize: 11
                    font.underline: true
                    TapHandler { onTapped: tab.builtInAll = true }
                }
            }
        }
    }
}
