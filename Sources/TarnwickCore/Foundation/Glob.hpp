#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// The one pattern language of rules, exclusions and cleanup patterns. A
// pattern without "/" names a file or folder wherever it lies; a pattern with
// "/" is matched against the whole path, segment by segment ("**" stands for
// any number of whole parts). Compiled once into Unicode scalars, matched many
// times without allocating. Comparison is by scalar value: case-sensitive, no
// normalisation. Bytes that are not valid UTF-8 become the scalars
// 0xDC80-0xDCFF (one per byte), so such names still match themselves exactly.
struct Glob {
    using Scalars = std::vector<char32_t>;

    // A path split at every "/", empty pieces kept: "/a/b" is "", "a", "b".
    struct Path {
        std::vector<Scalars> parts;

        Path() = default;
        explicit Path(std::string_view path);
        bool operator==(const Path&) const = default;
    };

    std::string pattern;            // as given, before home expansion
    std::vector<Scalars> segments;  // the expanded pattern split at every "/"
    std::vector<bool> globstar;     // per segment: exactly "**"
    bool basenameOnly = false;      // the expanded pattern holds no "/"

    Glob() = default;
    explicit Glob(std::string_view text);
    // With a leading "~/" standing for the given home folder instead of the
    // process's (the home's real place when a link leads to it).
    Glob(std::string_view text, std::string_view home);
    bool operator==(const Glob&) const = default;

    // For files and folders met anywhere: basename mode tests every non-empty
    // part; otherwise the pattern must match the path or one of its parents.
    bool matches(const Path& path) const;
    bool matches(std::string_view path) const;

    // For one entry of a walk: basename mode tests the last part only;
    // otherwise the pattern must match the whole path.
    bool matchesEntry(const Path& path) const;

    // Where a match of a whole path stands after some of its leading parts:
    // the segments that may take the next part. A walk keeps one per folder
    // it enters, so each entry below costs one step instead of its whole path.
    using Position = std::vector<std::uint32_t>;
    // Before the first part.
    Position start() const;
    // After one more part.
    Position advance(const Position& at, const Scalars& part) const;
    // matchesEntry of the path made of the parts that led to at, then last.
    bool matchesEntryAfter(const Position& at, const Scalars& last) const;

    // A part as the matching compares it, into out.
    static void scalars(std::string_view text, Scalars& out);

    // A leading "~/" becomes the home folder followed by "/" and the rest.
    static std::string expandHome(std::string_view text);
    static std::string expandHome(std::string_view text, std::string_view home);

    // True when the text holds "*", "?" or "[".
    static bool isGlob(std::string_view text);

    // Why a pattern can never match, or nothing when it can.
    static std::optional<std::string> problem(std::string_view text);

private:
    void compile(const std::string& expanded);
    void reach(std::vector<bool>& marks, std::size_t segment) const;
    bool globstarsFrom(std::size_t segment) const;
    bool matchSegments(std::size_t segment, const std::vector<Scalars>& parts, std::size_t part,
                       bool parentToo) const;
    static bool match(const Scalars& segment, const Scalars& part);
    static std::optional<std::size_t> single(const Scalars& segment, std::size_t position, char32_t scalar);
    static std::optional<std::size_t> classEnd(const Scalars& segment, std::size_t open);
};

}  // namespace tarnwick

template <>
struct std::hash<tarnwick::Glob> {
    std::size_t operator()(const tarnwick::Glob& glob) const noexcept;
};
