#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "EngineFixture.hpp"
#include "Foundation/FileFacts.hpp"
#include "Settings/PathPolicy.hpp"
#include "Settings/RuleSet.hpp"

namespace tarnwick {
namespace {

using test::EngineWorld;
using test::makeFile;

std::string coldText() {
    std::string text;
    while (text.size() < 150000) text += "a cold line of plain text that compresses well\n";
    return text;
}

// A Trash or the cache moved elsewhere and linked back while the engine runs
// stays a built-in exclude from that moment: the engine draws the line where
// a fresh look (explain) draws it, and compresses none of its files, while a
// plain file beside it is compressed in the same ticks.
TEST(EngineLinkedPlaces, ATrashOrTheCacheMovedAndLinkedBackStaysExcluded) {
    TARNWICK_REQUIRE_BTRFS(volume);
    struct Case {
        std::string place;  // below the home
        bool linkedAtStart;  // else a plain folder at the start, moved away and linked back
    };
    const std::vector<Case> cases = {
        {".cache", true}, {".local/share/Trash", true}, {".cache", false}, {".local/share/Trash", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.place + (c.linkedAtStart ? ", linked at the start" : ", a plain folder at the start"));
        EngineWorld world(volume.path());
        test::ScopedEnv cacheEnv{"XDG_CACHE_HOME", std::nullopt};
        test::ScopedEnv dataEnv{"XDG_DATA_HOME", std::nullopt};
        const std::string linked = world.home + "/" + c.place;
        const std::string first = c.linkedAtStart ? world.home + "/real" : linked;
        const std::string second = world.home + "/real-moved";
        std::filesystem::create_directories(first);
        std::filesystem::create_directories(std::filesystem::path(linked).parent_path());
        if (c.linkedAtStart) {
            ASSERT_EQ(::symlink(first.c_str(), linked.c_str()), 0);
        }
        Settings settings = world.baseSettings();
        settings.include = {world.home};
        settings.dryRun = false;
        Engine& engine = world.make(settings);

        // mv <folder> real-moved; ln -sfn real-moved <place>
        ASSERT_EQ(::rename(first.c_str(), second.c_str()), 0);
        const std::string swap = linked + ".new";
        ASSERT_EQ(::symlink(second.c_str(), swap.c_str()), 0);
        ASSERT_EQ(::rename(swap.c_str(), linked.c_str()), 0);
        const std::string inside = makeFile(second, "cold.txt", coldText());
        const std::string plain = makeFile(world.home, "plain.txt", coldText());

        engine.start();
        world.markHot({inside, plain}, world.now() - 7200);
        world.advance(60);
        world.advance(60);

        const PathPolicy fresh(settings.include, settings.minSizeKiB * 1024, RuleSet(settings));
        EXPECT_TRUE(fresh.isBuiltInExcluded(inside));
        EXPECT_EQ(engine.policy().verdict(inside), fresh.verdict(inside));
        EXPECT_FALSE(FileFacts::read(inside).isCompressed());
        EXPECT_TRUE(FileFacts::read(plain).isCompressed());
    }
}

}  // namespace
}  // namespace tarnwick
