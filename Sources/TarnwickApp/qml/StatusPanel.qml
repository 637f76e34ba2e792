import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The plain panel: the status line, the one notice and Quit.
Pane {
    id: root
    required property var appModel

    padding: 12
    implicitWidth: 320

    // The application palette decides light or dark; the style alone would
    // keep its own.
    SystemPalette { id: system }
    palette.window: system.window
    palette.windowText: system.windowText
    palette.base: system.base
    palette.text: system.text
    palette.button: system.button
    palette.buttonText: system.buttonText
    palette.highlight: system.highlight
    palette.highlightedText: system.highlightedText

    ColumnLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 10

        Label {
            objectName: "statusLine"
            Layout.fillWidth: true
            text: root.appModel.statusText
            wrapMode: Text.Wrap
            font.pixelSize: 13
        }

        ColumnLayout {
            objectName: "notice"
            visible: root.appModel.hasNotice
            Layout.fillWidth: true
            spacing: 4

            Label {
                objectName: "noticeTitle"
                Layout.fillWidth: true
                text: root.appModel.noticeTitle
                font.pixelSize: 13
                font.weight: Font.DemiBold
                wrapMode: Text.Wrap
            }
            Label {
                objectName: "noticeDetail"
                Layout.fillWidth: true
                visible: text.length > 0
                text: root.appModel.noticeDetail
                font.pixelSize: 12
                wrapMode: Text.Wrap
            }
        }

        Button {
            objectName: "quit"
            Layout.alignment: Qt.AlignRight
            text: "Quit"
            onClicked: root.appModel.quit()
        }
    }
}
