#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Settings/SettingsRule.hpp"

namespace tarnwick {

// One rule told as a short English sentence, in segments of connecting words
// and of the rule's own values, so a rule card can set the values apart.
class RuleSentence {
public:
    RuleSentence() = delete;

    struct Segment {
        enum class Kind { plain, value };

        Kind kind = Kind::plain;
        std::string text;

        static Segment plain(std::string text) { return {Kind::plain, std::move(text)}; }
        static Segment value(std::string text) { return {Kind::value, std::move(text)}; }

        bool operator==(const Segment&) const = default;
    };

    static std::vector<Segment> segments(const SettingsRule& rule);
    static std::string text(const SettingsRule& rule);

    // 16 KB, 1 MB, 1536 KB, 4 GB: the largest unit that divides the size.
    static std::string size(std::int64_t kib);

    // Two optional bounds in KiB as one size text, or nothing without bounds.
    static std::optional<std::string> sizeText(std::optional<std::int64_t> min, std::optional<std::int64_t> max);

    // To the nearest tenth: 3, 2.5.
    static std::string number(double x);

    // A cool-down: whole days as "2 d", else hours as "36 h".
    static std::string hours(double h);
};

}  // namespace tarnwick
