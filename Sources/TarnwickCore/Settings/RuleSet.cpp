/*
 * Compiles the ordered rules of the settings once, then finds the first one that applies to a path
 * and, where known, its size and mode. The constructor prepares globs and extensions in one pass,
 * and in a second sorts the rules for callers that prune folders. firstMatch() does all the
 * matching; effective() lays the matching rule's values over the global ones, and skips() only
 * asks for its action. The compiled list keeps the order of the settings, so a returned index also
 * points into the settings' own rule list.
 */
#include "Settings/RuleSet.hpp"

#include <sys/stat.h>

#include <limits>

#include <utf8proc.h>

#include "Foundation/TarnwickPaths.hpp"
#include "Settings/Settings.hpp"

namespace tarnwick {
namespace {

// Unicode lower case for UTF-8 text; other bytes are lowered as ASCII only.
std::string lowercased(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t at = 0;
    const auto size = static_cast<utf8proc_ssize_t>(text.size());
    while (at < size) {
        utf8proc_int32_t scalar = 0;
        utf8proc_ssize_t used = utf8proc_iterate(bytes + at, size - at, &scalar);
        // Bytes that are not valid UTF-8 are taken one at a time, so a single bad byte neither
        // stops the loop nor spoils the text after it.
        if (used <= 0) {
            char c = text[static_cast<std::size_t>(at)];
            out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            ++at;
            continue;
        }
        // Four bytes hold the longest UTF-8 character. Read and written lengths are kept apart
        // because lower case can be shorter: the three-byte Kelvin sign becomes the one-byte "k".
        utf8proc_uint8_t encoded[4];
        utf8proc_ssize_t n = utf8proc_encode_char(utf8proc_tolower(scalar), encoded);
        out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
        at += used;
    }
    return out;
}

// KiB to bytes; a bound beyond the range of bytes clamps to it.
std::int64_t kibToBytes(std::int64_t kib) {
    std::int64_t bytes = 0;
    // 9007199254740992 KiB would be 2^63 bytes, one more than fits. Wrapped to a negative number,
    // such an upper bound would reject every file; clamped, it rejects none.
    if (__builtin_mul_overflow(kib, std::int64_t{1024}, &bytes))
        return kib > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return bytes;
}

}  // namespace

std::string RuleSet::normalizedExtension(const std::string& extension) {
    const std::string lowered = lowercased(extension);
    const std::size_t start = lowered.find_first_not_of('.');
    // Appended to a string that holds the dot already: GCC 12 at -O2 takes
    // the inlined insert of "." + text for an overflow it is not.
    std::string out(1, '.');
    // Empty text or text of dots alone leaves just ".", which matches file names ending in a dot.
    if (start != std::string::npos) out.append(lowered, start, std::string::npos);
    return out;
}

bool RuleSet::isPathOnly(const SettingsRule& rule) {
    // Such a rule can be decided before the file's status is read, which is what allows a walker
    // to leave out what it names.
    return rule.glob && !rule.extensions && !rule.minSizeKiB && !rule.maxSizeKiB && !rule.executable;
}

RuleSet::RuleSet() : RuleSet(Settings()) {}

RuleSet::RuleSet(const Settings& settings)
    : cooldownHours(settings.cooldownHours), minAgeDays(settings.minAgeDays), ratioThreshold(settings.ratioThreshold) {
    compiled.reserve(settings.rules.size());
    // Looked up once for all rules; a home link that changes later is seen only by a newly built
    // RuleSet.
    const std::optional<std::string> linkedHome = TarnwickPaths::linkedHomeTarget();
    for (const SettingsRule& rule : settings.rules) {
        Compiled entry{rule, std::nullopt, std::nullopt, {}};
        if (rule.glob) entry.glob = Glob(*rule.glob);
        if (rule.glob && linkedHome && rule.glob->starts_with("~/"))
            entry.linkedHomeGlob = Glob(*rule.glob, *linkedHome);
        if (rule.extensions)
            for (const std::string& extension : *rule.extensions) entry.extensions.push_back(normalizedExtension(extension));
        compiled.push_back(std::move(entry));
    }
    // Only a compress rule ends pruning: a skip rule with more criteria
    // before a path skip leaves the path skip pruning.
    bool compressSeen = false;
    // For skip A, compress B, skip C, where A and C are path-only, pathSkips gets A with prunes
    // true and C with prunes false, and withoutPruning gets B and C. C must not prune because a
    // file below it may match B first.
    for (const SettingsRule& rule : settings.rules) {
        if (rule.action == SettingsRule::Action::compress) {
            compressSeen = true;
            withoutPruning.push_back(rule);
        } else if (isPathOnly(rule)) {
            pathSkips.push_back({*rule.glob, !compressSeen});
            // A path skip that cannot prune is kept here too, so its place among the remaining
            // rules is not lost.
            if (compressSeen) withoutPruning.push_back(rule);
        } else {
            withoutPruning.push_back(rule);
        }
    }
}

// A missing size or mode counts as unknown and its criteria are passed over, so the answer may be
// a rule that the full facts would rule out. A rule without criteria matches every path and hides
// all rules below it.
std::optional<std::int64_t> RuleSet::firstMatch(const std::string& path, std::optional<std::int64_t> size,
                                                 std::optional<std::uint16_t> mode) const {
    // Split and lower-case at most once per call, and only when a rule needs it.
    std::optional<Glob::Path> parts;
    std::optional<std::string> fileName;
    for (std::size_t index = 0; index < compiled.size(); ++index) {
        const Compiled& entry = compiled[index];
        const SettingsRule& rule = entry.rule;
        if (entry.glob) {
            if (!parts) parts.emplace(path);
            const bool linkedMatch = entry.linkedHomeGlob && entry.linkedHomeGlob->matches(*parts);
            if (!linkedMatch && !entry.glob->matches(*parts)) continue;
        }
        if (!entry.extensions.empty()) {
            if (!fileName) {
                std::size_t slash = path.rfind('/');
                fileName = lowercased(slash == std::string::npos ? path : path.substr(slash + 1));
            }
            bool any = false;
            for (const std::string& extension : entry.extensions) {
                // The leading dot keeps "xmp4" from matching ".mp4", while the suffix test lets
                // ".tar.gz" work as one extension.
                if (fileName->ends_with(extension)) {
                    any = true;
                    break;
                }
            }
            if (!any) continue;
        }
        if (size) {
            // Both bounds are inclusive: a minimum of 16 KiB accepts 16384 bytes and refuses
            // 16383.
            if (rule.minSizeKiB && *size < kibToBytes(*rule.minSizeKiB)) continue;
            if (rule.maxSizeKiB && *size > kibToBytes(*rule.maxSizeKiB)) continue;
        }
        if (mode && rule.executable) {
            bool executable = (*mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
            if (executable != *rule.executable) continue;
        }
        return static_cast<std::int64_t>(index);
    }
    return std::nullopt;
}

Effective RuleSet::effective(const std::string& path, std::optional<std::int64_t> size,
                             std::optional<std::uint16_t> mode) const {
    Effective out;
    out.cooldownHours = cooldownHours;
    out.minAgeDays = minAgeDays;
    out.ratioThreshold = ratioThreshold;
    std::optional<std::int64_t> index = firstMatch(path, size, mode);
    if (!index) return out;
    out.rule = index;
    const SettingsRule& rule = compiled[static_cast<std::size_t>(*index)].rule;
    // A skip returns with the global limits still in place, so callers must look at skip before
    // using them.
    if (rule.action == SettingsRule::Action::skip) {
        out.skip = true;
        return out;
    }
    if (rule.cooldownHours) out.cooldownHours = *rule.cooldownHours;
    if (rule.minAgeDays) out.minAgeDays = *rule.minAgeDays;
    if (rule.ratioThreshold) out.ratioThreshold = *rule.ratioThreshold;
    // True even when the rule's threshold equals the global one; it tells where the value came
    // from.
    out.ownThreshold = rule.ratioThreshold.has_value();
    return out;
}

bool RuleSet::skips(const std::string& path, std::int64_t size, std::uint16_t mode) const {
    std::optional<std::int64_t> index = firstMatch(path, size, mode);
    return index && compiled[static_cast<std::size_t>(*index)].rule.action == SettingsRule::Action::skip;
}

// The global cool-down takes no part, so the result can be longer than it.
std::optional<std::int64_t> RuleSet::shortestCooldownSeconds() const {
    std::optional<double> shortest;
    for (const Compiled& entry : compiled) {
        const SettingsRule& rule = entry.rule;
        if (rule.action != SettingsRule::Action::compress || !rule.cooldownHours) continue;
        if (!shortest || *rule.cooldownHours < *shortest) shortest = *rule.cooldownHours;
    }
    if (!shortest) return std::nullopt;
    return Effective::secondsOfHours(*shortest);
}

}  // namespace tarnwick
