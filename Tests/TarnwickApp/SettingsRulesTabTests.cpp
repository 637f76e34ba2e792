/*
 * Drives the rules tab of the settings window through its QML items and compares what it shows
 * with the model and with the text of settings.json. A test opens the tab on a list of rules, acts
 * on a card or on the editor, lets the window settle and then reads sentences, numbers, problems
 * and saved settings back. The editor works on its own copy of one rule, and Done hands that copy
 * to the model. Card names and the editing index count from 0, while the numbers on screen count
 * from 1; an editing index of -1 means that no editor is open.
 */
#include "SettingsViewFixture.hpp"

#include <QTest>

#include "AlertAnswers.hpp"
#include "Settings/SettingsChecks.hpp"
#include "Settings/SettingsFile.hpp"
#include "Support/RuleSentenceCases.hpp"

namespace tarnwick::test {
namespace {

// A rule with no condition and no override, which a card tells as "For every file, compress."
// Tests start from it and set just the fields they are about.
SettingsRule compress() { return SettingsRule(SettingsRule::Action::compress); }

// The three globs differ, so a sentence read from a card shows which rule has moved, gone or
// stayed.
std::vector<SettingsRule> threeRules() {
    return {SettingsRule::skip("~/One"), SettingsRule::skip("~/Two"), SettingsRule::skip("~/Three")};
}

// The helpers are public because the case table of the editor inputs calls them through a
// RulesTab&. C++ refuses that for protected members of a base, even from inside a test class
// derived from it.
class RulesTab : public SettingsView {
public:
    // For the first opening in a test; later lists go through reopenRules. The callback moves the
    // list out of the parameter, so it can supply the rules for one run only.
    void openRules(std::vector<SettingsRule> rules) {
        open("rules", [&](Settings& s) { s.rules = std::move(rules); });
        settle();
    }
    void reopenRules(std::vector<SettingsRule> rules) {
        reopen("rules", [&](Settings& s) { s.rules = std::move(rules); });
        settle();
    }
    // Takes the index from 0. Tests that expect a card to be gone ask find for the same name
    // instead.
    QQuickItem* card(int i) { return item(QString("ruleCard%1").arg(i)); }
    // The sentence a card shows, its tokens joined.
    QString sentence(int i) {
        QString out;
        // The pieces are joined with no separator, so the spaces and commas of the sentence have
        // to come from the pieces themselves.
        for (const QVariant& piece : findNamed(card(i), "cardTokens")->property("pieces").toList())
            out += piece.toMap()["text"].toString();
        return out;
    }
    // Null while no editor is open. The readers below use the result unchecked, so a test must
    // have opened the editor first, normally through openEditor.
    QQuickItem* editor() { return find("ruleEditor"); }
    int editing() { return tab()->property("editing").toInt(); }
    // The editor's copy of the rule in map form, not the stored rule. SettingsWindow::ruleFrom
    // turns it into a SettingsRule, and ruleMap goes the other way.
    QVariantMap workingRule() { return editor()->property("rule").toMap(); }
    QStringList problems() { return editor()->property("problems").toStringList(); }
    // Calls a function of the editor's QML by name. QML functions take and return QVariant in Qt's
    // meta-object system, so arguments and result are wrapped that way whatever they hold. A
    // failed assertion here leaves this helper only; the calling test runs on.
    void editorCall(const char* function, const QVariantList& arguments = {}) {
        ASSERT_TRUE(editor());
        QVariant result;
        bool ok = false;
        // Q_ARG lists are fixed at compile time, so each argument count needs its own call. The
        // helper serves up to two arguments; a function with three needs a further case.
        switch (arguments.size()) {
            case 0: ok = QMetaObject::invokeMethod(editor(), function, Q_RETURN_ARG(QVariant, result)); break;
            case 1:
                ok = QMetaObject::invokeMethod(editor(), function, Q_RETURN_ARG(QVariant, result),
                                               Q_ARG(QVariant, arguments[0]));
                break;
            default:
                ok = QMetaObject::invokeMethod(editor(), function, Q_RETURN_ARG(QVariant, result),
                                               Q_ARG(QVariant, arguments[0]), Q_ARG(QVariant, arguments[1]));
        }
        ASSERT_TRUE(ok) << function;
        settle();
    }
    // Clicks the card as a user would, then checks that the editor opened on that very index. As
    // in editorCall, a failure ends the helper and not the test.
    void openEditor(int i) {
        click(QString("ruleCard%1").arg(i));
        settle();
        ASSERT_EQ(editing(), i);
        ASSERT_TRUE(editor());
    }
    QString editorText(const char* name) { return findNamed(editor(), name)->property("text").toString(); }
    // False both for an item that does not exist and for one that exists but is hidden, so a test
    // need not know which way the editor leaves a row out.
    bool editorShows(const QString& name) {
        QQuickItem* found = findNamed(editor(), name);
        return found && found->isVisible();
    }
    // Emits the button's clicked signal directly, which would work on a disabled button too. The
    // check of isEnabled before it keeps a test from finishing an edit that a user could not
    // finish.
    void done() {
        QQuickItem* button = findNamed(editor(), "doneButton");
        ASSERT_TRUE(button);
        ASSERT_TRUE(button->isEnabled());
        QMetaObject::invokeMethod(button, "clicked");
        settle();
    }
};

TEST_F(RulesTab, ListHeightFollowsTheRuleCount) {
    // The heights fit 52 for each rule plus 52 once more, up to a limit of 420: 7 rules give 8 *
    // 52 = 416, while 8 rules would give 468 and get 420.
    const std::vector<std::pair<int, double>> cases{{0, 52}, {1, 104}, {7, 416}, {8, 420}, {12, 420}};
    for (const auto& [count, height] : cases) {
        SCOPED_TRACE(count);
        // The same rule repeated, since only the count matters here; equal rules must still get a
        // card each.
        reopenRules(std::vector<SettingsRule>(count, SettingsRule::skip("~/Same")));
        EXPECT_DOUBLE_EQ(item("ruleList")->height(), height);
        EXPECT_TRUE(find("otherwise"));
    }
    // Back to an empty list after twelve rules: no card may be left over, and the closing sentence
    // then stands alone.
    reopenRules({});
    EXPECT_FALSE(find("ruleCard0"));
    EXPECT_EQ(text("otherwiseText"), "Otherwise, <b>compress</b> with the General values.");
}

// The table's rules that settings.json may hold.
std::vector<RuleSentenceCase> validCases() {
    std::vector<RuleSentenceCase> out;
    for (const auto& c : ruleSentenceCases())
        if (SettingsChecks::ruleProblems(c.rule()).empty()) out.push_back(c);
    return out;
}

TEST_F(RulesTab, CardsNumberTheRulesAndTellThemAsSentences) {
    const auto cases = validCases();
    // Guards the filter above: if it let hardly a rule through, the loop below would pass without
    // having tested much.
    ASSERT_GE(cases.size(), 8u);
    std::vector<SettingsRule> rules;
    for (const auto& c : cases) rules.push_back(c.rule());
    // All valid rules are shown in one list, so that the numbering is checked along with the
    // sentences.
    openRules(rules);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].text);
        // Looked up with find first, so that a missing card ends the test with its index instead
        // of failing inside the lookups below.
        ASSERT_TRUE(find(QString("ruleCard%1").arg(i))) << "card " << i;
        EXPECT_EQ(findNamed(card(int(i)), "cardNumber")->property("text").toString(), QString::number(i + 1));
        EXPECT_EQ(sentence(int(i)).toStdString(), cases[i].text);
    }
}

TEST_F(RulesTab, ValuesBecomeChipsAndTheActionStaysAWord) {
    auto rule = compress();
    rule.glob = "~/Library/Caches/a-very-long-folder-name-that-is-wider-than-any-card-could-ever-be/and-more";
    openRules({rule});
    std::vector<std::string> chips;
    for (QQuickItem* chip : allNamed(card(0), "chip")) chips.push_back(findNamed(chip, "tokenText")->property("text").toString().toStdString());
    // The glob is the one chip on the card, which also shows that the action "compress" is not
    // drawn as one.
    EXPECT_EQ(chips, std::vector<std::string>{*rule.glob});
    // The chip wider than the card stands alone on its line.
    QQuickItem* wide = allNamed(card(0), "chip").front();
    for (QQuickItem* word : allNamed(card(0), "word")) EXPECT_NE(word->y(), wide->y());
}

TEST_F(RulesTab, AddRuleAppendsACompressRuleAndOpensItsEditor) {
    openRules(threeRules());
    // Taken before the click: expectSaved gets these settings together with the single edit that
    // should lead from them to the saved ones.
    const Settings before = model->settings();
    click("addRule");
    settle();
    expectSaved(before, [](Settings& s) { s.rules.push_back(compress()); });
    // Index 3 is the fourth card, hence "Rule 4" in the heading.
    EXPECT_EQ(editing(), 3);
    ASSERT_TRUE(editor());
    EXPECT_EQ(editorText("editorHeading"), "Rule 4");
    EXPECT_EQ(sentence(3), "For every file, compress.");
}

TEST_F(RulesTab, RefusedAddRuleOpensNoEditor) {
    openRules(threeRules());
    // A change on disk that the model has not read: the save guard asks, and the user cancels.
    auto changed = onDisk();
    changed["cooldownHours"] = 9;
    makeFile(support, "settings.json", changed.dump(2));
    // The answer has to be in place before the click, because the guard asks while the rule is
    // being added.
    prompts->saveGuardChoice = SaveGuard::Choice::cancel;
    click("addRule");
    settle();
    // One question and no second try; after Cancel the model, the cards and the editing index are
    // as before, and a notice tells the user.
    EXPECT_EQ(prompts->saveGuardAsked.size(), 1u);
    EXPECT_EQ(model->settings().rules.size(), 3u);
    EXPECT_FALSE(find("ruleCard3"));
    EXPECT_EQ(editing(), -1);
    EXPECT_TRUE(shown("settingsNotice"));
}

TEST_F(RulesTab, DeleteRuleRenumbers) {
    openRules(threeRules());
    const Settings before = model->settings();
    // Calls the card's own remove function. The third rule moves up to index 1 and must be
    // numbered 2, not keep its 3.
    QMetaObject::invokeMethod(card(1), "remove");
    settle();
    expectSaved(before, [](Settings& s) { s.removeRule(1); });
    EXPECT_EQ(sentence(1), "If path matches ~/Three, never compress.");
    EXPECT_EQ(findNamed(card(1), "cardNumber")->property("text").toString(), "2");
}

// A card's Delete Rule meets a file changed on disk: the save guard's real
// alert waits for an answer while the engine reads the file, one rule
// shorter, and the cards are drawn anew under the alert. The card outlives
// its alert; after Load the File the tab shows the file's two rules.
TEST_F(RulesTab, ACardsAlertOutlivesTheCardsDrawnAnew) {
    // Swapped in before the tab opens, so that the guard puts up a real alert rather than taking a
    // scripted answer.
    prompts = std::make_shared<AlertPrompts>();
    openRules(threeRules());
    auto changed = onDisk();
    // Drops ~/One from the file, which leaves ~/Two and ~/Three there while the model still holds
    // three rules.
    changed["rules"].erase(0);
    makeFile(support, "settings.json", changed.dump(2));
    // The text as changed from outside. Finding it unaltered at the end proves that the removal
    // was not written over it.
    const std::string outside = settingsText();
    // The callback runs while the alert is up. It gives the engine the shorter list and refreshes
    // the model, so the card at index 2, whose removal is waiting, no longer has a rule behind it.
    AlertAnswers alerts({"Load the File"}, [this] {
        model->engine().update(SettingsFile::load(support + "/settings.json").settings);
        model->refresh();
    });
    QMetaObject::invokeMethod(card(2), "remove");
    settle();
    EXPECT_EQ(alerts.titles, std::vector<QString>{"settings.json changed on disk"});
    EXPECT_EQ(settingsText(), outside);
    ASSERT_EQ(model->settings().rules.size(), 2u);
    // Both rules of the file are still there: loading the file gives up the removal, and ~/Three,
    // whose card asked for it, stays.
    EXPECT_EQ(sentence(0), "If path matches ~/Two, never compress.");
    EXPECT_EQ(sentence(1), "If path matches ~/Three, never compress.");
    EXPECT_FALSE(find("ruleCard2"));
}

TEST_F(RulesTab, DragAndKeyboardReorderGiveTheSameFile) {
    // By mouse: card 3 dragged above card 1.
    openRules(threeRules());
    {
        QQuickItem* from = card(2);
        QQuickItem* to = card(0);
        const QPoint start = from->mapToScene(QPointF(from->width() / 2, from->height() / 2)).toPoint();
        // The drop point lies 4 pixels below the top edge of the first card, so that the dragged
        // card lands above it.
        const QPoint end = to->mapToScene(QPointF(to->width() / 2, 4)).toPoint();
        QTest::mousePress(view(), Qt::LeftButton, Qt::NoModifier, start);
        // The pointer travels in tenths of the way with events handled in between, so the view
        // sees a drag and not one jump. Step 10 lands exactly on the end point, where the button
        // is released.
        for (int step = 1; step <= 10; ++step) {
            QTest::mouseMove(view(), start + (end - start) * step / 10);
            QCoreApplication::processEvents();
        }
        QTest::mouseRelease(view(), Qt::LeftButton, Qt::NoModifier, end);
        settle();
    }
    // Kept as the result that the keyboard route has to match.
    const std::string dragged = settingsText();
    EXPECT_EQ(editing(), -1) << "a drag opens no editor";
    EXPECT_EQ(sentence(0), "If path matches ~/Three, never compress.");
    EXPECT_EQ(sentence(1), "If path matches ~/One, never compress.");
    EXPECT_EQ(sentence(2), "If path matches ~/Two, never compress.");
    EXPECT_EQ(findNamed(card(0), "cardNumber")->property("text").toString(), "1");

    // By keyboard: card 3 moved up twice.
    reopenRules(threeRules());
    item("ruleSlot2")->forceActiveFocus();
    QTest::keyClick(view(), Qt::Key_Up, Qt::AltModifier);
    settle();
    // The second key press goes to whichever item has the focus. If the focus stayed behind on
    // slot 2, that press would move ~/Two instead of ~/Three. The order runs One, Two, Three, then
    // One, Three, Two, then Three, One, Two.
    ASSERT_TRUE(item("ruleSlot1")->hasActiveFocus()) << "focus follows the moved card";
    QTest::keyClick(view(), Qt::Key_Up, Qt::AltModifier);
    settle();
    // Compared as parsed JSON, so layout does not count, but the order of the rules array does.
    EXPECT_EQ(nlohmann::json::parse(settingsText()), nlohmann::json::parse(dragged));
    // The top card moves no further up; down moves it back.
    QTest::keyClick(view(), Qt::Key_Up, Qt::AltModifier);
    settle();
    EXPECT_EQ(nlohmann::json::parse(settingsText()), nlohmann::json::parse(dragged));
    // The focus is still on the moved card at the top, so Down swaps ~/Three with ~/One and leaves
    // ~/Two last.
    QTest::keyClick(view(), Qt::Key_Down, Qt::AltModifier);
    settle();
    EXPECT_EQ(sentence(0), "If path matches ~/One, never compress.");
    EXPECT_EQ(sentence(1), "If path matches ~/Three, never compress.");
}

TEST_F(RulesTab, DoneStoresTheEditedRuleOrReportsAStaleOne) {
    openRules(threeRules());
    openEditor(1);
    EXPECT_EQ(editorText("editorHeading"), "Rule 2");
    // Done with no change: closes, writes nothing.
    const std::string file = settingsText();
    done();
    EXPECT_EQ(editing(), -1);
    EXPECT_EQ(settingsText(), file);

    // An edit stored.
    openEditor(1);
    const Settings before = model->settings();
    editorCall("typeGlob", {"~/Two/Logs"});
    done();
    expectSaved(before, [](Settings& s) { s.rules[1].glob = "~/Two/Logs"; });
    EXPECT_EQ(editing(), -1);

    // The rule replaced meanwhile: the edit is dropped with a notice.
    openEditor(1);
    editorCall("typeGlob", {"~/Elsewhere"});
    // Changes the stored rule behind the open editor, which still holds the rule it was opened on
    // plus the typed glob. Done has to notice the difference and leave ~/Replaced in place.
    ASSERT_TRUE(model->apply([](Settings& s) { s.rules[1] = SettingsRule::skip("~/Replaced"); }));
    const std::string replaced = settingsText();
    done();
    EXPECT_EQ(settingsText(), replaced);
    EXPECT_EQ(editing(), -1);
    // An assertion, because the next two lines read through the notice.
    ASSERT_TRUE(model->notice());
    EXPECT_EQ(model->notice()->title, "Not done");
    EXPECT_EQ(model->notice()->detail, "Not saved: the rule changed while you edited it");
}

// A rule the cleanup window made for a name that is not UTF-8 (the glob
// held as settings.json writes it): the editor reads back the very rule,
// finds nothing wrong with it, and Done writes nothing.
TEST_F(RulesTab, ARuleForANameThatIsNoTextEditsAsTheRuleItIs) {
    // None of these names is UTF-8: the bytes ff and fe never occur in it, and e9 would need two
    // continuation bytes after it, where "-" is not one.
    const std::vector<SettingsRule> rules{SettingsRule::skip("/h/.cache/\xff\xfeinv"),
                                          SettingsRule::skip("**/caf\xe9-1.0.deb")};
    for (const auto& rule : rules) {
        SCOPED_TRACE(*rule.glob);
        reopenRules({rule});
        openEditor(0);
        // The rule has gone into the editor's map and back; a byte lost or replaced on the way
        // would make the two unequal.
        EXPECT_EQ(SettingsWindow::ruleFrom(workingRule()), rule);
        EXPECT_TRUE(problems().isEmpty()) << problems().join("; ").toStdString();
        const std::string file = settingsText();
        done();
        EXPECT_EQ(settingsText(), file);
        EXPECT_EQ(model->settings().rules, std::vector<SettingsRule>{rule});
    }
}

// The editor's path field and the card show a glob as the cleanup window
// and the command line print it, never the stored marked form; an edit typed
// over that text is stored byte for byte, and a UTF-8 glob as typed.
TEST_F(RulesTab, AGlobShowsPrintedAndTheEditTypedOverItIsStoredAsItsBytes) {
    // The glob as bytes, the text shown for it, and the bytes stored once "/x" has been typed
    // after that text.
    struct Case {
        std::string glob;
        QString shown;
        std::string edited;
    };
    // A byte that is not UTF-8 is shown as \x and two hex digits, and a backslash is shown doubled
    // so that it cannot be taken for such an escape. Valid UTF-8 is shown as it is.
    const std::vector<Case> cases = {
        {"**/caf\xe9-1.0.deb", "**/caf\\xe9-1.0.deb", "**/caf\xe9-1.0.deb/x"},
        {"/h/.cache/\xff\xfeinv", "/h/.cache/\\xff\\xfeinv", "/h/.cache/\xff\xfeinv/x"},
        {"~/Caf\xc3\xa9/**", QString::fromUtf8("~/Caf\xc3\xa9/**"), "~/Caf\xc3\xa9/**/x"},
        {"**/a\\*b", "**/a\\\\*b", "**/a\\*b/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown.toStdString());
        reopenRules({SettingsRule::skip(c.glob)});
        EXPECT_EQ(sentence(0).toStdString(), ("If path matches " + c.shown + ", never compress.").toStdString());
        openEditor(0);
        const QString field = findNamed(findNamed(editor(), "condition:glob"), "conditionText")->property("text").toString();
        EXPECT_EQ(field.toStdString(), c.shown.toStdString());
        EXPECT_FALSE(field.contains(QChar(0)));
        // Typing hands back the printed text, so the escapes have to be undone: the four
        // characters \xe9 become one byte again, and the doubled backslash a single one.
        editorCall("typeGlob", {field + "/x"});
        EXPECT_TRUE(problems().isEmpty()) << problems().join("; ").toStdString();
        done();
        EXPECT_EQ(model->settings().rules, std::vector<SettingsRule>{SettingsRule::skip(c.edited)});
    }
}

// The editor over each rule of the sentence table: its rows, problems and
// the sentence of the card it edits; Done keeps the rule as it was.
TEST_F(RulesTab, EditorOpensOnEachKindOfRule) {
    // The whole table this time, including the rules that validCases leaves out.
    const auto cases = ruleSentenceCases();
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const SettingsRule rule = c.rule();
        // Decides the route: a valid rule is stored and opened, while a refused one is loaded into
        // an editor opened on a plain compress rule.
        const bool valid = SettingsChecks::ruleProblems(rule).empty();
        // A rule the settings check refuses cannot be stored: the editor
        // gets it as its working copy instead.
        reopenRules({valid ? rule : compress()});
        if (valid) {
            EXPECT_EQ(sentence(0).toStdString(), c.text);
        }
        openEditor(0);
        if (!valid) editorCall("load", {SettingsWindow::ruleMap(rule)});
        std::vector<std::string> shownProblems;
        for (const auto& p : problems()) shownProblems.push_back(p.toStdString());
        // Same texts in the same order as the settings check gives, so the editor and the check
        // cannot drift apart unnoticed.
        EXPECT_EQ(shownProblems, SettingsChecks::ruleProblems(rule));
        EXPECT_EQ(findNamed(editor(), "doneButton")->isEnabled(), shownProblems.empty());
        EXPECT_EQ(allNamed(editor(), "problem").size(), shownProblems.size());
        EXPECT_EQ(SettingsWindow::ruleFrom(workingRule()), rule);
        // A condition or override has a visible row exactly when its optional field holds a value.
        EXPECT_EQ(editorShows("condition:glob"), rule.glob.has_value());
        EXPECT_EQ(editorShows("condition:ext"), rule.extensions.has_value());
        EXPECT_EQ(editorShows("condition:minSize"), rule.minSizeKiB.has_value());
        EXPECT_EQ(editorShows("condition:maxSize"), rule.maxSizeKiB.has_value());
        EXPECT_EQ(editorShows("override:cooldown"), rule.cooldownHours.has_value());
        EXPECT_EQ(editorShows("override:minAge"), rule.minAgeDays.has_value());
        EXPECT_EQ(editorShows("override:saving"), rule.ratioThreshold.has_value());
        // Refused rules stop here, since their Done button is disabled and done() would fail on
        // it.
        if (valid) {
            ASSERT_TRUE(shownProblems.empty());
            const std::string file = settingsText();
            done();
            EXPECT_EQ(settingsText(), file);
            EXPECT_EQ(sentence(0).toStdString(), c.text);
        }
    }
}

TEST_F(RulesTab, EditorRowsAndCaptions) {
    auto rule = compress();
    rule.glob = "**/Logs/**";
    rule.extensions = std::vector<std::string>{".iso", ".img"};
    // Kept as the share of the size that may remain, but edited as a saving in percent: (1 - 0.8)
    // * 100 gives the 20 expected below.
    rule.ratioThreshold = 0.8;
    openRules({rule, compress()});
    openEditor(0);
    EXPECT_EQ(findNamed(editor(), "conditionLabel0")->property("text").toString(), "If");
    EXPECT_EQ(findNamed(editor(), "conditionLabel1")->property("text").toString(), "and");
    EXPECT_EQ(findNamed(findNamed(editor(), "condition:ext"), "conditionText")->property("text").toString(), ".iso .img");
    EXPECT_EQ(editorText("addConditionLabel"), "and");
    // The caption names the conditions still to be had. Path and extensions are in use, so the two
    // sizes are left; the overrides' caption works the same way.
    EXPECT_EQ(editorText("addConditionCaption"), "size from, size to");
    EXPECT_TRUE(findNamed(editor(), "actionCompress")->property("highlighted").toBool());
    EXPECT_EQ(findNamed(findNamed(editor(), "override:saving"), "stepperField")->property("text").toString(), "20");
    EXPECT_EQ(findNamed(findNamed(editor(), "override:saving"), "overrideAfter")->property("text").toString(),
              "minimum saving");
    EXPECT_EQ(editorText("addOverrideCaption"), "cooldown, minimum age");

    // Dismissed, then another card's editor opens on a new rule, empty.
    tab()->setProperty("editing", -1);
    settle();
    EXPECT_EQ(editing(), -1);
    // Nothing of the first rule may linger: no condition row is shown, the label is "If" again
    // because the next condition would be the first, and all three overrides are on offer.
    openEditor(1);
    EXPECT_EQ(editorText("editorHeading"), "Rule 2");
    EXPECT_FALSE(editorShows("conditionLabel0"));
    EXPECT_EQ(editorText("addConditionLabel"), "If");
    EXPECT_EQ(editorText("addConditionCaption"), "empty matches every file");
    EXPECT_EQ(editorText("addOverrideCaption"), "cooldown, minimum age, minimum saving");
}

// Each input of the editor, from a new compress rule: the rule it makes,
// the problems it lists, and whether Done is open.
TEST_F(RulesTab, EditorInputsMakeTheRuleAndItsProblems) {
    // act works the editor, rule turns a plain compress rule into the expected one, and problems
    // holds the expected messages in order. An empty rule function means that the input leaves the
    // rule as it was.
    struct Case {
        const char* name;
        std::function<void(RulesTab&)> act;
        std::function<void(SettingsRule&)> rule;
        std::vector<std::string> problems;
    };
    // The row has to be added before its field can be typed into. The slashes in the name lead
    // from the editor to the row to the field.
    const auto glob = [](RulesTab& t, const char* text) {
        t.editorCall("addCondition", {"glob"});
        t.type("ruleEditor/condition:glob/conditionText", text);
    };
    // An empty text leaves that bound unset, as the case of the negative size uses it for the
    // upper one.
    const auto sizes = [](RulesTab& t, const char* from, const char* to) {
        t.editorCall("addCondition", {"minSize"});
        t.editorCall("addCondition", {"maxSize"});
        t.type("ruleEditor/condition:minSize/sizeField", from);
        t.type("ruleEditor/condition:maxSize/sizeField", to);
    };
    const std::vector<Case> cases{
        {"a trimmed path that can never match", [&](RulesTab& t) { glob(t, "  build/ "); },
         [](SettingsRule& r) { r.glob = "build/"; },
         {"Glob: glob \"build/\" has a \"/\" but does not start with \"/\", \"~/\" or \"**/\", so it can never match"}},
        {"a path that matches", [&](RulesTab& t) { glob(t, "\t**/Logs/** "); },
         [](SettingsRule& r) { r.glob = "**/Logs/**"; }, {}},
        {"extensions as typed", [](RulesTab& t) {
             // Split at commas and spaces with empty pieces dropped; the dot and the capitals of
             // .DMG stay as typed.
             t.editorCall("addCondition", {"ext"});
             t.type("ruleEditor/condition:ext/conditionText", ", .vmdk,,  .DMG ");
         },
         [](SettingsRule& r) { r.extensions = std::vector<std::string>{".vmdk", ".DMG"}; }, {}},
        {"only separators", [](RulesTab& t) {
             // No piece is left, so the extensions stay unset rather than becoming an empty list.
             t.editorCall("addCondition", {"ext"});
             t.type("ruleEditor/condition:ext/conditionText", " , ,");
         },
         [](SettingsRule&) {}, {}},
        {"sizes the wrong way round", [&](RulesTab& t) { sizes(t, "2,048", "1024"); },
         [](SettingsRule& r) {
             // The comma in "2,048" only groups digits, so the lower bound reads as 2048 and
             // exceeds the upper one.
             r.minSizeKiB = 2048;
             r.maxSizeKiB = 1024;
         },
         {"MinSizeKiB must not exceed maxSizeKiB"}},
        {"a negative size", [&](RulesTab& t) { sizes(t, "-5", ""); }, [](SettingsRule& r) { r.minSizeKiB = -5; },
         {"Sizes must be 0 or more"}},
        {"a size row left empty", [](RulesTab& t) { t.editorCall("addCondition", {"minSize"}); },
         [](SettingsRule&) {}, {}},
        {"size from changed to size to", [](RulesTab& t) {
             // Changing the kind of a row does not carry its value over: the 64 is gone and
             // neither bound is set.
             t.editorCall("addCondition", {"minSize"});
             t.type("ruleEditor/condition:minSize/sizeField", "64");
             t.editorCall("changeCondition", {"minSize", "maxSize"});
         },
         [](SettingsRule&) {}, {}},
        {"a new saving override starts at the General value", [](RulesTab& t) { t.editorCall("addOverride", {"saving"}); },
         [](SettingsRule& r) { r.ratioThreshold = 0.85; }, {}},
        {"stepping the saving", [](RulesTab& t) {
             // One step up takes the saving from 15 to 16 percent, so the threshold goes down,
             // from 0.85 to 0.84.
             t.editorCall("addOverride", {"saving"});
             t.click("ruleEditor/override:saving/stepperUp");
         },
         [](SettingsRule& r) { r.ratioThreshold = 0.84; }, {}},
        {"a saving of 100 percent", [](RulesTab& t) {
             // 1 - 100 / 100 gives a threshold of 0, just outside the permitted range, so Done
             // stays disabled.
             t.editorCall("addOverride", {"saving"});
             t.type("ruleEditor/override:saving/stepperField", "100");
         },
         [](SettingsRule& r) { r.ratioThreshold = 0; }, {"RatioThreshold must be above 0 and at most 1"}},
        {"a saving of 0 percent", [](RulesTab& t) {
             // The other end: a threshold of 1 is still permitted.
             t.editorCall("addOverride", {"saving"});
             t.type("ruleEditor/override:saving/stepperField", "0");
         },
         [](SettingsRule& r) { r.ratioThreshold = 1; }, {}},
        {"never compress drops the overrides", [](RulesTab& t) {
             // Skip clears the overrides for good; going back to compress does not bring them
             // back.
             t.editorCall("addOverride", {"cooldown"});
             t.editorCall("addOverride", {"minAge"});
             t.click("ruleEditor/actionSkip");
             t.click("ruleEditor/actionCompress");
         },
         [](SettingsRule&) {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh rule and a newly opened editor, so no row from the case before
        // can leak in.
        reopenRules({compress()});
        openEditor(0);
        c.act(*this);
        SettingsRule expected = compress();
        c.rule(expected);
        EXPECT_EQ(SettingsWindow::ruleFrom(workingRule()), expected);
        std::vector<std::string> listed;
        for (const auto& p : problems()) listed.push_back(p.toStdString());
        EXPECT_EQ(listed, c.problems);
        EXPECT_EQ(findNamed(editor(), "doneButton")->isEnabled(), c.problems.empty());
        // With problems listed, Done cannot be pressed and the case ends here. Otherwise the
        // stored rule has to equal the working copy just checked.
        if (c.problems.empty()) {
            const Settings before = model->settings();
            done();
            expectSaved(before, [&](Settings& s) { s.rules[0] = expected; });
            EXPECT_EQ(editing(), -1);
        }
    }
}

TEST_F(RulesTab, SavingShownToOneDecimal) {
    auto rule = compress();
    rule.ratioThreshold = 0.333;
    openRules({rule});
    openEditor(0);
    // (1 - 0.333) * 100 is 66.7, which whole percents would have turned into 67.
    EXPECT_EQ(findNamed(findNamed(editor(), "override:saving"), "stepperField")->property("text").toString(), "66.7");
    EXPECT_FALSE(editorShows("override:cooldown"));
}

}  // namespace
}  // namespace tarnwick::test
