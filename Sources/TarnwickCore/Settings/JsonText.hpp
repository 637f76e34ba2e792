#pragma once

#include <cstdint>
#include <functional>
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

    // A reading ended because it was asked to stop.
    class Stopped : public TarnwickError {
    public:
        Stopped() : TarnwickError("the reading was stopped") {}
    };

    // The deepest nesting of lists and objects that parse accepts.
    static constexpr std::size_t maxDepth = 256;

    // The lists of a top-level object that parse hands over element by
    // element instead of keeping them, so that a long list never stands in
    // memory as a tree; and how a reading is stopped.
    struct Streamed {
        // Whether the list at this key of the top-level object goes out element by element.
        std::function<bool(const std::string& key)> takes;
        // Each element of such a list once it is read whole, with its index;
        // the tree holds an empty list at the key.
        std::function<void(const std::string& key, std::size_t index, nlohmann::json& element)> element;
        // Asked every few thousand values; true ends the reading with Stopped.
        std::function<bool()> stopRequested;
    };

    // Reads an object or a list; a bare scalar at the top is refused, and so
    // are a NUL byte anywhere, text after the document, nesting deeper than
    // maxDepth and a key that appears twice in one object.
    static nlohmann::json parse(std::span<const std::uint8_t> bytes);
    static nlohmann::json parse(const std::string& text);
    static nlohmann::json parse(std::span<const std::uint8_t> bytes, const Streamed& streamed);

    // Writes a tree after checking that every number is finite and every
    // string and key is UTF-8 (EncodingError naming the path otherwise).
    // Keys come out in ascending byte order either way.
    static std::string dump(const nlohmann::json& value, bool pretty);

    // A number in the shortest form that reads back as the same value,
    // independent of the process locale.
    static std::string numberText(const nlohmann::json& number);
};

}  // namespace tarnwick
