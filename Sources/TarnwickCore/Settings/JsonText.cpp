#include "Settings/JsonText.hpp"

#include <cmath>

#include "Settings/DecodingError.hpp"
#include "Settings/UnicodeText.hpp"

namespace tarnwick {

namespace {

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
std::string withoutTag(const std::string& what) {
    if (!what.empty() && what.front() == '[') {
        auto close = what.find("] ");
        if (close != std::string::npos) return what.substr(close + 2);
    }
    return what;
}

void check(const nlohmann::json& value, CodingPath& path) {
    switch (value.type()) {
        case nlohmann::json::value_t::number_float:
            if (!std::isfinite(value.get<double>())) {
                throw EncodingError(path, "the number " + JsonText::numberText(value) + " cannot be written as JSON");
            }
            break;
        case nlohmann::json::value_t::string:
            if (!UnicodeText::isValidUTF8(value.get_ref<const std::string&>())) {
                throw EncodingError(path, "the text is not valid UTF-8 and cannot be written as JSON");
            }
            break;
        case nlohmann::json::value_t::array: {
            std::int64_t index = 0;
            for (const auto& element : value) {
                path.emplace_back(index++);
                check(element, path);
                path.pop_back();
            }
            break;
        }
        case nlohmann::json::value_t::object:
            for (const auto& [key, element] : value.items()) {
                path.emplace_back(key);
                if (!UnicodeText::isValidUTF8(key)) {
                    throw EncodingError(path, "the key is not valid UTF-8 and cannot be written as JSON");
                }
                check(element, path);
                path.pop_back();
            }
            break;
        default: break;
    }
}

}  // namespace

nlohmann::json JsonText::parse(std::span<const std::uint8_t> bytes) {
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(bytes.begin(), bytes.end());
    } catch (const nlohmann::json::exception& e) {
        throw SyntaxError(withoutTag(e.what()));
    }
    if (!value.is_object() && !value.is_array()) {
        throw SyntaxError("the text must begin with an object or a list, not a single " +
                          std::string(value.is_string() ? "string" : value.is_boolean() ? "boolean"
                                                                    : value.is_null()  ? "null"
                                                                                       : "number"));
    }
    return value;
}

nlohmann::json JsonText::parse(const std::string& text) {
    return parse(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string JsonText::dump(const nlohmann::json& value, bool pretty) {
    CodingPath path;
    check(value, path);
    return value.dump(pretty ? 2 : -1);
}

std::string JsonText::numberText(const nlohmann::json& number) {
    if (number.is_number_float()) {
        double d = number.get<double>();
        if (std::isnan(d)) return "nan";
        if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    }
    // nlohmann writes numbers with its own shortest round-trip conversion,
    // which ignores the C locale.
    return number.dump();
}

}  // namespace tarnwick
