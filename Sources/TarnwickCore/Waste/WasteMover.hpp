#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Foundation/OpenFileProbe.hpp"
#include "Waste/TrashPort.hpp"
#include "Waste/WasteMatcher.hpp"
#include "Waste/WasteMoveResult.hpp"
#include "Waste/WasteReportItem.hpp"

namespace tarnwick {

// Moves chosen suggestions to the Trash after checking each one against the
// disk again: nothing of the report is trusted.
class WasteMover {
public:
    using Log = std::function<void(const std::string&)>;

    // An empty log writes to the shared log. `places` knows every active
    // entry's places: the old files of an item never include a place that
    // another entry claims inside it. `inScope`, when given, says whether an
    // item still lies where it may be moved from (a watched folder as it
    // resolves now, or a place the targeted walk measured).
    WasteMover(std::shared_ptr<TrashPort> trash, std::shared_ptr<const OpenFileProbe> openFiles,
               std::function<std::int64_t()> now, Log log, std::uint32_t uid,
               std::function<bool(const std::string&)> excluded, WasteMatcher places = {},
               std::function<bool(const std::string&)> inScope = {});

    // The reason for an item that is no longer where the report saw it.
    static constexpr const char* vanished = "it no longer exists";
    // The reason for an item whose watched folder now leads elsewhere or is
    // no longer watched.
    static constexpr const char* outsideWatched = "it is no longer inside a watched folder";

    WasteMoveResult move(const std::vector<WasteReportItem>& items, bool highRiskConfirmed);

    // The first reason to leave an item where it is, or none. `openUnknown`
    // is why the open files could not be listed, when they could not: it
    // stands where an app holding the item open would.
    std::optional<std::string> refusal(const WasteReportItem& item, bool highRiskConfirmed,
                                       const std::unordered_set<std::string>& open,
                                       const std::optional<std::string>& openUnknown = std::nullopt) const;

private:
    struct Part {
        std::string path;
        std::int64_t bytes = 0;
        std::int64_t files = 0;
    };
    struct Newest {
        std::int64_t time = 0;
        std::optional<std::string> protectedPath;
        bool highRiskInside = false;  // a place of a high-risk entry in the catalog now
    };

    void moveOldParts(const WasteReportItem& item, const std::unordered_set<std::string>& open,
                      const std::optional<std::string>& openUnknown, WasteMoveResult& result);
    std::optional<std::pair<std::int64_t, std::int64_t>> oldPart(const std::string& path, bool isRoot, std::uint64_t dev,
                                                                 std::int64_t cutoff, const std::string& entry,
                                                                 const std::unordered_set<std::string>& open,
                                                                 std::vector<Part>& parts) const;
    std::optional<Newest> newestChange(const std::string& path, std::int64_t own, bool isDirectory) const;

    std::shared_ptr<TrashPort> trash_;
    std::shared_ptr<const OpenFileProbe> openFiles_;
    std::function<std::int64_t()> now_;
    Log log_;
    std::uint32_t uid_;
    std::function<bool(const std::string&)> excluded_;
    WasteMatcher places_;
    std::function<bool(const std::string&)> inScope_;
};

}  // namespace tarnwick
