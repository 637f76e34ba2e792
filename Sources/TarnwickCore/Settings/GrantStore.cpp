/*
 * Keeps the granted folders in step with a JSON file and with the access running for them. The
 * constructor loads the file into entries_; startAll then resolves each bookmark, fills states_
 * and saves the list again. grant and revoke change entries_, save, and put the old list back if
 * saving fails; they touch states_ only after a successful save. entries_ and states_ are guarded
 * by lock_, which is not recursive, so code holding it must not call a method that locks it.
 */
#include "Settings/GrantStore.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <set>
#include <span>

#include <nlohmann/json.hpp>

#include "Platform/FileStatus.hpp"
#include "Platform/PosixError.hpp"
#include "Platform/Rename.hpp"
#include "Platform/SysConstants.hpp"
#include "Settings/FileContents.hpp"
#include "Settings/GrantError.hpp"
#include "Settings/GrantRules.hpp"
#include "Settings/JsonText.hpp"

namespace tarnwick {
namespace {

constexpr char base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and emits four 6-bit digits, with = for each digit that has no
// input byte behind it. The two bytes 4D 61 give the chunk 4D6100 and the text TWE=.
std::string base64Encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t chunk = static_cast<std::uint32_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) chunk |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) chunk |= bytes[i + 2];
        out += base64Alphabet[(chunk >> 18) & 63];
        out += base64Alphabet[(chunk >> 12) & 63];
        out += i + 1 < bytes.size() ? base64Alphabet[(chunk >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? base64Alphabet[chunk & 63] : '=';
    }
    return out;
}

// Takes whole groups of four only, without blanks or line breaks; an empty text gives no bytes.
// TWE= has one padding place, so its chunk 4D6100 gives just 4D and 61.
std::optional<std::vector<std::uint8_t>> base64Decode(const std::string& text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t chunk = 0;
        int padding = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            char c = text[i + j];
            std::uint32_t value = 0;
            if (c == '=') {
                // Padding only in the last two places of the last group.
                if (i + 4 != text.size() || j < 2) return std::nullopt;
                ++padding;
            } else {
                if (padding > 0) return std::nullopt;
                // The length 64 leaves out the array's closing NUL, so a NUL in the text does not
                // count as a digit.
                const char* at = std::char_traits<char>::find(base64Alphabet, 64, c);
                if (at == nullptr) return std::nullopt;
                value = static_cast<std::uint32_t>(at - base64Alphabet);
            }
            chunk = (chunk << 6) | value;
        }
        out.push_back(static_cast<std::uint8_t>(chunk >> 16));
        if (padding < 2) out.push_back(static_cast<std::uint8_t>(chunk >> 8));
        if (padding < 1) out.push_back(static_cast<std::uint8_t>(chunk));
    }
    return out;
}

class DecodeFailure : public TarnwickError {
public:
    using TarnwickError::TarnwickError;
};

// All or nothing: the first bad entry throws, and load then treats the whole file as damaged
// rather than dropping single grants. The message names the place, such as grants[2].bookmark.
std::vector<GrantStore::Entry> decodeGrants(std::span<const std::uint8_t> bytes) {
    nlohmann::json object = JsonText::parse(bytes);
    if (!object.is_object()) throw DecodeFailure("the top level is not an object");
    auto version = object.find("version");
    if (version == object.end()) throw DecodeFailure("the key \"version\" is missing");
    if (!version->is_number_integer()) throw DecodeFailure("the key \"version\" is not an integer");
    auto grants = object.find("grants");
    if (grants == object.end()) throw DecodeFailure("the key \"grants\" is missing");
    if (!grants->is_array()) throw DecodeFailure("the key \"grants\" is not a list");
    std::vector<GrantStore::Entry> entries;
    for (std::size_t index = 0; index < grants->size(); ++index) {
        const nlohmann::json& item = (*grants)[index];
        std::string where = "grants[" + std::to_string(index) + "]";
        if (!item.is_object()) throw DecodeFailure(where + " is not an object");
        auto path = item.find("path");
        if (path == item.end() || !path->is_string()) throw DecodeFailure(where + ".path is missing or not a string");
        auto bookmark = item.find("bookmark");
        if (bookmark == item.end() || !bookmark->is_string())
            throw DecodeFailure(where + ".bookmark is missing or not a string");
        auto bytesOfBookmark = base64Decode(bookmark->get<std::string>());
        if (!bytesOfBookmark) throw DecodeFailure(where + ".bookmark is not Base64");
        entries.push_back({path->get<std::string>(), std::move(*bytesOfBookmark)});
    }
    return entries;
}

bool isFolder(const std::string& path) {
    sys::FileStatus status;
    return sys::stat(path, &status) == 0 && S_ISDIR(status.mode);
}

}  // namespace

GrantStore::GrantStore(std::string file, std::shared_ptr<SecurityScopedAccess> access, std::shared_ptr<Clock> clock)
    : file_(std::move(file)), access_(std::move(access)) {
    load(clock ? *clock : *Clock::system());
}

// Runs only from the constructor, before another thread can reach the store, so it takes no lock.
void GrantStore::load(Clock& clock) {
    std::string description;
    try {
        entries_ = decodeGrants(FileContents::read(file_));
        return;
    } catch (const PosixError& error) {
        // No file yet is the normal first start: an empty store and no problem to report.
        if (error.code() == ENOENT) return;
        description = error.what();
    } catch (const std::exception& error) {
        description = error.what();
    }
    entries_.clear();
    loadProblem_ = "grants file is not readable: " + description;

    // Never over an earlier damaged file, even one moved aside in the same second.
    std::string target = file_ + ".damaged-" + std::to_string(static_cast<std::int64_t>(std::floor(clock.now())));
    std::string candidate = target;
    for (int clash = 1; clash <= 1000; ++clash) {
        // RENAME_EXCL makes the rename fail with EEXIST when the name is taken. The plain name is
        // tried first, then -1 up to -999, 1000 tries in all.
        if (sys::renamex(file_, candidate, sys::RENAME_EXCL) == 0) {
            *loadProblem_ += "; kept as " + candidate;
            return;
        }
        // After another error the file stays where it is and loadProblem_ names no copy.
        if (errno != EEXIST) return;
        candidate = target + "-" + std::to_string(clash);
    }
}

void GrantStore::save() const {
    FileContents::createFolders(FileContents::parentFolder(file_));
    nlohmann::json grants = nlohmann::json::array();
    for (const Entry& entry : entries_)
        grants.push_back(nlohmann::json{{"path", entry.path}, {"bookmark", base64Encode(entry.bookmark)}});
    nlohmann::json object{{"version", 1}, {"grants", std::move(grants)}};
    std::string text = JsonText::dump(object, false);
    FileContents::writeAtomically(file_, std::span<const std::uint8_t>(
                                             reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::vector<GrantStatus> GrantStore::statuses() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<GrantStatus> out;
    out.reserve(entries_.size());
    for (const Entry& entry : entries_) {
        auto state = states_.find(entry.path);
        // An entry without a state, as before startAll or after stopAll, counts as lost.
        out.push_back({entry.path, state == states_.end() ? GrantState::lost : state->second});
    }
    return out;
}

std::vector<std::string> GrantStore::activePaths() const {
    std::vector<std::string> out;
    for (const GrantStatus& status : statuses())
        if (status.state == GrantState::active) out.push_back(status.path);
    return out;
}

std::vector<GrantStore::Entry> GrantStore::entries() const {
    std::lock_guard<std::mutex> guard(lock_);
    return entries_;
}

// The bookmark, not the saved path, decides where a folder is now: an entry saved as /Users/a/Old
// whose bookmark leads to /Users/a/New is kept as New with a renewed bookmark. Access started here
// must end up with an active grant or be stopped again, because stopAll and revoke stop only
// active ones.
void GrantStore::startAll() {
    std::lock_guard<std::mutex> guard(lock_);
    states_.clear();
    std::set<std::string> seen;
    std::vector<Entry> kept;
    for (const Entry& entry : entries_) {
        ResolvedBookmark resolved;
        try {
            resolved = access_->resolveAndStart(entry.bookmark);
        } catch (const std::exception&) {
            // A lost grant stays in the list with its old path and bookmark, so it is still shown
            // and is tried again at the next startAll.
            states_[entry.path] = GrantState::lost;
            seen.insert(entry.path);
            kept.push_back(entry);
            continue;
        }
        std::string key = GrantRules::normalize(resolved.path);
        // A grant the rules refuse is dropped: its access ends, and the save below removes it from
        // the file.
        if (GrantRules::problem(key)) {
            access_->stopAccess(resolved.path);
            continue;
        }
        bool stale = resolved.isStale;
        std::vector<std::uint8_t> bookmark = entry.bookmark;
        if (stale || key != entry.path) {
            try {
                bookmark = access_->makeBookmark(resolved.path);
                stale = false;
            } catch (const std::exception&) {
                // The old bookmark is kept; a stale one stays stale.
            }
        }
        if (seen.count(key) != 0) {
            // Access is started once per path, so a twin of an active grant
            // shares its access: stopping it here would end the kept grant's.
            auto earlier = states_.find(key);
            if (earlier == states_.end() || earlier->second != GrantState::active) access_->stopAccess(resolved.path);
            continue;
        }
        seen.insert(key);
        states_[key] = stale ? GrantState::stale : GrantState::active;
        if (stale) access_->stopAccess(resolved.path);
        kept.push_back({key, std::move(bookmark)});
    }
    // Replaced only now, because the loop above reads entries_.
    entries_ = std::move(kept);
    try {
        save();
    } catch (const std::exception&) {
        // The grants stay in force for this run; the next change saves again.
    }
}

// Checks the folder and makes the bookmark first, and takes lock_ only for the change itself.
// Returns the normalised path, which is the key in entries_ and states_; revoke normalises the
// same way to find it.
std::string GrantStore::grant(const std::string& path) {
    std::string key = GrantRules::normalize(path);
    if (auto problem = GrantRules::problem(key)) throw GrantError(*problem);
    // GrantRules::problem lets / through, so the whole disk needs its own test.
    if (GrantRules::isWholeDisk(key)) throw GrantError(wholeDiskProblem);
    if (!isFolder(key)) throw GrantError("Not a folder: " + key);
    std::vector<std::uint8_t> bookmark;
    try {
        bookmark = access_->makeBookmark(key);
    } catch (const std::exception& error) {
        throw GrantError("Could not keep access to " + key + ": " + error.what());
    }
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<Entry> previous = entries_;
    // Granting a folder again replaces its entry and moves it to the end instead of adding a twin.
    std::erase_if(entries_, [&](const Entry& entry) { return entry.path == key; });
    entries_.push_back({key, std::move(bookmark)});
    try {
        save();
    } catch (const std::exception& error) {
        entries_ = std::move(previous);
        throw GrantError(std::string("Could not save the folder list: ") + error.what());
    }
    // Set after the save, so a failed save leaves the folder's state as it was.
    states_[key] = GrantState::active;
    return key;
}

// Each root is granted and saved on its own, so one that fails is noted and the others go on.
// Other threads can change the list between two roots.
GrantStore::WholeDiskResult GrantStore::grantWholeDisk(const std::vector<std::string>& roots) {
    WholeDiskResult result;
    for (const std::string& root : roots) {
        try {
            result.granted.push_back(grant(root));
        } catch (const std::exception& error) {
            result.failed[root] = error.what();
        }
    }
    return result;
}

// A path that was not granted is no error: the unchanged list is saved and nothing is stopped.
void GrantStore::revoke(const std::string& path) {
    std::string key = GrantRules::normalize(path);
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<Entry> previous = entries_;
    std::erase_if(entries_, [&](const Entry& entry) { return entry.path == key; });
    try {
        save();
    } catch (const std::exception& error) {
        entries_ = std::move(previous);
        throw GrantError(std::string("Could not save the folder list: ") + error.what());
    }
    // Access ends only after the save, so a failed revoke leaves the grant and its access in
    // place.
    auto state = states_.find(key);
    if (state == states_.end()) return;
    bool wasActive = state->second == GrantState::active;
    states_.erase(state);
    if (wasActive) access_->stopAccess(key);
}

// Ends access for this run only: entries_ and the file keep the grants, and startAll can start
// them again.
void GrantStore::stopAll() {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& [path, state] : states_)
        if (state == GrantState::active) access_->stopAccess(path);
    states_.clear();
}

}  // namespace tarnwick
