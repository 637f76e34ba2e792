#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QPromise>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "AppBundle.hpp"
#include "AppUpdates.hpp"
#include "LumivaneController.hpp"
#include "QtMainQueue.hpp"
#include "UpdateService.hpp"
#include "UpdateConfiguration.hpp"
#include "UpdateWindows.hpp"

// Fontconfig keeps its caches until exit; not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libdbus-1.so\n"; }

namespace tarnwick {
namespace {

QGuiApplication& application() {
    static int argc = 1;
    static char name[] = "tests_LumivaneApp";
    static char* argv[] = {name, nullptr};
    static QGuiApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qputenv("QT_QUICK_CONTROLS_STYLE", "Basic");
        static QTemporaryDir runtime;
        qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
        return new QGuiApplication(argc, argv);
    }();
    return *app;
}

void processEvents() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

struct FakeController : UpdateControlling {
    bool canCheck = false;
    bool failStart = false;
    int starts = 0, checks = 0;
    std::function<void(bool)> subscriber;

    void start() override {
        ++starts;
        if (failStart) throw TarnwickError("the service could not start");
    }
    void checkForUpdates() override { ++checks; }
    bool canCheckForUpdates() const override { return canCheck; }
    std::shared_ptr<void> subscribeCanCheckForUpdates(std::function<void(bool)> handler) override {
        handler(canCheck);
        subscriber = handler;
        return std::shared_ptr<void>(nullptr, [this](void*) { subscriber = nullptr; });
    }
    void publish(bool value) {
        canCheck = value;
        if (subscriber) subscriber(value);
    }
};

// The update windows of a test that must not get as far as showing any.
struct NoWindows : UserDriver {
    void showUpdateFound(const UpdateItem&, std::function<void(FoundChoice)>) override { ADD_FAILURE(); }
    void showDownloadProgress(std::uint64_t, std::uint64_t) override { ADD_FAILURE(); }
    void showReadyToInstall(const UpdateItem&, std::function<void(bool)>) override { ADD_FAILURE(); }
    void showUpToDate(const std::string&) override { ADD_FAILURE(); }
    void showError(const std::string&) override { ADD_FAILURE(); }
    void dismiss() override {}
};

class AppUpdatesTest : public ::testing::Test {
protected:
    void SetUp() override { application(); }

    std::unique_ptr<AppUpdates> make() {
        return std::make_unique<AppUpdates>([this](std::function<bool()> mayInstall,
                                                   std::function<void(AppUpdates::Reply)> prepare,
                                                   std::function<void()> finished) -> std::shared_ptr<UpdateControlling> {
            ++created;
            if (configurationError) throw UpdateConfiguration::Error(*configurationError);
            givenMayInstall = std::move(mayInstall);
            givenPrepare = std::move(prepare);
            cycleFinished = std::move(finished);
            auto controller = std::make_shared<FakeController>();
            controller->failStart = failStart;
            controller->canCheck = true;
            fake = controller.get();
            return controller;
        });
    }

    int created = 0;
    std::optional<UpdateConfiguration::ConfigurationError> configurationError;
    bool failStart = false;
    FakeController* fake = nullptr;
    std::function<bool()> givenMayInstall;
    std::function<void(AppUpdates::Reply)> givenPrepare;
    std::function<void()> cycleFinished;
};

TEST_F(AppUpdatesTest, StartsOneControllerAndMirrorsWhetherItCanCheck) {
    auto updates = make();
    EXPECT_FALSE(updates->canCheck());
    EXPECT_FALSE(updates->rowEnabled());
    updates->start([] { return true; }, [](AppUpdates::Reply) {});
    updates->start([] { return false; }, [](AppUpdates::Reply) {});
    EXPECT_EQ(created, 1);
    EXPECT_EQ(fake->starts, 1);
    EXPECT_TRUE(givenMayInstall()) << "the first call's callbacks are kept";
    EXPECT_TRUE(updates->canCheck());
    EXPECT_TRUE(updates->rowEnabled());
    EXPECT_EQ(updates->rowHelp(), "Check for a signed application update");
    EXPECT_FALSE(updates->unavailableReason());

    int rowChanges = 0;
    QObject::connect(updates.get(), &AppUpdates::rowChanged, [&] { ++rowChanges; });
    fake->publish(false);
    EXPECT_FALSE(updates->canCheck());
    EXPECT_FALSE(updates->rowEnabled());
    EXPECT_EQ(rowChanges, 1);

    updates->checkForUpdates();
    EXPECT_EQ(fake->checks, 1);
}

TEST_F(AppUpdatesTest, UnsafeConfigurationLeavesUpdatesUnavailableWithTheReason) {
    configurationError = UpdateConfiguration::ConfigurationError::invalidFeed;
    auto updates = make();
    updates->start([] { return true; }, [](AppUpdates::Reply) {});
    EXPECT_FALSE(updates->hasController());
    EXPECT_FALSE(updates->canCheck());
    EXPECT_FALSE(updates->rowEnabled());
    auto expected = QString("Updates are unavailable: ") +
                    QString::fromStdString(UpdateConfiguration::errorDescription(*configurationError));
    EXPECT_EQ(updates->unavailableReason(), std::optional<QString>(expected));
    EXPECT_EQ(updates->rowHelp(), expected);
    updates->checkForUpdates();  // no controller: nothing happens

    configurationError.reset();  // a failed creation is tried again
    updates->start([] { return true; }, [](AppUpdates::Reply) {});
    EXPECT_EQ(created, 2);
    EXPECT_TRUE(updates->hasController());
}

TEST_F(AppUpdatesTest, AFailedStartKeepsTheControllerAndIsNotRetried) {
    failStart = true;
    auto updates = make();
    updates->start([] { return true; }, [](AppUpdates::Reply) {});
    updates->start([] { return true; }, [](AppUpdates::Reply) {});
    EXPECT_EQ(created, 1);
    EXPECT_EQ(fake->starts, 1);
    EXPECT_FALSE(updates->canCheck());
    EXPECT_EQ(updates->unavailableReason(), std::optional<QString>("Updates are unavailable: the service could not start"));
}

TEST_F(AppUpdatesTest, PreparationAnswersFromALaterTurnAndStaysMarkedUntilTheCycleEnds) {
    auto updates = make();
    std::vector<bool> answers;
    updates->prepare(std::nullopt, [&](bool allowed) { answers.push_back(allowed); });
    EXPECT_TRUE(updates->preparingForRelaunch());
    EXPECT_FALSE(updates->rowEnabled());
    EXPECT_TRUE(answers.empty()) << "never answered before prepare returns";
    processEvents();
    EXPECT_EQ(answers, std::vector<bool>{true});
    EXPECT_TRUE(updates->preparingForRelaunch());
    updates->finishCycle();
    EXPECT_FALSE(updates->preparingForRelaunch());
    EXPECT_EQ(answers, std::vector<bool>{true}) << "an answered preparation is not answered again";
}

TEST_F(AppUpdatesTest, PreparationWaitsForTheRunningWorkAndRefusesASecondRequest) {
    auto updates = make();
    QPromise<void> work;
    work.start();
    std::vector<bool> first, second;
    updates->prepare(work.future(), [&](bool allowed) { first.push_back(allowed); });
    processEvents();
    EXPECT_TRUE(first.empty()) << "the work still runs";

    updates->prepare(std::nullopt, [&](bool allowed) { second.push_back(allowed); });
    EXPECT_EQ(second, std::vector<bool>{false}) << "refused at once";
    processEvents();
    EXPECT_TRUE(first.empty()) << "the running preparation is left alone";

    work.finish();
    processEvents();
    EXPECT_EQ(first, std::vector<bool>{true});
}

TEST_F(AppUpdatesTest, TheEndOfTheCycleCancelsAPreparation) {
    struct Case {
        const char* name;
        bool waitForWork;
    };
    for (const Case& c : {Case{"waiting for work", true}, Case{"nothing to wait for", false}}) {
        SCOPED_TRACE(c.name);
        auto updates = make();
        updates->start([] { return true; }, [](AppUpdates::Reply) {});
        QPromise<void> work;
        work.start();
        std::vector<bool> answers;
        updates->prepare(c.waitForWork ? std::optional<QFuture<void>>(work.future()) : std::nullopt,
                         [&](bool allowed) { answers.push_back(allowed); });
        cycleFinished();  // the controller ends the cycle
        EXPECT_EQ(answers, std::vector<bool>{false});
        EXPECT_FALSE(updates->preparingForRelaunch());
        work.finish();
        processEvents();
        EXPECT_EQ(answers, std::vector<bool>{false}) << "the cancelled task answers nothing";
    }
}

// The build's own information dictionary has no feed address: the program
// runs with updates unavailable and says why.
TEST_F(AppUpdatesTest, BuildWithoutAFeedHasUpdatesUnavailable) {
    auto info = AppBundle::main().infoDictionary();
    EXPECT_EQ(info.value("CFBundleVersion", std::string()), TARNWICK_EXPECTED_BUILD_VERSION);
    AppUpdates updates;
    updates.start([] { return true; }, [](AppUpdates::Reply) {});
    EXPECT_FALSE(updates.hasController());
    EXPECT_FALSE(updates.rowEnabled());
    EXPECT_EQ(updates.rowHelp().toStdString(),
              "Updates are unavailable: " +
                  UpdateConfiguration::errorDescription(UpdateConfiguration::ConfigurationError::invalidFeed));
}

// A build with a feed installed beside other programs (~/.local,
// /usr/local): the row says why updates are off, and the prefix stays as it
// is. The other program's file is what makes the prefix shared.
TEST_F(AppUpdatesTest, ASharedInstallFolderHasUpdatesOffWithTheReason) {
    QTemporaryDir prefix;
    ASSERT_TRUE(prefix.isValid());
    auto write = [&](const std::string& name, const std::string& text) {
        auto path = prefix.path().toStdString() + "/" + name;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << text;
        return path;
    };
    const nlohmann::json info{{UpdateConfiguration::feedURLKey, "https://updates.example/feed.json"},
                              {UpdateConfiguration::publicKeyKey, "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="},
                              {UpdateConfiguration::buildVersionKey, "1"},
                              {UpdateConfiguration::allowsAutomaticUpdatesKey, false},
                              {UpdateConfiguration::automaticallyUpdateKey, false}};
    write("bin/tarnwick-app", "#!/bin/sh\n");
    write(AppBundle::infoDictionaryPath, info.dump());
    write(AppBundle::installManifestPath, std::string("bin/tarnwick-app\n") + AppBundle::infoDictionaryPath + "\n" +
                                              AppBundle::installManifestPath + "\n");
    const auto other = write("bin/other-tool", "another program\n");
    const AppBundle bundle{prefix.path().toStdString(), "bin/tarnwick-app"};

    AppUpdates updates([&](std::function<bool()> mayInstall, std::function<void(AppUpdates::Reply)> prepare,
                           std::function<void()> finished) -> std::shared_ptr<UpdateControlling> {
        LumivaneController::Parts parts;
        parts.makeUserDriver = [&](const AppBundle&) { return std::make_unique<NoWindows>(); };
        parts.makeUpdater = [](const AppBundle& b, UserDriver& driver, UpdaterDelegate& delegate) {
            return std::make_unique<UpdateService>(b, driver, delegate, QtMainQueue::shared(), UpdateService::Options{});
        };
        return LumivaneController::create(bundle, std::move(mayInstall), std::move(prepare), std::move(finished),
                                          parts, QtMainQueue::shared());
    });
    updates.start([] { return true; }, [](AppUpdates::Reply) {});
    EXPECT_TRUE(updates.hasController()) << "the update settings themselves are valid";
    EXPECT_FALSE(updates.rowEnabled());
    EXPECT_EQ(updates.rowHelp().toStdString(),
              "Updates are unavailable: installed in a shared folder: update Tarnwick the way it was installed");
    std::ifstream kept(other);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "another program\n");
}

// The windows answer the update service once per choice.
TEST(UpdateWindows, EachWindowAnswersOnceAndClosesOnDismiss) {
    application();
    UpdateWindows windows;
    std::vector<UserDriver::FoundChoice> choices;
    UpdateItem item;
    item.version = "0.2.0";
    item.notes = "Faster scans.";
    windows.showUpdateFound(item, [&](UserDriver::FoundChoice c) { choices.push_back(c); });
    EXPECT_EQ(windows.window(), "found");
    EXPECT_EQ(windows.notes(), "Faster scans.");
    windows.install();
    windows.install();
    windows.later();
    EXPECT_EQ(choices, std::vector<UserDriver::FoundChoice>{UserDriver::FoundChoice::install});

    windows.showDownloadProgress(512, 1024);
    EXPECT_EQ(windows.window(), "downloading");
    EXPECT_DOUBLE_EQ(windows.progress(), 0.5);

    std::vector<bool> ready;
    windows.showReadyToInstall(item, [&](bool b) { ready.push_back(b); });
    windows.notNow();
    windows.installNow();
    EXPECT_EQ(ready, std::vector<bool>{false});

    windows.showError("The update archive's signature is not valid; the update was not installed.");
    EXPECT_EQ(windows.window(), "error");
    windows.close();
    EXPECT_EQ(windows.window(), "");
}

// Loads a view with its object and fails on any QML warning.
class QmlViews : public ::testing::Test {
protected:
    void SetUp() override {
        application();
        QObject::connect(&engine, &QQmlEngine::warnings, [this](const QList<QQmlError>& list) {
            for (const auto& w : list) warnings.push_back(w.toString().toStdString());
        });
    }
    QObject* load(const char* file, const char* property, QObject* value) {
        QQmlComponent component(&engine, QUrl(QString("qrc:/Tarnwick/Updates/") + file));
        EXPECT_FALSE(component.isError()) << component.errorString().toStdString();
        QObject* object = component.createWithInitialProperties({{property, QVariant::fromValue(value)}});
        EXPECT_NE(object, nullptr) << component.errorString().toStdString();
        objects.emplace_back(object);
        processEvents();
        return object;
    }
    std::string text(QObject* root, const char* name) {
        auto* item = root->findChild<QObject*>(name);
        EXPECT_NE(item, nullptr) << name;
        return item ? item->property("text").toString().toStdString() : std::string();
    }
    bool shown(QObject* root, const char* name) {
        auto* item = root->findChild<QQuickItem*>(name);
        EXPECT_NE(item, nullptr) << name;
        return item && item->isVisible();
    }
    void TearDown() override {
        objects.clear();
        EXPECT_TRUE(warnings.empty()) << warnings.front();
    }

    // The application exists before the engine; the models outlive the views
    // made over them.
    QGuiApplication& app = application();
    UpdateWindows windows;
    std::unique_ptr<AppUpdates> updates;
    QQmlEngine engine;
    std::vector<std::string> warnings;
    std::vector<std::unique_ptr<QObject>> objects;
};

TEST_F(QmlViews, MenuRowFollowsTheAdapter) {
    FakeController* controller = nullptr;
    bool failing = true;
    updates = std::make_unique<AppUpdates>([&](auto, auto, auto) -> std::shared_ptr<UpdateControlling> {
        if (failing) throw UpdateConfiguration::Error(UpdateConfiguration::ConfigurationError::invalidFeed);
        auto made = std::make_shared<FakeController>();
        made->canCheck = true;
        controller = made.get();
        return made;
    });
    updates->start([] { return true; }, [](AppUpdates::Reply) {});
    auto* row = load("UpdateMenuRow.qml", "updates", updates.get());
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->property("text").toString(), "Check for Updates…");
    EXPECT_FALSE(row->property("enabled").toBool());
    EXPECT_TRUE(updates->rowHelp().startsWith("Updates are unavailable: "));

    failing = false;
    updates->start([] { return true; }, [](AppUpdates::Reply) {});
    processEvents();
    EXPECT_TRUE(row->property("enabled").toBool());
    QMetaObject::invokeMethod(row, "clicked");
    EXPECT_EQ(controller->checks, 1);

    row->setProperty("finishing", true);
    EXPECT_FALSE(row->property("enabled").toBool());
}

TEST_F(QmlViews, WindowsShowEachState) {
    auto* window = load("UpdateWindows.qml", "windows", &windows);
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(window->property("visible").toBool());

    UpdateItem item;
    item.version = "0.2.0";
    item.notes = "Faster scans.";
    std::vector<UserDriver::FoundChoice> choices;
    windows.showUpdateFound(item, [&](UserDriver::FoundChoice c) { choices.push_back(c); });
    processEvents();
    EXPECT_TRUE(window->property("visible").toBool());
    EXPECT_EQ(text(window, "updateTitle"), "A new version of Tarnwick is available");
    EXPECT_TRUE(shown(window, "updateInstallButton"));
    EXPECT_TRUE(shown(window, "updateNotes"));
    EXPECT_FALSE(shown(window, "updateProgress"));
    QMetaObject::invokeMethod(window->findChild<QObject*>("updateInstallButton"), "clicked");
    EXPECT_EQ(choices, std::vector<UserDriver::FoundChoice>{UserDriver::FoundChoice::install});

    windows.showDownloadProgress(1, 4);
    processEvents();
    EXPECT_TRUE(shown(window, "updateProgress"));
    EXPECT_DOUBLE_EQ(window->findChild<QObject*>("updateProgress")->property("value").toDouble(), 0.25);

    windows.showError("The update archive's signature is not valid; the update was not installed.");
    processEvents();
    EXPECT_EQ(text(window, "updateTitle"), "Update failed");
    EXPECT_EQ(text(window, "updateMessage"), "The update archive's signature is not valid; the update was not installed.");
    QMetaObject::invokeMethod(window->findChild<QObject*>("updateCloseButton"), "clicked");
    processEvents();
    EXPECT_FALSE(window->property("visible").toBool());
}

}  // namespace
}  // namespace tarnwick
