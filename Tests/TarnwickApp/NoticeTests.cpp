/*
 * Fixes the wording and look of notices and of the question asked before saving over a settings
 * file, as tables of input and expected result. The tests call functions on plain values, so they
 * need no window, model or event loop. Button titles and choice numbers belong together: a choice
 * is the index of a button in its list, so a change to one needs the same change to the other.
 */
#include <gtest/gtest.h>

#include "Notice.hpp"
#include "SaveGuard.hpp"

namespace tarnwick::test {
namespace {

TEST(Notice, KindsAndActionsHaveTheirLook) {
    struct Look {
        Notice::Kind kind;
        std::string icon, tint, name;
    };
    const std::vector<Look> looks = {
        {Notice::Kind::blocking, "dialog-error", "red", "blocking"},
        {Notice::Kind::warning, "dialog-warning", "orange", "warning"},
        {Notice::Kind::info, "dialog-information", "accent", "info"},
    };
    for (const auto& l : looks) {
        EXPECT_EQ(Notice::iconName(l.kind), l.icon);
        EXPECT_EQ(Notice::tint(l.kind), l.tint);
        EXPECT_EQ(Notice::kindName(l.kind), l.name);
    }
    EXPECT_EQ(Notice::buttonTitle(Notice::Action::grantFolder), "Grant Folder…");
    EXPECT_EQ(Notice::buttonTitle(Notice::Action::openSettings), "Open Settings");
}

TEST(Notice, ComparesFieldByField) {
    const Notice base = Notice::notDone("disk full");
    struct Case {
        const char* name;
        Notice other;
        bool equal;
    };
    // Each row after the first differs from the base in one field, so a field left out of the
    // comparison fails the row named after it.
    const std::vector<Case> cases = {
        {"same", Notice::notDone("disk full"), true},
        {"other detail", Notice::notDone("disk gone"), false},
        {"no detail", Notice{Notice::Kind::warning, "Not done", std::nullopt, std::nullopt}, false},
        {"other kind", Notice{Notice::Kind::info, "Not done", "disk full", std::nullopt}, false},
        {"with action", Notice{Notice::Kind::warning, "Not done", "disk full", Notice::Action::openSettings}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(base == c.other, c.equal) << c.name;
    // The rows above write out by hand what notDone fills in. If these values changed, those rows
    // would differ in more than the field they are meant to test.
    EXPECT_EQ(base.kind, Notice::Kind::warning);
    EXPECT_EQ(base.title, "Not done");
    EXPECT_FALSE(base.action);
}

TEST(SaveGuard, TextsAndButtonsPerBlocker) {
    using Blocker = SettingsSource::SaveBlocker;
    struct Case {
        Blocker blocker;
        std::string title, detail;
        std::vector<std::string> buttons;
    };
    // Cancel stands first and Overwrite second in each list, which lets choice() map an index
    // without knowing the blocker. Only a file changed on disk adds a third button, at index 2.
    const std::vector<Case> cases = {
        {Blocker::invalid("line 3: expected a value"), "settings.json is not valid",
         "Tarnwick keeps using the last valid settings. Saving now would replace your text with them.\n\nline 3: "
         "expected a value",
         {"Cancel", "Overwrite"}},
        {Blocker::newerVersion(9), "settings.json is from a newer Tarnwick",
         "The file has version 9. Saving now would drop the keys this version does not know.",
         {"Cancel", "Overwrite"}},
        {Blocker::changedOnDisk(), "settings.json changed on disk",
         "The file was edited after Tarnwick loaded it. Saving now would replace those edits with this window's "
         "values.",
         {"Cancel", "Overwrite", "Load the File"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SaveGuard::text(c.blocker), (SaveGuard::Text{c.title, c.detail}));
        EXPECT_EQ(SaveGuard::buttons(c.blocker), c.buttons);
        EXPECT_EQ(SaveGuard::informative(c.blocker), c.detail + "\n\nOverwrite keeps a copy as settings.json.bak.");
    }
    EXPECT_EQ(SaveGuard::choice(0), SaveGuard::Choice::cancel);
    EXPECT_EQ(SaveGuard::choice(1), SaveGuard::Choice::overwrite);
    EXPECT_EQ(SaveGuard::choice(2), SaveGuard::Choice::load);
    // An index that names no button, here -1, counts as Cancel rather than as a choice to
    // overwrite or load.
    EXPECT_EQ(SaveGuard::choice(-1), SaveGuard::Choice::cancel);
}

}  // namespace
}  // namespace tarnwick::test
