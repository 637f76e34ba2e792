/*
 * Keeps the totals of a duplicate check in step with its lists and turns the result into JSON and
 * back. Blocking or removing copies lowers the totals by what was taken, which also works on a
 * report whose lists were cut for saving, while a recount rebuilds them from the groups present.
 * Writing builds one JSON object per group, file and blocked copy. Reading passes each value
 * through a type check that throws, and a single failure discards the whole report.
 */
#include "Dedup/DedupReport.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "Foundation/PathText.hpp"

namespace tarnwick {

namespace {

using nlohmann::json;

json encodeReportPart(const DedupFile& file) {
    return {{"path", PathText::encoded(file.path)},   {"size", file.size},         {"birth", file.birth},
            {"mtime", file.mtime}, {"inSource", file.inSource}, {"bytes", file.bytes}};
}

json encodeReportPart(const DedupGroup& group) {
    // An explicit array, so that an empty list is written as [] and not as null, which
    // arrayValue() would refuse on reading.
    json copies = json::array();
    for (const auto& copy : group.copies) copies.push_back(encodeReportPart(copy));
    return {{"size", group.size}, {"digest", group.digest}, {"source", encodeReportPart(group.source)}, {"copies", copies}};
}

json encodeReportPart(const DedupBlocked& blocked) {
    return {{"path", PathText::encoded(blocked.path)}, {"source", PathText::encoded(blocked.source)}, {"bytes", blocked.bytes}, {"reason", blocked.reason}};
}

// Readers throw std::invalid_argument for a missing key or a wrong type.
struct BadReport : std::invalid_argument {
    BadReport() : std::invalid_argument("dedup report") {}
};

// The reference points into the object passed in and is valid only as long as that object lives.
const json& requiredKey(const json& object, const char* key) {
    if (!object.is_object()) throw BadReport();
    auto it = object.find(key);
    if (it == object.end()) throw BadReport();
    return *it;
}

std::int64_t integerValue(const json& value) {
    // True for signed and unsigned whole numbers; a number written as 1.0 is parsed as floating
    // point and refused.
    if (!value.is_number_integer()) throw BadReport();
    return value.get<std::int64_t>();
}

std::string textValue(const json& value) {
    if (!value.is_string()) throw BadReport();
    return value.get<std::string>();
}

std::string pathValue(const json& value) {
    // A string that PathText cannot decode counts as a bad report, just like a value of the wrong
    // type.
    auto path = PathText::decoded(textValue(value));
    if (!path) throw BadReport();
    return std::move(*path);
}

bool flagValue(const json& value) {
    if (!value.is_boolean()) throw BadReport();
    return value.get<bool>();
}

const json& arrayValue(const json& value) {
    if (!value.is_array()) throw BadReport();
    return value;
}

DedupFile decodeReportFile(const json& object) {
    DedupFile file;
    file.path = pathValue(requiredKey(object, "path"));
    file.size = integerValue(requiredKey(object, "size"));
    file.birth = integerValue(requiredKey(object, "birth"));
    file.mtime = integerValue(requiredKey(object, "mtime"));
    file.inSource = flagValue(requiredKey(object, "inSource"));
    file.bytes = integerValue(requiredKey(object, "bytes"));
    return file;
}

DedupGroup decodeReportGroup(const json& object) {
    DedupGroup group;
    group.size = integerValue(requiredKey(object, "size"));
    group.digest = textValue(requiredKey(object, "digest"));
    group.source = decodeReportFile(requiredKey(object, "source"));
    for (const auto& copy : arrayValue(requiredKey(object, "copies"))) group.copies.push_back(decodeReportFile(copy));
    return group;
}

DedupBlocked decodeReportBlocked(const json& object) {
    DedupBlocked blocked;
    blocked.path = pathValue(requiredKey(object, "path"));
    blocked.source = pathValue(requiredKey(object, "source"));
    blocked.bytes = integerValue(requiredKey(object, "bytes"));
    blocked.reason = textValue(requiredKey(object, "reason"));
    return blocked;
}

// A missing key leaves the field at its default, but a key that is present with a wrong type, null
// included, still throws and so rejects the report.
void optionalReportInteger(const json& object, const char* key, std::int64_t& field) {
    auto it = object.find(key);
    if (it != object.end()) field = integerValue(*it);
}

}  // namespace

void DedupReport::block(const std::string& copy, const std::string& reason) {
    for (const auto& group : groups) {
        for (const auto& file : group.copies) {
            if (file.path != copy) continue;
            // The entry is added before remove() runs, because group and file refer to elements
            // that remove() destroys.
            blocked.push_back({copy, group.source.path, file.bytes, reason});
            blockedCount += 1;
            blockedBytes += file.bytes;
            remove({copy});
            // Returning at once is required: remove() has changed the vectors that both loops
            // iterate over. A path found in no group changes nothing.
            return;
        }
    }
}

// Subtracts instead of recounting, since the lists may hold less than the totals describe. With
// groupCount 700 and 500 groups kept, taking the only copy of one group leaves 699 and 499.
void DedupReport::remove(const std::set<std::string>& copies) {
    if (copies.empty()) return;
    for (auto& group : groups) {
        std::int64_t taken = 0;
        std::int64_t takenBytes = 0;
        // The predicate also does the sums, as the sizes are gone once the elements are erased.
        std::erase_if(group.copies, [&](const DedupFile& file) {
            if (!copies.contains(file.path)) return false;
            taken += 1;
            takenBytes += file.bytes;
            return true;
        });
        if (taken == 0) continue;
        copyCount -= taken;
        bytes -= takenBytes;
        // Only a group emptied by this call lowers groupCount; one that had no copies before was
        // skipped above.
        if (group.copies.empty()) groupCount -= 1;
    }
    // Empty groups are erased after the loop, because erasing inside it would invalidate its
    // iterators.
    std::erase_if(groups, [](const DedupGroup& group) { return group.copies.empty(); });
}

// Meant for a report that holds all its groups: on one cut from 700 groups to 500 it would set
// groupCount to 500 and lose the rest from the totals. The blocked and replaced totals are left
// alone.
void DedupReport::recount() {
    std::erase_if(groups, [](const DedupGroup& group) { return group.copies.empty(); });
    groupCount = static_cast<std::int64_t>(groups.size());
    copyCount = 0;
    bytes = 0;
    for (const auto& group : groups) {
        copyCount += static_cast<std::int64_t>(group.copies.size());
        bytes += group.bytes();
    }
}

// Works on a copy and shortens only the two lists from the end, so order decides what is kept and
// the totals still count the entries cut off.
DedupReport DedupReport::stored() const {
    DedupReport out = *this;
    if (out.groups.size() > storedLimit) out.groups.resize(storedLimit);
    if (out.blocked.size() > storedLimit) out.blocked.resize(storedLimit);
    return out;
}

std::string DedupReport::json() const {
    // The type is spelled out here because inside the class the name json means this method, not
    // the alias above.
    nlohmann::json groupList = nlohmann::json::array();
    for (const auto& group : groups) groupList.push_back(encodeReportPart(group));
    nlohmann::json blockedList = nlohmann::json::array();
    for (const auto& entry : blocked) blockedList.push_back(encodeReportPart(entry));
    const nlohmann::json object = {
        {"groups", groupList},         {"groupCount", groupCount},     {"copyCount", copyCount},
        {"bytes", bytes},              {"scannedAt", scannedAt},       {"replacedCount", replacedCount},
        {"replacedBytes", replacedBytes}, {"blocked", blockedList},   {"blockedCount", blockedCount},
        {"blockedBytes", blockedBytes}};
    // The replace handler writes U+FFFD for invalid UTF-8, for example in a reason, where the
    // default handler would throw.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The counts are taken as written and not compared with the lists, which may be shorter. An object
// without any known key gives a report with empty lists and zero totals.
std::optional<DedupReport> DedupReport::fromJSON(const std::string& text) {
    try {
        const nlohmann::json object = nlohmann::json::parse(text);
        if (!object.is_object()) return std::nullopt;
        DedupReport report;
        if (auto it = object.find("groups"); it != object.end()) {
            for (const auto& group : arrayValue(*it)) report.groups.push_back(decodeReportGroup(group));
        }
        if (auto it = object.find("blocked"); it != object.end()) {
            for (const auto& entry : arrayValue(*it)) report.blocked.push_back(decodeReportBlocked(entry));
        }
        optionalReportInteger(object, "groupCount", report.groupCount);
        optionalReportInteger(object, "copyCount", report.copyCount);
        optionalReportInteger(object, "bytes", report.bytes);
        optionalReportInteger(object, "scannedAt", report.scannedAt);
        optionalReportInteger(object, "replacedCount", report.replacedCount);
        optionalReportInteger(object, "replacedBytes", report.replacedBytes);
        optionalReportInteger(object, "blockedCount", report.blockedCount);
        optionalReportInteger(object, "blockedBytes", report.blockedBytes);
        return report;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace tarnwick
