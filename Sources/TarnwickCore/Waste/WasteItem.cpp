/*
 * Reads and writes measured items as JSON and builds the key that identifies them. Paths pass
 * through PathText in both directions, and numbers are checked against the width of their field
 * before they are narrowed. The fields about places inside an item are optional when read and
 * written just when an inner entry is named.
 */
#include "Waste/WasteItem.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "Foundation/PathText.hpp"
#include "Settings/JsonDecoder.hpp"

namespace tarnwick {

std::string WasteItem::key() const { return key(dev, ino); }

// Device 5 and inode 42 give "5:42"; the device is signed, so its part can start with a minus.
std::string WasteItem::key(std::int32_t dev, std::uint64_t ino) {
    return std::to_string(dev) + ":" + std::to_string(ino);
}

namespace {

// Inode numbers may use all 64 bits. An unsigned JSON number is taken directly, since one above
// the signed maximum would not fit integer(); a signed one is accepted from zero up.
std::uint64_t wasteUnsignedValue(const JsonDecoder& d) {
    const auto& value = d.value();
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    const std::int64_t signedValue = d.integer();
    if (signedValue < 0) d.corrupted("Number " + std::to_string(signedValue) + " is not representable in UInt64");
    return static_cast<std::uint64_t>(signedValue);
}

}  // namespace

WasteItem WasteItem::decode(const JsonDecoder& d) {
    WasteItem item;
    item.entry = d.required("entry").string();
    const auto path = d.required("path");
    // PathText may refuse the text; that is reported at the path value before the result is moved
    // out.
    auto bytesOfPath = PathText::decoded(path.string());
    if (!bytesOfPath) path.corrupted("not a path");
    item.path = std::move(*bytesOfPath);
    item.bytes = d.required("bytes").integer();
    item.files = d.required("files").integer();
    item.newest = d.required("newest").integer();
    item.isDirectory = d.required("isDirectory").boolean();
    const auto devValue = d.required("dev");
    const std::int64_t dev = devValue.integer();
    // Checked before the cast, which would otherwise turn 2147483648 into -2147483648 and make the
    // key name another device.
    if (dev < std::numeric_limits<std::int32_t>::min() || dev > std::numeric_limits<std::int32_t>::max())
        devValue.corrupted("Number " + std::to_string(dev) + " is not representable in Int32");
    item.dev = static_cast<std::int32_t>(dev);
    item.ino = wasteUnsignedValue(d.required("ino"));
    // From here on an absent key leaves the member's default in place.
    if (auto old = d.optional("oldFilesOnly")) item.oldFilesOnly = old->boolean();
    if (auto inner = d.optional("innerBytes")) item.innerBytes = inner->integer();
    if (auto inner = d.optional("innerFiles")) item.innerFiles = inner->integer();
    if (auto inner = d.optional("innerEntry")) item.innerEntry = inner->string();
    if (auto inner = d.optional("innerRisk")) {
        item.innerRisk = wasteEntryRiskFromString(inner->string());
        // A risk text that is present but unknown is an error, unlike an absent one, which leaves
        // the risk unset.
        if (!item.innerRisk) inner->corrupted("unknown risk " + inner->string());
    }
    return item;
}

void to_json(nlohmann::json& out, const WasteItem& item) {
    out = nlohmann::json{{"entry", item.entry},
                         {"path", PathText::encoded(item.path)},
                         {"bytes", item.bytes},
                         {"files", item.files},
                         {"newest", item.newest},
                         {"isDirectory", item.isDirectory},
                         {"dev", item.dev},
                         {"ino", item.ino},
                         {"oldFilesOnly", item.oldFilesOnly}};
    // Only an item that holds places of other entries writes them.
    if (item.innerEntry.empty()) return;
    // The inner entry decides for all four keys: without it, inner bytes and files are not written
    // either.
    out["innerBytes"] = item.innerBytes;
    out["innerFiles"] = item.innerFiles;
    out["innerEntry"] = item.innerEntry;
    if (item.innerRisk) out["innerRisk"] = toString(*item.innerRisk);
}

}  // namespace tarnwick
