#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "AppModel.hpp"
#include "AppPrompts.hpp"
#include "AppUpdates.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick::test {

// Qt warnings seen while the current test ran.
void recordQtWarning(const std::string& message);
std::vector<std::string> takeQtWarnings();

// Fails a test during which Qt printed a warning.
class QtWarningListener : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo& info) override;
};

// Answers the model's questions from a script and records what was asked.
class FakePrompts : public AppPrompts {
public:
    SaveGuard::Choice saveGuardChoice = SaveGuard::Choice::cancel;
    bool startCompressing = false;
    std::vector<std::string> folders;
    std::vector<std::string> decompressChoice;

    std::vector<SettingsSource::SaveBlocker> saveGuardAsked;
    std::vector<std::string> startCompressingAsked;
    std::vector<std::pair<std::string, std::string>> messages;
    std::vector<std::string> opened;
    std::vector<OpenPanel> panels;

    // Runs while the save guard's question is open, as the event loop does.
    std::function<void()> whileSaveGuardAsks;
    // Runs while a chooser is open.
    std::function<void()> whileChoosing;

    SaveGuard::Choice askSaveGuard(const SettingsSource::SaveBlocker& blocker) override {
        saveGuardAsked.push_back(blocker);
        if (whileSaveGuardAsks) whileSaveGuardAsks();
        return saveGuardChoice;
    }
    bool confirmStartCompressing(const std::string& informative) override {
        startCompressingAsked.push_back(informative);
        return startCompressing;
    }
    std::vector<std::string> choose(const OpenPanel& panel) override {
        panels.push_back(panel);
        if (whileChoosing) whileChoosing();
        return panel.pick == OpenPanel::Pick::folders ? folders : decompressChoice;
    }
    void showMessage(const std::string& title, const std::string& text) override {
        messages.emplace_back(title, text);
    }
    void openFile(const std::string& path) override { opened.push_back(path); }
};

// A background operation that runs until the test lets it finish.
class Gate {
public:
    void open() {
        std::lock_guard hold(lock_);
        open_ = true;
        wake_.notify_all();
    }
    void wait() {
        std::unique_lock hold(lock_);
        wake_.wait(hold, [this] { return open_; });
    }

private:
    std::mutex lock_;
    std::condition_variable wake_;
    bool open_ = false;
};

// Stands in for the update controller: can always check, counts its calls.
class FakeUpdateController : public UpdateControlling {
public:
    int starts = 0;
    int checks = 0;
    void start() override { ++starts; }
    void checkForUpdates() override { ++checks; }
    bool canCheckForUpdates() const override { return true; }
    std::shared_ptr<void> subscribeCanCheckForUpdates(std::function<void(bool)> handler) override {
        handler(true);
        return nullptr;
    }
};

// What the model handed to its update controller when it was made.
struct UpdateHooks {
    int created = 0;
    std::function<bool()> mayInstall;
    std::function<void(AppUpdates::Reply)> prepareForRelaunch;
    std::function<void()> cycleFinished;
    std::shared_ptr<FakeUpdateController> controller;
};

// Each test gets its own home, configuration and support folder.
class AppTest : public ::testing::Test {
protected:
    TempDir home;
    ScopedEnv homeEnv{"HOME", home.path()};
    ScopedEnv configEnv{"XDG_CONFIG_HOME", home / "config"};
    ScopedEnv dataEnv{"XDG_DATA_HOME", home / "data"};
    ScopedEnv timeZone{"TZ", "UTC"};
    std::string support = home / "support";
    std::optional<ScopedEnv> supportEnv{std::in_place, "TARNWICK_SUPPORT_DIR", support};
    std::shared_ptr<FakePrompts> prompts = std::make_shared<FakePrompts>();
    std::shared_ptr<UpdateHooks> updateHooks = std::make_shared<UpdateHooks>();
    // The model's update controllers; by default fakes recorded in updateHooks.
    AppUpdates::ControllerFactory updateControllers = fakeUpdateControllers(updateHooks);
    std::unique_ptr<AppModel> model;

    void TearDown() override { model.reset(); }

    void useSupport(const std::string& folder) {
        support = folder;
        supportEnv.reset();
        supportEnv.emplace("TARNWICK_SUPPORT_DIR", support);
    }

    void makeSupport() const;
    void writeSettings(const std::string& json) const;
    std::string settingsText() const;
    std::string logText() const;

    // The model over the support folder, without the refresh timer.
    AppModel& start();

    static AppUpdates::ControllerFactory fakeUpdateControllers(std::shared_ptr<UpdateHooks> hooks);

};

// Runs the event loop until the condition holds; false when it never did
// within a generous limit (the test then fails on its own assertion).
bool spinUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace tarnwick::test
