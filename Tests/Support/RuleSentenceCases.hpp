/*
 * Pairs settings rules with the exact English sentence expected for each, from a bare rule to ones
 * with many conditions. Most entries start from a plain compress or skip rule and set only the
 * fields the case is about. The texts also pin down how sizes, times and savings are rounded and
 * which unit they get.
 */
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Settings/Settings.hpp"
#include "Settings/SettingsRule.hpp"

namespace tarnwick::test {

// Rules of each kind with the sentence that tells them; the sentence tests
// and the rule editor's view tests share them.
struct RuleSentenceCase {
    // A function, so that each call builds a fresh rule.
    std::function<SettingsRule()> rule;
    std::string text;
};

inline std::vector<RuleSentenceCase> ruleSentenceCases() {
    auto compress = [] { return SettingsRule(SettingsRule::Action::compress); };
    return {
        {[=] { return compress(); }, "For every file, compress."},
        {[] { return SettingsRule::skip("~/Movies"); }, "If path matches ~/Movies, never compress."},
        {[] {
             SettingsRule r(SettingsRule::Action::skip);
             r.executable = false;
             return r;
         },
         "If the file is not executable, never compress."},
        {[] { return Settings::defaultRules()[3]; }, "If the file is executable, never compress."},
        {[=] {
             auto r = compress();
             r.extensions = std::vector<std::string>{"jpg"};
             return r;
         },
         "If extension is .jpg, compress."},
        {[=] {
             // An empty list of extensions reads like no list at all.
             auto r = compress();
             r.extensions = std::vector<std::string>{};
             return r;
         },
         "For every file, compress."},
        {[=] {
             // The extra leading dot of "..log" is dropped in the sentence, and equal bounds give
             // one size instead of a range: 1024 KiB is 1 MB.
             auto r = compress();
             r.extensions = std::vector<std::string>{"..log"};
             r.glob = "~/Logs";
             r.minSizeKiB = 1024;
             r.maxSizeKiB = 1024;
             r.executable = true;
             r.minAgeDays = 1.5;
             return r;
         },
         "If extension is .log and path matches ~/Logs and size is 1 MB and the file is executable, compress, "
         "if older than 1.5 d."},
        {[=] {
             // 4194304 KiB is 4 x 1024 x 1024, so 4 GB. 25 hours are no whole number of days and
             // stay hours; a ratio of 0.85 saves 1 - 0.85, or 15%.
             auto r = compress();
             r.maxSizeKiB = 4194304;
             r.cooldownHours = 25;
             r.minAgeDays = 7;
             r.ratioThreshold = 0.85;
             return r;
         },
         "If size is \u2264 4 GB, compress, after 25 h without change, if older than 7 d, if it saves at least 15%."},
        {[=] {
             // 24 hours make a whole day and read as 1 d; 1 - 0.875 gives 12.5%, with its decimal
             // kept.
             auto r = compress();
             r.minSizeKiB = 16;
             r.cooldownHours = 24;
             r.ratioThreshold = 0.875;
             return r;
         },
         "If size is \u2265 16 KB, compress, after 1 d without change, if it saves at least 12.5%."},
        {[=] {
             // 1536 KiB would be 1.5 MB and so stays in KB, while 1049600 is 1025 x 1024 and reads
             // as 1025 MB, not a fraction of a GB. 0.25 h is rounded to 0.3, and 1 - 0.999 gives
             // 0.1%.
             auto r = compress();
             r.minSizeKiB = 1536;
             r.maxSizeKiB = 1049600;
             r.cooldownHours = 0.25;
             r.ratioThreshold = 0.999;
             return r;
         },
         "If size is 1536 KB \u2013 1025 MB, compress, after 0.3 h without change, if it saves at least 0.1%."},
    };
}

}  // namespace tarnwick::test
