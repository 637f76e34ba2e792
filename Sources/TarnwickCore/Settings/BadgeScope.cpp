/*
 * Builds the badge scope from a policy, tests paths against it and turns it into JSON and back.
 * The text form keeps glob patterns as written; the caller of contains compiles them and passes
 * them in. Paths go through PathText in both directions, so encoded and decoded have to stay in
 * step.
 */
#include "Settings/BadgeScope.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "Foundation/PathText.hpp"
#include "Settings/JsonText.hpp"
#include "Settings/PathPolicy.hpp"

namespace tarnwick {
namespace {

// None when the key is absent, the value is not an array, or a single item is not a string or does
// not decode: one bad item rejects the list rather than being dropped. An empty array is a valid,
// empty list.
std::optional<std::vector<std::string>> stringList(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_array()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(found->size());
    for (const nlohmann::json& item : *found) {
        if (!item.is_string()) return std::nullopt;
        auto path = PathText::decoded(item.get<std::string>());
        if (!path) return std::nullopt;
        out.push_back(std::move(*path));
    }
    return out;
}

// Paths are bytes and JSON is text: a path that is not UTF-8 travels in the
// settings file's marked form.
std::vector<std::string> encodedList(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    out.reserve(paths.size());
    for (const std::string& path : paths) out.push_back(PathText::encoded(path));
    return out;
}

}  // namespace

BadgeScope::BadgeScope(std::vector<std::string> includeRoots, std::vector<std::string> excludePrefixes,
                       std::vector<std::string> excludePatterns)
    : include(std::move(includeRoots)), exclude(std::move(excludePrefixes)), excludeGlobs(std::move(excludePatterns)) {}

BadgeScope::BadgeScope(const PathPolicy& policy) : include(policy.include), exclude(policy.exclude) {
    // Compares with the last pattern kept, so only neighbouring repeats collapse: "~/a", "~/a",
    // "*.b" becomes "~/a", "*.b", while "x", "y", "x" stays as it is.
    excludeGlobs.reserve(policy.excludeGlobs.size());
    // A rule written from "~/" stands in the policy once more for the home's
    // real place; the reader expands it at both itself.
    for (const Glob& glob : policy.excludeGlobs)
        if (excludeGlobs.empty() || excludeGlobs.back() != glob.pattern) excludeGlobs.push_back(glob.pattern);
}

// A path needs one include root that holds it, and then any exclude prefix or glob rules it out.
// Without include roots nothing is in scope.
bool BadgeScope::contains(const std::string& path, const std::vector<Glob>& globs) const {
    bool under = false;
    for (const std::string& root : include) {
        if (PathPolicy::contains(root, path)) {
            under = true;
            break;
        }
    }
    if (!under) return false;
    for (const std::string& prefix : exclude)
        if (PathPolicy::contains(prefix, path)) return false;
    if (globs.empty()) return true;
    // Built once and shared by all the globs, and not at all when there are none.
    Glob::Path parts(path);
    for (const Glob& glob : globs)
        if (glob.matches(parts)) return false;
    return true;
}

std::string BadgeScope::encoded() const {
    nlohmann::json object = nlohmann::json::object();
    object["version"] = version;
    object["include"] = encodedList(include);
    object["exclude"] = encodedList(exclude);
    object["excludeGlobs"] = encodedList(excludeGlobs);
    return JsonText::dump(object, false);
}

std::optional<BadgeScope> BadgeScope::decoded(std::span<const std::uint8_t> bytes) {
    nlohmann::json object;
    try {
        object = JsonText::parse(bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!object.is_object()) return std::nullopt;
    auto version = object.find("version");
    // A version written as text or as a fraction, such as "1" or 1.5, fails the whole decode.
    if (version == object.end() || !version->is_number_integer()) return std::nullopt;
    auto includeList = stringList(object, "include");
    auto excludeList = stringList(object, "exclude");
    auto globList = stringList(object, "excludeGlobs");
    if (!includeList || !excludeList || !globList) return std::nullopt;
    // The constructor leaves version at its default of 1, so the stored one is set afterwards.
    BadgeScope scope(std::move(*includeList), std::move(*excludeList), std::move(*globList));
    // An unsigned value beyond the signed range is still an integer the
    // reader accepts; only its presence matters.
    scope.version = version->is_number_unsigned() && version->get<std::uint64_t>() > INT64_MAX
                        ? INT64_MAX
                        : version->get<std::int64_t>();
    return scope;
}

}  // namespace tarnwick
