import QtQuick

// The application's own icon: a white snowflake on a cyan-to-blue tile.
Rectangle {
    implicitWidth: 28
    implicitHeight: 28
    radius: width / 4
    gradient: Gradient {
        GradientStop { position: 0; color: Qt.rgba(0.13, 0.71, 0.84, 1) }
        GradientStop { position: 1; color: Qt.rgba(0.04, 0.45, 0.91, 1) }
    }
    Text {
        anchors.centerIn: parent
        text: "\u2744"
        color: "white"
        font.pixelSize: parent.height * 0.55
        font.weight: Font.DemiBold
    }
}
