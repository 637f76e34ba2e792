#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "UpdateItem.hpp"

namespace tarnwick {

// The standard update windows. Each reply may be called once, on the main
// thread, at any later time.
class UserDriver {
public:
    virtual ~UserDriver() = default;

    enum class FoundChoice { install, later };

    virtual void showUpdateFound(const UpdateItem& item, std::function<void(FoundChoice)> reply) = 0;
    virtual void showDownloadProgress(std::uint64_t received, std::uint64_t expected) = 0;
    // True installs and relaunches now; false keeps the running version.
    virtual void showReadyToInstall(const UpdateItem& item, std::function<void(bool)> reply) = 0;
    virtual void showUpToDate(const std::string& buildVersion) = 0;
    virtual void showError(const std::string& message) = 0;
    // The cycle ended: close whatever window is open.
    virtual void dismiss() = 0;
};

}  // namespace tarnwick
