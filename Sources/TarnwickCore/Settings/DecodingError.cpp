/*
 * Builds the message texts of the decoding and encoding errors, putting the path of the value at
 * fault in front of the description.
 */
#include "Settings/DecodingError.hpp"

#include <utility>

namespace tarnwick {

namespace {

// With path rules[2] and missing key glob the text is: key "rules[2].glob" is missing. The
// description is then left out of the message, though the error still holds it.
std::string summary(const CodingPath& path, const std::string& description,
                    const std::optional<std::string>& missingKey) {
    std::string where = DecodingError::pathText(path);
    if (missingKey) {
        return "key \"" + (where.empty() ? *missingKey : where + "." + *missingKey) + "\" is missing";
    }
    if (where.empty()) return description;
    return "key \"" + where + "\": " + description;
}

}  // namespace

// The base class is initialized first, so the summary is made before the arguments are moved into
// the members.
DecodingError::DecodingError(Kind kind, CodingPath path, std::string description,
                             std::optional<std::string> missingKey)
    : TarnwickError(summary(path, description, missingKey)),
      kind_(kind),
      path_(std::move(path)),
      description_(std::move(description)),
      missingKey_(std::move(missingKey)) {}

std::string DecodingError::pathText(const CodingPath& path) {
    std::string out;
    for (const auto& key : path) {
        if (const auto* index = std::get_if<std::int64_t>(&key)) {
            out += "[" + std::to_string(*index) + "]";
        } else {
            // A dot goes before a name only when something precedes it; an index never gets one.
            if (!out.empty()) out += ".";
            out += std::get<std::string>(key);
        }
    }
    return out;
}

EncodingError::EncodingError(CodingPath path, std::string description)
    : TarnwickError(DecodingError::pathText(path).empty()
                        ? description
                        : "key \"" + DecodingError::pathText(path) + "\": " + description),
      path_(std::move(path)),
      description_(std::move(description)) {}

}  // namespace tarnwick
