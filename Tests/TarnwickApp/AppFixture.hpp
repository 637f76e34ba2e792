#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppModel.hpp"
#include "AppPrompts.hpp"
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

    SaveGuard::Choice askSaveGuard(const SettingsSource::SaveBlocker& blocker) override {
        saveGuardAsked.push_back(blocker);
        return saveGuardChoice;
    }
    bool confirmStartCompressing(const std::string& informative) override {
        startCompressingAsked.push_back(informative);
        return startCompressing;
    }
    std::vector<std::string> chooseFolders() override { return folders; }
    std::vector<std::string> chooseFilesToDecompress() override { return decompressChoice; }
    void showMessage(const std::string& title, const std::string& text) override {
        messages.emplace_back(title, text);
    }
    void openFile(const std::string& path) override { opened.push_back(path); }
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

};

// Runs the event loop until the condition holds; false when it never did
// within a generous limit (the test then fails on its own assertion).
bool spinUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace tarnwick::test
