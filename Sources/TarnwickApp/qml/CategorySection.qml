import QtQuick
import QtQuick.Layouts

// One category: a heading that opens and closes its item list, with a check
// box for all its selectable items.
ColumnLayout {
    id: section
    property var model
    property var category
    property PopoverPalette colours: PopoverPalette {}
    spacing: 0

    Item {
        objectName: "categoryHeading"
        readonly property string focusKey: "heading " + section.category.id
        Layout.fillWidth: true
        implicitHeight: heading.implicitHeight + 20
        // Space or Return opens and closes it, as a click does.
        activeFocusOnTab: true
        Keys.onSpacePressed: section.model.toggleExpanded(section.category.id)
        Keys.onReturnPressed: section.model.toggleExpanded(section.category.id)
        Keys.onEnterPressed: section.model.toggleExpanded(section.category.id)
        FocusRing {}
        MouseArea {
            anchors.fill: parent
            onClicked: section.model.toggleExpanded(section.category.id)
        }
        RowLayout {
            id: heading
            y: 10
            width: parent.width
            spacing: 10
            Item {
                Layout.alignment: Qt.AlignTop
                Layout.topMargin: 2
                implicitWidth: 18
                implicitHeight: 18
                TriCheck {
                    objectName: "categoryCheck"
                    focusKey: "category " + section.category.id
                    anchors.fill: parent
                    visible: section.category.hasCheck
                    checkState: section.category.state
                    onAction: section.model.toggleCategory(section.category.id)
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                spacing: 2
                Text {
                    objectName: "categoryTitle"
                    text: section.category.title
                    color: section.colours.primary
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                }
                Text {
                    objectName: "categorySentence"
                    Layout.fillWidth: true
                    text: section.category.sentence
                    color: section.colours.primary
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                }
                Text {
                    objectName: "categoryReason"
                    Layout.fillWidth: true
                    text: section.category.reason
                    color: section.colours.secondary
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                }
            }
            ColumnLayout {
                Layout.alignment: Qt.AlignTop
                spacing: 2
                Text {
                    objectName: "categoryBytes"
                    Layout.alignment: Qt.AlignRight
                    text: section.category.bytesText
                    color: section.colours.primary
                    font.pixelSize: 13
                    font.weight: Font.Medium
                }
                RiskLabel {
                    objectName: "categoryRisk"
                    Layout.alignment: Qt.AlignRight
                    risk: section.category.risk
                }
            }
            Text {
                objectName: "chevron"
                Layout.alignment: Qt.AlignTop
                Layout.topMargin: 4
                Layout.preferredWidth: 12
                text: section.category.expanded ? "\u25BE" : "\u25B8"
                color: section.colours.secondary
                font.pixelSize: 10
                font.weight: Font.DemiBold
            }
        }
    }
    ColumnLayout {
        objectName: "categoryItems"
        visible: section.category.expanded
        Layout.fillWidth: true
        Layout.bottomMargin: 6
        spacing: 0
        Repeater {
            model: section.category.expanded ? section.category.items : []
            ItemRow {
                objectName: "itemRow"
                Layout.fillWidth: true
                model: section.model
                item: modelData
            }
        }
        Text {
            objectName: "moreLine"
            visible: section.category.moreLine !== ""
            Layout.leftMargin: 28
            Layout.topMargin: 6
            Layout.bottomMargin: 6
            text: section.category.moreLine
            color: section.colours.secondary
            font.pixelSize: 11
        }
    }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: 1
        color: section.colours.alpha(section.colours.primary, 0.12)
    }
}
