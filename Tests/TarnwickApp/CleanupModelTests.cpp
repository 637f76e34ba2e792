/*
 * Tests the rules the cleanup model keeps between the user's choices and the backend, with
 * FakeCleanupBackend in place of the application. The fixture fills a report, builds the model on
 * it and answers the model's two questions with functions that record the texts and return a
 * preset reply. Many tests are tables run in a loop: rows called steps share one model and build
 * on the rows before, while rows called cases do not depend on each other. The last group checks
 * the functions that turn counts, ages and risks into the window's sentences.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "CleanupFakes.hpp"
#include "CleanupModel.hpp"
#include "Foundation/ByteCountFormatter.hpp"
#include "Foundation/PathText.hpp"

namespace tarnwick::test {
namespace {

using Risk = WasteEntry::Risk;
using Paths = std::set<std::string>;

// The end of every expected confirmation text, kept in one place so that a change of wording is
// made once.
const std::string closingText =
    "You can put them back from the Trash. Each item is checked again first; one that changed or is open in an app "
    "stays where it is.";

// Expected sizes pass through the formatter that the application uses, so the tests check which
// number is shown rather than how it is written.
std::string size(std::int64_t bytes) { return ByteCountFormatter::fileSize(bytes); }

// The members are public because the tables hold lambdas that take a CleanupModelTest&. A test's
// class is derived from this one and could not reach protected members through a reference to the
// base.
class CleanupModelTest : public ::testing::Test {
public:
    FakeCleanupBackend backend;
    // Declared after the backend it refers to, so it is destroyed first.
    std::unique_ptr<CleanupModel> model;
    std::vector<std::pair<std::string, std::string>> asked;
    std::vector<std::pair<std::string, std::string>> commandAsked;
    bool confirmAnswer = true;
    bool commandAnswer = true;
    // Runs while the command question is open, after its text is recorded and before the answer is
    // given, so a test can look at or change the state at that moment.
    std::function<void()> duringCommandConfirm;

    // Logs: a low item, a high-risk item and one its tool cleans; caches: two
    // items; package downloads: tool items only.
    void SetUp() override {
        backend.report.categories = {
            wasteCategory("logs", {wasteItem("/data/logs/a", 2'000'000), wasteItem("/data/logs/b", 500, Risk::high),
                                   wasteItem("/data/logs/c", 700, Risk::low, "npm cache clean --force")}),
            wasteCategory("user-caches", {wasteItem("/data/cache/d", 3000), wasteItem("/data/cache/e", 4000)}),
            wasteCategory("dev-package-cache",
                          {wasteItem("/data/pnpm", 9000, Risk::low, "pnpm store prune")}),
        };
        backend.report.scanAt = 1000;
        // No item in the report names this command, so the test of tool commands can tell whether
        // these entries count as suggestions too.
        backend.report.toolEntries = {{"xcode", "simulator-device", "Simulators", "xcrun simctl delete unavailable",
                                       Risk::medium, "loss"}};
        SetUpModel();
    }
    // Separate from SetUp so that a test can build a new model after it has changed the backend.
    // The two questions belong to the model and have to be set again each time.
    void SetUpModel() {
        model = std::make_unique<CleanupModel>(backend);
        model->confirm = [this](const std::string& t, const std::string& x) {
            asked.emplace_back(t, x);
            return confirmAnswer;
        };
        model->confirmCommand = [this](const std::string& t, const std::string& x) {
            commandAsked.emplace_back(t, x);
            if (duringCommandConfirm) duringCommandConfirm();
            return commandAnswer;
        };
    }
    // Throws for an unknown id, so a typing mistake ends the test instead of comparing with an
    // empty category. The reference points into the model's current report and should not be kept
    // across a reload.
    const WasteCategoryReport& category(const std::string& id) {
        for (const auto& c : model->report().categories)
            if (c.category == id) return c;
        throw std::runtime_error("no category " + id);
    }
};

TEST_F(CleanupModelTest, StartsEmptyAndLoadsTheReportOnce) {
    // Nothing has called reload, so this one request was made by the constructor.
    EXPECT_EQ(backend.reports, 1);
    EXPECT_EQ(model->report().categories.size(), 3u);
    EXPECT_TRUE(model->selection().empty());
    EXPECT_TRUE(model->expanded().empty());
    EXPECT_FALSE(model->highRiskTick());
    EXPECT_FALSE(model->moving());
    EXPECT_FALSE(model->result());
    EXPECT_FALSE(model->excluding());
    EXPECT_FALSE(model->runningCommand());
    EXPECT_FALSE(model->commandResult());
    EXPECT_FALSE(model->canMove());
}

TEST_F(CleanupModelTest, SelectionRules) {
    // The states are 0 for nothing selected, 1 for a part and 2 for all that can be selected.
    // Items with a tool are left out of the reckoning: logs lists three items and reaches 2 with a
    // and b, and a category of tool items stays at 0.
    struct Step {
        const char* what;
        std::function<void(CleanupModel&)> act;
        Paths selection;
        int logsState, cachesState, toolState;
    };
    // Each row starts from the selection the row before left, so the order cannot be changed
    // without new expectations. The fourth row adds a and b to the d chosen in the third, and the
    // seventh takes away exactly those two.
    const std::vector<Step> steps = {
        {"an item with a tool is never selected", [](CleanupModel& m) { m.selectItem("/data/logs/c"); }, {}, 0, 0, 0},
        {"an unlisted path is never selected", [](CleanupModel& m) { m.selectItem("/data/elsewhere"); }, {}, 0, 0, 0},
        {"one item", [](CleanupModel& m) { m.selectItem("/data/cache/d"); }, {"/data/cache/d"}, 0, 1, 0},
        {"the category adds its other selectable items",
         [this](CleanupModel& m) { m.toggle(category("logs")); },
         {"/data/cache/d", "/data/logs/a", "/data/logs/b"}, 2, 1, 0},
        {"a category of tool items changes nothing",
         [this](CleanupModel& m) { m.toggle(category("dev-package-cache")); },
         {"/data/cache/d", "/data/logs/a", "/data/logs/b"}, 2, 1, 0},
        {"a partly selected category selects all",
         [this](CleanupModel& m) { m.toggle(category("user-caches")); },
         {"/data/cache/d", "/data/cache/e", "/data/logs/a", "/data/logs/b"}, 2, 2, 0},
        {"a full category deselects exactly its items",
         [this](CleanupModel& m) { m.toggle(category("logs")); }, {"/data/cache/d", "/data/cache/e"}, 0, 2, 0},
        {"an item again deselects it", [](CleanupModel& m) { m.selectItem("/data/cache/e"); }, {"/data/cache/d"}, 0,
         1, 0},
    };
    for (const auto& step : steps) {
        step.act(*model);
        EXPECT_EQ(model->selection(), step.selection) << step.what;
        EXPECT_EQ(model->categoryState(category("logs")), step.logsState) << step.what;
        EXPECT_EQ(model->categoryState(category("user-caches")), step.cachesState) << step.what;
        EXPECT_EQ(model->categoryState(category("dev-package-cache")), step.toolState) << step.what;
    }
    // After the last step only /data/cache/d is left, which has 3000 bytes.
    EXPECT_EQ(model->selectedBytes(), 3000);
}

TEST_F(CleanupModelTest, HighRiskItemsNeedTheAcknowledgementWhichNeverOutlivesThem) {
    struct Step {
        const char* what;
        std::function<void(CleanupModel&)> act;
        bool highRisk, tick, canMove;
    };
    // The columns give the state after the step: a high-risk item selected, the tick set, a move
    // possible. A move needs some selection and, if it holds a high-risk item, the tick as well.
    // Once the last high-risk item leaves the selection the tick is gone, and selecting that item
    // again does not bring it back.
    const std::vector<Step> steps = {
        {"a low item moves", [](CleanupModel& m) { m.selectItem("/data/logs/a"); }, false, false, true},
        {"a high item blocks", [](CleanupModel& m) { m.selectItem("/data/logs/b"); }, true, false, false},
        {"the tick allows", [](CleanupModel& m) { m.setHighRiskTick(true); }, true, true, true},
        {"a further low item keeps it", [](CleanupModel& m) { m.selectItem("/data/cache/d"); }, true, true, true},
        {"the high item gone clears it", [](CleanupModel& m) { m.selectItem("/data/logs/b"); }, false, false, true},
        {"selected again it blocks again", [](CleanupModel& m) { m.selectItem("/data/logs/b"); }, true, false, false},
        {"tick, then the category off", [this](CleanupModel& m) {
             m.setHighRiskTick(true);
             // Both a and b are selected by now, so the category counts as full and the toggle
             // takes both away. /data/cache/d from the fourth step remains, which is why a move is
             // still possible.
             m.toggle(category("logs"));
         }, false, false, true},
        {"the category on again needs a new tick", [this](CleanupModel& m) { m.toggle(category("logs")); }, true,
         false, false},
        {"deselect all", [](CleanupModel& m) { m.deselectAll(); }, false, false, false},
    };
    for (const auto& step : steps) {
        step.act(*model);
        EXPECT_EQ(model->highRiskSelected(), step.highRisk) << step.what;
        EXPECT_EQ(model->highRiskTick(), step.tick) << step.what;
        EXPECT_EQ(model->canMove(), step.canMove) << step.what;
    }
}

TEST_F(CleanupModelTest, AReloadKeepsOnlyPathsStillListedAndSelectable) {
    struct Case {
        const char* what;
        std::function<void(FakeCleanupBackend&)> change;
        Paths selection;
        bool tick;
    };
    // The tick survives a reload as long as a high-risk item is still selected, which here is
    // /data/logs/b. In the row about the user's rules the report itself is unchanged, so the model
    // has to apply the settings to what the backend returns.
    const std::vector<Case> cases = {
        {"unchanged", [](FakeCleanupBackend&) {}, {"/data/logs/a", "/data/logs/b", "/data/cache/d"}, true},
        {"the high item trashed elsewhere",
         [](FakeCleanupBackend& b) { b.report.categories[0].top.erase(b.report.categories[0].top.begin() + 1); },
         {"/data/logs/a", "/data/cache/d"}, false},
        {"an item that now has a tool",
         [](FakeCleanupBackend& b) { b.report.categories[1].top[0].preferredTool = "pip cache purge"; },
         {"/data/logs/a", "/data/logs/b"}, true},
        {"an item the user's rules now exclude",
         [](FakeCleanupBackend& b) { b.current = b.current.excludingWasteItem("/data/logs/a"); },
         {"/data/logs/b", "/data/cache/d"}, true},
        {"the whole category left", [](FakeCleanupBackend& b) { b.report.categories.erase(b.report.categories.begin()); },
         {"/data/cache/d"}, false},
    };
    for (const auto& c : cases) {
        // A new backend and model for each row, since the changes would otherwise add up. The
        // report is a copy of the fixture's.
        FakeCleanupBackend fresh;
        fresh.report = backend.report;
        CleanupModel m(fresh);
        m.setSelection({"/data/logs/a", "/data/logs/b", "/data/cache/d"});
        m.setHighRiskTick(true);
        // "gone" is no category of the report. It stays in the set after the reload, which shows
        // that expanded categories, unlike selected paths, are not pruned.
        m.setExpanded({"logs", "gone"});
        // Comes after the selection is made, so the model has to notice the difference at the
        // reload and not while it is built.
        c.change(fresh);
        m.reload();
        EXPECT_EQ(m.selection(), c.selection) << c.what;
        EXPECT_EQ(m.highRiskTick(), c.tick) << c.what;
        EXPECT_EQ(m.expanded(), (Paths{"logs", "gone"})) << c.what;
    }
}

TEST_F(CleanupModelTest, ConfirmationTexts) {
    struct Case {
        std::vector<WasteCategoryReport> categories;
        Paths selection;
        std::string title, text;
    };
    // In the first row /l/two is not selected, so neither the title nor the line for its category
    // counts it. In the second the sizes add up to 1000 + 2000 + 7000 = 10000, and logs gets no
    // line because none of its items is selected.
    const std::vector<Case> cases = {
        {{wasteCategory("logs", {wasteItem("/l/one", 2'000'000), wasteItem("/l/two", 5)})},
         {"/l/one"},
         "Move 1 item (2 MB) to the Trash?",
         "Logs: 1 item, 2 MB\n\n" + closingText},
        {{wasteCategory("dev-stuff", {wasteItem("/d/one", 1000), wasteItem("/d/two", 2000)}),
          wasteCategory("logs", {wasteItem("/l/one", 5000)}),
          wasteCategory("temp", {wasteItem("/t/one", 7000)})},
         {"/d/one", "/d/two", "/t/one"},
         "Move 3 items (" + size(10000) + ") to the Trash?",
         "Dev Stuff: 2 items, " + size(3000) + "\nTemporary files: 1 item, " + size(7000) + "\n\n" + closingText},
    };
    for (const auto& c : cases) {
        FakeCleanupBackend b;
        b.report.categories = c.categories;
        CleanupModel m(b);
        m.setSelection(c.selection);
        EXPECT_EQ(m.confirmation().first, c.title);
        EXPECT_EQ(m.confirmation().second, c.text);
    }
}

// A folder and an item inside it, chosen together: the item goes with the
// folder, whose line holds its bytes already, so they count once.
TEST_F(CleanupModelTest, AFolderAndAnItemInsideItCountOnce) {
    auto folder = wasteItem("/data/cache/mail", 9000, Risk::high);
    // The same 6000 bytes as the item inside. Adding up all four items would give 17500, while the
    // expected total is 11500.
    folder.innerBytes = 6000;
    auto inside = wasteItem("/data/cache/mail/keep", 6000, Risk::high);
    auto oldOnly = wasteItem("/data/logs", 2000);
    // Only the old files leave this folder, so an item inside it is not taken along and its 500
    // bytes count in full.
    oldOnly.oldFilesOnly = true;
    auto inOldOnly = wasteItem("/data/logs/app", 500);
    backend.report.categories = {wasteCategory("user-caches", {folder}), wasteCategory("mail", {inside}),
                                 wasteCategory("logs", {oldOnly, inOldOnly})};
    // The model loaded its report in SetUp, so the new categories are not known to it until now.
    model->reload();
    model->setSelection({folder.path, inside.path, oldOnly.path, inOldOnly.path});
    // The old files of a folder never take an item inside it.
    EXPECT_EQ(model->selectedBytes(), 9000 + 2000 + 500);
    const auto [title, text] = model->confirmation();
    EXPECT_EQ(title, "Move 4 items (" + size(11500) + ") to the Trash?");
    // The item inside the folder is still one of the 4 and keeps its line, but with a size of 0,
    // so the lines add up to the title: 9000 + 0 + 2500.
    EXPECT_EQ(text, "Caches: 1 item, " + size(9000) + "\nMail downloads: 1 item, " + size(0) + "\nLogs: 2 items, " +
                        size(2500) + "\n\n" + closingText);
}

TEST_F(CleanupModelTest, MovingAsksFirstAndClearsTheSelectionAfterwards) {
    model->selectItem("/data/logs/a");
    confirmAnswer = false;
    model->moveToTrash();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].first, "Move 1 item (2 MB) to the Trash?");
    // A declined question reaches the backend with nothing and leaves the selection as it was, so
    // the user can go on from there.
    EXPECT_TRUE(backend.moves.empty());
    EXPECT_EQ(model->selection(), (Paths{"/data/logs/a"}));

    confirmAnswer = true;
    model->selectItem("/data/logs/b");
    model->setHighRiskTick(true);
    model->moveToTrash();
    ASSERT_EQ(backend.moves.size(), 1u);
    EXPECT_EQ(backend.moves[0].first.size(), 2u);
    EXPECT_EQ(backend.moves[0].first[0].path, "/data/logs/a");
    // The acknowledgement travels with the request, so the backend learns of it together with the
    // items.
    EXPECT_TRUE(backend.moves[0].second);
    EXPECT_TRUE(model->moving());
    EXPECT_FALSE(model->canMove());
    model->moveToTrash();  // a second move does nothing while one runs
    EXPECT_EQ(backend.moves.size(), 1u);

    // Every item skipped still shows the result.
    backend.moveAnswer.skipped = {{"/data/logs/a", "it changed"}, {"/data/logs/b", "it is open in an app"}};
    // Compared as a difference, because the model has already asked for a report while it was
    // built.
    const int reportsBefore = backend.reports;
    backend.finishMove();
    EXPECT_FALSE(model->moving());
    ASSERT_TRUE(model->result());
    EXPECT_EQ(model->result()->skipped.size(), 2u);
    EXPECT_TRUE(model->selection().empty());
    EXPECT_FALSE(model->highRiskTick());
    // The move ends with exactly one reload, also when every item was skipped.
    EXPECT_EQ(backend.reports, reportsBefore + 1);
}

TEST_F(CleanupModelTest, RunningAToolCommand) {
    struct Case {
        const char* what;
        std::string line;
        std::function<void(CleanupModelTest&)> setUp;
        // asks tells whether the question appears, runs whether the backend is called, and message
        // what the result shows, with nullopt for no result at all.
        bool asks, runs;
        std::optional<std::string> message;
    };
    const std::string notFound = "Could not find pnpm. Use Copy Command to run it in your configured Terminal.";
    // The rows follow the checks in runCommand. A line that is not suggested, a missing tool, a
    // ban on commands or a running move ends it before the question. After a yes the permission is
    // checked once more, because it may have changed while the question was open. Declining leaves
    // no result, whereas losing the permission leaves a message, as the user had agreed and would
    // otherwise wait for something to happen.
    const std::vector<Case> cases = {
        {"runs after confirmation", "npm cache clean --force", [](CleanupModelTest&) {}, true, true,
         "Command completed."},
        {"a tool entry's command", "xcrun simctl delete unavailable", [](CleanupModelTest&) {}, true, true,
         "Command completed."},
        {"declined", "npm cache clean --force", [](CleanupModelTest& t) { t.commandAnswer = false; }, true, false,
         std::nullopt},
        {"not installed", "pnpm store prune", [](CleanupModelTest& t) { t.backend.executable = std::nullopt; }, false,
         false, notFound},
        {"commands may not run", "npm cache clean --force", [](CleanupModelTest& t) { t.backend.canRun = false; },
         false, false, std::nullopt},
        {"permission lost while asking", "npm cache clean --force",
         [](CleanupModelTest& t) { t.duringCommandConfirm = [&t] { t.backend.canRun = false; }; }, true, false,
         "Not run: Tarnwick is finishing, installing an update, or another cleanup has started."},
        {"catalogued but not suggested", "go clean -cache", [](CleanupModelTest&) {}, false, false, std::nullopt},
        {"suggested nowhere and not catalogued", "rm -rf ~", [](CleanupModelTest&) {}, false, false, std::nullopt},
        {"while a move runs", "npm cache clean --force",
         [](CleanupModelTest& t) {
             t.model->selectItem("/data/logs/a");
             // The fake holds its answer back, so the move is still running when the command is
             // tried.
             t.model->moveToTrash();
             ASSERT_TRUE(t.model->moving());
         },
         false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Resets the recorded calls and the canRun and executable switches. The report has to be
        // filled before SetUpModel, since the model reads it in its constructor.
        backend = FakeCleanupBackend();
        backend.report.categories = {
            wasteCategory("dev-package-cache", {wasteItem("/data/npm", 1, Risk::low, "npm cache clean --force"),
                                                wasteItem("/data/pnpm", 1, Risk::low, "pnpm store prune")}),
            wasteCategory("logs", {wasteItem("/data/logs/a", 1)})};
        backend.report.toolEntries = {{"xcode", "simulator-device", "Simulators", "xcrun simctl delete unavailable",
                                       Risk::medium, "loss"}};
        SetUpModel();
        // gtest calls SetUp once per test and not per row, so what an earlier row changed in the
        // fixture is put back by hand.
        commandAnswer = true;
        duringCommandConfirm = nullptr;
        commandAsked.clear();
        c.setUp(*this);
        const int refreshesBefore = backend.refreshes;
        model->runCommand(c.line);
        EXPECT_EQ(commandAsked.size(), c.asks ? 1u : 0u);
        EXPECT_EQ(backend.runs.size(), c.runs ? 1u : 0u);
        if (c.runs) {
            // Until the answer is in, the command shows as running and blocks the rest.
            EXPECT_EQ(model->runningCommand(), c.line);
            EXPECT_FALSE(model->canMove());
            // Tried again while the first command is still unanswered; the backend must not get a
            // second request.
            model->runCommand(c.line);
            EXPECT_EQ(backend.runs.size(), 1u);
            backend.commandAnswer = {c.line, "Command completed."};
            backend.finishRun();
            // A finished command may have freed space, so one new measurement is asked for. Rows
            // that run nothing must not cause any.
            EXPECT_EQ(backend.refreshes, refreshesBefore + 1);
        } else {
            EXPECT_EQ(backend.refreshes, refreshesBefore);
        }
        EXPECT_FALSE(model->runningCommand());
        EXPECT_EQ(model->commandResult() ? std::optional(model->commandResult()->message) : std::nullopt, c.message);
        if (c.message) {
            EXPECT_EQ(model->commandResult()->command, c.line);
        }
    }
}

TEST_F(CleanupModelTest, TheCommandAlertNamesTheLineAndTheExecutable) {
    model->selectItem("/data/logs/a");
    // Checked inside the question: an item is selected, yet no move may start while the question
    // is open. After the refusal it is possible again.
    duringCommandConfirm = [this] { EXPECT_FALSE(model->canMove()); };
    commandAnswer = false;
    model->runCommand("npm cache clean --force");
    ASSERT_EQ(commandAsked.size(), 1u);
    EXPECT_EQ(commandAsked[0].first, "Run cleanup command now?");
    // rfind with position 0 compares the beginning alone, so the rest of the explanation can
    // change without breaking the test.
    EXPECT_EQ(commandAsked[0].second.rfind("npm cache clean --force\nExecutable: /usr/bin/npm\n\nThis tool applies", 0),
              0u)
        << commandAsked[0].second;
    EXPECT_TRUE(model->canMove());
    // Offered only while commands may run (or one runs) and the line is catalogued.
    EXPECT_TRUE(model->supportsCommand("npm cache clean --force"));
    EXPECT_FALSE(model->supportsCommand("npm cache clean"));
    backend.canRun = false;
    EXPECT_FALSE(model->supportsCommand("npm cache clean --force"));
}

TEST_F(CleanupModelTest, ExcludingSavesThroughTheBackendAndClosesOnlyWhenSaved) {
    const ExcludeRequest request{model->report().categories[0].top[0]};
    model->setExcluding(request);
    backend.applyAnswer = false;
    model->exclude(request, false, "");
    // The save was refused, so the request stays open and the user can try again.
    EXPECT_EQ(model->excluding(), request);
    EXPECT_EQ(backend.applies, 1);

    backend.applyAnswer = true;
    // "Only this item" saves whatever the hidden pattern field holds.
    model->exclude(request, false, "not/valid");
    EXPECT_FALSE(model->excluding());
    // The new rule is put in front of the existing ones.
    EXPECT_EQ(backend.current.rules.front(), SettingsRule::skip("/data/logs/a"));
    const auto items = model->items();
    EXPECT_TRUE(std::none_of(items.begin(), items.end(), [](const auto& i) { return i.path == "/data/logs/a"; }));

    // A pattern already in the rules saves nothing, yet closes and reloads.
    model->setExcluding(ExcludeRequest{model->report().categories[1].top[0]});
    model->exclude(*model->excluding(), true, "**/d");
    // A copy taken before the same pattern is excluded again, so the comparison below would show a
    // rule that was added twice or moved.
    const auto rules = backend.current.rules;
    EXPECT_EQ(rules.front(), SettingsRule::skip("**/d"));
    model->setExcluding(ExcludeRequest{model->report().categories[1].top[0]});
    model->exclude(*model->excluding(), true, "**/d");
    EXPECT_EQ(backend.current.rules, rules);
    EXPECT_FALSE(model->excluding());
}

// Paths are bytes: the key a row hands back names its very item, however
// its name is written, and the row shows the name escaped.
TEST_F(CleanupModelTest, ANameThatIsNoTextIsChosenByItsRowsKeyAndShownEscaped) {
    // One stray byte in a name, two names that are no UTF-8 at all, a valid accented name and one
    // with a line break. A conversion that replaces bad bytes would turn the second and third into
    // the same text, so a key built that way could not tell them apart.
    const std::vector<std::string> paths{"/data/caf\xe9-1.0_amd64.deb", "/data/\xff\xfe", "/data/\xfe\xff",
                                         "/data/caf\xc3\xa9", "/data/line\nbreak"};
    std::vector<WasteReportItem> items;
    for (const auto& path : paths) items.push_back(wasteItem(path, 1000 + static_cast<std::int64_t>(items.size())));
    backend.report.categories = {wasteCategory("installers", items)};
    std::vector<std::string> revealed;
    model->reveal = [&](const std::string& path) { revealed.push_back(path); };
    model->reload();
    // Read through the Qt property, as a list of maps, which is the form in which QML gets the
    // rows.
    const auto rows = model->property("categories").toList().at(0).toMap()["items"].toList();
    ASSERT_EQ(rows.size(), paths.size());
    for (const auto& value : rows) {
        const auto row = value.toMap();
        const QString key = row["path"].toString();
        model->toggleItem(key);
        // Exactly one path is selected because each round switches its item off again at the end
        // with the same key. The path found here is then the reference for the other checks.
        ASSERT_EQ(model->selection().size(), 1u) << row["displayPath"].toString().toStdString();
        const std::string path = *model->selection().begin();
        EXPECT_EQ(row["displayPath"].toString().toStdString(), PathText::printable(path));
        // Six characters are cut off, the length of "/data/", so the file name is left.
        EXPECT_EQ(row["name"].toString().toStdString(), PathText::printable(path.substr(6)));
        model->revealItem(key);
        EXPECT_EQ(revealed.back(), path);
        model->requestExclude(key);
        ASSERT_TRUE(model->excluding());
        EXPECT_EQ(model->excluding()->item.path, path);
        model->cancelExclude();
        model->toggleItem(key);
    }
    // The rows may come in another order than paths, so both lists are sorted. Equality then shows
    // that each path was reached once and none was mistaken for another.
    std::sort(revealed.begin(), revealed.end());
    auto sorted = paths;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(revealed, sorted);
}

TEST(CleanupModelTexts, PatternsAndTheirCaption) {
    FakeCleanupBackend backend;
    backend.report.categories = {wasteCategory("logs", {wasteItem("/a/Logs", 1000), wasteItem("/b/Logs", 2500),
                                                        wasteItem("/c/other", 7)})};
    CleanupModel model(backend);
    struct Case {
        std::string pattern;
        std::string caption;
    };
    const std::string invalid = "Start the pattern with /, ~/ or **/.";
    const std::vector<Case> cases = {
        {"**/Logs", "Matches 2 items now, " + size(3500) + "."},
        {"/c/other", "Matches 1 item now, " + size(7) + "."},
        {"**/nothing", "Matches 0 items now, " + size(0) + "."},
        {"", invalid},
        {" \t ", invalid},
        {"a/Logs", invalid},
        {"  **/Logs", invalid},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(model.matchCaption(c.pattern), c.caption) << "'" << c.pattern << "'";
        // The caption and the check have to agree, or the window could explain a pattern as wrong
        // and still accept it.
        EXPECT_EQ(CleanupModel::patternValid(c.pattern), c.caption != invalid) << "'" << c.pattern << "'";
    }
    EXPECT_EQ(Settings::suggestedWastePattern("/a/Logs"), "**/Logs");
}

TEST(CleanupModelTexts, CategoryTitlesAndSentences) {
    // The first four have wordings of their own. The others are built from the id: hyphens become
    // blanks and each word starts with a capital, so "my-stuff" gives "My Stuff".
    const std::vector<std::pair<std::string, std::string>> titles = {
        {"logs", "Logs"}, {"crash-reports", "Crash reports"}, {"simulator-device", "Simulators and device support"},
        {"user", "Your patterns"}, {"my-stuff", "My Stuff"}, {"dev-stuff", "Dev Stuff"}, {"single", "Single"}};
    for (const auto& [id, title] : titles) EXPECT_EQ(CleanupModel::categoryTitle(id), title) << id;

    auto aged = [](std::int64_t days) {
        auto item = wasteItem("/x", 1);
        item.minAgeDays = days;
        return item;
    };
    struct Case {
        WasteCategoryReport category;
        std::string sentence;
    };
    // Its size counts only its own bytes: the places of other entries inside
    // an item, which go with it, count where they are listed.
    auto holding = aged(2);
    holding.innerBytes = 400;
    // The age shown is the smallest among the listed items, so 7 and 2 give 2 days. An age of 0,
    // or no items at all, reads as 24 hours. The count comes from itemCount and not from the list,
    // as in the first row with 5 items and two listed, and it also decides between "some of them"
    // and "it".
    const std::vector<Case> cases = {
        {wasteCategory("c", {aged(7), holding}, 5),
         "5 items, not changed for 2 days. Other items inside some of them go with them, counted in their own "
         "categories."},
        {wasteCategory("c", {holding}), "1 item, not changed for 2 days. Other items inside it go with it, counted in "
                                        "their own categories."},
        {wasteCategory("c", {aged(7), aged(3)}, 37), "37 items, not changed for 3 days."},
        {wasteCategory("c", {aged(1)}), "1 item, not changed for 1 day."},
        {wasteCategory("c", {aged(0), aged(5)}), "2 items, not changed for 24 hours."},
        {wasteCategory("c", {}, 0), "0 items, not changed for 24 hours."},
    };
    for (const auto& c : cases) EXPECT_EQ(CleanupModel::categorySentence(c.category), c.sentence);
}

TEST(CleanupModelTexts, ItemDetails) {
    const std::int64_t now = 10'000'000;
    auto item = [&](std::int64_t age, Risk risk, bool oldOnly, std::int64_t days, std::int64_t files) {
        auto i = wasteItem("/x", 1, risk);
        // The age is in seconds before now; a negative one stands for a change dated in the
        // future.
        i.newest = now - age;
        i.oldFilesOnly = oldOnly;
        i.minAgeDays = days;
        i.files = files;
        i.reason = "Reason.";
        i.loss = "Loss.";
        return i;
    };
    struct Case {
        WasteReportItem item;
        std::string detail;
    };
    auto holding = item(3 * 86400, Risk::high, false, 1, 4);
    holding.innerBytes = 300;
    // Days are whole days rounded down: 86405 seconds give 1 and 3600 give 0. A future date counts
    // as 0 instead of a negative number. The loss is added for medium and high risk but not for
    // low. Where only old files go, a minimum age of 0 is shown as 1 day.
    const std::vector<Case> cases = {
        {holding, "Reason. Last changed 3 days ago. Other items inside it go with it. Loss."},
        {item(3600, Risk::low, false, 1, 1), "Reason. Last changed 0 days ago."},
        {item(86400 + 5, Risk::low, false, 1, 1), "Reason. Last changed 1 day ago."},
        {item(3 * 86400, Risk::medium, false, 1, 1), "Reason. Last changed 3 days ago. Loss."},
        {item(-500, Risk::high, false, 1, 1), "Reason. Last changed 0 days ago. Loss."},
        {item(0, Risk::low, true, 0, 1), "Reason. Only its 1 file not changed for 1 day; newer files stay."},
        {item(0, Risk::low, true, 30, 12), "Reason. Only its 12 files not changed for 30 days; newer files stay."},
    };
    for (const auto& c : cases) EXPECT_EQ(CleanupModel::itemDetail(c.item, now), c.detail);
}

TEST(CleanupModelTexts, HeaderAndBottomBarLines) {
    WasteReport report;
    EXPECT_EQ(CleanupModel::headline(report), "nothing to suggest right now");
    EXPECT_EQ(CleanupModel::checkTime(report, 5000), "Not checked yet. Refresh looks at your folders now.");
    // The headline adds up itemCount over the categories. After the second one it is 1 + 36 = 37,
    // although the report lists just two items.
    report.categories = {wasteCategory("a", {wasteItem("/1", 1)}, 1)};
    EXPECT_EQ(CleanupModel::headline(report), "you could get back, in 1 item");
    report.categories.push_back(wasteCategory("b", {wasteItem("/2", 1)}, 36));
    EXPECT_EQ(CleanupModel::headline(report), "you could get back, in 37 items");
    // One of the two times is enough for a statement, and 300 seconds make 5 minutes. Once both
    // are set, the more recent check must not hide that the other is two days old.
    report.scanAt = 5000 - 300;
    EXPECT_EQ(CleanupModel::checkTime(report, 5000), "Checked 5 minutes ago");
    report.targetedAt = 5000 - 2 * 86400;  // the older of the two
    EXPECT_EQ(CleanupModel::checkTime(report, 5000), "Checked 2 days ago");

    EXPECT_EQ(CleanupModel::selectionSummary(1, 2'000'000), "1 item, 2 MB selected");
    EXPECT_EQ(CleanupModel::selectionSummary(3, 0), "3 items, " + size(0) + " selected");
    EXPECT_EQ(CleanupModel::displayPath("/home/u/.cache/x", "/home/u"), "~/.cache/x");
    EXPECT_EQ(CleanupModel::displayPath("/srv/x", "/home/u"), "/srv/x");
    // The argument is the number of seconds gone by. The largest unit that fits is used and
    // rounded down, so 8 days give 1 week, and a negative value turns the text towards the future.
    for (const auto& [seconds, text] : std::vector<std::pair<std::int64_t, std::string>>{
             {0, "0 seconds ago"}, {1, "1 second ago"}, {3600, "1 hour ago"}, {8 * 86400, "1 week ago"},
             {-120, "in 2 minutes"}})
        EXPECT_EQ(CleanupModel::relativeTime(seconds), text);
}

}  // namespace
}  // namespace tarnwick::test
