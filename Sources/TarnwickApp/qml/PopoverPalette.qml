import QtQuick

// The popover's colours for the appearance in use: the application palette's
// window lightness decides dark.
QtObject {
    readonly property SystemPalette system: SystemPalette {}
    readonly property bool dark: system.window.hslLightness < 0.5
    readonly property color baseTop: dark ? Qt.rgba(0.09, 0.10, 0.15, 1) : Qt.rgba(0.93, 0.96, 1.0, 1)
    readonly property color baseBottom: dark ? Qt.rgba(0.07, 0.08, 0.11, 1) : Qt.rgba(0.98, 0.98, 0.99, 1)
    readonly property color card: dark ? Qt.rgba(0.15, 0.16, 0.21, 1) : "white"
    readonly property color primary: system.windowText
    readonly property color secondary: Qt.rgba(primary.r, primary.g, primary.b, 0.6)
    readonly property color accent: system.highlight
    readonly property color red: dark ? "#ff453a" : "#ff3b30"
    readonly property color orange: dark ? "#ff9f0a" : "#ff9500"
    readonly property color green: dark ? "#30d158" : "#34c759"
    readonly property color cyan: Qt.rgba(0.13, 0.71, 0.84, 1)
    readonly property color purple: Qt.rgba(0.63, 0.33, 0.90, 1)
    readonly property color heroOrange: Qt.rgba(0.94, 0.54, 0.14, 1)
    // Disabled controls fade towards the window, light or dark: a palette
    // given colour by colour holds its active colours in the disabled group
    // too, so that group cannot be trusted to differ.
    readonly property color disabledText: Qt.tint(system.window, alpha(system.buttonText, 0.4))
    readonly property color disabledButton: Qt.tint(system.window, alpha(system.button, 0.5))
    readonly property color disabledHighlight: Qt.tint(system.window, alpha(system.highlight, 0.3))

    function alpha(c, a) { return Qt.rgba(c.r, c.g, c.b, a) }
}
