import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The settings window: a tab bar of six tabs and, below it, the chosen tab
// in its pane. Every tab stays made while the window lives, so each keeps
// its own selection; the window is as high as the chosen tab, up to
// `maxHeight`, and a taller tab scrolls.
Rectangle {
    id: root
    required property QtObject appModel
    required property QtObject settingsWindow
    property int currentTab: 0
    // The tallest the window may be: the screen's free height less the
    // window's frame, given by its owner.
    property real maxHeight: 100000
    readonly property var tabs: [
        { name: "general", label: "General", symbol: "\u2699" },
        { name: "scope", label: "Scope", symbol: "\u25A4" },
        { name: "rules", label: "Rules", symbol: "\u2630" },
        { name: "duplicates", label: "Duplicates", symbol: "\u2750" },
        { name: "schedule", label: "Schedule", symbol: "\u25F7" },
        { name: "advanced", label: "Advanced", symbol: "\u2692" }
    ]
    // The window's title follows the chosen tab.
    readonly property string title: tabs[currentTab].label
    property PopoverPalette colours: PopoverPalette {}

    width: 680
    height: bar.height + pages.height
    onCurrentTabChanged: pages.contentY = 0
    color: colours.system.window

    // The chosen tab takes the keyboard's focus from any field of the last
    // one, so typing never reaches a tab no longer shown.
    function selectTab(index) {
        currentTab = (index + tabs.length) % tabs.length
        tabBar.forceActiveFocus(Qt.TabFocusReason)
    }

    // Esc and Ctrl+W close the window; an open menu or sheet takes Esc first.
    focus: true
    Keys.onEscapePressed: root.Window.window.close()
    Shortcut {
        sequences: [StandardKey.Close]
        onActivated: root.Window.window.close()
    }
    Shortcut {
        sequences: ["Ctrl+Tab", "Ctrl+PgDown"]
        onActivated: root.selectTab(root.currentTab + 1)
    }
    // One spelling of Ctrl+Shift+Tab: X11 reports the press as Backtab with
    // and without Shift too, and a press that matches two sequences is
    // ambiguous, which activates nothing.
    Shortcut {
        sequences: ["Ctrl+Shift+Tab", "Ctrl+PgUp"]
        onActivated: root.selectTab(root.currentTab - 1)
    }

    Rectangle {
        id: bar
        width: parent.width
        height: 62
        color: root.colours.alpha(root.colours.primary, root.colours.dark ? 0.06 : 0.03)
        Row {
            id: tabBar
            objectName: "tabBar"
            anchors.centerIn: parent
            spacing: 4
            // Reached by Tab; the arrows choose a tab.
            activeFocusOnTab: true
            Keys.onLeftPressed: root.selectTab(root.currentTab - 1)
            Keys.onRightPressed: root.selectTab(root.currentTab + 1)
            Repeater {
                model: root.tabs
                delegate: Rectangle {
                    required property var modelData
                    required property int index
                    objectName: "tab_" + modelData.name
                    width: 78
                    height: 50
                    radius: 6
                    color: root.currentTab === index ? root.colours.alpha(root.colours.primary, 0.1) : "transparent"
                    Column {
                        anchors.centerIn: parent
                        spacing: 2
                        Text {
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: modelData.symbol
                            color: root.currentTab === index ? root.colours.accent : root.colours.secondary
                            font.pixelSize: 18
                        }
                        Text {
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: modelData.label
                            color: root.currentTab === index ? root.colours.accent : root.colours.primary
                            font.pixelSize: 11
                        }
                    }
                    TapHandler { onTapped: root.selectTab(index) }
                    FocusRing { visible: tabBar.activeFocus && root.currentTab === index }
                }
            }
        }
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            color: root.colours.alpha(root.colours.primary, 0.12)
        }
    }

    Flickable {
        id: pages
        objectName: "pages"
        readonly property real fullHeight: panes.children[root.currentTab].implicitHeight
        y: bar.height
        width: parent.width
        height: Math.max(0, Math.min(fullHeight, root.maxHeight - bar.height))
        contentWidth: width
        contentHeight: fullHeight
        clip: true
        // Dragging belongs to the tabs' own controls (rule cards move that
        // way); the wheel and the scroll bar move the page.
        interactive: false
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {
            objectName: "pageScrollBar"
            policy: pages.contentHeight > pages.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }
        WheelHandler {
            onWheel: function (event) {
                const step = event.angleDelta.y !== 0 ? -event.angleDelta.y / 120 * 48 : -event.pixelDelta.y
                pages.contentY = Math.max(0, Math.min(pages.contentHeight - pages.height, pages.contentY + step))
            }
        }

        Item {
            id: panes
            width: pages.width
            height: pages.fullHeight

            SettingsPane {
                objectName: "generalPane"
                appModel: root.appModel
                visible: root.currentTab === 0
                enabled: root.currentTab === 0
                GeneralTab { objectName: "tab"; appModel: root.appModel; settingsWindow: root.settingsWindow }
            }
            SettingsPane {
                objectName: "scopePane"
                appModel: root.appModel
                visible: root.currentTab === 1
                enabled: root.currentTab === 1
                ScopeTab { objectName: "tab"; appModel: root.appModel; settingsWindow: root.settingsWindow }
            }
            SettingsPane {
                objectName: "rulesPane"
                appModel: root.appModel
                visible: root.currentTab === 2
                enabled: root.currentTab === 2
                RulesTab { objectName: "tab"; appModel: root.appModel; settingsWindow: root.settingsWindow }
            }
            SettingsPane {
                objectName: "duplicatesPane"
                appModel: root.appModel
                visible: root.currentTab === 3
                enabled: root.currentTab === 3
                DuplicatesTab { objectName: "tab"; appModel: root.appModel; settingsWindow: root.settingsWindow }
            }
            SettingsPane {
                objectName: "schedulePane"
                appModel: root.appModel
                visible: root.currentTab === 4
                enabled: root.currentTab === 4
                ScheduleTab { objectName: "tab"; appModel: root.appModel; settingsWindow: root.settingsWindow }
            }
            SettingsPane {
                objectName: "advancedPane"
                appModel: root.appModel
                visible: root.currentTab === 5
                enabled: root.currentTab === 5
                AdvancedTab { objectName: "tab"; appModel: root.appModel; settingsWindow: root.settingsWindow }
            }
        }
    }
}
