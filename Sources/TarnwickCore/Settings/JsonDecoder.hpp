#pragma once

#include <any>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Settings/DecodingError.hpp"

namespace tarnwick {

// Strict typed reading of one JSON value with the path that leads to it.
// A boolean is not a number, an integer must be integral and fit in 64 bits,
// and every failure is a DecodingError that names the path.
class JsonDecoder {
public:
    // A list of the top-level object that was decoded ahead, element by
    // element, while the text was read: the values that list, strings or
    // filePaths would give (a std::vector of them), or the failure of its
    // first failing element, which reading the list gives in their place.
    struct ReadAhead {
        std::any values;
        std::exception_ptr failure;
    };
    using ReadAheads = std::map<std::string, ReadAhead, std::less<>>;

    explicit JsonDecoder(const nlohmann::json& value, CodingPath path = {});
    // The top-level object, with the lists that were decoded ahead.
    JsonDecoder(const nlohmann::json& value, ReadAheads& readAheads);

    const nlohmann::json& value() const { return *value_; }
    const CodingPath& path() const { return path_; }
    bool isNull() const { return value_->is_null(); }

    bool boolean() const;
    std::int64_t integer() const;
    double number() const;
    std::string string() const;

    // The entries of a list, each with its index on the path.
    std::vector<JsonDecoder> elements() const;

    template <class T>
    std::vector<T> list(const std::function<T(const JsonDecoder&)>& decode) const {
        if (readAhead_) return takeReadAhead<T>();
        std::vector<T> out;
        for (const auto& element : elements()) out.push_back(decode(element));
        return out;
    }
    std::vector<std::string> strings() const;
    // A path stored as PathText gives it: any bytes the file system allows.
    std::string filePath() const;
    std::vector<std::string> filePaths() const;

    // A key of an object that must be there (a null value is there, and
    // fails when read as anything else).
    JsonDecoder required(std::string_view key) const;
    // A key of an object that may be absent or null.
    std::optional<JsonDecoder> optional(std::string_view key) const;

    [[noreturn]] void corrupted(const std::string& description) const;

    // "a string", "null", "the number 1.5": the found value in a description.
    static std::string kindOf(const nlohmann::json& value);

private:
    [[noreturn]] void mismatch(const char* expected) const;
    void requireObject() const;
    template <class T>
    std::vector<T> takeReadAhead() const {
        if (readAhead_->failure) std::rethrow_exception(readAhead_->failure);
        // Read as another type than it was decoded to is a fault of this
        // program: it throws (bad_any_cast) rather than give an empty list.
        return std::move(std::any_cast<std::vector<T>&>(readAhead_->values));
    }

    const nlohmann::json* value_;
    CodingPath path_;
    ReadAheads* readAheads_ = nullptr;  // the top-level object's
    ReadAhead* readAhead_ = nullptr;    // this list's, taken once
};

}  // namespace tarnwick
