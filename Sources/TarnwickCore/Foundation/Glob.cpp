#include "Foundation/Glob.hpp"

#include <algorithm>
#include <functional>

#include "Foundation/TarnwickPaths.hpp"

namespace tarnwick {
namespace {

// Strict UTF-8 to scalars. A byte that does not start a valid, shortest-form
// sequence of a scalar becomes 0xDC00 + byte: a surrogate, which no valid text
// decodes to, so distinct byte strings stay distinct.
void decodeInto(std::string_view text, Glob::Scalars& out) {
    out.clear();
    out.reserve(text.size());
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char lead = byte(i);
        std::size_t length = 0;
        char32_t scalar = 0;
        char32_t minimum = 0;
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        }
        if ((lead & 0xE0) == 0xC0) {
            length = 2, scalar = lead & 0x1F, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, scalar = lead & 0x0F, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, scalar = lead & 0x07, minimum = 0x10000;
        }
        bool valid = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            if ((byte(i + k) & 0xC0) != 0x80) valid = false;
            scalar = (scalar << 6) | (byte(i + k) & 0x3F);
        }
        valid = valid && scalar >= minimum && scalar <= 0x10FFFF && (scalar < 0xD800 || scalar > 0xDFFF);
        if (valid) {
            out.push_back(scalar);
            i += length;
        } else {
            out.push_back(0xDC00 + lead);
            ++i;
        }
    }
}

Glob::Scalars decode(std::string_view text) {
    Glob::Scalars out;
    decodeInto(text, out);
    return out;
}

// Every piece between slashes, empty ones included; an empty text has none.
std::vector<Glob::Scalars> split(std::string_view text) {
    std::vector<Glob::Scalars> pieces;
    if (text.empty()) return pieces;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = text.find('/', start);
        pieces.push_back(decode(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start)));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return pieces;
}

// One past the last "]" of a segment (0 when there is none). A "[" after it
// cannot open a class, which keeps a segment full of unclosed brackets from
// scanning to its end at every element.
std::size_t closeLimit(const Glob::Scalars& segment) {
    for (std::size_t i = segment.size(); i > 0; --i)
        if (segment[i - 1] == U']') return i;
    return 0;
}

bool isGlobSpecial(char32_t c) { return c == U'*' || c == U'?' || c == U'[' || c == U'\\'; }

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

Glob::Path::Path(std::string_view path) : parts(split(path)) {}

Glob::Glob(std::string_view text) : pattern(text) { compile(expandHome(text)); }

Glob::Glob(std::string_view text, std::string_view home) : pattern(text) { compile(expandHome(text, home)); }

void Glob::compile(const std::string& expanded) {
    basenameOnly = expanded.find('/') == std::string::npos;
    segments = split(expanded);
    globstar.reserve(segments.size());
    for (const Scalars& segment : segments) globstar.push_back(segment == Scalars{U'*', U'*'});
}

std::string Glob::expandHome(std::string_view text) {
    if (!startsWith(text, "~/")) return std::string(text);
    return expandHome(text, TarnwickPaths::homeDirectory());
}

std::string Glob::expandHome(std::string_view text, std::string_view home) {
    if (!startsWith(text, "~/")) return std::string(text);
    if (home == "/") home = {};
    return std::string(home) + std::string(text.substr(1));
}

bool Glob::isGlob(std::string_view text) {
    return text.find_first_of("*?[") != std::string_view::npos;
}

std::optional<std::string> Glob::problem(std::string_view text) {
    if (text.find('/') == std::string_view::npos || startsWith(text, "/") || startsWith(text, "~/") ||
        startsWith(text, "**/") || text == "**")
        return std::nullopt;
    return "glob \"" + std::string(text) +
           "\" has a \"/\" but does not start with \"/\", \"~/\" or \"**/\", so it can never match";
}

bool Glob::matches(const Path& path) const {
    if (!basenameOnly) return matchSegments(0, path.parts, 0, true);
    if (segments.empty()) return false;
    for (const Scalars& part : path.parts)
        if (!part.empty() && match(segments[0], part)) return true;
    return false;
}

bool Glob::matches(std::string_view path) const {
    return matches(Path(path));
}

bool Glob::matchesEntry(const Path& path) const {
    if (!basenameOnly) return matchSegments(0, path.parts, 0, false);
    if (segments.empty() || path.parts.empty() || path.parts.back().empty()) return false;
    return match(segments[0], path.parts.back());
}

void Glob::scalars(std::string_view text, Scalars& out) { decodeInto(text, out); }

// Marks segment and, past globstars (which may take no part), the ones after it.
void Glob::reach(std::vector<bool>& marks, std::size_t segment) const {
    for (;;) {
        marks[segment] = true;
        if (segment == segments.size() || !globstar[segment]) return;
        ++segment;
    }
}

bool Glob::globstarsFrom(std::size_t segment) const {
    for (; segment < segments.size(); ++segment)
        if (!globstar[segment]) return false;
    return true;
}

Glob::Position Glob::start() const {
    std::vector<bool> marks(segments.size() + 1, false);
    reach(marks, 0);
    Position at;
    for (std::size_t s = 0; s < marks.size(); ++s)
        if (marks[s]) at.push_back(static_cast<std::uint32_t>(s));
    return at;
}

Glob::Position Glob::advance(const Position& at, const Scalars& part) const {
    std::vector<bool> marks(segments.size() + 1, false);
    for (const std::uint32_t s : at) {
        if (s >= segments.size()) continue;
        if (globstar[s]) {
            reach(marks, s);
        } else if (match(segments[s], part)) {
            reach(marks, s + 1);
        }
    }
    Position next;
    for (std::size_t s = 0; s < marks.size(); ++s)
        if (marks[s]) next.push_back(static_cast<std::uint32_t>(s));
    return next;
}

bool Glob::matchesEntryAfter(const Position& at, const Scalars& last) const {
    if (basenameOnly) return !segments.empty() && !last.empty() && match(segments[0], last);
    for (const std::uint32_t s : at) {
        if (s >= segments.size()) continue;
        if (globstar[s] ? globstarsFrom(s) : globstarsFrom(s + 1) && match(segments[s], last)) return true;
    }
    return false;
}

// A globstar stands for zero or more whole parts, fewest first. Only the most
// recent globstar is ever widened: any way the segments before it matched is
// as good as another, since the globstar can take whatever follows. That keeps
// the work at segments x parts one-segment matches; trying every split for
// every globstar would be exponential in their number. With parentToo the
// segments need only match a leading run of at least one part, which is the
// same as matching everything with one more globstar at the end.
bool Glob::matchSegments(std::size_t segment, const std::vector<Scalars>& parts, std::size_t part,
                         bool parentToo) const {
    const std::size_t partCount = parts.size();
    if (parentToo && partCount == 0) return false;
    const std::size_t end = segments.size() + (parentToo ? 1 : 0);
    const auto isGlobstar = [&](std::size_t s) { return s == segments.size() || globstar[s]; };

    std::optional<std::size_t> resumeSegment;  // just after the latest globstar
    std::size_t resumePart = 0;                // where that globstar's parts end
    std::size_t s = segment;
    std::size_t p = part;
    for (;;) {
        if (s < end && isGlobstar(s)) {
            while (s < end && isGlobstar(s)) ++s;
            if (s == end) return true;
            resumeSegment = s;
            resumePart = p;
            continue;
        }
        if (s == end) {
            if (p == partCount) return true;
        } else if (p < partCount && match(segments[s], parts[p])) {
            ++s;
            ++p;
            continue;
        }
        if (!resumeSegment || resumePart >= partCount) return false;
        s = *resumeSegment;
        p = ++resumePart;
    }
}

// Wildcard match with backtracking to the last run of stars only, so one
// segment costs at most its length times the part's length.
bool Glob::match(const Scalars& segment, const Scalars& part) {
    const std::size_t limit = closeLimit(segment);
    std::optional<std::size_t> resumePattern;  // just after the latest run of stars
    std::size_t resumePart = 0;                // where that run's scalars end
    std::size_t i = 0;
    std::size_t j = 0;
    for (;;) {
        if (i < segment.size() && segment[i] == U'*') {
            while (i < segment.size() && segment[i] == U'*') ++i;
            if (i == segment.size()) return true;
            // A plain tail after the last stars ("*.app") matches the end of
            // the part or nothing: no need to try every start.
            if (std::none_of(segment.begin() + static_cast<std::ptrdiff_t>(i), segment.end(), isGlobSpecial)) {
                const std::size_t tail = segment.size() - i;
                return part.size() - j >= tail &&
                       std::equal(segment.begin() + static_cast<std::ptrdiff_t>(i), segment.end(),
                                  part.end() - static_cast<std::ptrdiff_t>(tail));
            }
            resumePattern = i;
            resumePart = j;
            continue;
        }
        if (i == segment.size()) {
            if (j == part.size()) return true;
        } else if (j < part.size()) {
            std::optional<std::size_t> next;
            if (segment[i] == U'[' && i < limit) {
                next = single(segment, i, part[j]);
            } else if (segment[i] == U'[') {
                if (part[j] == U'[') next = i + 1;
            } else {
                next = single(segment, i, part[j]);
            }
            if (next) {
                i = *next;
                ++j;
                continue;
            }
        }
        if (!resumePattern || resumePart >= part.size()) return false;
        i = *resumePattern;
        j = ++resumePart;
    }
}

std::optional<std::size_t> Glob::single(const Scalars& segment, std::size_t position, char32_t scalar) {
    const char32_t element = segment[position];
    if (element == U'\\') {
        if (position + 1 == segment.size()) return scalar == U'\\' ? std::optional(position + 1) : std::nullopt;
        return scalar == segment[position + 1] ? std::optional(position + 2) : std::nullopt;
    }
    if (element == U'?') return position + 1;
    if (element == U'[') {
        std::optional<std::size_t> close = classEnd(segment, position);
        if (!close) return scalar == U'[' ? std::optional(position + 1) : std::nullopt;
        std::size_t k = position + 1;
        const bool negated = segment[k] == U'!' || segment[k] == U'^';
        if (negated) ++k;
        bool member = false;
        while (k < *close) {
            if (k + 2 < *close && segment[k + 1] == U'-') {
                if (segment[k] <= scalar && scalar <= segment[k + 2]) member = true;
                k += 3;
            } else {
                if (segment[k] == scalar) member = true;
                ++k;
            }
        }
        return member != negated ? std::optional(*close + 1) : std::nullopt;
    }
    return element == scalar ? std::optional(position + 1) : std::nullopt;
}

std::optional<std::size_t> Glob::classEnd(const Scalars& segment, std::size_t open) {
    std::size_t k = open + 1;
    if (k < segment.size() && (segment[k] == U'!' || segment[k] == U'^')) ++k;
    if (k < segment.size() && segment[k] == U']') ++k;
    for (; k < segment.size(); ++k)
        if (segment[k] == U']') return k;
    return std::nullopt;
}

}  // namespace tarnwick

std::size_t std::hash<tarnwick::Glob>::operator()(const tarnwick::Glob& glob) const noexcept {
    std::size_t seed = std::hash<std::string>{}(glob.pattern);
    const auto mix = [&seed](std::size_t value) { seed ^= value + 0x9E3779B97F4A7C15ULL + (seed << 6) + (seed >> 2); };
    for (const auto& segment : glob.segments) {
        mix(segment.size());
        for (char32_t scalar : segment) mix(scalar);
    }
    for (bool star : glob.globstar) mix(star);
    mix(glob.basenameOnly);
    return seed;
}
