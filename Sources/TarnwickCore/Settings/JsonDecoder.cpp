/*
 * Reads typed values out of a parsed JSON document. A decoder holds only a pointer to its value
 * and its own copy of the path, so the document must outlive it. required, optional and elements
 * step down to child decoders with the path extended by a key or an index, and the typed readers
 * either return the value or throw a DecodingError with that path. Lists decoded ahead hang on the
 * top-level decoder and are passed on through required.
 */
#include "Settings/JsonDecoder.hpp"

#include <cmath>

#include "Foundation/PathText.hpp"
#include "Settings/JsonText.hpp"

namespace tarnwick {

JsonDecoder::JsonDecoder(const nlohmann::json& value, CodingPath path)
    : value_(&value), path_(std::move(path)) {}

JsonDecoder::JsonDecoder(const nlohmann::json& value, ReadAheads& readAheads)
    : value_(&value), readAheads_(&readAheads) {}

std::string JsonDecoder::kindOf(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return "a boolean";
        case nlohmann::json::value_t::string: return "a string";
        case nlohmann::json::value_t::array: return "a list";
        case nlohmann::json::value_t::object: return "an object";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float: return "the number " + JsonText::numberText(value);
        default: return "an unsupported value";
    }
}

// A null gets the kind valueNotFound and other wrong types typeMismatch, so a caller can tell them
// apart. The text reads like: expected a string, found null.
void JsonDecoder::mismatch(const char* expected) const {
    auto kind = value_->is_null() ? DecodingError::Kind::valueNotFound : DecodingError::Kind::typeMismatch;
    throw DecodingError(kind, path_, std::string("expected ") + expected + ", found " + kindOf(*value_));
}

void JsonDecoder::corrupted(const std::string& description) const {
    throw DecodingError(DecodingError::Kind::dataCorrupted, path_, description);
}

bool JsonDecoder::boolean() const {
    if (!value_->is_boolean()) mismatch("true or false");
    return value_->get<bool>();
}

std::int64_t JsonDecoder::integer() const {
    switch (value_->type()) {
        case nlohmann::json::value_t::number_integer: return value_->get<std::int64_t>();
        // The parser stores a whole number without a minus sign as unsigned, so a plain 5 comes
        // this way; 9223372036854775808 is one too large and is refused.
        case nlohmann::json::value_t::number_unsigned: {
            auto u = value_->get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(INT64_MAX)) {
                corrupted("the number " + JsonText::numberText(*value_) + " does not fit in a signed 64-bit integer");
            }
            return static_cast<std::int64_t>(u);
        }
        case nlohmann::json::value_t::number_float: {
            double d = value_->get<double>();
            // 1e3 passes as 1000 and 1.5 is refused. NaN fails here since it never equals itself;
            // infinity gets past and is caught by the range test.
            if (std::trunc(d) != d) {
                corrupted("expected a whole number, found the number " + JsonText::numberText(*value_));
            }
            // 2^63 itself is not representable; -2^63 is.
            if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
                corrupted("the number " + JsonText::numberText(*value_) + " does not fit in a signed 64-bit integer");
            }
            // Converting a double outside the range of the integer type is undefined in C++, so
            // the tests above must come first.
            return static_cast<std::int64_t>(d);
        }
        default: mismatch("a whole number");
    }
}

double JsonDecoder::number() const {
    if (!value_->is_number()) mismatch("a number");
    // Integers are accepted too; above 2^53 they may be rounded, as 9007199254740993 becomes
    // 9007199254740992.
    return value_->get<double>();
}

std::string JsonDecoder::string() const {
    if (!value_->is_string()) mismatch("a string");
    return value_->get<std::string>();
}

std::vector<JsonDecoder> JsonDecoder::elements() const {
    if (!value_->is_array()) mismatch("a list");
    std::vector<JsonDecoder> out;
    out.reserve(value_->size());
    std::int64_t index = 0;
    for (const auto& element : *value_) {
        CodingPath p = path_;
        p.emplace_back(index++);
        out.emplace_back(element, std::move(p));
    }
    return out;
}

std::vector<std::string> JsonDecoder::strings() const {
    // Values decoded ahead are moved out, so the list can be read this way only once.
    if (readAhead_) return takeReadAhead<std::string>();
    std::vector<std::string> out;
    for (const auto& element : elements()) out.push_back(element.string());
    return out;
}

std::string JsonDecoder::filePath() const {
    auto decoded = PathText::decoded(string());
    if (!decoded) corrupted("the text is not a path: a NUL character may only begin a path written with %XX bytes");
    return std::move(*decoded);
}

std::vector<std::string> JsonDecoder::filePaths() const {
    if (readAhead_) return takeReadAhead<std::string>();
    std::vector<std::string> out;
    for (const auto& element : elements()) out.push_back(element.filePath());
    return out;
}

void JsonDecoder::requireObject() const {
    if (!value_->is_object()) mismatch("an object");
}

JsonDecoder JsonDecoder::required(std::string_view key) const {
    requireObject();
    auto it = value_->find(std::string(key));
    if (it == value_->end()) {
        // The path is that of the object; the missing key is passed separately.
        throw DecodingError(DecodingError::Kind::keyNotFound, path_, "no value for the key", std::string(key));
    }
    CodingPath p = path_;
    p.emplace_back(std::string(key));
    JsonDecoder found(*it, std::move(p));
    if (readAheads_) {
        auto ahead = readAheads_->find(key);
        // The child points into readAheads_, which must therefore outlive it.
        if (ahead != readAheads_->end()) found.readAhead_ = &ahead->second;
    }
    return found;
}

std::optional<JsonDecoder> JsonDecoder::optional(std::string_view key) const {
    requireObject();
    auto it = value_->find(std::string(key));
    if (it == value_->end() || it->is_null()) return std::nullopt;
    CodingPath p = path_;
    p.emplace_back(std::string(key));
    // No read-ahead is attached here, so a list reached this way is decoded from its JSON value.
    return JsonDecoder(*it, std::move(p));
}

}  // namespace tarnwick
