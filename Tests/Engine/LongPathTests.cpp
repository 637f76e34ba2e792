#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "EngineFixture.hpp"
#include "Support/DeepFolders.hpp"

namespace tarnwick {
namespace {

using test::EngineWorld;

// A file at the bottom of folders nested beyond the path limit.
std::string deepFile(const std::string& top) { return test::deepFile(top, "deep.log", std::string(100000, 'x')); }

// A file whose path no call can take is passed by, and the log says so.
TEST(LongPath, AFileBeyondThePathLimitIsPassedByWithALogLine) {
    EngineWorld world;
    const std::string bottom = deepFile(world.files);
    ASSERT_GT(bottom.size(), static_cast<std::size_t>(PATH_MAX));
    struct Removed {
        std::string top;
        ~Removed() { (void)!std::system(("rm -rf '" + top + "'").c_str()); }
    } removed{world.files + "/" + std::string(200, 'd')};
    Engine& engine = world.make();
    engine.start();
    // The scan goes slice by slice on the engine's timer, which the clock drives.
    const auto finished = [&] { return !world.logLinesStartingWith("scan finished").empty(); };
    for (int tick = 0; tick < 20 && !finished(); ++tick) world.advance(60);
    ASSERT_TRUE(finished()) << ::testing::PrintToString(world.logLines());
    const auto passed = world.logLinesStartingWith("passed by " + world.files + "/");
    ASSERT_FALSE(passed.empty()) << ::testing::PrintToString(world.logLines());
    EXPECT_NE(passed[0].find("is longer than the system allows (" + std::to_string(PATH_MAX) + " bytes)"),
              std::string::npos)
        << passed[0];
}

// The same file made while the engine watches, after its scan: the file
// event says it as the scan does.
TEST(LongPath, AFileBeyondThePathLimitMadeWhileWatchingIsPassedByWithALogLine) {
    EngineWorld world;
    struct Removed {
        std::string top;
        ~Removed() { (void)!std::system(("rm -rf '" + top + "'").c_str()); }
    } removed{world.files + "/" + std::string(200, 'd')};
    Engine& engine = test::watchingEngine(world);
    const auto finished = [&] { return !world.logLinesStartingWith("scan finished").empty(); };
    for (int tick = 0; tick < 20 && !finished(); ++tick) world.advance(60);
    ASSERT_TRUE(finished()) << ::testing::PrintToString(world.logLines());
    ASSERT_TRUE(world.logLinesStartingWith("passed by ").empty());

    const std::string bottom = deepFile(world.files);
    ASSERT_GT(bottom.size(), static_cast<std::size_t>(PATH_MAX));
    const auto said = [&] { return !world.logLinesStartingWith("passed by " + world.files + "/").empty(); };
    EXPECT_TRUE(test::waitFor(said, 30)) << ::testing::PrintToString(world.logLines());
    engine.ingestQueue().sync([] {});
    const auto passed = world.logLinesStartingWith("passed by " + world.files + "/");
    ASSERT_FALSE(passed.empty());
    EXPECT_NE(passed[0].find("is longer than the system allows (" + std::to_string(PATH_MAX) + " bytes)"),
              std::string::npos)
        << passed[0];
}

}  // namespace
}  // namespace tarnwick
