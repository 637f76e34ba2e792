#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include <QQuickItem>
#include <QQuickView>
#include <QString>
#include <QVariant>

#include "AppFixture.hpp"
#include "SettingsWindow.hpp"

namespace tarnwick::test {

using Edit = std::function<void(Settings&)>;

// One control operated on given settings, and the edit that must reach
// settings.json (none: the file stays as it was), with the words the
// "Not done" notice must hold when the edit is refused.
struct ChangeCase {
    const char* name;
    Edit given;
    std::function<void()> act;
    Edit expected;
    const char* notice = nullptr;
};

// The settings window offscreen over a model whose settings.json holds the
// given settings, with helpers to find, read and operate its items.
class SettingsView : public AppTest {
public:
    std::unique_ptr<SettingsWindow> window;

    void TearDown() override;

    // Writes the defaults changed by `given`, starts the model and shows the
    // window on the tab ("general", "scope", …).
    void open(const QString& tab, const std::function<void(Settings&)>& given = {});
    void selectTab(const QString& tab);
    // A fresh model and window over new settings, for the next case of a table.
    void reopen(const QString& tab, const std::function<void(Settings&)>& given = {});
    QQuickView* view() const { return window->view(); }
    QQuickItem* root() const { return view()->rootObject(); }
    // The shown tab's own item.
    QQuickItem* tab() { return item("tab"); }

    // "a/b": item b inside item a, from the shown tab's pane.
    QQuickItem* item(const QString& path);
    // The same, or null without a failure.
    QQuickItem* find(const QString& path);
    QString text(const QString& path);
    bool shown(const QString& path);
    void click(const QString& path);
    // Scrolls the tab's page until the item lies inside the window.
    void reveal(QQuickItem* target);
    // Types into the text field at `path` and commits it as Return does.
    void type(const QString& path, const QString& text);
    // Moves a slider as a drag does.
    void slide(const QString& path, double value);
    // Chooses the entry of a combo box.
    void choose(const QString& path, int index);
    // Calls a function of the item at `path`.
    QVariant call(const QString& path, const char* function, const QVariantList& arguments = {});
    void settle();
    bool checked(const QString& path) { return item(path) && item(path)->property("checked").toBool(); }

    // The file as JSON; the settings in force as the file would hold them.
    nlohmann::json onDisk() const;
    static nlohmann::json json(const Settings& settings);
    // Each case on a fresh window on the tab.
    void runChanges(const QString& tab, const std::vector<ChangeCase>& cases);
    // Fails unless settings.json holds `before` changed by `edit` exactly.
    void expectSaved(const Settings& before, const std::function<void(Settings&)>& edit);
};

// The items below `from` with a name, depth first, visual children too.
QQuickItem* findNamed(QQuickItem* from, const QString& name);
std::vector<QQuickItem*> allNamed(QQuickItem* from, const QString& name);

}  // namespace tarnwick::test
