#include <gtest/gtest.h>

#include <functional>

#include "Settings/RuleSentence.hpp"
#include "Settings/Settings.hpp"

namespace tarnwick {
namespace {

using Segment = RuleSentence::Segment;

SettingsRule compress() { return SettingsRule(SettingsRule::Action::compress); }

TEST(RuleSentence, ExampleSegmentsSetTheValuesApart) {
    auto rule = compress();
    rule.extensions = std::vector<std::string>{"mov", ".MP4"};
    rule.cooldownHours = 48;
    rule.ratioThreshold = 0.9;
    const std::vector<Segment> expected{
        Segment::plain("If "),          Segment::plain("extension is one of "),
        Segment::value(".mov"),         Segment::plain(" "),
        Segment::value(".MP4"),         Segment::plain(", "),
        Segment::value("compress"),     Segment::plain(", "),
        Segment::plain("after "),       Segment::value("2 d"),
        Segment::plain(" without change"), Segment::plain(", "),
        Segment::plain("if it saves at least "), Segment::value("10%"),
        Segment::plain("."),
    };
    EXPECT_EQ(RuleSentence::segments(rule), expected);
    EXPECT_EQ(RuleSentence::text(rule),
              "If extension is one of .mov .MP4, compress, after 2 d without change, if it saves at least 10%.");
}

TEST(RuleSentence, SentencesOfEachKindOfRule) {
    struct Case {
        std::function<SettingsRule()> rule;
        std::string text;
    };
    const std::vector<Case> cases{
        {[] { return compress(); }, "For every file, compress."},
        {[] { return SettingsRule::skip("~/Movies"); }, "If path matches ~/Movies, never compress."},
        {[] {
             SettingsRule r(SettingsRule::Action::skip);
             r.executable = false;
             return r;
         },
         "If the file is not executable, never compress."},
        {[] { return Settings::defaultRules()[3]; }, "If the file is executable, never compress."},
        {[] {
             auto r = compress();
             r.extensions = std::vector<std::string>{"jpg"};
             return r;
         },
         "If extension is .jpg, compress."},
        {[] {
             auto r = compress();
             r.extensions = std::vector<std::string>{};
             return r;
         },
         "For every file, compress."},
        {[] {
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
        {[] {
             auto r = compress();
             r.maxSizeKiB = 4194304;
             r.cooldownHours = 25;
             r.minAgeDays = 7;
             r.ratioThreshold = 0.85;
             return r;
         },
         "If size is \u2264 4 GB, compress, after 25 h without change, if older than 7 d, if it saves at least 15%."},
        {[] {
             auto r = compress();
             r.minSizeKiB = 16;
             r.cooldownHours = 24;
             r.ratioThreshold = 0.875;
             return r;
         },
         "If size is \u2265 16 KB, compress, after 1 d without change, if it saves at least 12.5%."},
        {[] {
             auto r = compress();
             r.minSizeKiB = 1536;
             r.maxSizeKiB = 1049600;
             r.cooldownHours = 0.25;
             r.ratioThreshold = 0.999;
             return r;
         },
         "If size is 1536 KB \u2013 1025 MB, compress, after 0.3 h without change, if it saves at least 0.1%."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(RuleSentence::text(c.rule()), c.text);
    }
}

TEST(RuleSentence, SizesNumbersAndHours) {
    EXPECT_EQ(RuleSentence::size(16), "16 KB");
    EXPECT_EQ(RuleSentence::size(1024), "1 MB");
    EXPECT_EQ(RuleSentence::size(1536), "1536 KB");
    EXPECT_EQ(RuleSentence::size(4194304), "4 GB");
    EXPECT_EQ(RuleSentence::size(1049600), "1025 MB");
    EXPECT_EQ(RuleSentence::size(0), "0 KB");
    EXPECT_EQ(RuleSentence::sizeText(std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(RuleSentence::number(3.0), "3");
    EXPECT_EQ(RuleSentence::number(2.46), "2.5");
    EXPECT_EQ(RuleSentence::number(0.05), "0.1");
    EXPECT_EQ(RuleSentence::number(-0.04), "0");
    EXPECT_EQ(RuleSentence::number(1e20), "1e+20");
    EXPECT_EQ(RuleSentence::hours(6), "6 h");
    EXPECT_EQ(RuleSentence::hours(48), "2 d");
    EXPECT_EQ(RuleSentence::hours(36), "36 h");
    EXPECT_EQ(RuleSentence::hours(0.25), "0.3 h");
}

}  // namespace
}  // namespace tarnwick
