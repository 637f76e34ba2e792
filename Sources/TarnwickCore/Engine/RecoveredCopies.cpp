/*
 * Remembers paths of kept copies under one meta key of the store, one hex line for each path.
 * note() joins the remembered list with the copies named in new reports, and present() reads the
 * list back. Both leave out paths that fail an lstat, but present() filters just its answer; the
 * stored value shrinks when note() next writes.
 */
#include "Engine/RecoveredCopies.hpp"

#include <cstdint>
#include <sstream>

#include "Dedup/HexText.hpp"
#include "Platform/FileStatus.hpp"
#include "Store/StateStore.hpp"

namespace tarnwick {

namespace {

// One path a line, as hex: a path may hold any byte but NUL.
std::vector<std::string> decode(const std::optional<std::string>& value) {
    std::vector<std::string> paths;
    if (!value) return paths;
    std::istringstream lines(*value);
    for (std::string line; std::getline(lines, line);) {
        if (auto bytes = bytesFromHex(line); bytes && !bytes->empty()) paths.emplace_back(bytes->begin(), bytes->end());
    }
    return paths;
}

std::string encode(const std::vector<std::string>& paths) {
    std::string out;
    for (const auto& path : paths) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(path.data());
        out += hexString(std::span<const std::uint8_t>(bytes, path.size())) + "\n";
    }
    return out;
}

// lstat looks at the name itself, so a link with a missing target is still there.
bool stillThere(const std::string& path) {
    sys::FileStatus status;
    return sys::lstat(path, &status) == 0;
}

}  // namespace

void RecoveredCopies::note(StateStore& store, const std::vector<RecoveryReport>& reports) {
    std::vector<std::string> added;
    for (const auto& report : reports) {
        if (report.keptCopy) added.push_back(*report.keptCopy);
    }
    const auto remembered = store.meta(metaKey);
    // With nothing added it still goes on when a value exists, so that vanished copies get
    // dropped.
    if (added.empty() && !remembered) return;
    std::vector<std::string> kept = present(store);
    kept.insert(kept.end(), added.begin(), added.end());
    const std::string value = encode(kept);
    // A missing value compares as empty text, so an unchanged list costs no write.
    if (value != remembered.value_or("")) store.setMeta(metaKey, value);
}

std::vector<std::string> RecoveredCopies::present(StateStore& store) {
    std::vector<std::string> paths;
    for (auto& path : decode(store.meta(metaKey))) {
        if (stillThere(path)) paths.push_back(std::move(path));
    }
    return paths;
}

}  // namespace tarnwick
