/*
 * Turns one path and the settings into lines of text that end in a verdict. The path is made
 * absolute and judged by the path policy; a built-in exclude or a place outside the roots ends the
 * answer there. What remains passes through the rules, and a regular file then through the
 * engine's own decision, fed from the stored state without writing to it. Every step appends to
 * the same vector, so the order of calls is the order of the lines, and a step that finds a final
 * "not touched" returns before later steps can add to it.
 */
#include "Settings/Explain.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Engine/Engine.hpp"
#include "Engine/FileDecision.hpp"
#include "Foundation/Clock.hpp"
#include "Foundation/FileFacts.hpp"
#include "Foundation/FileOperations.hpp"
#include "Foundation/FormatKnowledge.hpp"
#include "Foundation/FormatLearner.hpp"
#include "Foundation/Joined.hpp"
#include "Foundation/PlatformPorts.hpp"
#include "Foundation/StandardPath.hpp"
#include "Foundation/TarnwickPaths.hpp"
#include "Platform/FileStatus.hpp"
#include "Platform/TreeBoundary.hpp"
#include "Settings/Eligibility.hpp"
#include "Settings/PathPolicy.hpp"
#include "Settings/RuleSet.hpp"
#include "Store/StateReader.hpp"

namespace tarnwick {

namespace {

// The text starts with a space because callers append it straight to a sentence. A rule with glob
// *.log and minSizeKiB 64 gives " (glob *.log, minSizeKiB 64)"; criteria that are not set leave no
// trace.
std::string describe(const SettingsRule& rule) {
    std::vector<std::string> parts;
    if (rule.glob) parts.push_back("glob " + *rule.glob);
    if (rule.extensions) parts.push_back("extensions " + joined(*rule.extensions, ","));
    if (rule.minSizeKiB) parts.push_back("minSizeKiB " + std::to_string(*rule.minSizeKiB));
    if (rule.maxSizeKiB) parts.push_back("maxSizeKiB " + std::to_string(*rule.maxSizeKiB));
    if (rule.executable) parts.push_back(std::string("executable ") + (*rule.executable ? "true" : "false"));
    if (parts.empty()) return " (no criterion: matches every file)";
    return " (" + joined(parts, ", ") + ")";
}

// Where each value comes from: the rule, else settings.json when it sets a
// global value other than the built-in one, else the built-in default.
std::string values(const Effective& effective, const SettingsRule* rule, const Settings& settings) {
    // Default-constructed settings hold the built-in values that the global ones are compared
    // with.
    const Settings builtIn;
    // A rule's own value counts as "rule" even when it equals the global one. A global value
    // written out in settings.json but equal to the built-in one reads as "default", since the
    // comparison sees values alone.
    auto source = [&](const std::optional<double>& own, double global, double defaultValue) {
        if (rule && own) return "rule";
        return global != defaultValue ? "settings.json" : "default";
    };
    // The rule may be null, so each of its fields is read behind a test and an empty optional
    // stands in for it.
    return "values in force: cooldownHours " + Explain::number(effective.cooldownHours) + " (" +
           source(rule ? rule->cooldownHours : std::nullopt, settings.cooldownHours, builtIn.cooldownHours) +
           "), minAgeDays " + Explain::number(effective.minAgeDays) + " (" +
           source(rule ? rule->minAgeDays : std::nullopt, settings.minAgeDays, builtIn.minAgeDays) +
           "), ratioThreshold " + Explain::number(effective.ratioThreshold) + " (" +
           source(rule ? rule->ratioThreshold : std::nullopt, settings.ratioThreshold, builtIn.ratioThreshold) + ")";
}

std::string outside(const PathPolicy& policy) {
    return "not touched: outside every include root (" + joined(policy.include, ", ") + ")";
}

// The innermost include root whose walk reaches the path, as the engine's
// scan and file events do: not through another volume mounted below the root,
// nor through a symbolic link that leads out of it. Nothing when none does.
std::optional<std::string> reachingRoot(const PathPolicy& policy, const std::string& path) {
    // lstat does not follow a link, so a link to a folder is not taken for a folder here and is
    // judged by the folder that holds it.
    sys::FileStatus status;
    const bool folder = sys::lstat(path, &status) == 0 && S_ISDIR(status.mode);
    // The boundary is tested on a folder: the path itself if it is one, else its parent.
    // "/data/a.txt" gives "/data", and "/a.txt" gives "/" rather than an empty string.
    const std::string holder = folder || path.rfind('/') == std::string::npos
                                   ? path
                                   : (path.rfind('/') == 0 ? "/" : path.substr(0, path.rfind('/')));
    std::optional<std::string> found;
    for (const auto& root : policy.include) {
        // Both roots contain the path, so the longer one is the deeper one. With "/data" and
        // "/data/photos" the file "/data/photos/a.jpg" gets the second, in whichever order they
        // are listed; if the walk from the second does not reach it, "/data" can still be the
        // answer.
        if (!PathPolicy::contains(root, path) || (found && found->size() >= root.size())) continue;
        // A root that is the file itself does not contain the file's parent folder; nothing lies
        // between the two, so it is accepted without a boundary test.
        if (!PathPolicy::contains(root, holder) || sys::TreeBoundary::reaches(root, holder)) found = root;
    }
    return found;
}

// getcwd fails when the folder was removed or its path does not fit the buffer; "/" then still
// gives relative paths an absolute start.
std::string workingFolder() {
    char buffer[PATH_MAX];
    if (::getcwd(buffer, sizeof buffer)) return buffer;
    return "/";
}

// A folder is never compressed itself; only a rule that names paths alone
// decides for everything in it (size and executable criteria need a file).
void explainFolder(const std::string& path, const Settings& settings, const PathPolicy& policy,
                   std::vector<std::string>& out) {
    const Glob::Path parts(path);
    // The compiled rules and the settings' rules are read in step by index, so the loop stops at
    // the shorter list. The index counts from 0, the printed rule number from 1.
    for (std::size_t index = 0; index < policy.rules.compiled.size() && index < settings.rules.size(); ++index) {
        const auto& entry = policy.rules.compiled[index];
        // Rules with other criteria are passed over, not treated as a mismatch of the folder: they
        // may still decide for single files inside it.
        if (!RuleSet::isPathOnly(entry.rule) || !entry.glob || !entry.glob->matches(parts)) continue;
        const auto& rule = settings.rules[index];
        out.push_back("rule " + std::to_string(index + 1) + " (" + toString(rule.action) +
                      ") decides for the folder and everything in it: first match in the ordered list" +
                      describe(rule));
        // A skip is final for the whole folder, so the closing line about the files inside must
        // not follow it.
        if (rule.action == SettingsRule::Action::skip) {
            out.push_back("not touched: the rule says skip");
            return;
        }
        break;
    }
    out.push_back("a folder: the rules and the safety checks decide for each file inside it");
}

std::string verdictWord(FormatLearner::Verdict verdict) {
    switch (verdict) {
        case FormatLearner::Verdict::compressible: return "compressible";
        case FormatLearner::Verdict::incompressible: return "incompressible";
        case FormatLearner::Verdict::unknown: break;
    }
    return "not settled";
}

// Explain's side of the engine's decision: the store as the engine left it,
// read beside a running engine, and the files open in other processes now.
// Nothing is recorded.
class ExplainFacts final : public FileDecision::Facts {
public:
    // The learner is kept by reference and must outlive this object.
    ExplainFacts(const std::string& database, const FormatLearner& learner) : reader_(database), learner_(learner) {}

    std::optional<HotState> hotRow(const std::string& path) override { return reader_.hotRow(path); }
    std::int64_t backoffUntil(const std::string& path) override { return reader_.backoffUntil(path); }
    std::int64_t directoryBackoffUntil(const std::string& path) override {
        return reader_.directoryBackoffUntil(path);
    }
    std::optional<FormatLearner::ClassStats> classStats(const std::string& key) override {
        return reader_.classStats(key);
    }
    // The learner is asked with the stats as stored, through a const reference, so asking does not
    // change it.
    bool probes(const std::string& key) override { return learner_.wouldSample(reader_.classStats(key)); }
    // Takes a new snapshot at each call. On a platform without a probe for open files the answer
    // is no, and the decision goes on as if the file were closed.
    bool isOpen(const std::string& path) override {
        const auto probe = PlatformPorts::standard().openFiles;
        return probe && probe->snapshot().contains(path);
    }
    // Empty on purpose: the decision may report what it measured, but an explanation must leave
    // the store as it was.
    void learn(const std::string&, double, double) override {}

private:
    StateReader reader_;
    const FormatLearner& learner_;
};

// Whole seconds from now: until 1000 at 940 gives " for 60 s more".
std::string forMore(std::int64_t until, std::int64_t now) { return " for " + std::to_string(until - now) + " s more"; }

std::string holdText(const FileDecision::Verdict& verdict, std::int64_t now) {
    switch (verdict.hold) {
        case FileDecision::Hold::backoff: return "held by its churn back-off" + forMore(verdict.until, now);
        case FileDecision::Hold::queue: return "waits in the queue" + forMore(verdict.until, now);
        case FileDecision::Hold::directoryBackoff:
            return "held by the churn back-off of its folder" + forMore(verdict.until, now);
        case FileDecision::Hold::age: return "younger than its minimum age" + forMore(verdict.until, now);
        case FileDecision::Hold::cooldown: break;
    }
    return "cooling down" + forMore(verdict.until, now);
}

// What the engine would do with the file now, after the rules let it through:
// its decision (holds, the safety gate, an open file, the format, what was
// learned and the sample), then what the compression itself checks first:
// the volume, the room beside the file and whether the saving is worth it.
void explainNow(const std::string& path, const PathPolicy& policy, const std::string& journalFolder,
                std::vector<std::string>& out) {
    // Rounded down to whole seconds, the unit in which the decision's until is counted and the
    // remaining time is printed.
    const auto now = static_cast<std::int64_t>(std::floor(Clock::system()->now()));
    // Declared before the facts that refer to it, so it is destroyed after them. It is built on a
    // null pointer; the stored stats reach it as arguments instead.
    const FormatLearner learner(nullptr);
    ExplainFacts facts(TarnwickPaths::stateDatabase(), learner);
    const auto verdict = FileDecision::decide(path, now, policy, false, learner, facts);
    // Printed ahead of the verdict and whatever its kind, so a file that is merely held still
    // shows what is known about its format.
    if (verdict.learned) {
        out.push_back("learned from files like it: " + std::to_string(verdict.learned->samples) +
                      " samples, mean ratio " + Explain::number(verdict.learned->meanRatio) + ": " +
                      verdictWord(learner.verdictOf(verdict.learned, verdict.threshold)));
    }
    // Holds the first reason against compressing; still empty after the switch, it means yes.
    std::optional<std::string> no;
    switch (verdict.kind) {
        case FileDecision::Kind::gone: return;  // the lines above say what is known
        case FileDecision::Kind::held: no = holdText(verdict, now); break;
        case FileDecision::Kind::open: no = "open in another process"; break;
        case FileDecision::Kind::retry: no = verdict.reason + ": tried again later"; break;
        case FileDecision::Kind::unreadable: no = "unreadable: tried again later"; break;
        case FileDecision::Kind::skip: no = verdict.reason; break;
        case FileDecision::Kind::compress: {
            // The cheaper questions about the volume come first and the file is opened last, so
            // the first reason found is the one reported.
            if (auto reason = Eligibility::volumeReason(path, journalFolder)) {
                no = toString(*reason);
            } else if (!Eligibility::hasHeadroom(path, verdict.facts.dataBytes(), Engine::defaultHeadroomMargin)) {
                no = toString(SkipReason::lowDiskSpace) + ": tried again later";
            } else {
                // Closed again at the end of this block. Without an open descriptor the worth test
                // is passed over and adds no reason.
                sys::UniqueFd fd(Engine::openCandidate(path));
                try {
                    if (fd && !FileOperations::worthCompressing(fd.get(), verdict.facts, Eligibility::minSavedBytes)) {
                        no = toString(SkipReason::notWorthIt);
                    }
                } catch (const std::exception&) {
                    // An error while the file is examined becomes a line, for callers are promised
                    // an answer and not an exception.
                    no = "unreadable: tried again later";
                }
            }
            break;
        }
    }
    if (no) {
        out.push_back("would compress now: no, " + *no);
    } else {
        out.push_back("would compress now: yes, once it is cold and its sample shrinks enough");
    }
}

void explainRules(const std::string& path, const Settings& settings, const PathPolicy& policy,
                  const std::string& journalFolder, std::vector<std::string>& out) {
    // Both stay empty unless the path is a regular file, and the rules are then matched without
    // them.
    std::optional<std::int64_t> size;
    std::optional<std::uint16_t> mode;
    sys::FileStatus status;
    // The link itself is looked at, not its target, so a symbolic link ends in the "not a regular
    // file" line below.
    const bool found = sys::lstat(path, &status) == 0;
    if (found && S_ISDIR(status.mode)) {
        explainFolder(path, settings, policy, out);
        return;
    }
    if (found && S_ISREG(status.mode)) {
        size = status.size;
        // File type and permission bits together fit in 16 bits: an executable regular file with
        // octal mode 100755 is 33261.
        mode = static_cast<std::uint16_t>(status.mode);
    } else {
        out.push_back("file not found or not a regular file: size limits and executable of rules are not checked");
    }
    auto effective = policy.rules.effective(path, size, mode);
    // The rule is an index counted from 0. One that is negative or past the end of the settings'
    // list is treated as no match, which keeps the access below within bounds.
    if (!effective.rule || *effective.rule < 0 ||
        *effective.rule >= static_cast<std::int64_t>(settings.rules.size())) {
        out.push_back("no rule matches: global values apply");
        out.push_back(values(effective, nullptr, settings));
    } else {
        const auto& rule = settings.rules[static_cast<std::size_t>(*effective.rule)];
        out.push_back("rule " + std::to_string(*effective.rule + 1) + " (" + toString(rule.action) +
                      ") decides: first match in the ordered list" + describe(rule));
        // Returns before the values and the engine's decision: neither matters for a file that a
        // rule skips.
        if (rule.action == SettingsRule::Action::skip) {
            out.push_back("not touched: the rule says skip");
            return;
        }
        out.push_back(values(effective, &rule, settings));
        out.push_back("the safety checks of section 7 (eligibility, clone, open file, verify) still apply");
    }
    // A size is known for regular files alone, so this also keeps folders, links and missing files
    // away from the engine's decision.
    if (size) explainNow(path, policy, journalFolder, out);
}

}  // namespace

std::string Explain::number(double x) {
    // The bound is 2^63: casting a double outside the range of int64 is undefined. 6.0 gives "6";
    // 1e19 is whole but too large and goes to the general form below, as do infinity and NaN.
    if (std::trunc(x) == x && std::fabs(x) < 9223372036854775808.0) {
        return std::to_string(static_cast<std::int64_t>(x));
    }
    // Room enough: the shortest form of a double takes at most 24 characters.
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, x);
    return std::string(buffer, result.ptr);
}

// Uses the program's own journal folder; the longer overload lets the caller name another, which
// matters for the test that file and journal share a volume.
std::vector<std::string> Explain::lines(const std::string& given, const Settings& settings) {
    return lines(given, settings, TarnwickPaths::journalDirectory());
}

std::vector<std::string> Explain::lines(const std::string& given, const Settings& settings,
                                        const std::string& journalFolder) {
    // An empty path becomes the working folder itself.
    std::string absolute = !given.empty() && given.front() == '/' ? given : workingFolder() + "/" + given;
    std::string path = standardizedPath(absolute);
    // Set before links are resolved, so the first line keeps the path as asked for even when a
    // real path behind a link decides below.
    std::vector<std::string> out{path};

    PathPolicy policy = PlatformPorts::standard().makePolicy(settings);
    auto verdict = policy.verdict(path);
    if (verdict.kind() != PathPolicy::Verdict::Kind::builtInExcluded) {
        // The engine never follows a link, so it meets what lies behind a
        // linked folder only under the folder's real path: the built-in
        // list decides there, and there a root lists it that the path as
        // given misses (a home linked onto a disk added by its mount path).
        // The last part is never followed.
        const auto slash = path.rfind('/');
        std::string folder;
        // Just the parent folder is resolved. An entry directly below "/" has no folder that could
        // be a link, and when resolving fails the first verdict stands.
        if (slash != std::string::npos && slash > 0 && sys::resolvedPath(path.substr(0, slash), &folder) == 0) {
            // With "/srv/link" leading to "/mnt/disk", "/srv/link/a.txt" becomes
            // "/mnt/disk/a.txt". A parent that resolves to "/" is dropped to avoid a double slash.
            const std::string real = (folder == "/" ? "" : folder) + path.substr(slash);
            if (real != path) {
                auto behind = policy.verdict(real);
                // The real path takes over in two cases: it is built-in excluded, or it is covered
                // where the given path was outside. Otherwise the given path stays, so one in
                // scope that leads out through a link is reported as such by reachingRoot.
                if (behind.kind() == PathPolicy::Verdict::Kind::builtInExcluded ||
                    (verdict.kind() == PathPolicy::Verdict::Kind::outsideInclude &&
                     behind.kind() != PathPolicy::Verdict::Kind::outsideInclude)) {
                    // Verdict and path change together, because the checks that follow read the
                    // path and must look at the file the verdict is about.
                    verdict = std::move(behind);
                    path = real;
                }
            }
        }
    }
    switch (verdict.kind()) {
        case PathPolicy::Verdict::Kind::builtInExcluded:
            out.push_back("not touched: built-in exclude " + verdict.detail() +
                          " (always applies; no setting or rule removes it)");
            return out;
        case PathPolicy::Verdict::Kind::outsideInclude:
            out.push_back(outside(policy));
            return out;
        case PathPolicy::Verdict::Kind::inScope: {
            const auto root = reachingRoot(policy, path);
            // The policy compares names, while this asks whether a walk from a root gets there; a
            // path can be in scope by name and still be out of reach.
            if (!root) {
                // Asked before the general answer below, because a read-only snapshot is a more
                // exact reason than another volume.
                if (const auto snapshot = sys::TreeBoundary::readOnlySubvolumeBetween(verdict.detail(), path)) {
                    out.push_back("not touched: in read-only snapshot " + *snapshot + " below include root " +
                                  verdict.detail() + " (read-only btrfs subvolumes are left out of walks and file events)");
                    return out;
                }
                out.push_back("not touched: on another volume, or behind a symbolic link, below include root " +
                              verdict.detail() + " (watched only when listed as an include root of its own)");
                return out;
            }
            out.push_back("in scope: under include root " + *root);
            try {
                auto facts = FileFacts::read(path);
                // Run here for the executable answer alone, which ends the explanation before any
                // rule is quoted. Any other reason is dropped at this point; for a regular file
                // that the rules let through, explainNow runs the decision afresh and reports it.
                auto reason = Eligibility{policy.minSize}.skipReason(facts, path);
                if (reason == SkipReason::executable) {
                    // A script is one by its execute permission alone.
                    out.push_back(Eligibility::isMachO(path) ? "not touched: executable (ELF)"
                                                             : "not touched: executable (execute permission)");
                    return out;
                }
            } catch (const std::exception&) {
                // An unreadable file is explained by its rules alone.
            }
            break;
        }
        // Unlike a built-in exclude this does not end the answer: the root is named here, and
        // explainRules goes on to quote the rule that applies.
        case PathPolicy::Verdict::Kind::excluded: {
            const std::string* root = nullptr;
            for (const auto& candidate : policy.include) {
                // The first root in list order that contains the path is named, which need not be
                // the innermost one as it is for a path in scope.
                if (PathPolicy::contains(candidate, path)) {
                    root = &candidate;
                    break;
                }
            }
            if (!root) {
                out.push_back(outside(policy));
                return out;
            }
            out.push_back("under include root " + *root);
            break;
        }
    }
    // Reached by paths in scope and by excluded ones; the other verdicts have returned by now.
    explainRules(path, settings, policy, journalFolder, out);
    return out;
}

}  // namespace tarnwick
