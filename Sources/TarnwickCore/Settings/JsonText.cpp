#include "Settings/JsonText.hpp"

#include <cmath>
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

// Builds the tree as the reader's own builder does and refuses a key that an
// object already holds, in one pass: each value is placed once, and a key is
// looked up only in its own object. (The reader's filtering builder scans the
// parent list at the end of every object, which makes a long list of objects
// quadratic.) The elements of a streamed top-level list are built one at a
// time and handed over instead of placed.
class StrictTreeBuilder {
public:
    using json = nlohmann::json;

    StrictTreeBuilder(json& root, const JsonText::Streamed& streamed) : root_(root), streamed_(streamed) {}

    bool null() { return place(nullptr); }
    bool boolean(bool value) { return place(value); }
    bool number_integer(json::number_integer_t value) { return place(value); }
    bool number_unsigned(json::number_unsigned_t value) { return place(value); }
    bool number_float(json::number_float_t value, const std::string&) { return place(value); }
    bool string(std::string& value) { return place(std::move(value)); }
    bool binary(json::binary_t& value) { return place(json::binary(std::move(value))); }
    bool start_object(std::size_t) {
        open_.push_back(placed(json::object()));
        return true;
    }
    bool key(std::string& name) {
        json& object = *open_.back();
        // A repeated key would silently drop the value before it.
        if (object.contains(name)) throw JsonText::SyntaxError("the key \"" + name + "\" appears twice in one object");
        slot_ = &object[name];
        streamedKey_ = open_.size() == 1 && streamed_.takes && streamed_.element && streamed_.takes(name);
        if (streamedKey_) key_ = name;
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) {
        const bool streams = streamedKey_ && open_.size() == 1;
        json* list = placed(json::array());
        if (streams) {
            list_ = list;
            index_ = 0;
        }
        open_.push_back(list);
        return true;
    }
    bool end_array() {
        if (open_.back() == list_) list_ = nullptr;
        return close();
    }
    template <class Failure>
    bool parse_error(std::size_t, const std::string&, const Failure& failure) {
        throw failure;
    }

private:
    json& root_;
    const JsonText::Streamed& streamed_;
    // The lists and objects being read, innermost last. A list grows only
    // while it is innermost, so the pointers to its open children stay valid.
    std::vector<json*> open_;
    json* slot_ = nullptr;  // the value of the key just read
    bool streamedKey_ = false;  // the key just read names a streamed list
    std::string key_;           // the streamed list's key
    json* list_ = nullptr;      // the streamed list being read
    std::size_t index_ = 0;     // of its next element
    json element_;              // that element while it is read
    std::size_t values_ = 0;

    bool place(json&& value) {
        placed(std::move(value));
        if (!open_.empty() && open_.back() == list_) handOver();
        return true;
    }
    bool close() {
        open_.pop_back();
        if (!open_.empty() && open_.back() == list_) handOver();
        return true;
    }
    void handOver() {
        streamed_.element(key_, index_++, element_);
        element_ = nullptr;
    }
    json* placed(json&& value) {
        // A long reading looks up now and then whether it should stop.
        if (++values_ % 4096 == 0 && streamed_.stopRequested && streamed_.stopRequested())
            throw JsonText::Stopped();
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        json& container = *open_.back();
        if (&container == list_) {
            element_ = std::move(value);
            return &element_;
        }
        if (container.is_array()) {
            container.push_back(std::move(value));
            return &container.back();
        }
        *slot_ = std::move(value);
        return slot_;
    }
};

}  // namespace

nlohmann::json JsonText::parse(std::span<const std::uint8_t> bytes) { return parse(bytes, Streamed{}); }

nlohmann::json JsonText::parse(std::span<const std::uint8_t> bytes, const Streamed& streamed) {
    checkJsonShape(bytes);
    nlohmann::json value;
    try {
        StrictTreeBuilder builder(value, streamed);
        nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &builder);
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
