/*
 * Shared support for the application tests: it collects Qt warnings and turns them into failures,
 * handles the files of the support folder, and builds the model with fake update controllers. The
 * fakes keep what the model handed over in shared hooks, so a test can call those callbacks
 * itself. Answers that the model posts arrive while spinUntil drives the event loop.
 */
#include "AppFixture.hpp"

#include <mutex>
#include <sys/stat.h>
#include <thread>

#include <QCoreApplication>

namespace tarnwick::test {

namespace {

std::mutex warningsLock;
std::vector<std::string> warnings;

}  // namespace

void recordQtWarning(const std::string& message) {
    std::lock_guard hold(warningsLock);
    warnings.push_back(message);
}

std::vector<std::string> takeQtWarnings() {
    std::lock_guard hold(warningsLock);
    // Takes the list and leaves an empty one under the same lock, so no warning is handed out
    // twice.
    return std::exchange(warnings, {});
}

void QtWarningListener::OnTestEnd(const ::testing::TestInfo&) {
    for (const auto& message : takeQtWarnings()) ADD_FAILURE() << "Qt warning: " << message;
}

// Calling it again does no harm: mkdir leaves an existing folder as it is.
void AppTest::makeSupport() const { ::mkdir(support.c_str(), 0700); }

void AppTest::writeSettings(const std::string& json) const {
    makeSupport();
    makeFile(support, "settings.json", json);
}

std::string AppTest::settingsText() const { return readText(support + "/settings.json"); }

std::string AppTest::logText() const { return exists(support + "/tarnwick.log") ? readText(support + "/tarnwick.log") : ""; }

AppModel& AppTest::start() {
    model = std::make_unique<AppModel>(prompts, false, updateControllers);
    return *model;
}

AppUpdates::ControllerFactory AppTest::fakeUpdateControllers(std::shared_ptr<UpdateHooks> hooks) {
    // The factory holds a share of the hooks, so they live as long as it does.
    return [hooks](std::function<bool()> mayInstall, std::function<void(AppUpdates::Reply)> prepare,
                   std::function<void()> finished) -> std::shared_ptr<UpdateControlling> {
        ++hooks->created;
        hooks->mayInstall = std::move(mayInstall);
        hooks->prepareForRelaunch = std::move(prepare);
        hooks->cycleFinished = std::move(finished);
        hooks->controller = std::make_shared<FakeUpdateController>();
        return hooks->controller;
    };
}

bool spinUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit * patience();
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // Returns at once when no event is pending; the sleep below keeps the loop from using a
        // whole processor.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace tarnwick::test
