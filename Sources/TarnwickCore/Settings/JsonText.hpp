#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/TarnwickError.hpp"

namespace tarnwick {

// JSON bytes to trees and back, with the rules the settings file relies on.
class JsonText {
public:
    JsonText() = delete;

    // Bytes that are not JSON, or JSON whose top level is a bare scalar.
    // what() is the reader's description of the fault.
    class SyntaxError : public TarnwickError {
    public:
        using TarnwickError::TarnwickError;
    };

    // The deepest nesting of lists and objects that parse accepts.
    static constexpr std::size_t maxDepth = 256;

    // Reads an object or a list; a bare scalar at the top is refused, and so
    // are a NUL byte anywhere, text after the document, nesting deeper than
    // maxDepth and a key that appears twice in one object.
    static nlohmann::json parse(std::span<const std::uint8_t> bytes);
    static nlohmann::json parse(const std::string& text);

    // Writes a tree after checking that every number is finite and every
    // string and key is UTF-8 (EncodingError naming the path otherwise).
    // Keys come out in ascending byte order either way.
    static std::string dump(const nlohmann::json& value, bool pretty);

    // A number in the shortest form that reads back as the same value,
    // independent of the process locale.
    static std::string numberText(const nlohmann::json& number);
};

}  // namespace tarnwick
