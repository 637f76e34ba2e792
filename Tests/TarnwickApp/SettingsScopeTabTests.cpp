/*
 * Checks the folder lists of the settings window: the watched folders on the Scope tab, the source
 * folders on the Duplicates tab, and the panels that choose folders or files. Rows are found by an
 * object name made of a prefix and the stored path, so two spellings of one folder are two rows.
 * Tests set the lists, act by clicks or by direct calls on the window, and compare the result with
 * the model's settings. Some expectations are computed at run time, because default folders,
 * built-in paths and mounted disks depend on the machine.
 */
#include "SettingsViewFixture.hpp"

#include <functional>
#include <map>

#include <QTest>

#include "Foundation/PathText.hpp"
#include "Settings/DefaultScope.hpp"
#include "Settings/PathPolicy.hpp"

namespace tarnwick::test {
namespace {

class ScopeTab : public SettingsView {
protected:
    // Reads the names in the order of the list's child items. Children without the "root:" prefix
    // are passed over, as they are no folder rows.
    QStringList rootNames() {
        QStringList out;
        for (QQuickItem* row : item("rootList")->childItems())
            if (row->objectName().startsWith("root:")) out << findNamed(row, "rootName")->property("text").toString();
        return out;
    }
};

TEST_F(ScopeTab, RowsNameTheFoldersAndTagTheDefaults) {
    const std::string documents = home / "Documents";
    // Documents is listed twice, with and without a slash at the end. Both rows are called
    // "Documents", but each has its own object name.
    open("scope", [&](Settings& s) { s.include = {home.path(), documents, documents + "/", "/srv/data"}; });
    settle();
    EXPECT_EQ(rootNames(), (QStringList{"Home", "Documents", "Documents", "data"}));
    auto row = [this](const std::string& path) { return item("root:" + QString::fromStdString(path)); };
    EXPECT_EQ(findNamed(row(home.path()), "rootPath")->property("text").toString(), "~");
    EXPECT_EQ(findNamed(row(documents), "rootPath")->property("text").toString(), "~/Documents");
    EXPECT_EQ(findNamed(row("/srv/data"), "rootPath")->property("text").toString(), "/srv/data");
    // Only the exact strings of the default roots carry the tag.
    const auto defaults = DefaultScope::roots();
    for (const std::string& path : {home.path(), documents, documents + "/", std::string("/srv/data")}) {
        SCOPED_TRACE(path);
        // Computed rather than fixed, since the default roots depend on the machine. The
        // comparison is by string, so the spelling with the slash at the end must go untagged even
        // if the folder itself is a default.
        const bool isDefault = std::find(defaults.begin(), defaults.end(), path) != defaults.end();
        EXPECT_EQ(findNamed(row(path), "rootDefault")->isVisible(), isDefault);
    }
    EXPECT_FALSE(findNamed(row(documents + "/"), "rootDefault")->isVisible());
}

// A folder whose name is no UTF-8, watched or kept as a source, shows as the
// cleanup window and the command line print it, never the stored marked
// form; removing its row removes it.
TEST_F(ScopeTab, AFolderNamedInNoTextShowsItsPrintedName) {
    // The byte e9 followed by a space is not UTF-8, and the backslash must be printed doubled to
    // tell it from an escape. One name thus covers both rules of the printed form.
    const std::string name = "caf\xe9 \\ 1";
    const std::string folder = home / name;
    const std::string printed = "caf\\xe9 \\\\ 1";
    struct Case {
        const char* tab;
        std::string stored;  // as the setting holds it
        // The keys compare as pointers and not as text, so this map is good for walking through
        // but not for looking up a name.
        std::map<const char*, std::string> texts;
        Edit given;
        std::function<bool()> remove;
        std::function<bool()> removed;
    };
    // The two settings hold their paths differently: include has the absolute path, so its tip is
    // absolute too, while a source folder is stored and shown with "~/".
    const std::vector<Case> cases{
        {"scope", folder, {{"rootName", printed}, {"rootPath", "~/" + printed}, {"pathTip", PathText::printable(folder)}},
         [&](Settings& s) { s.include = {home.path(), folder}; },
         [&] { return window->removeRoot(QString::fromStdString(PathText::encoded(folder))); },
         [&] { return model->settings().include == std::vector<std::string>{home.path()}; }},
        {"duplicates", "~/" + name, {{"sourcePath", "~/" + printed}, {"pathTip", "~/" + printed}},
         [&](Settings& s) { s.dedupSourceFolders = {"~/" + name}; },
         [&] { return window->removeSourceFolder(QString::fromStdString(PathText::encoded("~/" + name))); },
         [&] { return model->settings().dedupSourceFolders.empty(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tab);
        reopen(c.tab, c.given);
        settle();
        const QString prefix = std::string(c.tab) == "scope" ? "root:" : "source:";
        // The row's object name carries the encoded path, because a QString cannot hold the raw
        // byte. Removal takes the same encoded form.
        QQuickItem* row = item(prefix + QString::fromStdString(PathText::encoded(c.stored)));
        ASSERT_TRUE(row);
        for (const auto& [textName, text] : c.texts) {
            SCOPED_TRACE(textName);
            // Looked up as a plain QObject, so that one call serves the text items and the tip
            // alike.
            QObject* shown = row->findChild<QObject*>(textName);
            ASSERT_TRUE(shown);
            EXPECT_EQ(shown->property("text").toString().toStdString(), text);
        }
        ASSERT_TRUE(c.remove());
        EXPECT_TRUE(c.removed());
    }
}

// A folder with a 255-character name stays on its card, on the Scope tab and
// among the Duplicates tab's source folders: its texts are cut in the
// middle, and the whole path shows while the pointer is over the row.
TEST_F(ScopeTab, ALongFolderNameStaysOnItsCard) {
    // 1 + 254 = 255 bytes, the longest name that Linux file systems such as btrfs allow for one
    // folder.
    const std::string name = "A" + std::string(254, 'a');
    const std::string folder = home / name;
    struct Case {
        const char* tab;
        QString row;
        std::vector<const char*> texts;
        Edit given;
        std::string tip;  // the path as the setting holds it
    };
    const std::vector<Case> cases{
        {"scope", "root:" + QString::fromStdString(folder), {"rootName", "rootPath"},
         [&](Settings& s) { s.include = {home.path(), folder}; }, folder},
        {"duplicates", QString::fromStdString("source:~/" + name), {"sourcePath"},
         [&](Settings& s) { s.dedupSourceFolders = {"~/" + name}; }, "~/" + name},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tab);
        reopen(c.tab, c.given);
        settle();
        QQuickItem* row = item(c.row);
        ASSERT_TRUE(row);
        for (const char* textName : c.texts) {
            SCOPED_TRACE(textName);
            QQuickItem* text = findNamed(row, textName);
            ASSERT_TRUE(text);
            // Brings the text's rectangle into the row's coordinates, so that its edges can be
            // compared with 0 and the row's width however deeply the text is nested.
            const QRectF shape = text->mapRectToItem(row, QRectF(0, 0, text->width(), text->height()));
            EXPECT_GE(shape.left(), 0);
            EXPECT_LE(shape.right(), row->width());
            // Without this the test could pass on a row wide enough for the whole name, where
            // nothing is cut.
            EXPECT_TRUE(text->property("truncated").toBool());
            EXPECT_EQ(text->property("elide").toInt(), int(Qt::ElideMiddle));
        }
        auto* tip = row->findChild<QObject*>("pathTip");
        ASSERT_TRUE(tip);
        EXPECT_FALSE(tip->property("visible").toBool());
        QTest::mouseMove(view(), row->mapToScene(QPointF(row->width() / 2, row->height() / 2)).toPoint());
        settle();
        // Waits for the tip, since it need not appear in the same moment as the pointer.
        EXPECT_TRUE(spinUntil([&] { return tip->property("visible").toBool(); }));
        EXPECT_EQ(tip->property("text").toString().toStdString(), c.tip);
        // Takes the pointer off the row again, so that the next case starts with its tip hidden.
        QTest::mouseMove(view(), QPoint(1, 1));
        settle();
    }
}

TEST_F(ScopeTab, RemoveNeedsASelectionAndASecondFolder) {
    const std::string documents = home / "Documents";
    // An empty select means that no row is clicked.
    struct Case {
        const char* name;
        std::vector<std::string> include;
        std::string select;
        bool canRemove;
    };
    // The last case is the one to keep in mind: a selection alone is not enough, because the list
    // of watched folders may not become empty.
    const std::vector<Case> cases{
        {"nothing selected", {home.path(), documents}, "", false},
        {"one of two selected", {home.path(), documents}, documents, true},
        {"the only folder selected", {home.path()}, home.path(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reopen("scope", [&](Settings& s) { s.include = c.include; });
        if (!c.select.empty()) click("root:" + QString::fromStdString(c.select));
        settle();
        EXPECT_EQ(item("rootBar/removeButton")->isEnabled(), c.canRemove);
        EXPECT_DOUBLE_EQ(item("rootBar/removeButton")->opacity(), c.canRemove ? 1.0 : 0.35);
        EXPECT_EQ(item("rootBar/removeButton")->property("tip").toString(),
                  c.canRemove ? "Remove the selected row" : "Select a row to remove it");
    }
}

TEST_F(ScopeTab, EachChangeIsOneEdit) {
    const std::string documents = home / "Documents";
    const std::string music = home / "Music";
    const Edit given = [&](Settings& s) { s.include = {home.path(), documents, music}; };
    // Each entry has a name, the settings to start from, the action and the edit it should amount
    // to; nullptr stands for no change at all.
    runChanges("scope", {
        {"remove the selected folder", given,
         [&] {
             click("root:" + QString::fromStdString(documents));
             click("rootBar/removeButton");
         },
         [&](Settings& s) { s.include = {home.path(), music}; }},
        {"a chosen folder is appended", given,
         [&] { window->addRootUrl(QUrl::fromLocalFile(QString::fromStdString(home / "Pictures"))); },
         [&](Settings& s) { s.include = {home.path(), documents, music, home / "Pictures"}; }},
        {"a folder already watched is not added twice", given,
         [&] { window->addRootUrl(QUrl::fromLocalFile(QString::fromStdString(music))); }, nullptr},
    });
}

TEST_F(ScopeTab, ResetToDefaultsClearsTheSelection) {
    const std::string documents = home / "Documents";
    open("scope", [&](Settings& s) { s.include = {documents, "/srv/data"}; });
    click("root:/srv/data");
    // Makes sure that there is a selection to clear; otherwise the empty string expected after the
    // reset would prove nothing.
    EXPECT_EQ(tab()->property("selectedRoot").toString(), "/srv/data");
    const Settings before = model->settings();
    click("resetRoots");
    settle();
    EXPECT_EQ(tab()->property("selectedRoot").toString(), "");
    const auto defaults = DefaultScope::roots();
    // Where the machine yields no default roots, the reset must leave the settings alone instead
    // of storing an empty list.
    if (defaults.empty()) EXPECT_EQ(json(model->settings()), json(before));
    else expectSaved(before, [&](Settings& s) { s.include = defaults; });
}

TEST_F(ScopeTab, BuiltInListShowsSixThenAll) {
    open("scope");
    settle();
    const auto builtIn = PathPolicy({}, 0, RuleSet(Settings())).presentBuiltIn();
    // Six entries are shown at first, so seven is the fewest with which the "more" line has
    // anything to count.
    ASSERT_GE(builtIn.size(), 7u) << "the safety list is longer than one screen";
    EXPECT_EQ(text("builtIn:0"), "\u25A3 " + window->abbreviated(QString::fromStdString(builtIn.front())));
    EXPECT_EQ(allNamed(item("builtInList"), "builtIn:0").size(), 1u);
    EXPECT_TRUE(shown("builtIn:5"));
    EXPECT_FALSE(find("builtIn:6"));
    // With 9 entries, for example, this reads "and 3 more" followed by the ellipsis.
    EXPECT_EQ(text("builtInMore"), QString("and %1 more\u2026").arg(builtIn.size() - 6));
    click("builtInMore");
    settle();
    // The last index is enough to show that the list has been opened out to its end.
    EXPECT_TRUE(shown(QString("builtIn:%1").arg(builtIn.size() - 1)));
    EXPECT_FALSE(shown("builtInMore"));
    EXPECT_EQ(item("builtInSection/sectionBadge")->property("text").toString(), "Built in");
}

TEST_F(ScopeTab, DiskMenuTitles) {
    open("scope");
    // The extra QVariant makes the list one argument; without it the list could be taken for the
    // argument list itself.
    EXPECT_EQ(call("tab", "diskTitles", {QVariant(QVariantList{})}).toStringList(), QStringList{"No other btrfs disk is mounted"});
    const QVariantList volumes{QVariantMap{{"name", "Data"}, {"path", "/mnt/data"}},
                               QVariantMap{{"name", "Media"}, {"path", "/srv/media"}}};
    EXPECT_EQ(call("tab", "diskTitles", {QVariant(volumes)}).toStringList(), (QStringList{"Data  (/mnt/data)", "Media  (/srv/media)"}));
    // Volumes already watched are not offered.
    for (const QVariant& volume : window->addableVolumes()) {
        const std::string path = volume.toMap()["path"].toString().toStdString();
        EXPECT_EQ(std::count(model->settings().include.begin(), model->settings().include.end(), path), 0);
    }
}

// Each button that chooses folders or files opens one modal panel above the
// settings window, starting at the real home, and stores what was chosen.
TEST_F(ScopeTab, ChooserButtonsOpenAPanelAboveTheWindow) {
    const std::string documents = home / "Documents";
    const std::string pictures = home / "Pictures";
    const std::string music = home / "Music";
    // Both lists are set, so that either tab starts from the same known state.
    const Edit given = [&](Settings& s) {
        s.include = {documents};
        s.dedupSourceFolders = {};
    };
    struct Case {
        const char* tab;
        const char* button;
        OpenPanel panel;
        Edit expected;
    };
    const std::string realHome = DefaultScope::realHome();
    // The parent is left null here and filled in inside the loop, because the window to compare
    // with is the one that the case has just opened.
    const std::vector<Case> cases{
        {"scope", "rootBar/addButton", {OpenPanel::Pick::folders, true, "Add", "Add", realHome, nullptr},
         [&](Settings& s) { s.include = {documents, pictures, music}; }},
        {"duplicates", "sourceBar/addButton",
         {OpenPanel::Pick::folders, false, "Add Source Folder", "Add Source Folder", realHome, nullptr},
         [&](Settings& s) { s.dedupSourceFolders = {"~/Pictures"}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tab);
        reopen(c.tab, given);
        settle();
        prompts->panels.clear();
        // Two folders are on offer in both cases. The Scope panel allows several and both are
        // stored; the Duplicates panel allows one, so only Pictures is, written as "~/Pictures".
        prompts->folders = {pictures, music};
        const Settings before = model->settings();
        click(c.button);
        ASSERT_EQ(prompts->panels.size(), 1u);
        OpenPanel expected = c.panel;
        expected.parent = view();
        EXPECT_EQ(prompts->panels[0], expected);
        expectSaved(before, c.expected);
    }
    // Decompress chooses files and folders, several at once, with the
    // settings window closed first.
    reopen("advanced", given);
    settle();
    prompts->panels.clear();
    prompts->decompressChoice = {};
    // Starts as true, so the check at the end also fails if the hook is never called.
    bool shownWhileChoosing = true;
    // Looks at the window at the very moment of choosing; after the click it would be too late to
    // tell which came first.
    prompts->whileChoosing = [&] { shownWhileChoosing = view()->isVisible(); };
    click("decompress");
    ASSERT_EQ(prompts->panels.size(), 1u);
    // No parent is expected here, as the settings window is already closed when this panel opens.
    EXPECT_EQ(prompts->panels[0],
              (OpenPanel{OpenPanel::Pick::filesAndFolders, true, "Choose the files or folders to restore to plain data.",
                         "Decompress", realHome, nullptr}));
    EXPECT_FALSE(shownWhileChoosing);
}

}  // namespace
}  // namespace tarnwick::test
