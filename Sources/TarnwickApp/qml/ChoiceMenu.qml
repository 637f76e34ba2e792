import QtQuick
import QtQuick.Controls

// A menu of texts made when it opens; a choice comes back as its index.
// With `enabledItems` false the texts are shown as notes, not choices.
Menu {
    id: menu
    signal chosen(int index)

    property Component entry: Component {
        MenuItem {
            property int choice: -1
            onTriggered: menu.chosen(choice)
        }
    }

    function show(below, titles, enabledItems) {
        while (count > 0) {
            const old = takeItem(0)
            if (old) old.destroy()
        }
        for (let i = 0; i < titles.length; ++i)
            addItem(entry.createObject(null, { text: titles[i], choice: i, enabled: enabledItems }))
        popup(below, 0, below.height)
    }
}
