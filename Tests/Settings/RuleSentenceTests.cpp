/*
 * Pins the wording of a rule's sentence. One rule is checked both as a run of plain and value
 * segments and as the text those segments join into; a shared table then supplies whole sentences,
 * where a case builds its rule by a call and carries the text it must give. Sizes, numbers and
 * hours are also checked on their own, because their rounding and choice of unit decide what
 * stands in the value segments.
 */
#include <gtest/gtest.h>

#include <functional>

#include "Settings/RuleSentence.hpp"
#include "Settings/Settings.hpp"
#include "Support/RuleSentenceCases.hpp"

namespace tarnwick {
namespace {

using Segment = RuleSentence::Segment;

SettingsRule compress() { return SettingsRule(SettingsRule::Action::compress); }

TEST(RuleSentence, ExampleSegmentsSetTheValuesApart) {
    auto rule = compress();
    // The sentence puts the missing dot before "mov" but keeps the capitals of ".MP4".
    rule.extensions = std::vector<std::string>{"mov", ".MP4"};
    rule.cooldownHours = 48;
    // The threshold is shown as the saving it demands: 1 - 0.9 is 10%.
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
    const auto cases = test::ruleSentenceCases();
    // With an empty table the loop below would pass without checking a sentence.
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(RuleSentence::text(c.rule()), c.text);
    }
}

TEST(RuleSentence, SizesNumbersAndHours) {
    EXPECT_EQ(RuleSentence::size(16), "16 KB");
    EXPECT_EQ(RuleSentence::size(1024), "1 MB");
    // A larger unit is taken when the division leaves no rest: 1536 / 1024 is 1.5, so it stays in
    // KB.
    EXPECT_EQ(RuleSentence::size(1536), "1536 KB");
    EXPECT_EQ(RuleSentence::size(4194304), "4 GB");
    EXPECT_EQ(RuleSentence::size(1049600), "1025 MB");
    EXPECT_EQ(RuleSentence::size(0), "0 KB");
    EXPECT_EQ(RuleSentence::sizeText(std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(RuleSentence::number(3.0), "3");
    EXPECT_EQ(RuleSentence::number(2.46), "2.5");
    EXPECT_EQ(RuleSentence::number(0.05), "0.1");
    // Rounding -0.04 to one decimal gives negative zero, which must lose its sign.
    EXPECT_EQ(RuleSentence::number(-0.04), "0");
    EXPECT_EQ(RuleSentence::number(1e20), "1e+20");
    EXPECT_EQ(RuleSentence::hours(6), "6 h");
    EXPECT_EQ(RuleSentence::hours(48), "2 d");
    // 36 / 24 is not a whole number of days, so hours remain.
    EXPECT_EQ(RuleSentence::hours(36), "36 h");
    EXPECT_EQ(RuleSentence::hours(0.25), "0.3 h");
}

}  // namespace
}  // namespace tarnwick
