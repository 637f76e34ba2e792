#include <gtest/gtest.h>

#include "StatusLine.hpp"
#include "TerminalView.hpp"

namespace tarnwick::test {
namespace {

using cli::StatusLine;

TEST(StatusLine, ShowsActivityWaitingAndTheSavingOrEstimate) {
    Totals totals;
    totals.compressed = 3;
    totals.savedBytes = 1'200'000;
    totals.estimatedBytes = 45'000;
    struct Case {
        StatusLine status;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{EngineActivity::compressing, false, false, std::nullopt, std::nullopt, totals},
         "Compressing cold files · 3 compressed, 1.2 MB saved"},
        {{EngineActivity::scanning, true, false, std::nullopt, std::nullopt, totals},
         "Scanning your files (dry run) · 3 compressed, 45 KB estimated"},
        {{EngineActivity::idle, false, false, std::nullopt, std::string("on battery"), totals},
         "Idle, watching for cold files · Waiting: on battery · 3 compressed, 1.2 MB saved"},
        {{EngineActivity::paused, false, false, std::nullopt, std::nullopt, totals},
         "Paused · 3 compressed, 1.2 MB saved"},
        {{EngineActivity::idle, true, true, std::nullopt, std::string("on battery"), totals},
         "Finishing… · 3 compressed, 45 KB estimated"},
        {{EngineActivity::idle, false, true, std::string("the message"), std::nullopt, totals}, "Stopped: the message"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.status.text(), c.text);
}

TEST(TerminalView, FitCutsWholeCharacters) {
    EXPECT_EQ(cli::TerminalView::fit("Idle · 3", 6), "Idle ·");
    EXPECT_EQ(cli::TerminalView::fit("Idle · 3", 5), "Idle ");
    EXPECT_EQ(cli::TerminalView::fit("short", 80), "short");
}

}  // namespace
}  // namespace tarnwick::test
