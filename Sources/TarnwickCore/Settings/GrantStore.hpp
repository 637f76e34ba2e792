#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/Clock.hpp"
#include "Foundation/SecurityScopedAccess.hpp"
#include "Settings/GrantState.hpp"
#include "Settings/GrantStatus.hpp"

namespace tarnwick {

// The folders the user granted, one bookmark each, kept in a small JSON
// file. Access to every granted folder is started again at launch.
class GrantStore {
public:
    struct Entry {
        std::string path;
        std::vector<std::uint8_t> bookmark;

        bool operator==(const Entry&) const = default;
    };

    struct WholeDiskResult {
        std::vector<std::string> granted;
        std::map<std::string, std::string> failed;  // root as passed -> error text

        bool operator==(const WholeDiskResult&) const = default;
    };

    // Reads the file. A file that cannot be read or decoded is moved aside
    // and reported in loadProblem; the store then starts empty.
    GrantStore(std::string file, std::shared_ptr<SecurityScopedAccess> access,
               std::shared_ptr<Clock> clock = Clock::system());

    const std::string& file() const { return file_; }
    const std::optional<std::string>& loadProblem() const { return loadProblem_; }

    std::vector<GrantStatus> statuses() const;
    std::vector<std::string> activePaths() const;
    std::vector<Entry> entries() const;

    void startAll();
    std::string grant(const std::string& path);  // throws GrantError
    WholeDiskResult grantWholeDisk(const std::vector<std::string>& roots);
    void revoke(const std::string& path);  // throws GrantError
    void stopAll();

    static constexpr const char* wholeDiskProblem =
        "macOS does not keep access to the whole disk itself; Tarnwick keeps its folders instead.";

private:
    void load(Clock& clock);
    void save() const;  // lock_ held

    std::string file_;
    std::shared_ptr<SecurityScopedAccess> access_;
    mutable std::mutex lock_;
    std::vector<Entry> entries_;
    std::map<std::string, GrantState> states_;
    std::optional<std::string> loadProblem_;
};

}  // namespace tarnwick
