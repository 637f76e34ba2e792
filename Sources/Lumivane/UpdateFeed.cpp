/*
 * Reads an update feed, a single JSON object, into an UpdateItem, and orders build versions.
 * Parsing first collects the fields by type and then checks their contents, throwing Error at the
 * first fault, so a caller gets either a complete item or none. The comparison works on digit
 * strings and expects versions that have passed the numeric check.
 */
#include "UpdateFeed.hpp"

#include <nlohmann/json.hpp>

#include "UpdateConfiguration.hpp"

namespace tarnwick {

namespace {

std::vector<std::string> buildGroups(const std::string& text) {
    std::vector<std::string> groups;
    std::size_t start = 0;
    while (true) {
        auto dot = text.find('.', start);
        std::string group = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // Drops leading zeros so that equal numbers become equal strings: "1.02.0" gives "1", "2"
        // and "". A group of zeros ends up empty.
        auto first = group.find_first_not_of('0');
        groups.push_back(first == std::string::npos ? "" : group.substr(first));
        if (dot == std::string::npos) return groups;
        start = dot + 1;
    }
}

}  // namespace

UpdateItem UpdateFeed::parse(const std::string& text) {
    // With exceptions turned off, malformed text yields a discarded value, which is not an object
    // and so fails the next test.
    auto document = nlohmann::json::parse(text, nullptr, false);
    if (!document.is_object()) throw Error("The update feed is not a JSON object.");
    auto text_of = [&](const char* key, bool required) -> std::string {
        auto it = document.find(key);
        // An optional field may be missing, but if present it must still be text; a null is
        // refused.
        if (it == document.end()) {
            if (required) throw Error(std::string("The update feed has no \"") + key + "\".");
            return {};
        }
        if (!it->is_string()) throw Error(std::string("The update feed's \"") + key + "\" is not text.");
        return it->get<std::string>();
    };
    UpdateItem item;
    item.version = text_of("version", true);
    item.buildVersion = text_of("buildVersion", true);
    item.archiveURL = text_of("url", true);
    item.signature = text_of("signature", true);
    item.notes = text_of("notes", false);
    auto length = document.find("length");
    // Accepts only integers stored as unsigned, so -1 and 5.0 are both refused.
    if (length == document.end() || !length->is_number_unsigned())
        throw Error("The update feed's \"length\" is not a whole number.");
    item.archiveLength = length->get<std::uint64_t>();

    if (!isNumericBuildVersion(item.buildVersion)) throw Error("The update feed's build version is not numeric.");
    if (!isSafeHttpsURL(item.archiveURL))
        throw Error("The update feed's archive address is not HTTPS; refused " + item.archiveURL + ".");
    if (item.archiveLength == 0 || item.archiveLength > maximumArchiveLength)
        throw Error("The update feed's archive length is out of range.");
    auto signature = decodeBase64(item.signature);
    if (!signature || signature->size() != 64) throw Error("The update feed's signature is not an Ed25519 signature.");
    return item;
}

int UpdateFeed::compareBuildVersions(const std::string& a, const std::string& b) {
    auto left = buildGroups(a), right = buildGroups(b);
    for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        // A missing group counts as an empty one, the same as zero, which makes "1.2" and "1.2.0"
        // equal.
        std::string l = i < left.size() ? left[i] : "", r = i < right.size() ? right[i] : "";
        // Without leading zeros the longer group is the larger number, and equal lengths compare
        // digit by digit. "1.10" is thus above "1.9", and no group is too long, since nothing is
        // converted to an integer.
        if (l.size() != r.size()) return l.size() < r.size() ? -1 : 1;
        if (l != r) return l < r ? -1 : 1;
    }
    return 0;
}

}  // namespace tarnwick
