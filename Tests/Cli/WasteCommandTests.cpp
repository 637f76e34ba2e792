/*
 * Runs the built tool's waste command as a child process on homes made of temporary folders, then
 * compares its printed lines, exit status and the resulting files with what du and the file system
 * say. The usual path is a scan, which prints a report and stores it, followed by a second run
 * with --trash that looks its arguments up in that stored report, so the scan has to come first.
 * Settings and environment variables carry the setup to the child, and ScopedEnv keeps a changed
 * variable to one scope. The age of files and folders matters throughout, so each test sets times
 * only after the contents are in place.
 */
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <filesystem>
#include <functional>
#include <sstream>

#include "CliFixture.hpp"
#include "Foundation/ByteCountFormatter.hpp"
#include "Foundation/PathText.hpp"
#include "Platform/Trash.hpp"
#include "Support/DiskUsage.hpp"
#include "Support/NestedWasteHome.hpp"
#include "Support/SubvolumeTree.hpp"
#include "Waste/BundledWasteCatalog.hpp"
#include "Platform/FileTimes.hpp"

namespace tarnwick::test {
namespace waste_command_tests {

// A watched folder with an old JavaScript project whose module is also
// linked into the pnpm store, an old pip cache that only the targeted walk
// reaches, and names that are no text: a Latin-1 installer, a cache folder
// of bytes that are no UTF-8 and one with a line break in its name.
class WasteCommand : public CliTest {
protected:
    // These members are only path strings; SetUp makes the folders and files behind them.
    std::string watched = home / "watched";
    std::string modules = home / "watched/app/node_modules";
    std::string pip = home / ".cache/pip";
    std::string downloads = home / "Downloads";
    // A hex escape in a string literal takes in each hex digit that follows it, so the character
    // after it matters: here the hyphen ends \xe9, and in the next name the letter i ends \xfe.
    std::string latin = home / "Downloads/caf\xe9-1.0_amd64.deb";
    std::string unreadable = home / ".cache/\xff\xfeinv";
    std::string splitting = home / ".cache/line\nbreak";
    std::string store = home / ".local/share/pnpm/store";

    // Puts the access and modification times back by whole days: the default 40 gives 40 * 86400 =
    // 3456000 seconds before now, which the report then prints as "40 d ago". A failed ASSERT
    // leaves only this helper, not the test that called it.
    static void old(const std::string& path, std::int64_t days = 40) {
        const std::int64_t then = static_cast<std::int64_t>(std::time(nullptr)) - days * 86400;
        ASSERT_EQ(sys::setModifiedAndAccessed(path, {then, 0}, {then, 0}), 0) << path;
    }

    void SetUp() override {
        CliTest::SetUp();
        // mkdir makes one level at a time, so each parent stands in the list before its children.
        for (const auto& folder : {watched, watched + "/app", modules, home / ".cache", pip, downloads, unreadable,
                                   splitting, home / ".local", home / ".local/share", home / ".local/share/pnpm", store,
                                   store + "/v3"})
            ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
        makeFile(watched + "/app", "package.json", "{}");
        const std::string module = makeFile(modules, "index.js", std::string(20000, 'j'));
        // The time belongs to the inode, so the hard link made next is just as old without a call
        // of its own.
        old(module);
        ASSERT_EQ(::link(module.c_str(), (store + "/v3/index.js-linked").c_str()), 0);
        old(makeFile(pip, "wheel.whl", std::string(30000, 'w')));
        old(makeFile(downloads, "caf\xe9-1.0_amd64.deb", std::string(60000, 'l')), 200);
        old(makeFile(unreadable, "blob", std::string(12000, 'u')));
        old(makeFile(splitting, "blob", std::string(9000, 's')));
        // The folders come last because making a file or a link in a folder gives that folder a
        // new modification time. Ageing them earlier would be undone by the entries added above.
        for (const auto& folder : {modules, pip, downloads, unreadable, splitting, store + "/v3", store})
            old(folder);
        // The raw string pieces close around the path, giving {"version": 7, "include":
        // ["<watched>"]}.
        writeSettings(R"({"version": 7, "include": [")" + watched + R"("]})");
    }
};

// Follows one report from scan to move with two items of different kinds, one that may go to the
// Trash and one that has a cleanup command of its own, and then checks that the moved one is no
// longer reported.
TEST_F(WasteCommand, MeasuresPrintsAndMovesAChosenItemToTheTrash) {
    auto scanned = ToolProcess::run({"waste", "--targeted", "--top", "3"});
    ASSERT_EQ(scanned.status, 0) << scanned.err;
    // A search backwards from position 0 can match only at the start, so this asks whether the
    // output begins with the text.
    EXPECT_EQ(scanned.out.rfind("waste report: scan 20", 0), 0u) << scanned.out;
    EXPECT_NE(scanned.out.find("\ndev-build-output: "), std::string::npos) << scanned.out;
    EXPECT_NE(scanned.out.find("  " + modules + "  [node-modules, medium, newest change 40 d ago]\n"), std::string::npos)
        << scanned.out;
    EXPECT_NE(scanned.out.find("  " + pip + "  [pip-cache, low, newest change 40 d ago]  use: pip cache purge\n"),
              std::string::npos)
        << scanned.out;

    // The tool's own place stays; the project's modules go.
    auto moved = ToolProcess::run({"waste", "--trash", modules, pip});
    // Status 1 although one item did move: a single skipped item is enough. The reason for the
    // skip is part of the normal output, hence the empty error text.
    EXPECT_EQ(moved.status, 1) << moved.err;
    EXPECT_TRUE(moved.err.empty()) << moved.err;
    EXPECT_NE(moved.out.find("skipped " + pip + ": it is removed with its own tool\n"), std::string::npos) << moved.out;
    EXPECT_NE(moved.out.find("Moved 1 item to the Trash ("), std::string::npos) << moved.out;
    EXPECT_FALSE(entryExists(modules));
    // A Trash folder has two halves: the item itself lies below files, and a .trashinfo of the
    // same name below info records where it came from.
    EXPECT_TRUE(exists(home / ".local/share/Trash/files/node_modules/index.js"));
    EXPECT_TRUE(exists(home / ".local/share/Trash/info/node_modules.trashinfo"));

    // Zero is an accepted value for --top, unlike the -1 that RefusesAWrongCommandLine tries.
    auto again = ToolProcess::run({"waste", "--top", "0"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out.find(modules), std::string::npos) << again.out;
}

// A program without its catalog (copied away from share/tarnwick, or a wrong
// resource folder) says so and fails; the report it stored before stays.
TEST_F(WasteCommand, AMissingCatalogIsAnErrorAndLeavesTheStoredReport) {
    // This report has to succeed first: it is the stored one that the move at the end depends on.
    auto scanned = ToolProcess::run({"waste", "--top", "3"});
    ASSERT_EQ(scanned.status, 0) << scanned.err;
    ASSERT_NE(scanned.out.find("  " + modules + "  [node-modules,"), std::string::npos) << scanned.out;

    const std::string nowhere = home / "nowhere";
    {
        // The variable is changed only inside this block, so the move after it runs with the usual
        // resource folder again. The folder named here is never made.
        ScopedEnv resources{BundledWasteCatalog::resourceDirectoryVariable, nowhere};
        // The first element spells out its type because a list of bare braces gives the loop
        // nothing to deduce the element type from.
        for (const auto& args : {std::vector<std::string>{"waste"}, {"waste", "--targeted"}}) {
            auto missing = ToolProcess::run(args);
            EXPECT_EQ(missing.status, 1) << missing.out;
            EXPECT_EQ(missing.err, "tarnwick waste: waste-catalog.json is missing from " + nowhere +
                                       " (TARNWICK_RESOURCE_DIR names the folder that holds it)\n");
            EXPECT_TRUE(missing.out.empty()) << missing.out;
        }
    }
    // No scan has succeeded since the first one, so this move can find the modules only if neither
    // failing run replaced or emptied the stored report.
    auto moved = ToolProcess::run({"waste", "--trash", modules});
    EXPECT_EQ(moved.status, 0) << moved.err << moved.out;
    EXPECT_FALSE(entryExists(modules));
}

// A home reached through a link: an item named as the shell spells ~/…
// there is the stored suggestion at its real path.
TEST_F(WasteCommand, AnItemNamedThroughALinkedHomeIsTheStoredSuggestion) {
    // Declared before the ScopedEnv below and therefore destroyed after it: HOME stops naming the
    // link before the folder that holds the link goes away.
    TempDir above;
    const std::string linked = above / "home";
    ASSERT_EQ(::symlink(home.path().c_str(), linked.c_str()), 0);
    ScopedEnv homeThroughLink{"HOME", linked};
    auto scanned = ToolProcess::run({"waste", "--top", "100"});
    ASSERT_EQ(scanned.status, 0) << scanned.err;
    // The report names the modules by their real path even though HOME names the link; the move
    // below then uses the linked spelling, so the two strings differ and only resolving the link
    // makes them meet.
    ASSERT_NE(scanned.out.find("  " + modules + "  ["), std::string::npos) << scanned.out;
    auto moved = ToolProcess::run({"waste", "--trash", linked + "/watched/app/node_modules"});
    EXPECT_EQ(moved.status, 0) << moved.out << moved.err;
    EXPECT_TRUE(moved.err.empty()) << moved.err;
    EXPECT_NE(moved.out.find("Moved 1 item to the Trash ("), std::string::npos) << moved.out;
    EXPECT_FALSE(entryExists(modules));
}

// The path a report line prints, as the file system has it: the escapes of
// control characters and of bytes that are not UTF-8 undone.
std::string unprinted(const std::string& printed) {
    // Walks the text once and uses up each escape as a whole. In caf\xe9-1.0 the backslash is at
    // index 3, the digits "e9" at 5 and 6 become the one byte 0xe9, and the loop goes on at the
    // hyphen. A backslash that starts no known escape, or ends the text, is kept as it is.
    std::string out;
    for (std::size_t i = 0; i < printed.size(); ++i) {
        if (printed[i] != '\\' || i + 1 == printed.size()) {
            out += printed[i];
        } else if (printed[i + 1] == '\\') {
            // Both backslashes are used up here, so a printed \\xe9 gives a backslash followed by
            // the plain letters xe9 and is not taken for the byte 0xe9.
            out += '\\';
            ++i;
        } else if (printed[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else if (printed[i + 1] == 't') {
            out += '\t';
            ++i;
        } else if (printed[i + 1] == 'x' && i + 3 < printed.size()) {
            // The condition above makes sure that two characters follow the x. They must be hex
            // digits, since stoi throws when it finds no number.
            out += static_cast<char>(std::stoi(printed.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += printed[i];
        }
    }
    return out;
}

// The listed items of a printed report: path (as printed) to the line's entry id.
std::vector<std::pair<std::string, std::string>> listedItems(const std::string& out) {
    // An item's line is two spaces, the size, two spaces, the path, two spaces and a bracket that
    // opens with the entry id. In "  30 KB  /h/pip  [pip-cache, low" pathAt is 7 and entryAt 15,
    // so the path is the 6 characters from 9 and the id the 9 characters from 18 up to the comma.
    // The result is a list and not a map, so that a path printed twice stays visible to the
    // caller.
    std::vector<std::pair<std::string, std::string>> items;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("  ", 0) != 0) continue;
        const auto pathAt = line.find("  /");
        // The bracket is looked for behind the start of the path. Without a path the search starts
        // at 0, since adding 2 to npos would wrap round; the next line then drops the line.
        const auto entryAt = line.find("  [", pathAt == std::string::npos ? 0 : pathAt + 2);
        if (pathAt == std::string::npos || entryAt == std::string::npos) continue;
        const auto comma = line.find(',', entryAt);
        items.emplace_back(line.substr(pathAt + 2, entryAt - pathAt - 2), line.substr(entryAt + 3, comma - entryAt - 3));
    }
    return items;
}

// A home with catalog places inside other catalog places, and installers in
// Downloads of different ages.
TEST_F(WasteCommand, NestedPlacesAreListedOnceAndTheTotalIsWhatDuCounts) {
    // Parents stand before their children here, as mkdir needs. The thumbnails folder holds
    // nothing but its two subfolders, while mozilla also holds a startup file outside cache2; the
    // checks below turn on that difference.
    const std::vector<std::string> folders{
        home / ".cache/thumbnails",          home / ".cache/thumbnails/large",
        home / ".cache/thumbnails/normal",   home / ".cache/mozilla",
        home / ".cache/mozilla/firefox",     home / ".cache/mozilla/firefox/abc.default",
        home / ".cache/mozilla/firefox/abc.default/cache2", home / ".cache/editor"};
    for (const auto& folder : folders) ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
    old(makeFile(home / ".cache/thumbnails/large", "a.png", std::string(300000, 'l')));
    old(makeFile(home / ".cache/thumbnails/normal", "b.png", std::string(120000, 'n')));
    old(makeFile(home / ".cache/mozilla/firefox/abc.default/cache2", "entry", std::string(90000, 'c')));
    old(makeFile(home / ".cache/mozilla/firefox/abc.default", "startup", std::string(6000, 's')));
    old(makeFile(home / ".cache/editor", "blob", std::string(50000, 'e')));
    const std::string oldDeb = makeFile(home / "Downloads", "tool_1.0_amd64.deb", std::string(70000, 'd'));
    const std::string newDeb = makeFile(home / "Downloads", "tool_2.0_amd64.deb", std::string(70000, 'D'));
    old(oldDeb, 200);
    // Same size and same kind of name as the other installer, so its age of 2 days against 200 is
    // what must keep it out of the report.
    old(newDeb, 2);
    // All files exist by now, so the times set here stay. Downloads and .cache were aged in SetUp
    // already, but the new entries made them recent again and they need it once more.
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) old(*folder);
    old(downloads);
    old(home / ".cache");

    auto run = ToolProcess::run({"waste", "--targeted", "--top", "100"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto items = listedItems(run.out);
    std::map<std::string, std::string> byPath;
    // emplace answers false when the path is already in the map, which is how an item listed twice
    // shows up.
    for (const auto& [path, entry] : items) EXPECT_TRUE(byPath.emplace(path, entry).second) << path << " twice\n" << run.out;
    // Reading with [] adds an empty entry for a missing path, so it is used only for paths that
    // must be there; paths that must be missing are asked for with count. The keys of this map are
    // added up for the total below, and a stray one would spoil it.
    EXPECT_EQ(byPath[home / ".cache/thumbnails/large"], "thumbnails") << run.out;
    // Nothing of its own besides the thumbnails listed on their own.
    EXPECT_EQ(byPath.count(home / ".cache/thumbnails"), 0u) << run.out;
    EXPECT_EQ(byPath[home / ".cache/mozilla/firefox/abc.default/cache2"], "firefox-cache") << run.out;
    // The startup file lies outside cache2, so mozilla still has bytes of its own and keeps a line
    // beside the one for the nested cache.
    EXPECT_EQ(byPath[home / ".cache/mozilla"], "user-cache") << run.out;
    EXPECT_EQ(byPath[oldDeb], "downloaded-deb") << run.out;
    EXPECT_EQ(byPath.count(newDeb), 0u) << run.out;
    EXPECT_NE(run.out.find("\ninstallers: "), std::string::npos) << run.out;
    // Names that are no text are listed, escaped, each on its line.
    EXPECT_EQ(byPath[PathText::printable(latin)], "downloaded-deb") << run.out;
    EXPECT_EQ(byPath[PathText::printable(unreadable)], "user-cache") << run.out;
    EXPECT_EQ(byPath[PathText::printable(splitting)], "user-cache") << run.out;
    // The module linked into the store counts once, in the item measured first.
    EXPECT_EQ(byPath[modules], "node-modules") << run.out;
    EXPECT_EQ(byPath[store], "pnpm-store") << run.out;

    std::vector<std::string> paths;
    // du needs the names as the file system has them, so the escapes are undone first. All paths
    // go into one duTotal call: the module linked into the store appears under two of them, and
    // adding up separate calls would count it twice.
    for (const auto& [path, _] : byPath) paths.push_back(unprinted(path));
    const std::string total = "total " + ByteCountFormatter::fileSize(test::duTotal(paths)) + " in " +
                              std::to_string(paths.size()) + " items\n";
    EXPECT_NE(run.out.find(total), std::string::npos) << total << run.out;
}

// Names as the report prints them, or as the file system has them: each
// goes to the Trash under its own name, and the Trash records the path that
// a file manager's "Restore" brings it back to.
TEST_F(WasteCommand, NamesThatAreNoTextAreListedEscapedAndGoToTheTrashWithTheirOwnPath) {
    auto scanned = ToolProcess::run({"waste", "--targeted"});
    ASSERT_EQ(scanned.status, 0) << scanned.err;
    // The / binds tighter than the +, so the path is joined first and the two spaces are put
    // before it. The doubled backslash in the source is one backslash in the output: the report
    // prints the four characters \xe9 for the one byte.
    EXPECT_NE(scanned.out.find("  " + home / "Downloads/caf\\xe9-1.0_amd64.deb  [downloaded-deb, low, newest change 200 d ago]\n"),
              std::string::npos)
        << scanned.out;
    EXPECT_NE(scanned.out.find("  " + home / ".cache/\\xff\\xfeinv  [user-cache, low, newest change 40 d ago]\n"),
              std::string::npos)
        << scanned.out;
    EXPECT_NE(scanned.out.find("  " + home / ".cache/line\\nbreak  [user-cache, low, newest change 40 d ago]\n"),
              std::string::npos)
        << scanned.out;

    // Two names are given in their printed form and one as raw bytes, so one command line covers
    // both ways of naming an item.
    auto moved = ToolProcess::run({"waste", "--trash", PathText::printable(latin), unreadable, PathText::printable(splitting)});
    EXPECT_EQ(moved.status, 0) << moved.out << moved.err;
    EXPECT_NE(moved.out.find("Moved 3 items to the Trash ("), std::string::npos) << moved.out;
    const std::string trash = home / ".local/share/Trash";
    for (const auto& original : {latin, unreadable, splitting}) {
        const std::string name = original.substr(original.rfind('/') + 1);
        EXPECT_FALSE(entryExists(original)) << PathText::printable(original);
        EXPECT_TRUE(entryExists(trash + "/files/" + name)) << PathText::printable(name);
        // The name inside the Trash keeps its raw bytes, a line break included; only the Path line
        // in the info file is encoded. The line breaks around the expected text make it match that
        // whole line and not a part of a longer path.
        const std::string info = readText(trash + "/info/" + name + ".trashinfo");
        EXPECT_NE(info.find("\nPath=" + sys::Trash::percentEncoded(original) + "\n"), std::string::npos) << info;
    }
    // The folder entry alone would not show that the contents came along, so the installer's 60000
    // bytes are compared too.
    EXPECT_EQ(readText(trash + "/files/caf\xe9-1.0_amd64.deb"), std::string(60000, 'l'));

    auto again = ToolProcess::run({"waste", "--top", "100"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out.find("caf\\xe9"), std::string::npos) << again.out;
    EXPECT_EQ(again.out.find("\\xff\\xfeinv"), std::string::npos) << again.out;
}

// Every way of choosing moves exactly the bytes that the chosen lines and
// the summary state, each byte once, and never a high-risk place unconfirmed:
// in a home folder, and in one that HOME reaches through a symbolic link.
TEST_F(WasteCommand, EveryChoiceMovesExactlyWhatItsLinesStateAndNoUnconfirmedHighRisk) {
    // Both home shapes share this one resource folder, which lies beside them and not inside
    // either.
    const std::string resources = home / "resources";
    ASSERT_EQ(::mkdir(resources.c_str(), 0755), 0);
    ScopedEnv catalog{BundledWasteCatalog::resourceDirectoryVariable, resources};
    struct HomeShape {
        std::string name;
        std::string real;
        std::string named;  // what HOME says
    };
    // In the first shape both paths are equal and no link is made. In the second the files are
    // made under the real path, while HOME and the settings name the link.
    const std::vector<HomeShape> shapes{{"a home folder", home / "plain", home / "plain"},
                                        {"a home reached through a link", home / "real", home / "linked"}};
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        ASSERT_EQ(::mkdir(shape.real.c_str(), 0755), 0);
        if (shape.named != shape.real) {
            ASSERT_EQ(::symlink(shape.real.c_str(), shape.named.c_str()), 0);
        }
        // Lives for one turn of the loop, so the next shape starts from the outer HOME.
        ScopedEnv homeShape{"HOME", shape.named};
        const NestedWasteHome nested(shape.real, resources);
        writeSettings(R"({"version": 7, "include": [")" + shape.named + R"("]})");
        auto scanned = ToolProcess::run({"waste", "--targeted", "--top", "100"});
        ASSERT_EQ(scanned.status, 0) << scanned.err;
        // Path to the line's size and the rest of it.
        std::map<std::string, std::pair<std::string, std::string>> lines;
        std::istringstream text(scanned.out);
        for (std::string line; std::getline(text, line);) {
            const auto pathAt = line.find("  /");
            const auto restAt = line.find("  [", pathAt == std::string::npos ? 0 : pathAt + 2);
            if (line.rfind("  ", 0) != 0 || pathAt == std::string::npos || restAt == std::string::npos) continue;
            // The first part is the size text between the leading spaces and the path; the second
            // starts at the opening bracket and holds the entry, risk and age.
            lines[line.substr(pathAt + 2, restAt - pathAt - 2)] = {line.substr(2, pathAt - 2), line.substr(restAt + 2)};
        }
        const std::string trash = shape.real + "/.local/share/Trash/files";
        // All choices of one home are played against the single report above, with no scan between
        // them, so an earlier move must leave the lines of the later choices true.
        for (const auto& choice : nested.choices()) {
            SCOPED_TRACE(choice.name);
            for (std::size_t i = 0; i < choice.chosen.size(); ++i) {
                // Stops before the [] below could add an empty line for a missing path. shows runs
                // parallel to chosen: its element i lists the paths whose bytes line i stands for.
                ASSERT_TRUE(lines.count(choice.chosen[i])) << choice.chosen[i] << " not listed\n" << scanned.out;
                EXPECT_EQ(lines[choice.chosen[i]].first, ByteCountFormatter::fileSize(test::duTotal(choice.shows[i])))
                    << lines[choice.chosen[i]].second;
            }
            // A folder holding a high-risk place says so on its line.
            EXPECT_EQ(lines[choice.chosen[0]].second.find(", high, ") != std::string::npos,
                      choice.confirmed || choice.moves.empty());
            // Measured before the tool runs, because the paths are gone from their places
            // afterwards. A choice that moves nothing stands for a refused one, with 0 bytes
            // expected.
            const std::int64_t expected = choice.moves.empty() ? 0 : test::duTotal(choice.moves);
            // The Trash still holds what earlier choices of this home put there. Remembering its
            // names lets trashedSince count only what this run adds.
            const auto before = NestedWasteHome::names(trash);
            std::vector<std::string> args{"waste", "--trash"};
            if (choice.confirmed) args.push_back("--confirm-high-risk");
            args.insert(args.end(), choice.chosen.begin(), choice.chosen.end());
            auto moved = ToolProcess::run(args);
            // The summary counts the items chosen, not the paths in moves. The ending follows the
            // number: 1 gives "1 item", 0 and 2 give "0 items" and "2 items".
            const std::size_t count = choice.moves.empty() ? 0 : choice.chosen.size();
            EXPECT_NE(moved.out.find("Moved " + std::to_string(count) + " item" + (count == 1 ? "" : "s") +
                                     " to the Trash (" + ByteCountFormatter::fileSize(expected) + ")"),
                      std::string::npos)
                << moved.out << moved.err;
            if (choice.moves.empty()) {
                EXPECT_NE(moved.out.find("skipped " + choice.chosen[0] + ": high risk and not confirmed\n"),
                          std::string::npos)
                    << moved.out;
            }
            EXPECT_EQ(moved.status, choice.moves.empty() ? 1 : 0) << moved.out << moved.err;
            // Compares the bytes that arrived with the same number that the summary had to print,
            // so a correct message over a wrong move fails here.
            EXPECT_EQ(NestedWasteHome::trashedSince(trash, before), expected);
            for (const auto& path : choice.moves) EXPECT_FALSE(entryExists(path)) << path;
            // What was not part of the choice must survive it, which catches a move that takes too
            // much.
            for (const auto& path : choice.stays) EXPECT_TRUE(entryExists(path)) << path;
        }
    }
}

// The user cache is where $XDG_CACHE_HOME says, for the broad entry and the
// tools' own; a cache folder that is a symbolic link is measured and
// suggested as the folder it leads to, not as the link. Only a place its
// entry names is followed so: a link among the cache's children may lead
// to the user's documents, which are no cache.
TEST_F(WasteCommand, CachesFollowTheUserCacheFolderAndTheirLinks) {
    const std::string cache = home / "xdg-cache";
    const std::string disk = home / "disk";
    const std::string papers = home / "papers";
    ScopedEnv cacheHome{"XDG_CACHE_HOME", cache};
    for (const auto& folder : {cache, cache + "/pip", cache + "/thing", disk, disk + "/yarn", disk + "/go", papers})
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
    old(makeFile(cache + "/pip", "wheel.whl", std::string(30000, 'w')));
    old(makeFile(cache + "/thing", "blob", std::string(11000, 't')));
    old(makeFile(disk + "/yarn", "pkg.tgz", std::string(25000, 'y')));
    old(makeFile(disk + "/go", "obj", std::string(14000, 'g')));
    old(makeFile(papers, "thesis.odt", std::string(40000, 'p')));
    // Left with its fresh time on purpose of contrast: the thesis beside it is 40 days old, so the
    // folder holds both old and recent documents.
    makeFile(papers, "today.txt", "new");
    // One link is absolute and two are relative. A relative target is resolved from the folder
    // that holds the link, so ../disk/go in xdg-cache leads to disk/go in the home.
    ASSERT_EQ(::symlink((disk + "/yarn").c_str(), (cache + "/yarn").c_str()), 0);
    ASSERT_EQ(::symlink("../disk/go", (cache + "/go-build").c_str()), 0);
    ASSERT_EQ(::symlink("../papers", (cache + "/docs").c_str()), 0);
    // The cache folder is aged after the links are made, since each of them changed its time. The
    // linked folders are aged under their real paths.
    for (const auto& folder : {cache + "/pip", cache + "/thing", disk + "/yarn", disk + "/go", cache})
        old(folder);

    auto run = ToolProcess::run({"waste", "--targeted", "--top", "100"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto size = [](const std::string& path) { return ByteCountFormatter::fileSize(test::duTotal({path})); };
    // Whole lines are compared, so size, path, entry, risk, age and tool hint have to belong
    // together. The linked yarn and go folders must appear under disk, with the size du gives
    // there.
    for (const auto& line : std::vector<std::string>{
             "  " + size(cache + "/pip") + "  " + cache + "/pip  [pip-cache, low, newest change 40 d ago]  use: pip cache purge\n",
             "  " + size(cache + "/thing") + "  " + cache + "/thing  [user-cache, low, newest change 40 d ago]\n",
             "  " + size(disk + "/yarn") + "  " + disk + "/yarn  [yarn-cache, low, newest change 40 d ago]\n",
             "  " + size(disk + "/go") + "  " + disk + "/go  [go-build-cache, low, newest change 40 d ago]  use: go clean -cache\n"})
        EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;
    // Neither the links themselves nor the folder that is no longer the user cache.
    EXPECT_EQ(run.out.find(cache + "/yarn"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(cache + "/go-build"), std::string::npos) << run.out;
    // This is the full path below .cache, so the expected line for xdg-cache/pip does not match
    // it.
    EXPECT_EQ(run.out.find(pip), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(papers), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(cache + "/docs"), std::string::npos) << run.out;
}

// A catalog whose only entry is high risk, as the cleanup window asks for
// a tick before such an item moves.
TEST_F(WasteCommand, AHighRiskItemMovesOnlyWithTheConfirmationFlag) {
    const std::string resources = home / "resources";
    ASSERT_EQ(::mkdir(resources.c_str(), 0755), 0);
    // The pattern names the entries inside .risky and not the folder, so the file becomes the
    // item. At 40 days it is well past the minimum age of 1.
    makeFile(resources, "waste-catalog.json",
             R"([{"id": "risky", "category": "backups", "kind": "path", "pattern": "~/.risky/*", "minAgeDays": 1,
                  "risk": "high", "reason": "r", "loss": "l", "source": "catalog"}])");
    ScopedEnv catalog{BundledWasteCatalog::resourceDirectoryVariable, resources};
    const std::string risky = home / ".risky";
    ASSERT_EQ(::mkdir(risky.c_str(), 0755), 0);
    const std::string item = makeFile(risky, "old.tar", std::string(9000, 'b'));
    old(item);
    old(risky);
    auto measured = ToolProcess::run({"waste", "--targeted"});
    ASSERT_EQ(measured.status, 0) << measured.err;
    ASSERT_NE(measured.out.find("  " + item + "  [risky, high, "), std::string::npos) << measured.out;

    // Refusing must leave both the file and its stored suggestion alone: the confirmed run below
    // names the same item without a new scan.
    auto refused = ToolProcess::run({"waste", "--trash", item});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.out.find("skipped " + item + ": high risk and not confirmed\n"), std::string::npos) << refused.out;
    EXPECT_TRUE(exists(item));

    auto moved = ToolProcess::run({"waste", "--trash", "--confirm-high-risk", item});
    EXPECT_EQ(moved.status, 0) << moved.out << moved.err;
    EXPECT_NE(moved.out.find("Moved 1 item to the Trash ("), std::string::npos) << moved.out;
    EXPECT_FALSE(entryExists(item));
    EXPECT_TRUE(exists(home / ".local/share/Trash/files/old.tar"));

    // Without --trash the flag has nothing to confirm and counts as a wrong command line, which is
    // status 2 and not the 1 of a refused item.
    auto alone = ToolProcess::run({"waste", "--confirm-high-risk"});
    EXPECT_EQ(alone.status, 2) << alone.err;
}

// One path shape of the table below: the folders it makes and what the
// report, the move and the rules must then do.
struct PathShape {
    // The table fills this struct by position, so the order of the fields is part of each row. An
    // empty include marks a shape that could not be made, and the loop fails the test on it.
    std::vector<std::string> include;
    std::vector<std::string> skips;  // the user's path-only skip rules
    // Printed path, the entry its line must name and the paths whose bytes
    // its size counts (the path itself when none); printed paths no line names.
    struct Line {
        std::string path;
        std::string entry;
        // Names as the file system has them, not as printed, because they go to du.
        std::vector<std::string> shows;
    };
    std::vector<Line> listed;
    std::vector<std::string> unlisted;
    std::vector<std::string> chosen;  // as the report prints them
    std::function<void()> between;    // another program, after the report and before the move
    // Text that the output of the move must contain, either the summary or the reason for a skip.
    std::string moveSays;
    std::vector<std::string> gone;
    std::vector<std::string> stays;
    std::vector<std::string> absent;  // never made by the move
};

// Watched folders and cleanup places reached in every way a home can hold
// them, each measured, moved to the Trash and kept by a rule as the folder it
// really is: nothing through a link is measured twice or lost, nothing is
// moved outside what was measured, every Trash used is one a file manager
// shows, and a printed path names one file only.
TEST_F(WasteCommand, EveryPathShapeIsMeasuredMovedAndKeptAsTheFolderItReallyIs) {
    TARNWICK_REQUIRE_BTRFS(disk);
    TARNWICK_REQUIRE_XFS(second);
    RemovedAtEnd trashes;
    const std::string secondTop = volumeTop(second.path());
    const std::string uid = std::to_string(::geteuid());
    // The end of each row removes this folder too, but a failing ASSERT leaves the test before it
    // gets there.
    trashes.paths.push_back(secondTop + "/.Trash-" + uid);
    // The home lies on the first volume and the second plays the other disk, so a row can put a
    // folder and the home's Trash on different file systems.
    const std::string h = disk / "home";
    ASSERT_EQ(::mkdir(h.c_str(), 0700), 0);
    ScopedEnv homeOnDisk{"HOME", h};
    const std::string homeTrash = h + "/.local/share/Trash/files";
    const auto folders = [](const std::vector<std::string>& list) {
        for (const auto& folder : list) std::filesystem::create_directories(folder);
    };
    // An old project with its modules: the modules' path.
    const auto project = [&](const std::string& folder) {
        folders({folder + "/node_modules/lib"});
        makeFile(folder, "package.json", "{}");
        old(makeFile(folder + "/node_modules/lib", "index.js", std::string(24000, 'j')));
        for (const auto& f : {folder + "/node_modules/lib", folder + "/node_modules"}) old(f);
        return folder + "/node_modules";
    };
    const std::string chromium = h + "/.cache/chromium";

    std::optional<ScopedEnv> rowHome;  // HOME for one row, when not the disk's home
    // Each row holds a function and not a finished shape. It runs when the loop reaches the row,
    // so its files are made in the home that the row before has emptied.
    std::vector<std::pair<std::string, std::function<PathShape()>>> table{
        {"a watched folder that is a link",
         [&] {
             const std::string built = project(h + "/realwork/app");
             ::symlink((h + "/realwork").c_str(), (h + "/worklink").c_str());
             return PathShape{{h + "/worklink"}, {}, {{built, "node-modules", {}}}, {h + "/worklink/app/node_modules"},
                              {built}, {}, "Moved 1 item to the Trash (", {built}, {h + "/realwork/app/package.json"},
                              {}};
         }},
        {"a watched folder below a link onto another volume",
         [&] {
             folders({second / "work"});
             // Expected to land in the Trash at the top of the second volume, where it can go
             // without a copy. The last list names the places along the path where no Trash may
             // appear.
             const std::string built = project(second / "work/app");
             ::symlink((second / "work").c_str(), (h + "/work").c_str());
             return PathShape{{h + "/work"}, {}, {{built, "node-modules", {}}}, {}, {built}, {},
                              "Moved 1 item to the Trash (", {built}, {secondTop + "/.Trash-" + uid + "/files/node_modules/lib/index.js"},
                              {second / "work/.Trash-" + uid, second / "work/app/.Trash-" + uid}};
         }},
        {"a folder replaced by a link onto another volume between report and move",
         [&] {
             const std::string cache = chromium + "/Default/Cache";
             folders({cache});
             old(makeFile(cache, "data_1", std::string(30000, 'c')));
             for (const auto& f : {cache, chromium + "/Default", chromium}) old(f);
             const std::string elsewhere = second / "elsewhere";
             // The swap is run after this function has returned, so it captures by value;
             // references to cache and elsewhere would dangle.
             return PathShape{{h}, {}, {{cache, "chromium-cache", {}}}, {}, {cache},
                              [=] {
                                  folders({elsewhere});
                                  // After the move and the link the old path still leads to the
                                  // same data, but now on the other volume. The tool must notice
                                  // that and skip the item, leaving the data there and making no
                                  // Trash on that volume.
                                  ASSERT_EQ(std::system(("mv '" + chromium + "' '" + elsewhere + "/'").c_str()), 0);
                                  ASSERT_EQ(::symlink((elsewhere + "/chromium").c_str(), chromium.c_str()), 0);
                              },
                              "skipped " + cache + ": it changed after the scan\n", {},
                              {elsewhere + "/chromium/Default/Cache/data_1"}, {secondTop + "/.Trash-" + uid}};
         }},
        {"a subvolume below a watched folder",
         [&] {
             const std::string sub = h + "/Sub";
             if (std::system(("btrfs -q subvolume create '" + sub + "' >/dev/null").c_str()) != 0) return PathShape{};
             // btrfs refuses to rename files or plain folders from one subvolume into another, so
             // these modules cannot reach the home's Trash without being copied.
             const std::string built = project(sub + "/proj");
             // No Trash a file manager lists lies in the subvolume, and none can take it without a copy.
            return PathShape{{h}, {}, {{built, "node-modules", {}}}, {}, {built}, {},
                             "skipped " + built + ": its Trash lies on another subvolume, and nothing is copied to the Trash\n",
                             {}, {built + "/lib/index.js"}, {sub + "/.Trash-" + uid, h + "/.Trash-" + uid}};
         }},
        {"a cache that is a subvolume, in a cache that is one, beside a Trash made there before",
         [&] {
             const std::string cache = h + "/.cache";
             const std::string ide = cache + "/ide";
             const std::string before = cache + "/.Trash-" + uid;
             // Here the item is itself a subvolume, which btrfs can rename as a whole into another
             // one. That is why this row expects a move to the home's Trash where the row above
             // expects a skip.
             if (!makeSubvolume(cache) || !makeSubvolume(ide)) return PathShape{};
             folders({before + "/files/old", before + "/info"});
             old(makeFile(ide, "index", std::string(30000, 'i')));
             old(makeFile(before + "/files/old", "thrown", std::string(20000, 't')));
             // The older Trash is aged like the cache beside it, so its absence from the report
             // cannot come from being recent.
             for (const auto& f : {ide, before + "/files/old", before + "/files", before}) old(f);
             return PathShape{{h}, {}, {{ide, "user-cache", {}}}, {before}, {ide}, {}, "Moved 1 item to the Trash (",
                              {ide}, {homeTrash + "/ide/index", before + "/files/old/thrown"},
                              {ide + "/.Trash-" + uid, h + "/.Trash-" + uid}};
         }},
        {"names that print alike unless a backslash is escaped",
         [&] {
             // The first name holds the single byte 0xe9, the second the four characters \xe9.
             // Printed, the first becomes \xe9 and the second \\xe9; choosing the latter must take
             // the second file and leave the first. Both hold 20000 bytes, so the size does not
             // tell them apart.
             const std::string latinName = h + "/Downloads/caf\xe9-1.0_amd64.deb";
             const std::string literal = h + "/Downloads/caf\\xe9-1.0_amd64.deb";
             folders({h + "/Downloads"});
             old(makeFile(h + "/Downloads", "caf\xe9-1.0_amd64.deb", std::string(20000, 'l')), 200);
             old(makeFile(h + "/Downloads", "caf\\xe9-1.0_amd64.deb", std::string(20000, 'b')), 200);
             const std::string printedLiteral = h + "/Downloads/caf\\\\xe9-1.0_amd64.deb";
             return PathShape{{h}, {}, {{h + "/Downloads/caf\\xe9-1.0_amd64.deb", "downloaded-deb", {latinName}},
                                            {printedLiteral, "downloaded-deb", {literal}}},
                              {}, {printedLiteral}, {}, "Moved 1 item to the Trash (", {literal}, {latinName}, {}};
         }},
        {"skip rules written ~/ while the home is reached through a link",
         [&] {
             const std::string linked = disk / "linked-home";
             if (::symlink(h.c_str(), linked.c_str()) != 0) return PathShape{};
             // Set while the row is being made, before the tool starts. The projects are made
             // under the real path, so a rule written with ~/ fits them only once the link is
             // resolved.
             rowHome.emplace("HOME", linked);
             const std::string app = project(h + "/work/app");
             const std::string keep = project(h + "/work/keep");
             const std::string kept = project(h + "/work/kept2");
             return PathShape{{linked}, {"~/work/keep", "~/work/kept*"}, {{app, "node-modules", {}}},
                              {keep, kept}, {app}, {}, "Moved 1 item to the Trash (", {app},
                              {keep + "/lib/index.js", kept + "/lib/index.js"}, {}};
         }},
        {"a rule keeping a place inside a listed folder",
         [&] {
             // Three files show how the bytes are shared out: the 40000 under the rule are on no
             // line, the 30000 of acct2 have a line of their own, and only the 20000 of the
             // address book remain for the evolution line. Moving that line must therefore leave
             // the whole mail part in place.
             const std::string evolution = h + "/.cache/evolution";
             folders({evolution + "/mail/acct1", evolution + "/mail/acct2", evolution + "/addressbook"});
             old(makeFile(evolution + "/mail/acct1", "folders.db", std::string(40000, 'm')));
             old(makeFile(evolution + "/mail/acct2", "folders.db", std::string(30000, 'n')));
             old(makeFile(evolution + "/addressbook", "book.db", std::string(20000, 'a')));
             for (const auto& f : {evolution + "/mail/acct1", evolution + "/mail/acct2", evolution + "/addressbook",
                                   evolution + "/mail", evolution})
                 old(f);
             return PathShape{{h}, {evolution + "/mail/acct1"},
                              {{evolution, "user-cache", {evolution + "/addressbook/book.db"}},
                               {evolution + "/mail/acct2", "evolution-mail-cache", {}}},
                              {evolution + "/mail/acct1"}, {evolution}, {}, "Moved 1 item to the Trash (",
                              {evolution + "/addressbook/book.db"},
                              {evolution + "/mail/acct1/folders.db", evolution + "/mail/acct2/folders.db"}, {}};
         }},
    };
    for (const auto& [name, make] : table) {
        SCOPED_TRACE(name);
        const PathShape shape = make();
        ASSERT_FALSE(shape.include.empty()) << "the shape could not be made";
        std::string rules;
        // Joins the rules with commas, the first one without. Two skips give {"action": "skip",
        // "glob": "~/work/keep"}, {"action": "skip", "glob": "~/work/kept*"}; no skips give an
        // empty list.
        for (const auto& skip : shape.skips)
            rules += (rules.empty() ? "" : ", ") + std::string(R"({"action": "skip", "glob": ")") + skip + R"("})";
        std::string roots;
        for (const auto& root : shape.include) roots += (roots.empty() ? "\"" : ", \"") + root + "\"";
        writeSettings(R"({"version": 7, "include": [)" + roots + R"(], "rules": [)" + rules + "]}");

        auto scanned = ToolProcess::run({"waste", "--targeted", "--top", "100"});
        ASSERT_EQ(scanned.status, 0) << scanned.err;
        std::map<std::string, std::string> byPath;
        for (const auto& [path, entry] : listedItems(scanned.out)) byPath[path] = entry;
        for (const auto& [path, entry, shows] : shape.listed) {
            EXPECT_EQ(byPath[path], entry) << path << "\n" << scanned.out;
            // Each line counts what du counts there, once.
            const auto at = scanned.out.find("  " + path + "  [");
            // The entry check above has already failed for a path without a line, so only the size
            // check is passed over.
            if (at == std::string::npos) continue;
            // Steps back to the start of the line; when no line break comes before, npos + 1 wraps
            // to 0, the start of the output. The size is what lies between the two leading spaces
            // and the two before the path.
            const auto lineAt = scanned.out.rfind('\n', at) + 1;
            EXPECT_EQ(scanned.out.substr(lineAt + 2, at - lineAt - 2),
                      ByteCountFormatter::fileSize(test::duTotal(shows.empty() ? std::vector<std::string>{unprinted(path)} : shows)))
                << path << "\n" << scanned.out;
        }
        for (const auto& path : shape.unlisted) EXPECT_EQ(byPath.count(path), 0u) << path << "\n" << scanned.out;
        // An empty report would satisfy the unlisted checks by itself, so it is ruled out here.
        EXPECT_EQ(scanned.out.find("total Zero KB in 0 items"), std::string::npos) << scanned.out;

        if (shape.between) shape.between();
        std::vector<std::string> args{"waste", "--trash"};
        args.insert(args.end(), shape.chosen.begin(), shape.chosen.end());
        auto moved = ToolProcess::run(args);
        EXPECT_NE(moved.out.find(shape.moveSays), std::string::npos) << moved.out << moved.err;
        for (const auto& path : shape.gone) EXPECT_FALSE(entryExists(path)) << PathText::printable(path);
        for (const auto& path : shape.stays) EXPECT_TRUE(entryExists(path)) << PathText::printable(path);
        for (const auto& path : shape.absent) EXPECT_FALSE(entryExists(path)) << path;

        // The next shape starts from an empty home.
        std::error_code ignored;
        // remove_all removes a symbolic link itself and not what it leads to, so the folders on
        // the second volume need their own calls below. The error code keeps a missing path from
        // throwing.
        for (const auto& entry : std::filesystem::directory_iterator(h, ignored))
            std::filesystem::remove_all(entry.path(), ignored);
        std::filesystem::remove_all(second / "work", ignored);
        std::filesystem::remove_all(second / "elsewhere", ignored);
        std::filesystem::remove_all(secondTop + "/.Trash-" + uid, ignored);
        std::filesystem::remove(disk / "linked-home", ignored);
        // Brings back the disk's home before the next row is made; without it the next scan would
        // run with a HOME whose link was just removed.
        rowHome.reset();
    }
}

TEST_F(WasteCommand, RefusesAWrongCommandLine) {
    // Missing values, a value that is no number or below zero, --trash without a path or together
    // with --top, and an unknown option: each must end with status 2 and print nothing on standard
    // output.
    const std::vector<std::vector<std::string>> wrong{
        {"waste", "--top"}, {"waste", "--top", "x"}, {"waste", "--top", "-1"}, {"waste", "--trash"},
        {"waste", "--trash", "a", "--top", "1"}, {"waste", "--bogus"}};
    for (const auto& args : wrong) {
        auto result = ToolProcess::run(args);
        EXPECT_EQ(result.status, 2) << args.back() << ": " << result.err;
        EXPECT_TRUE(result.out.empty()) << result.out;
    }
    // Well formed, but the path is not in any stored report, so this is a failure with status 1
    // and not a usage error. Unlike a skipped item, it is reported on standard error.
    auto unknown = ToolProcess::run({"waste", "--trash", home / "nothing"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("no stored suggestion " + (home / "nothing")), std::string::npos) << unknown.err;
}

}  // namespace waste_command_tests
}  // namespace tarnwick::test
