#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "AppBundle.hpp"
#include "UpdateControlling.hpp"
#include "Updater.hpp"
#include "UpdaterDelegate.hpp"
#include "UserDriver.hpp"

namespace tarnwick {

class MainQueue;

// The application's rules over the update service: no controller without a
// safe configuration, no automatic downloads, installation only when the
// application allows it, and the relaunch held until the application has
// finished its running work. Lives on the main thread.
class LumivaneController : public UpdateControlling,
                           public UpdaterDelegate,
                           public std::enable_shared_from_this<LumivaneController> {
public:
    using Reply = std::function<void(bool)>;

    // How the controller makes the service's two parts.
    struct Parts {
        std::function<std::unique_ptr<UserDriver>(const AppBundle&)> makeUserDriver;
        std::function<std::unique_ptr<Updater>(const AppBundle&, UserDriver&, UpdaterDelegate&)> makeUpdater;
    };

    static constexpr const char* errorDomain = "Lumivane";
    static constexpr const char* mayNotInstallMessage = "Finish the current operation before updating this application.";

    // Throws UpdateConfiguration::Error when the bundle's update settings are
    // unsafe; nothing is created then.
    static std::shared_ptr<LumivaneController> create(const AppBundle& bundle, std::function<bool()> mayInstall,
                                                      std::function<void(Reply)> prepareForRelaunch,
                                                      std::function<void()> onUpdateCycleFinished, Parts parts,
                                                      MainQueue& queue);
    ~LumivaneController() override;

    void start() override;
    void checkForUpdates() override;
    bool canCheckForUpdates() const override { return canCheckForUpdates_; }
    std::shared_ptr<void> subscribeCanCheckForUpdates(std::function<void(bool)> handler) override;

    bool automaticallyChecksForUpdates() const;
    void setAutomaticallyChecksForUpdates(bool on);

    // The service's gates.
    void proceedWithUpdate(const UpdateItem& item) override;
    bool shouldRelaunch() override;
    bool postponeRelaunch(const UpdateItem& item, std::function<void()> continuation) override;
    void updateCycleFinished(const std::optional<std::string>& error) override;

    bool started() const { return started_; }
    bool relaunchAllowed() const { return relaunchAllowed_; }
    std::uint64_t cycleGeneration() const { return cycleGeneration_; }

private:
    LumivaneController(MainQueue& queue) : queue_(queue) {}
    void setCanCheck(bool value);

    MainQueue& queue_;
    bool canCheckForUpdates_ = false;
    std::unique_ptr<UserDriver> userDriver_;
    std::unique_ptr<Updater> updater_;
    std::shared_ptr<void> observation_;
    std::function<bool()> mayInstall_;
    std::function<void(Reply)> prepareForRelaunch_;
    std::function<void()> onUpdateCycleFinished_;
    bool started_ = false;
    bool relaunchAllowed_ = true;
    std::uint64_t cycleGeneration_ = 0;
    std::map<std::uint64_t, std::function<void(bool)>> subscribers_;
    std::uint64_t nextSubscriber_ = 0;
};

}  // namespace tarnwick
