#include "Settings/JsonText.hpp"

#include <cmath>
#include <set>
#include <vector>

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

// The reader takes a NUL byte for the end of its input, and the copy and
// writing of a tree recurse once per level; both are refused before reading.
void checkJsonShape(std::span<const std::uint8_t> bytes) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        const std::uint8_t byte = bytes[at];
        if (byte == 0) throw JsonText::SyntaxError("a NUL byte at offset " + std::to_string(at));
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (byte == '\\') {
                escaped = true;
            } else if (byte == '"') {
                inString = false;
            }
            continue;
        }
        if (byte == '"') {
            inString = true;
        } else if (byte == '[' || byte == '{') {
            if (++depth > JsonText::maxDepth) {
                throw JsonText::SyntaxError("lists and objects nested deeper than " +
                                            std::to_string(JsonText::maxDepth) + " levels");
            }
        } else if ((byte == ']' || byte == '}') && depth > 0) {
            --depth;
        }
    }
}

}  // namespace

nlohmann::json JsonText::parse(std::span<const std::uint8_t> bytes) {
    checkJsonShape(bytes);
    nlohmann::json value;
    // The keys seen so far in each object being read, innermost last.
    std::vector<std::set<std::string>> keys;
    const nlohmann::json::parser_callback_t noDuplicates = [&keys](int, nlohmann::json::parse_event_t event,
                                                                   nlohmann::json& parsed) {
        switch (event) {
            case nlohmann::json::parse_event_t::object_start: keys.emplace_back(); break;
            case nlohmann::json::parse_event_t::object_end:
                if (!keys.empty()) keys.pop_back();
                break;
            case nlohmann::json::parse_event_t::key:
                // A repeated key would silently drop the value before it.
                if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second)
                    throw SyntaxError("the key \"" + parsed.get<std::string>() + "\" appears twice in one object");
                break;
            default: break;
        }
        return true;
    };
    try {
        value = nlohmann::json::parse(bytes.begin(), bytes.end(), noDuplicates);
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
