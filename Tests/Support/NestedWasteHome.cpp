/*
 * Lays out cache folders with a second waste place nested in each, writes the catalog that
 * describes them, and lists the choices to try with what should move and stay. The constructor
 * creates the files first and dates the folders last. Around a move, a test takes names() of the
 * trash beforehand and hands that list to trashedSince(), which measures only what was added.
 */
#include "Support/NestedWasteHome.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <stdexcept>

#include "Platform/FileTimes.hpp"
#include "Platform/FolderNames.hpp"
#include "Support/DiskUsage.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick::test {

namespace {

void aged(const std::string& path, std::int64_t days) {
    // A day is 86400 seconds, so 40 days puts the time 3456000 seconds before now, past the
    // catalog's minAgeDays of 30.
    const std::int64_t then = static_cast<std::int64_t>(std::time(nullptr)) - days * 86400;
    if (sys::setModifiedAndAccessed(path, {then, 0}, {then, 0}) != 0) throw std::runtime_error("cannot date " + path);
}

void folder(const std::string& path, bool mayExist = false) {
    // An existing folder is an error unless the caller allows it, so boxes left from an earlier
    // layout are not silently reused.
    if (::mkdir(path.c_str(), 0755) != 0 && !(mayExist && errno == EEXIST)) throw std::runtime_error("cannot make " + path);
}

}  // namespace

NestedWasteHome::NestedWasteHome(std::string home, const std::string& resources) : home_(std::move(home)) {
    makeFile(resources, "waste-catalog.json",
             R"([{"id": "box", "category": "user-caches", "kind": "path", "pattern": "~/.cache/*", "minAgeDays": 30,
                  "risk": "low", "reason": "Made again when needed.", "loss": "A cache.", "source": "catalog"},
                 {"id": "keep", "category": "mail", "kind": "glob", "pattern": "~/.cache/*/keep", "minAgeDays": 30,
                  "risk": "high", "reason": "Downloaded mail.", "loss": ")" +
                 std::string(highRiskLoss) + R"(", "source": "catalog"}])");
    const std::string cache = home_ + "/.cache";
    folder(cache, true);
    // name, own file size, the high-risk place's file size
    const std::vector<std::pair<std::string, std::pair<std::size_t, std::size_t>>> boxes{
        {"alone", {50000, 30000}}, {"inner", {40000, 20000}}, {"partly", {45000, 25000}}, {"both", {35000, 15000}}};
    // The box "alone", for example, gets own.bin with 50000 bytes and keep/m.eml with 30000. All
    // eight sizes differ, which helps to tell from a byte count which file was counted.
    for (const auto& [name, sizes] : boxes) {
        const std::string box = cache + "/" + name;
        folder(box);
        folder(box + "/keep");
        aged(makeFile(box, "own.bin", std::string(sizes.first, 'o')), 40);
        aged(makeFile(box + "/keep", "m.eml", std::string(sizes.second, 'm')), 40);
    }
    // Changed two days ago: the folder offers only its own old files.
    aged(makeFile(cache + "/partly", "new.bin", std::string(7000, 'n')), 2);
    // Creating an entry renews its folder's modification time, so the folders are dated in a loop
    // of their own, once nothing more is added to them.
    for (const auto& [name, _] : boxes) {
        aged(cache + "/" + name + "/keep", 40);
        aged(cache + "/" + name, 40);
    }
    aged(cache, 40);
}

std::vector<NestedWasteHome::Choice> NestedWasteHome::choices() const {
    const std::string c = home_ + "/.cache";
    // The first choice moves nothing, which leaves "alone" in place for the second; the others
    // each use a box of their own. In "partly", new.bin is 2 days old and so below the 30 days.
    // The last choice names the folder and the place inside it, but lists only the folder as
    // moved, since keep goes with it.
    return {
        {"a folder holding a high-risk place, not confirmed", {c + "/alone"}, {{c + "/alone"}}, false, {},
         {c + "/alone/keep/m.eml"}},
        {"a folder holding a high-risk place, confirmed", {c + "/alone"}, {{c + "/alone"}}, true, {c + "/alone"}, {}},
        {"the high-risk place inside a folder", {c + "/inner/keep"}, {{c + "/inner/keep"}}, true, {c + "/inner/keep"},
         {c + "/inner/own.bin"}},
        {"a folder offering its old files only", {c + "/partly"}, {{c + "/partly/own.bin"}}, false,
         {c + "/partly/own.bin"}, {c + "/partly/new.bin", c + "/partly/keep/m.eml"}},
        {"a folder and the place inside it", {c + "/both", c + "/both/keep"}, {{c + "/both"}, {c + "/both/keep"}}, true,
         {c + "/both"}, {}},
    };
}

std::vector<std::string> NestedWasteHome::names(const std::string& folder) {
    // A folder that cannot be listed counts as empty.
    return sys::folderNames(folder).value_or(std::vector<std::string>{});
}

std::int64_t NestedWasteHome::trashedSince(const std::string& trashFiles, const std::vector<std::string>& before) {
    std::vector<std::string> added;
    for (const auto& name : names(trashFiles))
        if (std::find(before.begin(), before.end(), name) == before.end()) added.push_back(trashFiles + "/" + name);
    // With {a} before and {a, b, c} now, b and c are measured together in one call.
    return added.empty() ? 0 : duTotal(added);
}

}  // namespace tarnwick::test
