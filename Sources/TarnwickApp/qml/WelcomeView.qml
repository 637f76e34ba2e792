import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The first start's window: what Tarnwick does, that it starts in dry run,
// and the offer to open at login. Its choices go through the model.
Pane {
    id: root
    required property var appModel
    // Offered on only where the login item can be registered at all.
    readonly property bool loginAvailable: appModel.loginState !== "unavailable"
    property bool openAtLogin: loginAvailable
    property bool confirmed: false
    signal close()

    property PopoverPalette colours: PopoverPalette {}
    readonly property QtObject metrics: QtObject {
        readonly property int width: 380
        readonly property int margin: 20
        readonly property int spacing: 14
        readonly property int tile: 36
        readonly property int titleSize: 20
        readonly property int bodySize: 13
        readonly property int subheadSize: 12
        readonly property int caption2Size: 10
    }
    readonly property bool approval: confirmed && appModel.loginState === "needsApproval"

    palette.window: colours.system.window
    palette.active.windowText: colours.system.windowText
    palette.inactive.windowText: colours.system.windowText
    palette.disabled.windowText: colours.disabledText
    palette.active.button: colours.system.button
    palette.inactive.button: colours.system.button
    palette.disabled.button: colours.disabledButton
    palette.active.buttonText: colours.system.buttonText
    palette.inactive.buttonText: colours.system.buttonText
    palette.disabled.buttonText: colours.disabledText
    palette.active.highlight: colours.system.highlight
    palette.inactive.highlight: colours.system.highlight
    palette.disabled.highlight: colours.disabledHighlight
    palette.active.highlightedText: colours.system.highlightedText
    palette.inactive.highlightedText: colours.system.highlightedText
    palette.disabled.highlightedText: colours.disabledText
    palette.base: colours.system.base
    palette.active.text: colours.system.text
    palette.inactive.text: colours.system.text
    palette.disabled.text: colours.disabledText

    padding: metrics.margin
    implicitWidth: metrics.width
    width: metrics.width

    function proceed() {
        appModel.finishWelcome(openAtLogin)
        if (appModel.loginState === "needsApproval") confirmed = true
        else close()
    }

    Keys.onReturnPressed: approval ? approvalButton.clicked() : continueButton.clicked()
    Keys.onEnterPressed: approval ? approvalButton.clicked() : continueButton.clicked()
    Component.onCompleted: forceActiveFocus()

    ColumnLayout {
        width: root.availableWidth
        spacing: root.metrics.spacing

        RowLayout {
            spacing: 10
            AppIcon {
                Layout.preferredWidth: root.metrics.tile
                Layout.preferredHeight: root.metrics.tile
            }
            Text {
                objectName: "welcomeTitle"
                text: "Welcome to Tarnwick"
                color: root.colours.primary
                font.pixelSize: root.metrics.titleSize
                font.weight: Font.DemiBold
            }
        }
        Text {
            objectName: "welcomeText"
            Layout.fillWidth: true
            text: "Tarnwick lives in the panel and compresses files you have not touched for a while. "
                  + "It starts in dry-run mode: nothing is changed until you turn that off."
            color: root.colours.secondary
            font.pixelSize: root.metrics.bodySize
            wrapMode: Text.Wrap
        }

        ColumnLayout {
            objectName: "choice"
            visible: !root.approval
            Layout.fillWidth: true
            spacing: root.metrics.spacing
            RowLayout {
                Layout.fillWidth: true
                spacing: 10
                PopoverSwitch {
                    objectName: "openAtLogin"
                    Layout.alignment: Qt.AlignTop
                    enabled: root.loginAvailable
                    checked: root.openAtLogin && root.loginAvailable
                    onToggled: root.openAtLogin = checked
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 1
                    Text {
                        text: "Open at login"
                        color: root.colours.primary
                        font.pixelSize: root.metrics.subheadSize
                        font.weight: Font.Medium
                    }
                    Text {
                        objectName: "openAtLoginDetail"
                        Layout.fillWidth: true
                        text: root.loginAvailable ? "Keeps Tarnwick working after a restart. You can change this later."
                                                  : root.appModel.loginUnavailableReason
                        color: root.colours.secondary
                        font.pixelSize: root.metrics.caption2Size
                        wrapMode: Text.Wrap
                    }
                }
            }
            RowLayout {
                Layout.fillWidth: true
                Item { Layout.fillWidth: true }
                Button {
                    id: continueButton
                    objectName: "continue"
                    text: "Continue"
                    highlighted: true
                    onClicked: root.proceed()
                }
            }
        }

        ColumnLayout {
            objectName: "approval"
            visible: root.approval
            Layout.fillWidth: true
            spacing: root.metrics.spacing
            Text {
                Layout.fillWidth: true
                text: "\u26A0 Your desktop needs your approval to open Tarnwick at login."
                color: root.colours.orange
                font.pixelSize: root.metrics.subheadSize
                wrapMode: Text.Wrap
            }
            RowLayout {
                Layout.fillWidth: true
                Button {
                    objectName: "notNow"
                    text: "Not now"
                    onClicked: root.close()
                }
                Item { Layout.fillWidth: true }
                Button {
                    id: approvalButton
                    objectName: "openLoginItems"
                    text: "Open Login Items"
                    highlighted: true
                    onClicked: {
                        root.appModel.openLoginItems()
                        root.close()
                    }
                }
            }
        }
    }
}
