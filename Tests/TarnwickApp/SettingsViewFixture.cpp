/*
 * Drives a real settings window for the tests. Opening writes a settings file, starts the model on
 * it, puts a window over that model and selects a tab; closing runs the other way, window before
 * model. Helpers then look items up by object name from the current tab's pane and operate them,
 * some with real mouse clicks, others by setting a property and invoking the matching signal. The
 * table runner joins these steps: it reopens for each case, acts, and compares both the file and
 * the model with the expected edit.
 */
#include "SettingsViewFixture.hpp"

#include <algorithm>

#include <QMetaObject>
#include <QSignalSpy>
#include <QTest>

namespace tarnwick::test {

// Tests each child before going below it, so the first match in depth-first order wins. `from`
// itself is never tested and must not be null.
QQuickItem* findNamed(QQuickItem* from, const QString& name) {
    for (QQuickItem* child : from->childItems()) {
        if (child->objectName() == name) return child;
        if (QQuickItem* found = findNamed(child, name)) return found;
    }
    return nullptr;
}

// Unlike findNamed, this also searches below an item that matched, so nested items of the same
// name are all returned, outer ones first.
std::vector<QQuickItem*> allNamed(QQuickItem* from, const QString& name) {
    std::vector<QQuickItem*> out;
    for (QQuickItem* child : from->childItems()) {
        if (child->objectName() == name) out.push_back(child);
        for (QQuickItem* inner : allNamed(child, name)) out.push_back(inner);
    }
    return out;
}

void SettingsView::TearDown() {
    // The window was built on a reference to the model, so it goes before the base class cleans
    // up.
    window.reset();
    AppTest::TearDown();
}

void SettingsView::open(const QString& tab, const std::function<void(Settings&)>& given) {
    Settings settings;
    if (given) given(settings);
    makeSupport();
    // The file has to be in place before start(), since the check after it expects the model to
    // hold these settings already.
    settings.save(support + "/settings.json");
    start();
    EXPECT_EQ(json(model->settings()), json(settings)) << "the model did not take the given settings";
    window = std::make_unique<SettingsWindow>(*model, prompts);
    window->show();
    ASSERT_TRUE(view());
    ASSERT_EQ(view()->status(), QQuickView::Ready);
    for (const auto& error : view()->errors()) ADD_FAILURE() << error.toString().toStdString();
    ASSERT_TRUE(root());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view()));
    selectTab(tab);
}

void SettingsView::reopen(const QString& tab, const std::function<void(Settings&)>& given) {
    // Same order as in TearDown: the window refers to the model and must be gone first.
    window.reset();
    model.reset();
    open(tab, given);
}

void SettingsView::slide(const QString& path, double value) {
    QQuickItem* slider = item(path);
    ASSERT_TRUE(slider);
    // Setting the property does not emit `moved`, so the signal is invoked by hand, after the
    // value is in place for its handlers to read.
    slider->setProperty("value", value);
    ASSERT_TRUE(QMetaObject::invokeMethod(slider, "moved"));
    QCoreApplication::processEvents();
}

void SettingsView::selectTab(const QString& tab) {
    // A tab's name gives both items: "rules" needs a button "tab_rules" and a pane "rulesPane".
    QQuickItem* button = findNamed(root(), "tab_" + tab);
    ASSERT_TRUE(button) << tab.toStdString();
    const QPointF centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
    QTest::mouseClick(view(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    settle();
    ASSERT_TRUE(findNamed(root(), tab + "Pane")->isVisible()) << tab.toStdString();
}

QQuickItem* SettingsView::find(const QString& path) {
    // `currentTab` is an index into the root's `tabs` list, whose entry holds the name the pane is
    // called after.
    const QString tab = root()->property("tabs").toList()[root()->property("currentTab").toInt()].toMap()["name"].toString();
    // Rows named after a path ("root:/srv", "source:~/Sync") are one name.
    const QStringList names =
        path.startsWith("root:") || path.startsWith("source:") ? QStringList{path} : path.split('/');
    // Popups stand in the window's overlay, outside the pane.
    QQuickItem* at = findNamed(findNamed(root(), tab + "Pane"), names.front());
    if (!at) at = findNamed(view()->contentItem(), names.front());
    // Each further name is sought below the item found so far. Once one is missing, `at` stays
    // null to the end, so "a/b" gives null when either part is absent.
    for (const QString& name : names.mid(1)) at = at ? findNamed(at, name) : nullptr;
    return at;
}

// A missing item is recorded as a failure but does not stop the test, so callers still have to
// check for null.
QQuickItem* SettingsView::item(const QString& path) {
    QQuickItem* at = find(path);
    EXPECT_TRUE(at) << path.toStdString();
    return at;
}

QString SettingsView::text(const QString& path) {
    QQuickItem* found = item(path);
    return found ? found->property("text").toString() : QString("<missing>");
}

bool SettingsView::shown(const QString& path) {
    QQuickItem* found = find(path);
    return found && found->isVisible();
}

void SettingsView::reveal(QQuickItem* target) {
    QQuickItem* pages = findNamed(root(), "pages");
    auto* content = pages ? pages->property("contentItem").value<QQuickItem*>() : nullptr;
    // An item outside the scrolled page, such as one in a popup, is left where it is.
    if (!content || !content->isAncestorOf(target)) return;
    // Scrolls the page as a user would, just far enough to show the item.
    const double top = target->mapToItem(content, QPointF(0, 0)).y();
    const double shownFrom = pages->property("contentY").toDouble();
    const double height = pages->height();
    // With the page at 0, a height of 400 and an item of height 30 at 500, the bottom edge 530
    // lies below the view, so the page moves to 530 - 400 = 130.
    double to = shownFrom;
    if (top < shownFrom) to = top;
    else if (top + target->height() > shownFrom + height) to = top + target->height() - height;
    // The inner max keeps the upper bound at 0 when the content is shorter than the page;
    // std::clamp needs bounds in order.
    to = std::clamp(to, 0.0, std::max(0.0, pages->property("contentHeight").toDouble() - height));
    if (to != shownFrom) {
        pages->setProperty("contentY", to);
        settle();
    }
}

void SettingsView::click(const QString& path) {
    settle();
    QQuickItem* target = item(path);
    ASSERT_TRUE(target);
    ASSERT_TRUE(target->isVisible()) << path.toStdString();
    // Scrolling moves the item, so the click point is worked out only afterwards.
    reveal(target);
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(view(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    QCoreApplication::processEvents();
}

void SettingsView::type(const QString& path, const QString& text) {
    QQuickItem* field = item(path);
    ASSERT_TRUE(field);
    // As with the slider, a text set from code does not count as typed, so both signals are sent
    // after it.
    field->setProperty("text", text);
    QMetaObject::invokeMethod(field, "textEdited");
    QMetaObject::invokeMethod(field, "editingFinished");
    QCoreApplication::processEvents();
}

void SettingsView::choose(const QString& path, int index) {
    QQuickItem* box = item(path);
    ASSERT_TRUE(box);
    ASSERT_TRUE(QMetaObject::invokeMethod(box, "activated", Q_ARG(int, index)));
    QCoreApplication::processEvents();
}

// An empty path means the root item. Arguments and result are passed as QVariant, the form in
// which QML functions without type annotations are exposed; at most two arguments are handled, and
// more leave `ok` false.
QVariant SettingsView::call(const QString& path, const char* function, const QVariantList& arguments) {
    QQuickItem* target = path.isEmpty() ? root() : item(path);
    if (!target) return {};
    QVariant result;
    bool ok = false;
    switch (arguments.size()) {
        case 0: ok = QMetaObject::invokeMethod(target, function, Q_RETURN_ARG(QVariant, result)); break;
        case 1:
            ok = QMetaObject::invokeMethod(target, function, Q_RETURN_ARG(QVariant, result), Q_ARG(QVariant, arguments[0]));
            break;
        case 2:
            ok = QMetaObject::invokeMethod(target, function, Q_RETURN_ARG(QVariant, result), Q_ARG(QVariant, arguments[0]),
                                           Q_ARG(QVariant, arguments[1]));
            break;
        default: ADD_FAILURE() << "too many arguments";
    }
    EXPECT_TRUE(ok) << function;
    QCoreApplication::processEvents();
    return result;
}

void SettingsView::settle() {
    // The spy is set up before the update is requested, so the frame it causes cannot be missed.
    // The wait ends after two seconds at the latest, and running out of time is not a failure.
    QSignalSpy swapped(view(), &QQuickWindow::frameSwapped);
    view()->update();
    swapped.wait(2000);
    // The root item's size can change with the tab or its content, so the window is fitted to it
    // again.
    view()->resize(root()->size().toSize());
    QCoreApplication::processEvents();
}

nlohmann::json SettingsView::onDisk() const { return nlohmann::json::parse(settingsText()); }

nlohmann::json SettingsView::json(const Settings& settings) {
    nlohmann::json out;
    to_json(out, settings);
    return out;
}

void SettingsView::runChanges(const QString& tab, const std::vector<ChangeCase>& cases) {
    // An empty table would otherwise pass without testing anything.
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prompts->startCompressing = false;
        reopen(tab, c.given);
        settle();
        // Both snapshots are taken after the window has settled, so the comparison covers only
        // what `act` changes.
        const Settings before = model->settings();
        const std::string file = settingsText();
        c.act();
        settle();
        // With no expected edit the file must stay the same character for character, which is
        // stricter than equal JSON.
        if (c.expected) expectSaved(before, c.expected);
        else EXPECT_EQ(settingsText(), file);
        if (c.notice) {
            EXPECT_TRUE(shown("settingsNotice"));
            EXPECT_EQ(item("settingsNotice")->property("title").toString(), "Not done");
            EXPECT_TRUE(item("settingsNotice")->property("detail").toString().contains(c.notice));
        }
    }
}

void SettingsView::expectSaved(const Settings& before, const std::function<void(Settings&)>& edit) {
    Settings expected = before;
    // The edit is applied to a copy of all the earlier settings, so a change to any other saved
    // field fails too.
    edit(expected);
    EXPECT_EQ(onDisk(), json(expected));
    EXPECT_EQ(json(model->settings()), json(expected)) << "the settings in force";
}

}  // namespace tarnwick::test
