/*
 * Tests two pieces of text building directly, without starting the tool: the sentence a StatusLine
 * makes from the engine's state and totals, and the way TerminalView::fit shortens a text to a
 * width. The status cases form a table of input and exact output, so a change in wording or order
 * shows up as a plain difference.
 */
#include <gtest/gtest.h>

#include "StatusLine.hpp"
#include "TerminalView.hpp"

namespace tarnwick::test {
namespace {

using cli::StatusLine;

TEST(StatusLine, ShowsActivityWaitingAndTheSavingOrEstimate) {
    // Sizes are expected in decimal units: 1'200'000 bytes read "1.2 MB" and 45'000 read "45 KB".
    Totals totals;
    totals.compressed = 3;
    totals.savedBytes = 1'200'000;
    totals.estimatedBytes = 45'000;
    // Out of dry run, only files that could not be compressed are estimated.
    Totals nothingEstimated = totals;
    // With zero estimated bytes the estimate disappears from the line.
    nothingEstimated.estimatedBytes = 0;
    // A volume without compression, out of dry run: nothing saved, all estimated.
    Totals onlyEstimated;
    // The saving stays in the line even at zero, as "Zero KB saved".
    onlyEstimated.estimatedBytes = 2'400'000;
    const std::vector<std::string> oneCopy = {"/home/u/logs/Tarnwick recovered 1F0E"};
    const std::vector<std::string> twoCopies = {"/home/u/a/Tarnwick recovered 1", "/home/u/b/Tarnwick recovered 2"};
    struct Case {
        StatusLine status;
        std::string text;
    };
    // A dry run hides the saving although savedBytes is set. The third value turns the activity
    // into "Finishing…" and drops the waiting reason; together with a message it gives "Stopped: "
    // and the totals go as well. One kept copy is named by its path, two are counted.
    const std::vector<Case> cases = {
        {{EngineActivity::compressing, false, false, std::nullopt, std::nullopt, totals, {}},
         "Compressing cold files · 3 compressed, 1.2 MB saved, 45 KB estimated"},
        {{EngineActivity::compressing, false, false, std::nullopt, std::nullopt, nothingEstimated, {}},
         "Compressing cold files · 3 compressed, 1.2 MB saved"},
        {{EngineActivity::idle, false, false, std::nullopt, std::nullopt, onlyEstimated, {}},
         "Idle, watching for cold files · 0 compressed, Zero KB saved, 2.4 MB estimated"},
        {{EngineActivity::scanning, true, false, std::nullopt, std::nullopt, totals, {}},
         "Scanning your files (dry run) · 3 compressed, 45 KB estimated"},
        {{EngineActivity::idle, false, false, std::nullopt, std::string("on battery"), nothingEstimated, {}},
         "Idle, watching for cold files · Waiting: on battery · 3 compressed, 1.2 MB saved"},
        {{EngineActivity::paused, false, false, std::nullopt, std::nullopt, nothingEstimated, {}},
         "Paused · 3 compressed, 1.2 MB saved"},
        {{EngineActivity::idle, true, true, std::nullopt, std::string("on battery"), totals, {}},
         "Finishing… · 3 compressed, 45 KB estimated"},
        {{EngineActivity::idle, false, true, std::string("the message"), std::nullopt, totals, {}}, "Stopped: the message"},
        {{EngineActivity::idle, false, false, std::nullopt, std::nullopt, nothingEstimated, oneCopy},
         "Idle, watching for cold files · 3 compressed, 1.2 MB saved · Earlier version kept: " + oneCopy[0]},
        {{EngineActivity::idle, true, false, std::nullopt, std::nullopt, totals, twoCopies},
         "Idle, watching for cold files (dry run) · 3 compressed, 45 KB estimated · 2 earlier versions kept "
         "(tarnwick self-check lists them)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.status.text(), c.text);
}

// The width counts characters, not bytes. In UTF-8 the dot takes two bytes, so width 6 keeps "Idle
// ·", which is seven bytes long, and width 5 ends before the dot. A text that fits is returned
// without padding.
TEST(TerminalView, FitCutsWholeCharacters) {
    EXPECT_EQ(cli::TerminalView::fit("Idle · 3", 6), "Idle ·");
    EXPECT_EQ(cli::TerminalView::fit("Idle · 3", 5), "Idle ");
    EXPECT_EQ(cli::TerminalView::fit("short", 80), "short");
}

}  // namespace
}  // namespace tarnwick::test
