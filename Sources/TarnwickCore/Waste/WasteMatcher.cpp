/*
 * Compiles cleanup entries into lookup tables and then answers, for one path at a time, which
 * entry claims it. The constructor expands each pattern and files it by full path, by parent
 * folder, by slash count or by folder name. Entries outside the policy's reach go to targeted, and
 * names that do not parse go to toolOnly, so match() sees neither. match() probes the four tables
 * and keeps the highest score, which works because both sides spell, split and count paths alike.
 * problems() stands apart from the tables and only checks the text of a user's pattern.
 */
#include "Waste/WasteMatcher.hpp"

#include <algorithm>
#include <string_view>

#include "Foundation/TarnwickPaths.hpp"
#include "Platform/FileStatus.hpp"
#include "Platform/FolderNames.hpp"
#include "Settings/PathPolicy.hpp"

namespace tarnwick {

namespace {

bool wasteHoldsWildcard(const std::string& text) { return text.find_first_of("*?[") != std::string::npos; }

// Text of blanks alone gives an empty string; the early return keeps npos out of the length sum
// below.
std::string markerTrimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Characters, not bytes: the longer pattern wins a tie.
std::size_t patternCharacters(const std::string& text) {
    // In UTF-8 the bytes 10xxxxxx continue a character, so they are not counted: "é" is two bytes
    // but adds 1.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Must agree with the key under which the constructor files globs, pieces minus one: "/a/b" has 2
// slashes and splits into 3 pieces.
std::int64_t pathDepth(const std::string& text) { return std::count(text.begin(), text.end(), '/'); }

}  // namespace

std::string WasteMatcher::expand(const std::string& pattern) {
    // Dropping just the "~" keeps the slash, so "~/x" with home "/home/u" becomes "/home/u/x". A
    // bare "~" stays as written.
    if (pattern.rfind("~/", 0) == 0) return TarnwickPaths::homeDirectory() + pattern.substr(1);
    return pattern;
}

std::string WasteMatcher::expand(const WasteEntry& entry) {
    // Trivially destroyed: a walk may still match names while the process exits.
    static constexpr std::string_view cache = "~/.cache";
    const std::string& pattern = entry.pattern;
    // The prefix must end at a piece boundary: "~/.cache" and "~/.cache/x" count, "~/.cachet" does
    // not.
    const bool inCache = pattern.compare(0, cache.size(), cache) == 0 &&
                         (pattern.size() == cache.size() || pattern[cache.size()] == '/');
    if (entry.source == WasteEntry::userSource || !inCache) return expand(pattern);
    return TarnwickPaths::cacheDirectory() + pattern.substr(cache.size());
}

std::vector<std::string> WasteMatcher::pieces(const std::string& path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // An absolute path starts with an empty piece: "/a/b" gives "", "a", "b". Joining the pieces
    // with "/" restores the text, and an empty path gives one empty piece.
    while (true) {
        const auto slash = path.find('/', start);
        out.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return out;
}

WasteMatcher::WasteMatcher(std::vector<WasteEntry> list, const PathPolicy& policy)
    : WasteMatcher(std::move(list), &policy) {}

WasteMatcher WasteMatcher::everywhere(std::vector<WasteEntry> list) { return WasteMatcher(std::move(list), nullptr); }

WasteMatcher::WasteMatcher(std::vector<WasteEntry> list, const PathPolicy* scope) : entries(std::move(list)) {
    // Without a policy every place counts as reached. A root that is a link
    // is walked as the folder it leads to, which the scans reach too.
    std::vector<std::string> roots;
    if (scope) {
        for (const std::string& root : scope->include) {
            std::string real;
            roots.push_back(root);
            // A root that cannot be resolved is still kept as written.
            if (sys::resolvedPath(root, &real) == 0 && real != root) roots.push_back(std::move(real));
        }
    }
    const auto underRoot = [&roots](const std::string& place) {
        return std::any_of(roots.begin(), roots.end(), [&](const std::string& root) { return PathPolicy::contains(root, place); });
    };
    // The null test comes first, so scope is not followed without a policy. An exclusion wins over
    // an included root.
    const auto inScope = [&](const std::string& place) { return !scope || (underRoot(place) && !scope->isExcluded(place)); };
    // Walks meet places by their real paths: a pattern in a home or user
    // cache that a link leads to is also looked for where the link leads.
    std::vector<std::pair<std::string, std::string>> linked;
    // The cache comes before the home because spellings() stops at the first place that contains
    // the pattern. With home first, a cache inside it would be respelled by the home's link and
    // its own link would be missed.
    for (const std::string& place : {TarnwickPaths::cacheDirectory(), TarnwickPaths::homeDirectory()}) {
        std::string real;
        linked.emplace_back(place, sys::resolvedPath(place, &real) == 0 ? real : place);
    }
    const auto spellings = [&linked](const std::string& expanded) {
        std::vector<std::string> out{expanded};
        for (const auto& [place, real] : linked) {
            if (!PathPolicy::contains(place, expanded)) continue;
            // If "/home/u/.cache" leads to "/data/c", then "/home/u/.cache/pip" is also filed as
            // "/data/c/pip". A real path of "/" is replaced by nothing, because the remainder
            // brings its own slash.
            if (real != place) out.push_back((real == "/" ? "" : real) + expanded.substr(place.size()));
            break;
        }
        return out;
    };
    for (const auto& entry : entries) {
        switch (entry.kind) {
            case WasteEntry::Kind::path: {
                const std::string expanded = expand(entry);
                if (expanded.size() >= 2 && expanded.compare(expanded.size() - 2, 2, "/*") == 0) {
                    const std::string base = expanded.substr(0, expanded.size() - 2);
                    if (inScope(base)) {
                        for (const auto& spelled : spellings(base)) children[spelled].push_back(entry);
                    } else {
                        targeted.push_back(entry);
                    }
                    break;
                }
                const bool reached = inScope(expanded);
                if (!reached) {
                    targeted.push_back(entry);
                } else {
                    for (const auto& spelled : spellings(expanded)) exact[spelled].push_back(entry);
                }
                break;
            }
            case WasteEntry::Kind::glob: {
                const auto written = expand(entry);
                const auto firstWild = written.find_first_of("*?[");
                const auto cut = firstWild == std::string::npos ? written.size() : written.rfind('/', firstWild);
                const std::string stem = written.substr(0, cut == std::string::npos ? 0 : cut);
                if (!inScope(stem.empty() ? "/" : stem)) {
                    targeted.push_back(entry);
                    break;
                }
                for (const auto& spelled : spellings(written)) {
                    const auto parts = pieces(spelled);
                    const auto wild = std::find_if(parts.begin(), parts.end(), wasteHoldsWildcard);
                    std::string base;
                    // Joins the pieces before the first wildcard: "", "var", "tmp", "a*" gives
                    // "/var/tmp". match() uses it as a quick prefix test.
                    for (auto it = parts.begin(); it != wild; ++it) base += (it == parts.begin() ? "" : "/") + *it;
                    GlobShape shape{entry, base, parts, {}};
                    // wild gets one slot per piece, empty for literal ones, because matches()
                    // reads wild and segments with the same index.
                    for (const auto& part : parts) {
                        shape.wild.push_back(wasteHoldsWildcard(part) ? std::optional<Glob>(Glob(part)) : std::nullopt);
                    }
                    // Filing by depth means a glob is compared just with paths of as many pieces,
                    // so a wildcard does not reach across a "/".
                    globs[static_cast<std::int64_t>(parts.size()) - 1].push_back(std::move(shape));
                }
                break;
            }
            case WasteEntry::Kind::name: {
                if (auto form = folder(entry.pattern)) {
                    folders[form->name].push_back(FolderShape{entry, form->markers});
                } else {
                    toolOnly.push_back(entry);
                }
                break;
            }
        }
    }
}

// Scores rank how closely an entry names the path: 3 for the exact path, 2 for a folder name, 1
// for a child of a listed folder, 0 for a glob. A longer pattern decides between equal scores, but
// does not lift an entry above a higher score.
std::optional<WasteEntry> WasteMatcher::match(const std::string& path, const std::string& name,
                                              bool isDirectory) const {
    const WasteEntry* best = nullptr;
    int bestScore = -1;
    const auto consider = [&](const WasteEntry& entry, int score) {
        // With equal score and equal length the entry considered first stays, which within one
        // table is the one earlier in the list.
        if (!best || score > bestScore ||
            (score == bestScore && patternCharacters(entry.pattern) > patternCharacters(best->pattern))) {
            best = &entry;
            bestScore = score;
        }
    };
    const auto slash = path.rfind('/');
    // The parent of "/a" is "/", not an empty string, so that it can serve as a key and as a
    // folder to look in.
    const std::string parent = slash == std::string::npos ? std::string() : slash == 0 ? "/" : path.substr(0, slash);

    if (auto found = exact.find(path); found != exact.end()) {
        for (const auto& entry : found->second) consider(entry, 3);
    }
    if (isDirectory) {
        if (auto found = folders.find(name); found != folders.end()) {
            for (const auto& shape : found->second) {
                // The marker test reads the disk, so it runs after the name has been found in the
                // table.
                if (markerPresent(parent, shape.markers)) consider(shape.entry, 2);
            }
        }
    }
    if (auto found = children.find(parent); found != children.end()) {
        for (const auto& entry : found->second) consider(entry, 1);
    }
    if (auto found = globs.find(pathDepth(path)); found != globs.end()) {
        std::optional<std::vector<std::string>> split;
        for (const auto& shape : found->second) {
            // The prefix alone proves nothing: "/var/tmpx/a1" passes for the base "/var/tmp" and
            // is then rejected piece by piece. The path is split once, when the first shape gets
            // this far.
            if (path.compare(0, shape.base.size(), shape.base) != 0) continue;
            if (!split) split = pieces(path);
            if (matches(shape, *split)) consider(shape.entry, 0);
        }
    }
    if (!best) return std::nullopt;
    return *best;
}

// "build (folder next to a.txt or b.txt)" gives the name "build" and the markers "a.txt" and
// "b.txt". The name ends at the first space, and whatever follows must be one "(folder ...)"
// group, otherwise there is no folder form.
std::optional<WasteMatcher::Folder> WasteMatcher::folder(const std::string& pattern) {
    if (pattern.empty() || pattern.find('/') != std::string::npos) return std::nullopt;
    const auto space = pattern.find(' ');
    if (space == std::string::npos) return Folder{pattern, {}};
    const std::string rest = pattern.substr(space + 1);
    static constexpr std::string_view open = "(folder ";
    if (rest.size() < open.size() + 1 || rest.compare(0, open.size(), open) != 0 || rest.back() != ')')
        return std::nullopt;
    const std::string inside = rest.substr(open.size(), rest.size() - open.size() - 1);
    Folder form{pattern.substr(0, space), {}};
    static constexpr std::string_view nextTo = "next to ";
    // Other words inside the brackets are accepted and leave the markers empty, so the entry then
    // claims the name wherever it occurs.
    if (inside.compare(0, nextTo.size(), nextTo) == 0) {
        const std::string list = inside.substr(nextTo.size());
        static constexpr std::string_view separator = " or ";
        std::size_t start = 0;
        while (true) {
            const auto at = list.find(separator, start);
            form.markers.push_back(markerTrimmed(list.substr(start, at == std::string::npos ? std::string::npos : at - start)));
            if (at == std::string::npos) break;
            start = at + separator.size();
        }
    }
    return form;
}

bool WasteMatcher::markerPresent(const std::string& folder, const std::vector<std::string>& markers) {
    if (markers.empty()) return true;
    std::optional<std::vector<std::string>> names;
    for (const auto& marker : markers) {
        if (Glob::isGlob(marker)) {
            // The folder is listed at most once, however many markers are globs. A listing that
            // fails counts as empty, so such a marker is simply not found.
            if (!names) names = sys::folderNames(folder).value_or(std::vector<std::string>{});
            const Glob glob(marker);
            if (std::any_of(names->begin(), names->end(), [&](const std::string& n) { return glob.matches(n); }))
                return true;
            continue;
        }
        sys::FileStatus status;
        // lstat does not follow links, so a marker that is a dangling link still counts as
        // present.
        if (sys::lstat(folder + "/" + marker, &status) == 0) return true;
    }
    return false;
}

bool WasteMatcher::matches(const GlobShape& shape, const std::vector<std::string>& parts) {
    // Equal counts make the shared index below valid for both lists.
    if (parts.size() != shape.segments.size()) return false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (shape.wild[i]) {
            // An empty piece, as from "//", does not satisfy a wildcard, not even "*".
            if (parts[i].empty() || !shape.wild[i]->matches(parts[i])) return false;
        } else if (parts[i] != shape.segments[i]) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> WasteMatcher::problems(const WastePatternSetting& p, const std::string& prefix) {
    const std::string& kind = p.kind;
    // An unknown kind returns at once, because the pattern checks below depend on the kind. After
    // this point problems are collected together.
    if (kind != "path" && kind != "glob" && kind != "name") {
        return {prefix + ".kind must be \"path\", \"glob\" or \"name\""};
    }
    std::vector<std::string> out;
    if (p.minAgeDays && *p.minAgeDays < 0) out.push_back(prefix + ".minAgeDays must be 0 or more");
    if (p.category && p.category->empty()) out.push_back(prefix + ".category must not be empty");
    const std::string& pattern = p.pattern;
    if (kind == "name") {
        if (pattern.empty() || pattern.find('/') != std::string::npos || pattern == "." || pattern == "..") {
            out.push_back(prefix + ".pattern of kind \"name\" must be one folder name");
        }
        return out;
    }
    const std::string home = TarnwickPaths::homeDirectory();
    // This is the overload for plain text, so "~/.cache" is read inside the home here, as it is
    // for a user's entry in the constructor.
    const std::string expanded = expand(pattern);
    if (expanded.empty() || expanded.front() != '/') {
        out.push_back(prefix + ".pattern must start with \"/\" or \"~/\"");
    } else if (expanded == "/" || expanded == "/*" || expanded == home || expanded == home + "/*") {
        out.push_back(prefix + ".pattern is too broad: it would list a whole volume or home folder");
    }
    if (kind == "path") {
        std::string bare = pattern;
        if (bare.size() >= 2 && bare.compare(bare.size() - 2, 2, "/*") == 0) bare.resize(bare.size() - 2);
        if (wasteHoldsWildcard(bare)) {
            out.push_back(prefix + ".pattern of kind \"path\" has wildcard characters; use kind \"glob\"");
        }
    }
    return out;
}

}  // namespace tarnwick
