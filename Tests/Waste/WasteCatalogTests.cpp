/*
 * Checks how waste entries are read from and written to JSON, and how the two catalogs supply
 * them. The same two-element text feeds the plain decoding tests and, written to a temporary
 * folder as waste-catalog.json, the tests of the bundled catalog. Text passes through the JSON
 * parser and then the decoder, and each stage reports failure with its own exception type. A
 * missing file, an unreadable one, broken JSON and wrong fields therefore stay distinguishable to
 * a caller.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/PosixError.hpp"
#include "Settings/DecodingError.hpp"
#include "Settings/JsonDecoder.hpp"
#include "Settings/JsonText.hpp"
#include "Support/TestVolumes.hpp"
#include "Waste/BundledWasteCatalog.hpp"
#include "Waste/StaticWasteCatalog.hpp"
#include "Waste/WasteCatalogMissing.hpp"
#include "Waste/WasteEntry.hpp"

namespace tarnwick {
namespace {

// The first element has an unknown key and no tool, the second has a tool, so one text covers both
// optional cases.
const char* const twoEntries = R"([
  {"id": "xcode-derived", "category": "dev-build-output", "kind": "path",
   "pattern": "~/Library/Developer/Xcode/DerivedData/*", "minAgeDays": 7, "risk": "low",
   "reason": "Rebuilt on the next build.", "loss": "Build time.", "source": "catalog",
   "note": "other keys are ignored"},
  {"id": "npm-cache", "category": "dev-package-cache", "kind": "name", "pattern": "_cacache",
   "minAgeDays": 30, "risk": "medium", "reason": "Downloaded again.", "loss": "Network time.",
   "preferredTool": "npm cache clean --force", "source": "catalog"}
])";

// Repeats the first element field by field, without its note, so equality shows that the extra key
// leaves no trace.
WasteEntry xcodeEntry() {
    return {"xcode-derived", "dev-build-output", WasteEntry::Kind::path, "~/Library/Developer/Xcode/DerivedData/*",
            7, WasteEntry::Risk::low, "Rebuilt on the next build.", "Build time.", std::nullopt, "catalog"};
}

std::vector<WasteEntry> decodeText(const std::string& text) {
    const auto tree = JsonText::parse(text);
    return JsonDecoder(tree).list<WasteEntry>(&WasteEntry::decode);
}

TEST(WasteEntry, CatalogElementsDecodeInOrderWithTheToolOptional) {
    const auto entries = decodeText(twoEntries);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], xcodeEntry());
    EXPECT_EQ(entries[1].kind, WasteEntry::Kind::name);
    EXPECT_EQ(entries[1].risk, WasteEntry::Risk::medium);
    EXPECT_EQ(entries[1].preferredTool, "npm cache clean --force");
    EXPECT_TRUE(decodeText("[]").empty());
}

TEST(WasteEntry, AnyFaultyElementRejectsTheWholeCatalog) {
    // Parses afresh for each change, so changes do not pile up. The second element alone is
    // altered: the first stays valid, and a throw shows that one bad element is enough to lose the
    // list.
    auto withChange = [](const std::function<void(nlohmann::json&)>& change) {
        auto tree = JsonText::parse(std::string(twoEntries));
        change(tree[1]);
        return tree.dump();
    };
    const std::vector<std::pair<std::string, std::string>> cases{
        {"no source", withChange([](nlohmann::json& e) { e.erase("source"); })},
        {"severe risk", withChange([](nlohmann::json& e) { e["risk"] = "severe"; })},
        {"folder kind", withChange([](nlohmann::json& e) { e["kind"] = "folder"; })},
        {"fractional age", withChange([](nlohmann::json& e) { e["minAgeDays"] = 1.5; })},
        {"age as text", withChange([](nlohmann::json& e) { e["minAgeDays"] = "3"; })},
        {"id as number", withChange([](nlohmann::json& e) { e["id"] = 4; })},
        {"tool as number", withChange([](nlohmann::json& e) { e["preferredTool"] = 1; })},
        {"element not an object", R"([1])"},
        {"top level an object", R"({"id": "x"})"},
    };
    for (const auto& [name, text] : cases) EXPECT_THROW(decodeText(text), DecodingError) << name;
}

TEST(WasteEntry, WritesTheCatalogKeysAndLeavesOutAMissingTool) {
    nlohmann::json written = xcodeEntry();
    EXPECT_FALSE(written.contains("preferredTool"));
    EXPECT_EQ(written["kind"], "path");
    EXPECT_EQ(written["risk"], "low");
    // Writing and decoding must cancel out, with the tool absent here and present below.
    EXPECT_EQ(WasteEntry::decode(JsonDecoder(written)), xcodeEntry());
    auto withTool = xcodeEntry();
    withTool.preferredTool = "tool --clean";
    EXPECT_EQ(WasteEntry::decode(JsonDecoder(nlohmann::json(withTool))), withTool);

    EXPECT_EQ(wasteEntryKindFromString("glob"), WasteEntry::Kind::glob);
    // Names match by exact case, and an unknown one gives no value instead of an exception.
    EXPECT_EQ(wasteEntryKindFromString("Glob"), std::nullopt);
    EXPECT_EQ(wasteEntryRiskFromString("high"), WasteEntry::Risk::high);
    EXPECT_EQ(toString(WasteEntry::Risk::medium), "medium");
}

TEST(StaticWasteCatalog, ReturnsItsListUnchanged) {
    // The same entry twice: duplicates are kept, not merged.
    const std::vector<WasteEntry> list{xcodeEntry(), xcodeEntry()};
    EXPECT_EQ(StaticWasteCatalog(list).entries(), list);
    EXPECT_TRUE(StaticWasteCatalog({}).entries().empty());
}

TEST(BundledWasteCatalog, ReadsTheResourceFolderAgainOnEveryCall) {
    test::TempDir dir;
    // Built before the file exists, so construction alone must not need it.
    const BundledWasteCatalog catalog(dir.path());
    test::makeFile(dir.path(), "waste-catalog.json", std::string(twoEntries));
    EXPECT_EQ(catalog.entries().size(), 2u);
    test::makeFile(dir.path(), "waste-catalog.json", "[]");
    EXPECT_TRUE(catalog.entries().empty());
}

TEST(BundledWasteCatalog, AMissingFileHasItsOwnMessage) {
    test::TempDir dir;
    // A plain try block instead of EXPECT_THROW, because the message and the error code are
    // checked too.
    try {
        BundledWasteCatalog(dir / "nowhere").entries();
        FAIL() << "no error for a missing catalog";
    } catch (const WasteCatalogMissing& error) {
        EXPECT_EQ(std::string(error.what()), "waste-catalog.json is missing from " + (dir / "nowhere") +
                                                 " (TARNWICK_RESOURCE_DIR names the folder that holds it)");
        EXPECT_EQ(error.code(), ENOENT);
    }
}

TEST(BundledWasteCatalog, UnreadableAndUndecodableFilesPassTheirErrorsOn) {
    test::TempDir dir;
    // A folder under the file's name cannot be read as a file even by root, whom permission bits
    // would not stop.
    ASSERT_EQ(::mkdir((dir / "waste-catalog.json").c_str(), 0755), 0);
    EXPECT_THROW(BundledWasteCatalog(dir.path()).entries(), PosixError);

    test::TempDir other;
    test::makeFile(other.path(), "waste-catalog.json", "[{\"id\": ");
    EXPECT_THROW(BundledWasteCatalog(other.path()).entries(), JsonText::SyntaxError);
    // Well-formed JSON that lacks required keys passes the parser and fails in the decoder.
    test::makeFile(other.path(), "waste-catalog.json", R"([{"id": "x"}])");
    EXPECT_THROW(BundledWasteCatalog(other.path()).entries(), DecodingError);
}

TEST(BundledWasteCatalog, TheEnvironmentNamesAnotherFolder) {
    test::TempDir dir;
    test::makeFile(dir.path(), "waste-catalog.json", std::string(twoEntries));
    // A named object, because a temporary would be destroyed before the checks run.
    test::ScopedEnv resources(BundledWasteCatalog::resourceDirectoryVariable, dir.path());
    EXPECT_EQ(BundledWasteCatalog::resourceDirectory(), dir.path());
    EXPECT_EQ(BundledWasteCatalog().entries().size(), 2u);
}

}  // namespace
}  // namespace tarnwick
