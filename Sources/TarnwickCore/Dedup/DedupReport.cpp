#include "Dedup/DedupReport.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace tarnwick {

namespace {

using nlohmann::json;

json encode(const DedupFile& file) {
    return {{"path", file.path},   {"size", file.size},         {"birth", file.birth},
            {"mtime", file.mtime}, {"inSource", file.inSource}, {"bytes", file.bytes}};
}

json encode(const DedupGroup& group) {
    json copies = json::array();
    for (const auto& copy : group.copies) copies.push_back(encode(copy));
    return {{"size", group.size}, {"digest", group.digest}, {"source", encode(group.source)}, {"copies", copies}};
}

json encode(const DedupBlocked& blocked) {
    return {{"path", blocked.path}, {"source", blocked.source}, {"bytes", blocked.bytes}, {"reason", blocked.reason}};
}

// Readers throw std::invalid_argument for a missing key or a wrong type.
struct Bad : std::invalid_argument {
    Bad() : std::invalid_argument("dedup report") {}
};

const json& required(const json& object, const char* key) {
    if (!object.is_object()) throw Bad();
    auto it = object.find(key);
    if (it == object.end()) throw Bad();
    return *it;
}

std::int64_t integer(const json& value) {
    if (!value.is_number_integer()) throw Bad();
    return value.get<std::int64_t>();
}

std::string text(const json& value) {
    if (!value.is_string()) throw Bad();
    return value.get<std::string>();
}

bool flag(const json& value) {
    if (!value.is_boolean()) throw Bad();
    return value.get<bool>();
}

const json& array(const json& value) {
    if (!value.is_array()) throw Bad();
    return value;
}

DedupFile decodeFile(const json& object) {
    DedupFile file;
    file.path = text(required(object, "path"));
    file.size = integer(required(object, "size"));
    file.birth = integer(required(object, "birth"));
    file.mtime = integer(required(object, "mtime"));
    file.inSource = flag(required(object, "inSource"));
    file.bytes = integer(required(object, "bytes"));
    return file;
}

DedupGroup decodeGroup(const json& object) {
    DedupGroup group;
    group.size = integer(required(object, "size"));
    group.digest = text(required(object, "digest"));
    group.source = decodeFile(required(object, "source"));
    for (const auto& copy : array(required(object, "copies"))) group.copies.push_back(decodeFile(copy));
    return group;
}

DedupBlocked decodeBlocked(const json& object) {
    DedupBlocked blocked;
    blocked.path = text(required(object, "path"));
    blocked.source = text(required(object, "source"));
    blocked.bytes = integer(required(object, "bytes"));
    blocked.reason = text(required(object, "reason"));
    return blocked;
}

void optionalInteger(const json& object, const char* key, std::int64_t& field) {
    auto it = object.find(key);
    if (it != object.end()) field = integer(*it);
}

}  // namespace

void DedupReport::block(const std::string& copy, const std::string& reason) {
    for (const auto& group : groups) {
        for (const auto& file : group.copies) {
            if (file.path != copy) continue;
            blocked.push_back({copy, group.source.path, file.bytes, reason});
            blockedCount += 1;
            blockedBytes += file.bytes;
            remove({copy});
            return;
        }
    }
}

void DedupReport::remove(const std::set<std::string>& copies) {
    if (copies.empty()) return;
    for (auto& group : groups) {
        std::int64_t taken = 0;
        std::int64_t takenBytes = 0;
        std::erase_if(group.copies, [&](const DedupFile& file) {
            if (!copies.contains(file.path)) return false;
            taken += 1;
            takenBytes += file.bytes;
            return true;
        });
        if (taken == 0) continue;
        copyCount -= taken;
        bytes -= takenBytes;
        if (group.copies.empty()) groupCount -= 1;
    }
    std::erase_if(groups, [](const DedupGroup& group) { return group.copies.empty(); });
}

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

DedupReport DedupReport::stored() const {
    DedupReport out = *this;
    if (out.groups.size() > storedLimit) out.groups.resize(storedLimit);
    if (out.blocked.size() > storedLimit) out.blocked.resize(storedLimit);
    return out;
}

std::string DedupReport::json() const {
    nlohmann::json groupList = nlohmann::json::array();
    for (const auto& group : groups) groupList.push_back(encode(group));
    nlohmann::json blockedList = nlohmann::json::array();
    for (const auto& entry : blocked) blockedList.push_back(encode(entry));
    const nlohmann::json object = {
        {"groups", groupList},         {"groupCount", groupCount},     {"copyCount", copyCount},
        {"bytes", bytes},              {"scannedAt", scannedAt},       {"replacedCount", replacedCount},
        {"replacedBytes", replacedBytes}, {"blocked", blockedList},   {"blockedCount", blockedCount},
        {"blockedBytes", blockedBytes}};
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<DedupReport> DedupReport::fromJSON(const std::string& text) {
    try {
        const nlohmann::json object = nlohmann::json::parse(text);
        if (!object.is_object()) return std::nullopt;
        DedupReport report;
        if (auto it = object.find("groups"); it != object.end()) {
            for (const auto& group : array(*it)) report.groups.push_back(decodeGroup(group));
        }
        if (auto it = object.find("blocked"); it != object.end()) {
            for (const auto& entry : array(*it)) report.blocked.push_back(decodeBlocked(entry));
        }
        optionalInteger(object, "groupCount", report.groupCount);
        optionalInteger(object, "copyCount", report.copyCount);
        optionalInteger(object, "bytes", report.bytes);
        optionalInteger(object, "scannedAt", report.scannedAt);
        optionalInteger(object, "replacedCount", report.replacedCount);
        optionalInteger(object, "replacedBytes", report.replacedBytes);
        optionalInteger(object, "blockedCount", report.blockedCount);
        optionalInteger(object, "blockedBytes", report.blockedBytes);
        return report;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace tarnwick
