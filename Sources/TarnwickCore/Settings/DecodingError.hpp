#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Platform/TarnwickError.hpp"

namespace tarnwick {

// One step of the path to a JSON value: an object key or a list index.
using CodingKey = std::variant<std::string, std::int64_t>;
using CodingPath = std::vector<CodingKey>;

// A JSON tree that does not have the shape of the value being decoded. The
// path names the value at fault; for a missing key it names the object and
// missingKey holds the key.
class DecodingError : public TarnwickError {
public:
    enum class Kind { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };

    DecodingError(Kind kind, CodingPath path, std::string description,
                  std::optional<std::string> missingKey = std::nullopt);

    Kind kind() const { return kind_; }
    const CodingPath& path() const { return path_; }
    const std::string& description() const { return description_; }
    const std::optional<std::string>& missingKey() const { return missingKey_; }

    // The path as the settings messages write it: rules[2].glob.
    static std::string pathText(const CodingPath& path);

private:
    Kind kind_;
    CodingPath path_;
    std::string description_;
    std::optional<std::string> missingKey_;
};

// A value that cannot be written as JSON (a non-finite number, text that is
// not UTF-8). Nothing is written when it is thrown.
class EncodingError : public TarnwickError {
public:
    EncodingError(CodingPath path, std::string description);

    const CodingPath& path() const { return path_; }
    const std::string& description() const { return description_; }

private:
    CodingPath path_;
    std::string description_;
};

}  // namespace tarnwick
