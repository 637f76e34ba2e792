/*
 * Turns one settings rule into an English sentence, held as segments that separate connecting
 * words from the rule's own values. segments() gathers one small segment list per criterion, joins
 * them behind "If", then adds the action and, for a compress rule, the limits that rule sets
 * itself. The helpers format sizes, numbers and hours, and text() joins the same segments, so both
 * forms carry the same wording. Nothing is kept between calls.
 */
#include "Settings/RuleSentence.hpp"

#include <charconv>
#include <cmath>

#include "Foundation/PathText.hpp"

namespace tarnwick {

namespace {

using Segment = RuleSentence::Segment;
using Segments = std::vector<Segment>;

constexpr std::int64_t kibPerMiB = 1024;
constexpr std::int64_t kibPerGiB = 1024 * 1024;

std::string shortest(double x) {
    // The shortest form of a double fits well within 64 characters, so the error code is not
    // looked at. to_chars writes no closing zero, hence the string is built from two pointers.
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, x);
    return std::string(buffer, result.ptr);
}

}  // namespace

// The units are tried from the largest down, so 1048576 gives "1 GB" and not "1024 MB". The lower
// bounds matter for 0, which every unit divides: it stays "0 KB".
std::string RuleSentence::size(std::int64_t kib) {
    if (kib >= kibPerGiB && kib % kibPerGiB == 0) return std::to_string(kib / kibPerGiB) + " GB";
    if (kib >= kibPerMiB && kib % kibPerMiB == 0) return std::to_string(kib / kibPerMiB) + " MB";
    return std::to_string(kib) + " KB";
}

std::optional<std::string> RuleSentence::sizeText(std::optional<std::int64_t> min, std::optional<std::int64_t> max) {
    if (!min && !max) return std::nullopt;
    if (!max) return "\u2265 " + size(*min);
    if (!min) return "\u2264 " + size(*max);
    if (*min == *max) return size(*min);
    return size(*min) + " \u2013 " + size(*max);
}

std::string RuleSentence::number(double x) {
    // 2.96 becomes 29.6, then 30, then 3.0, and so prints as "3" through the whole-number branch.
    double tenth = std::round(x * 10.0) / 10.0;
    // Whole values beyond 64 bits fall through to the shortest form (1e+20).
    if (std::trunc(tenth) == tenth && std::fabs(tenth) < 9223372036854775808.0) {
        return std::to_string(static_cast<std::int64_t>(tenth));
    }
    return shortest(tenth);
}

std::string RuleSentence::hours(double h) {
    // Without the lower bound, 0 hours would pass the remainder test and read "0 d".
    if (h >= 24 && std::fmod(h, 24.0) == 0) return number(h / 24.0) + " d";
    return number(h) + " h";
}

std::vector<RuleSentence::Segment> RuleSentence::segments(const SettingsRule& rule) {
    std::vector<Segments> conditions;
    // A list that is set but empty adds no condition, just as firstMatch() in RuleSet ignores it.
    if (rule.extensions && !rule.extensions->empty()) {
        Segments c{Segment::plain(rule.extensions->size() == 1 ? "extension is " : "extension is one of ")};
        bool first = true;
        for (const auto& extension : *rule.extensions) {
            if (!first) c.push_back(Segment::plain(" "));
            first = false;
            auto start = extension.find_first_not_of('.');
            c.push_back(Segment::value("." + (start == std::string::npos ? std::string() : extension.substr(start))));
        }
        conditions.push_back(std::move(c));
    }
    if (rule.glob) conditions.push_back({Segment::plain("path matches "), Segment::value(PathText::printable(*rule.glob))});
    if (auto sizes = sizeText(rule.minSizeKiB, rule.maxSizeKiB)) {
        conditions.push_back({Segment::plain("size is "), Segment::value(*sizes)});
    }
    if (rule.executable) {
        conditions.push_back(
            {Segment::plain(*rule.executable ? "the file is " : "the file is not "), Segment::value("executable")});
    }

    Segments out;
    if (conditions.empty()) {
        out.push_back(Segment::plain("For every file, "));
    } else {
        out.push_back(Segment::plain("If "));
        for (std::size_t i = 0; i < conditions.size(); ++i) {
            if (i > 0) out.push_back(Segment::plain(" and "));
            out.insert(out.end(), conditions[i].begin(), conditions[i].end());
        }
        out.push_back(Segment::plain(", "));
    }

    // Returning here leaves out any limits stored on a skip rule; RuleSet::effective() does not
    // apply them either.
    if (rule.action == SettingsRule::Action::skip) {
        out.push_back(Segment::value("never compress"));
        out.push_back(Segment::plain("."));
        return out;
    }
    out.push_back(Segment::value("compress"));
    if (rule.cooldownHours) {
        out.push_back(Segment::plain(", "));
        out.push_back(Segment::plain("after "));
        out.push_back(Segment::value(hours(*rule.cooldownHours)));
        out.push_back(Segment::plain(" without change"));
    }
    if (rule.minAgeDays) {
        out.push_back(Segment::plain(", "));
        out.push_back(Segment::plain("if older than "));
        out.push_back(Segment::value(number(*rule.minAgeDays) + " d"));
    }
    if (rule.ratioThreshold) {
        out.push_back(Segment::plain(", "));
        out.push_back(Segment::plain("if it saves at least "));
        // A threshold of 0.9 gives slightly less than 10 in floating point; number() rounds that
        // to "10".
        out.push_back(Segment::value(number((1 - *rule.ratioThreshold) * 100) + "%"));
    }
    out.push_back(Segment::plain("."));
    return out;
}

std::string RuleSentence::text(const SettingsRule& rule) {
    std::string out;
    for (const auto& segment : segments(rule)) out += segment.text;
    return out;
}

}  // namespace tarnwick
