#include "SettingsViewFixture.hpp"

#include "CloseKeys.hpp"

#include <QTest>

namespace tarnwick::test {
namespace {

// The settings window by keyboard: the tab bar is reached with Tab, Ctrl+Tab
// and Ctrl+PageDown turn the tabs, and Esc or Ctrl+W close the window.
class SettingsKeyboard : public SettingsView {
public:
    void activate() {
        view()->requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(view()));
    }
    void key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(view(), key, modifiers);
        settle();
    }
    int currentTab() { return root()->property("currentTab").toInt(); }
    QQuickItem* focused() { return view()->activeFocusItem(); }
    void clickInto(const QString& path) {
        QQuickItem* field = item(path);
        ASSERT_TRUE(field);
        const QPointF centre = field->mapToScene(QPointF(field->width() / 2, field->height() / 2));
        QTest::mouseClick(view(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        settle();
        ASSERT_TRUE(field->hasActiveFocus()) << path.toStdString();
    }
};

struct Turn {
    const char* name;
    std::function<void(SettingsKeyboard&)> turn;
};

// Cooldown clicked into, another tab chosen, a digit and Return typed: no
// setting changes, whichever way the tab was turned.
TEST_F(SettingsKeyboard, TypingAfterTurningTheTabEditsNoHiddenField) {
    const Turn turns[] = {
        {"a click on Scope", [](SettingsKeyboard& t) { t.selectTab("scope"); }},
        {"Ctrl+Tab", [](SettingsKeyboard& t) { t.key(Qt::Key_Tab, Qt::ControlModifier); }},
        {"Ctrl+PageDown", [](SettingsKeyboard& t) { t.key(Qt::Key_PageDown, Qt::ControlModifier); }},
    };
    for (const auto& t : turns) {
        SCOPED_TRACE(t.name);
        reopen("general", [](Settings& s) { s.cooldownHours = 7; });
        activate();
        settle();
        const Settings before = model->settings();
        clickInto("cooldownStepper/stepperField");
        t.turn(*this);
        EXPECT_EQ(currentTab(), 1);
        key(Qt::Key_3);
        key(Qt::Key_Return);
        EXPECT_EQ(model->settings().cooldownHours, 7);
        expectSaved(before, [](Settings&) {});
    }
}

// Ctrl+Tab and Ctrl+PageDown go to the next tab, round from the last to the
// first; Ctrl+Shift+Tab and Ctrl+PageUp to the one before.
TEST_F(SettingsKeyboard, ControlTabTurnsTheTabs) {
    open("general");
    activate();
    const struct {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int from;
        int to;
    } cases[] = {
        {"Ctrl+Tab", Qt::Key_Tab, Qt::ControlModifier, 0, 1},
        {"Ctrl+Tab from the last", Qt::Key_Tab, Qt::ControlModifier, 5, 0},
        {"Ctrl+PageDown", Qt::Key_PageDown, Qt::ControlModifier, 2, 3},
        {"Ctrl+Shift+Tab", Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier, 3, 2},
        {"Ctrl+Shift+Tab from the first", Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier, 0, 5},
        {"Ctrl+PageUp", Qt::Key_PageUp, Qt::ControlModifier, 4, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QMetaObject::invokeMethod(root(), "selectTab", Q_ARG(QVariant, c.from));
        settle();
        key(c.key, c.modifiers);
        EXPECT_EQ(currentTab(), c.to);
        EXPECT_TRUE(findNamed(root(), root()->property("tabs").toList()[c.to].toMap()["name"].toString() + "Pane")
                        ->isVisible());
    }
}

// A number stepper is one stop of Tab, its field, which shows the focus
// ring; Up and Down step the value there, and Space moves no arrow.
TEST_F(SettingsKeyboard, AStepperIsOneTabStopWhoseArrowKeysStep) {
    const struct {
        const char* tab;
        const char* stepper;
        Edit given;
        Edit up;
    } cases[] = {
        {"general", "cooldownStepper", [](Settings& s) { s.cooldownHours = 7; },
         [](Settings& s) { s.cooldownHours = 8; }},
        {"advanced", "strikesStepper", [](Settings& s) { s.churn.directoryStrikes = 5; },
         [](Settings& s) { s.churn.directoryStrikes = 6; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stepper);
        reopen(c.tab, c.given);
        activate();
        QQuickItem* field = item(QString(c.stepper) + "/stepperField");
        ASSERT_TRUE(field);
        std::vector<std::string> stops;
        const auto stop = [this] { return focused() ? focused()->objectName().toStdString() : std::string(); };
        for (int i = 0; i < 40 && focused() != field; ++i) {
            key(Qt::Key_Tab);
            stops.push_back(stop());
        }
        ASSERT_EQ(focused(), field) << "Tab never reached the field";
        QQuickItem* ring = findNamed(field, "focusRing");
        EXPECT_TRUE(ring && ring->isVisible());
        key(Qt::Key_Tab);
        stops.push_back(stop());
        for (const auto& name : stops) {
            EXPECT_NE(name, "stepperUp");
            EXPECT_NE(name, "stepperDown");
        }
        key(Qt::Key_Backtab, Qt::ShiftModifier);
        ASSERT_EQ(focused(), field);
        const Settings before = model->settings();
        key(Qt::Key_Up);
        expectSaved(before, c.up);
        key(Qt::Key_Down);
        expectSaved(before, [](Settings&) {});
    }
}

// From a field, Shift+Tab reaches the tab bar, which shows its focus
// ring; the arrows then turn the tabs.
TEST_F(SettingsKeyboard, TheTabBarIsReachedByTabAndTurnsWithTheArrows) {
    open("general");
    activate();
    clickInto("cooldownStepper/stepperField");
    bool reached = false;
    for (int i = 0; i < 40 && !reached; ++i) {
        key(Qt::Key_Backtab, Qt::ShiftModifier);
        reached = focused() && focused()->objectName() == "tabBar";
    }
    ASSERT_TRUE(reached) << "Shift+Tab never reached the tab bar";
    QQuickItem* general = findNamed(root(), "tab_general");
    ASSERT_TRUE(general);
    QQuickItem* ring = findNamed(general, "focusRing");
    ASSERT_TRUE(ring);
    EXPECT_TRUE(ring->isVisible());
    key(Qt::Key_Right);
    EXPECT_EQ(currentTab(), 1);
    key(Qt::Key_Left);
    EXPECT_EQ(currentTab(), 0);
}

// Esc and Ctrl+W close the window, from a field too, keeping what was typed.
TEST_F(SettingsKeyboard, EscapeAndControlWCloseTheWindow) {
    for (const auto& c : closeKeys) {
        SCOPED_TRACE(c.name);
        reopen("general", [](Settings& s) { s.cooldownHours = 7; });
        activate();
        clickInto("cooldownStepper/stepperField");
        QMetaObject::invokeMethod(focused(), "selectAll");
        key(Qt::Key_9);
        key(c.key, c.modifiers);
        EXPECT_FALSE(view()->isVisible());
        EXPECT_EQ(model->settings().cooldownHours, 9);
    }
}

}  // namespace
}  // namespace tarnwick::test
