import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window

// The standard update windows: update found with its notes, downloading with
// progress, ready to install, up to date, and error. One window, whose
// content follows UpdateWindows.window; it is shown while that is not empty.
ApplicationWindow {
    id: root
    objectName: "updateWindow"

    required property QtObject windows

    readonly property var texts: QtObject {
        readonly property string foundTitle: "A new version of Tarnwick is available"
        readonly property string downloadingTitle: "Downloading update…"
        readonly property string readyTitle: "Ready to install"
        readonly property string upToDateTitle: "You're up to date"
        readonly property string errorTitle: "Update failed"
    }

    title: "Software Update"
    width: 460
    height: 320
    flags: Qt.Dialog
    visible: windows.window !== ""
    onClosing: function (close) {
        if (windows.window === "found") windows.later()
        else if (windows.window === "ready") windows.notNow()
        else windows.close()
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12

        Label {
            objectName: "updateTitle"
            Layout.fillWidth: true
            font.bold: true
            wrapMode: Text.WordWrap
            text: {
                switch (root.windows.window) {
                case "found": return root.texts.foundTitle
                case "downloading": return root.texts.downloadingTitle
                case "ready": return root.texts.readyTitle
                case "upToDate": return root.texts.upToDateTitle
                case "error": return root.texts.errorTitle
                }
                return ""
            }
        }
        Label {
            objectName: "updateMessage"
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            text: {
                switch (root.windows.window) {
                case "found": return "Version " + root.windows.version + " can be installed now."
                case "ready": return "Version " + root.windows.version + " is downloaded and checked. Tarnwick restarts to install it."
                case "upToDate":
                case "error": return root.windows.message
                }
                return ""
            }
        }
        ScrollView {
            objectName: "updateNotes"
            visible: root.windows.window === "found"
            Layout.fillWidth: true
            Layout.fillHeight: true
            TextArea {
                readOnly: true
                wrapMode: Text.WordWrap
                text: root.windows.notes
            }
        }
        ProgressBar {
            objectName: "updateProgress"
            visible: root.windows.window === "downloading"
            Layout.fillWidth: true
            value: root.windows.progress
        }
        Label {
            objectName: "updateProgressText"
            visible: root.windows.window === "downloading"
            text: root.windows.progressText
        }
        Item { Layout.fillHeight: true; visible: root.windows.window !== "found" }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            Button {
                objectName: "updateLaterButton"
                visible: root.windows.window === "found"
                text: "Later"
                onClicked: root.windows.later()
            }
            Button {
                objectName: "updateInstallButton"
                visible: root.windows.window === "found"
                text: "Install Update"
                highlighted: true
                onClicked: root.windows.install()
            }
            Button {
                objectName: "updateNotNowButton"
                visible: root.windows.window === "ready"
                text: "Not Now"
                onClicked: root.windows.notNow()
            }
            Button {
                objectName: "updateRelaunchButton"
                visible: root.windows.window === "ready"
                text: "Install and Relaunch"
                highlighted: true
                onClicked: root.windows.installNow()
            }
            Button {
                objectName: "updateCloseButton"
                visible: root.windows.window === "upToDate" || root.windows.window === "error"
                text: "OK"
                highlighted: true
                onClicked: root.windows.close()
            }
        }
    }
}
