import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The duplicates window's content: the space the copies take, the groups of
// identical files, the copies that cannot be replaced, the worker's state and
// the last replacement's result. Reads the model, calls its operations.
Item {
    id: root
    required property var duplicates

    property PopoverPalette colours: PopoverPalette {}
    readonly property QtObject metrics: QtObject {
        readonly property int body: 13
        readonly property int caption: 11
        readonly property int caption2: 10
    }
    // The path the context menu acts on.
    property string menuPath

    implicitWidth: 680
    implicitHeight: 600
    // Esc and Ctrl+W close the window; an open menu takes Esc first.
    focus: true
    Keys.onEscapePressed: root.Window.window.close()
    Shortcut {
        sequences: [StandardKey.Close]
        onActivated: root.Window.window.close()
    }

    function openMenu(path) {
        menuPath = path
        fileMenu.popup()
    }

    // The arrows move the keyboard from group to group.
    function moveGroup(step) {
        const next = groupList.currentIndex + step
        if (next < 0 || next >= groupList.count) return
        groupList.currentIndex = next
        groupList.positionViewAtIndex(next, ListView.Contain)
        groupList.currentItem.takeFocus()
    }

    // The pause symbol: two bars.
    component PauseMark: Row {
        spacing: 2
        property color colour
        Rectangle { width: 3; height: 10; radius: 1; color: parent.colour }
        Rectangle { width: 3; height: 10; radius: 1; color: parent.colour }
    }

    // A padlock, drawn: the fonts at hand have none.
    component LockMark: Canvas {
        property color colour
        implicitWidth: 12
        implicitHeight: 14
        onColourChanged: requestPaint()
        onPaint: {
            var ctx = getContext("2d")
            ctx.reset()
            ctx.fillStyle = colour
            ctx.strokeStyle = colour
            ctx.lineWidth = 2
            ctx.beginPath()
            ctx.arc(width / 2, 6, 3.5, Math.PI, 0)
            ctx.lineTo(width / 2 + 3.5, 7)
            ctx.moveTo(width / 2 - 3.5, 7)
            ctx.lineTo(width / 2 - 3.5, 6)
            ctx.stroke()
            ctx.fillRect(1, 7, width - 2, height - 7)
        }
    }

    // The disclosure triangle of a collapsible group.
    component Disclosure: Text {
        property bool open
        text: open ? "\u25BE" : "\u25B8"
        color: root.colours.secondary
        font.pixelSize: root.metrics.body
    }

    // The label of a collapsible group: a click, Space or Return opens and
    // closes it, Right opens and Left closes it.
    component GroupLabel: Item {
        id: groupLabel
        property bool open
        signal turned(bool open)
        Keys.onSpacePressed: turned(!open)
        Keys.onReturnPressed: turned(!open)
        Keys.onEnterPressed: turned(!open)
        Keys.onRightPressed: turned(true)
        Keys.onLeftPressed: turned(false)
        FocusRing { radius: 6 }
        TapHandler { onTapped: groupLabel.turned(!groupLabel.open) }
    }

    // One file of a group: a tick for a copy, the path and creation date, and
    // what happens to it.
    component FileRow: RowLayout {
        id: row
        property var file
        property bool source
        spacing: 8
        width: parent ? parent.width : 0

        // The source's room where a copy has its tick, so that paths align.
        Item {
            visible: row.source
            Layout.preferredWidth: tick.implicitWidth
            Layout.preferredHeight: 16
        }
        CheckBox {
            id: tick
            objectName: "tick"
            visible: !row.source
            padding: 0
            checked: root.duplicates.selectionVersion >= 0 && root.duplicates.isSelected(row.file.path)
            onToggled: root.duplicates.setTicked(row.file.path, checked)
            FocusRing {}
        }
        ColumnLayout {
            spacing: 1
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            Text {
                objectName: "filePath"
                Layout.fillWidth: true
                text: row.file.shown
                color: root.colours.primary
                font.family: "monospace"
                font.pixelSize: root.metrics.caption
                elide: Text.ElideMiddle
                maximumLineCount: 1
            }
            Text {
                objectName: "fileCreated"
                text: row.file.created
                color: root.colours.secondary
                font.pixelSize: root.metrics.caption2
            }
        }
        Tag {
            objectName: "sourceTag"
            visible: row.source
            text: row.file.inSource ? "Source · source folder" : "Source · oldest"
            symbol: row.file.inSource ? "\u2601" : "\u2713"
            tint: row.file.inSource ? root.colours.cyan : root.colours.green
        }
        Text {
            objectName: "copyNote"
            visible: !row.source
            text: "replace with clone"
            color: root.colours.secondary
            font.pixelSize: root.metrics.caption
        }

        TapHandler {
            acceptedButtons: Qt.RightButton
            onTapped: root.openMenu(row.file.path)
        }
    }

    // The controls take the application's colours, light or dark, whatever
    // the style's own palette says.
    Pane {
        anchors.fill: parent
        padding: 0
        palette.window: root.colours.system.window
        palette.active.windowText: root.colours.system.windowText
        palette.inactive.windowText: root.colours.system.windowText
        palette.disabled.windowText: root.colours.disabledText
        palette.base: root.colours.system.base
        palette.active.text: root.colours.system.text
        palette.inactive.text: root.colours.system.text
        palette.disabled.text: root.colours.disabledText
        palette.active.button: root.colours.system.button
        palette.inactive.button: root.colours.system.button
        palette.disabled.button: root.colours.disabledButton
        palette.active.buttonText: root.colours.system.buttonText
        palette.inactive.buttonText: root.colours.system.buttonText
        palette.disabled.buttonText: root.colours.disabledText
        palette.active.highlight: root.colours.system.highlight
        palette.inactive.highlight: root.colours.system.highlight
        palette.disabled.highlight: root.colours.disabledHighlight
        palette.active.highlightedText: root.colours.system.highlightedText
        palette.inactive.highlightedText: root.colours.system.highlightedText
        palette.disabled.highlightedText: root.colours.disabledText
        palette.light: root.colours.system.light
        palette.midlight: root.colours.system.midlight
        palette.mid: root.colours.system.mid
        palette.dark: root.colours.system.dark
        palette.shadow: root.colours.system.shadow
        background: Rectangle {
            color: root.colours.system.window
        }

        Menu {
            id: fileMenu
            objectName: "fileMenu"
            MenuItem {
                objectName: "revealItem"
                text: "Reveal in File Manager"
                onTriggered: root.duplicates.reveal(root.menuPath)
            }
        }

        ColumnLayout {
            id: content
            objectName: "content"
            anchors.fill: parent
            anchors.margins: 16
            spacing: 12

            RowLayout {
                objectName: "header"
                Layout.fillWidth: true
                spacing: 8
                Text {
                    objectName: "headerBytes"
                    Layout.alignment: Qt.AlignBaseline
                    text: root.duplicates.bytesText
                    color: root.colours.primary
                    font.pixelSize: 24
                    font.weight: Font.DemiBold
                }
                Text {
                    objectName: "headerGroups"
                    Layout.alignment: Qt.AlignBaseline
                    text: root.duplicates.groupsText
                    color: root.colours.secondary
                    font.pixelSize: root.metrics.body
                }
                Item { Layout.fillWidth: true }
                Row {
                    objectName: "activity"
                    visible: root.duplicates.showsActivity
                    spacing: 6
                    PauseMark {
                        objectName: "pauseMark"
                        visible: root.duplicates.activityWaiting
                        anchors.verticalCenter: parent.verticalCenter
                        colour: root.colours.secondary
                    }
                    Spinner {
                        objectName: "activitySpinner"
                        visible: !root.duplicates.activityWaiting
                        anchors.verticalCenter: parent.verticalCenter
                        colour: root.colours.secondary
                    }
                    Text {
                        objectName: "activityText"
                        anchors.verticalCenter: parent.verticalCenter
                        text: root.duplicates.activityText
                        color: root.colours.secondary
                        font.pixelSize: root.metrics.caption
                    }
                }
                Button {
                    objectName: "refreshButton"
                    text: "Refresh"
                    enabled: root.duplicates.canRefresh
                    onClicked: root.duplicates.refreshNow()
                }
            }

            Text {
                objectName: "subtitle"
                Layout.fillWidth: true
                text: root.duplicates.subtitle
                color: root.colours.secondary
                font.pixelSize: root.metrics.caption
                wrapMode: Text.Wrap
            }

            Text {
                objectName: "statusLine"
                Layout.fillWidth: true
                visible: text.length > 0
                text: root.duplicates.statusText
                color: root.colours.primary
                font.pixelSize: root.metrics.caption
                wrapMode: Text.Wrap
            }

            Column {
                objectName: "volumeNotes"
                Layout.fillWidth: true
                visible: root.duplicates.volumeNotes.length > 0
                spacing: 2
                Repeater {
                    model: root.duplicates.volumeNotes
                    delegate: Text {
                        objectName: "volumeNote"
                        required property string modelData
                        width: parent.width
                        text: modelData
                        color: root.colours.orange
                        font.pixelSize: root.metrics.caption
                        wrapMode: Text.Wrap
                    }
                }
            }

            Rectangle {
                objectName: "banner"
                Layout.fillWidth: true
                visible: root.duplicates.banner.length > 0
                implicitHeight: bannerText.implicitHeight + 16
                radius: 8
                color: root.colours.alpha(root.duplicates.bannerRefusal ? root.colours.orange : root.colours.green, 0.15)
                Text {
                    id: bannerText
                    objectName: "bannerText"
                    x: 8
                    y: 8
                    width: parent.width - 16
                    text: root.duplicates.banner
                    color: root.colours.primary
                    font.pixelSize: root.metrics.caption
                    wrapMode: Text.Wrap
                }
            }

            Rectangle {
                Layout.fillWidth: true
                Layout.fillHeight: true
                radius: 8
                color: root.colours.card
                border.width: 1
                border.color: root.colours.alpha(root.colours.primary, 0.12)

                ListView {
                    id: groupList
                    objectName: "groupList"
                    anchors.fill: parent
                    anchors.margins: 6
                    clip: true
                    spacing: 2
                    model: root.duplicates.groups
                    ScrollBar.vertical: ScrollBar {}

                    delegate: Column {
                        id: group
                        objectName: "group"
                        required property var modelData
                        required property int index
                        property bool open: false
                        width: groupList.width - 8
                        spacing: 4

                        function takeFocus() { groupLabel.forceActiveFocus(Qt.TabFocusReason) }

                        GroupLabel {
                            id: groupLabel
                            objectName: "groupLabel"
                            width: parent.width
                            height: label.implicitHeight + 8
                            open: group.open
                            onTurned: function (open) {
                                group.open = open
                                groupList.currentIndex = group.index
                            }
                            // The list is one stop of Tab, at its current group;
                            // Up and Down go to the groups around it.
                            activeFocusOnTab: group.ListView.isCurrentItem || activeFocus
                            Keys.onUpPressed: root.moveGroup(-1)
                            Keys.onDownPressed: root.moveGroup(1)
                            RowLayout {
                                id: label
                                anchors.left: parent.left
                                anchors.right: parent.right
                                anchors.verticalCenter: parent.verticalCenter
                                spacing: 6
                                Disclosure { open: group.open }
                                Text {
                                    text: "\u2750"
                                    color: root.colours.purple
                                    font.pixelSize: 16
                                }
                                ColumnLayout {
                                    spacing: 1
                                    Layout.fillWidth: true
                                    Layout.minimumWidth: 0
                                    Text {
                                        objectName: "groupName"
                                        Layout.fillWidth: true
                                        text: group.modelData.name
                                        color: root.colours.primary
                                        font.pixelSize: root.metrics.body
                                        elide: Text.ElideMiddle
                                    }
                                    Text {
                                        objectName: "groupCount"
                                        text: group.modelData.countText
                                        color: root.colours.secondary
                                        font.pixelSize: root.metrics.caption
                                    }
                                }
                                Text {
                                    objectName: "groupBytes"
                                    text: group.modelData.bytesText
                                    color: root.colours.primary
                                    font.pixelSize: root.metrics.body
                                    font.weight: Font.DemiBold
                                }
                            }
                        }

                        Column {
                            objectName: "groupFiles"
                            visible: group.open
                            width: parent.width
                            leftPadding: 22
                            spacing: 4
                            FileRow {
                                objectName: "sourceRow"
                                width: parent.width - 22
                                file: group.modelData.source
                                source: true
                            }
                            Repeater {
                                model: group.modelData.copies
                                delegate: FileRow {
                                    objectName: "copyRow"
                                    required property var modelData
                                    width: parent.width - 22
                                    file: modelData
                                    source: false
                                }
                            }
                        }
                    }
                }
            }

            Column {
                id: blockedSection
                objectName: "blockedSection"
                property bool open: false
                Layout.fillWidth: true
                visible: root.duplicates.hasBlocked
                spacing: 4

                GroupLabel {
                    objectName: "blockedHeader"
                    width: parent.width
                    height: blockedLabel.implicitHeight + 6
                    open: blockedSection.open
                    onTurned: function (open) { blockedSection.open = open }
                    activeFocusOnTab: true
                    RowLayout {
                        id: blockedLabel
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 6
                        Disclosure { open: blockedSection.open }
                        LockMark { colour: root.colours.orange }
                        Text {
                            objectName: "blockedLabel"
                            text: root.duplicates.blockedLabel
                            color: root.colours.primary
                            font.pixelSize: root.metrics.body
                        }
                        Item { Layout.fillWidth: true }
                        Text {
                            text: "Not counted above"
                            color: root.colours.secondary
                            font.pixelSize: root.metrics.caption
                        }
                    }
                }

                ScrollView {
                    objectName: "blockedList"
                    visible: blockedSection.open
                    width: parent.width
                    height: Math.min(140, blockedRows.implicitHeight)
                    clip: true
                    ScrollBar.vertical.policy: blockedRows.implicitHeight > 140 ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
                    Column {
                        id: blockedRows
                        width: blockedSection.width - 16
                        spacing: 4
                        Repeater {
                            model: root.duplicates.blocked
                            delegate: RowLayout {
                                objectName: "blockedRow"
                                required property var modelData
                                width: blockedRows.width
                                spacing: 8
                                Text {
                                    objectName: "blockedPath"
                                    Layout.fillWidth: true
                                    Layout.minimumWidth: 0
                                    text: modelData.shown
                                    color: root.colours.primary
                                    font.family: "monospace"
                                    font.pixelSize: root.metrics.caption
                                    elide: Text.ElideMiddle
                                    maximumLineCount: 1
                                }
                                Text {
                                    objectName: "blockedReason"
                                    text: modelData.reason
                                    color: root.colours.secondary
                                    font.pixelSize: root.metrics.caption
                                    maximumLineCount: 1
                                }
                                TapHandler {
                                    acceptedButtons: Qt.RightButton
                                    onTapped: root.openMenu(modelData.path)
                                }
                            }
                        }
                        Text {
                            objectName: "blockedMore"
                            visible: text.length > 0
                            text: root.duplicates.blockedMore
                            color: root.colours.secondary
                            font.pixelSize: root.metrics.caption
                        }
                    }
                }
            }

            RowLayout {
                objectName: "bottomBar"
                Layout.fillWidth: true
                spacing: 8
                Text {
                    objectName: "selectionText"
                    text: root.duplicates.selectionText
                    color: root.colours.secondary
                    font.pixelSize: root.metrics.caption
                }
                Item { Layout.fillWidth: true }
                Spinner {
                    objectName: "replaceSpinner"
                    visible: root.duplicates.replacing
                    colour: root.colours.secondary
                }
                Button {
                    objectName: "replaceButton"
                    text: "Replace with Clones…"
                    highlighted: true
                    enabled: root.duplicates.selectedCount > 0 && !root.duplicates.replacing
                    onClicked: root.duplicates.replaceSelected()
                }
            }
        }
    }
}
