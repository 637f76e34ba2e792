import QtQuick
import QtQuick.Layouts

// The frame of every tab: the tab's content, then the model's notice while
// one is set. 680 wide; the content decides the height.
ColumnLayout {
    id: pane
    required property QtObject appModel
    default property alias content: holder.data

    width: 680
    spacing: 0

    Item {
        id: holder
        Layout.fillWidth: true
        implicitHeight: children.length > 0 ? children[0].implicitHeight : 0
    }
    NoticeBanner {
        objectName: "settingsNotice"
        visible: pane.appModel.hasNotice
        Layout.fillWidth: true
        Layout.leftMargin: 22
        Layout.rightMargin: 22
        Layout.bottomMargin: 12
        kind: pane.appModel.noticeKind
        title: pane.appModel.noticeTitle
        detail: pane.appModel.noticeDetail
        canDismiss: true
        onDismiss: pane.appModel.dismissNotice()
    }
}
