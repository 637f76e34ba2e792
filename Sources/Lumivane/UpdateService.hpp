#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "AppBundle.hpp"
#include "UpdateInstaller.hpp"
#include "UpdateItem.hpp"
#include "Updater.hpp"
#include "UpdaterDelegate.hpp"
#include "UserDriver.hpp"

namespace tarnwick {

class MainQueue;

// The update service: fetches the signed feed, offers a newer build through
// the user driver, downloads the archive only after the user accepts it,
// checks its length and signature, stages it beside the prefix, asks the
// delegate's gates, installs it and relaunches the new program.
// Everything but the network and unpacking runs on the main queue.
class UpdateService : public Updater {
public:
    struct Options {
        std::string caFile;       // extra trust anchors for the update server
        std::string stateFolder;  // where the automatic-check switch is kept
        // Starts the installed program; the default spawns it in a new session.
        std::function<void(const std::string& program)> launch;
        std::function<void()> quit;  // ends the running program after a relaunch
        std::function<void(std::string_view)> installStep;  // the installer's step hook
        std::chrono::milliseconds checkInterval = std::chrono::hours(24);
    };

    static constexpr const char* stateFileName = "lumivane.json";
    static constexpr const char* notReadyMessage = "The update settings of this installation are not valid.";
    static constexpr const char* postponedMessage =
        "The update was not installed because the application is still busy. Check for updates again later.";

    UpdateService(AppBundle bundle, UserDriver& driver, UpdaterDelegate& delegate, MainQueue& queue, Options options);
    ~UpdateService() override;

    bool canCheckForUpdates() const override { return canCheck_; }
    std::shared_ptr<void> observeCanCheckForUpdates(std::function<void()> handler) override;
    void setAutomaticallyDownloadsUpdates(bool on) override { automaticDownloads_ = on; }
    void start() override;
    void checkForUpdates() override;
    bool automaticallyChecksForUpdates() const override { return automaticChecks_; }
    void setAutomaticallyChecksForUpdates(bool on) override;

    // The standard program launcher: the program in a new session.
    static void spawnProgram(const std::string& program);

private:
    enum class Stage { idle, checking, offered, downloading, ready, relaunching };

    void beginCycle(bool userInitiated);
    void feedArrived(std::uint64_t cycle, std::optional<UpdateItem> item, std::string error);
    void offerAccepted(std::uint64_t cycle);
    void archiveStaged(std::uint64_t cycle, std::string error);
    void installAccepted(std::uint64_t cycle);
    void relaunchGateOpened(std::uint64_t cycle);
    void finishCycle(const std::optional<std::string>& error, bool showError, bool closeWindows = true);
    void runInBackground(std::function<void()> work);
    template <typename Work>
    void onMain(const std::weak_ptr<bool>& alive, Work work);
    void setCanCheck(bool value);
    void saveState() const;
    void scheduleAutomaticCheck(std::chrono::milliseconds delay);

    AppBundle bundle_;
    UserDriver& driver_;
    UpdaterDelegate& delegate_;
    MainQueue& queue_;
    Options options_;
    UpdateInstaller installer_;
    std::string feedURL_, publicKey_, buildVersion_;

    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
    std::thread worker_;

    bool started_ = false;
    bool canCheck_ = false;
    bool automaticDownloads_ = false;
    bool automaticChecks_ = false;
    Stage stage_ = Stage::idle;
    std::uint64_t cycle_ = 0;
    bool userInitiated_ = false;
    UpdateItem item_;
    std::uint64_t scheduleGeneration_ = 0;
    std::map<std::uint64_t, std::function<void()>> observers_;
    std::uint64_t nextObserver_ = 0;
};

}  // namespace tarnwick
