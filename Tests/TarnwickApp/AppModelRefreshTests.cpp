#include "AppFixture.hpp"

#include <thread>

namespace tarnwick::test {
namespace {

class AppModelRefresh : public AppTest {
protected:
    // Settings the engine takes on a thread of its own, as it does an edit
    // of settings.json it read.
    void engineTakes(const std::function<void(Settings&)>& edit) {
        Settings changed = model->engine().settings();
        edit(changed);
        std::thread engineThread([&] { model->engine().update(changed); });
        engineThread.join();
    }
};

// With no refresh timer, what the engine changes reaches the model, the
// tray icon's symbol included, from the engine's own word.
TEST_F(AppModelRefresh, EngineChangesReachTheModelWithoutItsTimer) {
    start();
    ASSERT_FALSE(model->refreshing());
    const struct {
        const char* name;
        std::function<void(Settings&)> edit;
        bool paused;
        const char* symbol;
    } cases[] = {
        {"paused", [](Settings& s) { s.paused = true; }, true, "pause.circle"},
        {"resumed", [](Settings& s) { s.paused = false; }, false, "snowflake"},
    };
    for (const auto& c : cases) {
        engineTakes(c.edit);
        EXPECT_TRUE(spinUntil([&] { return model->settings().paused == c.paused; })) << c.name;
        EXPECT_EQ(model->activityValue() == EngineActivity::paused, c.paused) << c.name;
        EXPECT_EQ(model->menuIcon().symbol(), c.symbol) << c.name;
    }
}

// At rest with nothing shown the model does not ask the engine again and
// again: its timer runs while the popover is open (and while the icon
// pulses, until its afterglow has passed).
TEST_F(AppModelRefresh, TimerRunsOnlyWhileThePopoverIsOpen) {
    model = std::make_unique<AppModel>(prompts, true, updateControllers);
    model->apply([](Settings& s) { s.paused = true; });
    ASSERT_TRUE(spinUntil([&] { return !model->menuIcon().animating(); }));
    EXPECT_FALSE(model->refreshing());
    model->setPopoverOpen(true);
    EXPECT_TRUE(model->refreshing());
    model->setPopoverOpen(false);
    EXPECT_FALSE(model->refreshing());
}

}  // namespace
}  // namespace tarnwick::test
